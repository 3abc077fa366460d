// The conformance program: the library compiled in MSVC mode, with members and callers
// compiled by the Microsoft ABI. It prints one line for each check that fails and a summary,
// and exits with 1 if any failed.
#include <windows.h>

#include "Freestanding.h"

#if THUNK_X86
void CheckAll()
{
    CheckThunks();
    CheckExceptions();
    CheckCallbacks();
    CheckAbi();
}
#else
void CheckAll()
{
    CheckCallbacks();
    CheckAbi();
}
#endif

extern "C" void __cdecl ConformanceMain()
{
    CheckAll();
    Print("conformance: ");
    PrintNumber(ChecksPassed());
    Print(" passed, ");
    PrintNumber(ChecksFailed());
    Print(" failed\n");
    ExitProcess(ChecksFailed() == 0 ? 0 : 1);
}
