// Where an entry stub finds the fields of the caller-cleanup thunk (Ostrel, Pimbrel) that it
// was entered through. The thunk's CALL at offset 0 pushes T + 5, the address of its method
// field; the stub pops it into EAX and addresses everything from there. Plain macros, because
// the stubs' assembly uses them too; the thunk headers check them against the fields.
#pragma once

#include "X86Only.h"

#define THUNK_STUB_METHOD 0                // [eax]: method entry (offset 5)
#define THUNK_STUB_OBJECT 4                // [eax+4]: object pointer (offset 9)
#define THUNK_STUB_TRAILER 8               // eax+8: the trailer, mov esp (offset 13)
#define THUNK_STUB_SAVED_STACK 9           // [eax+9]: operand of mov esp (offset 14)
#define THUNK_STUB_RETURN_DISPLACEMENT 14  // [eax+14]: operand of the trailer's jmp (offset 19)
#define THUNK_STUB_THUNK_END 18            // eax+18: the end of the thunk (offset 23)
