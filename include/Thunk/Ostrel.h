// Thunk::Ostrel: a __cdecl or __stdcall member function of one object, called through a plain
// __cdecl function pointer.
#pragma once

#include "detail/X86Only.h"

#include <stddef.h>
#include <stdint.h>

#include "MethodEntry.h"
#include "detail/CallerCleanup.h"

namespace Thunk {

// A call through the thunk at T, from a caller whose first argument lies at A:
//
//   1. CALL EntryStub pushes T + 5 and enters the class's stub, which writes A and
//      R - (T + 23) into the trailer, replaces R by `this`, pushes T + 13 and jumps to the method:
//        at the member  [esp] = T + 13, [esp+4] = this, [esp+8] = first argument (at A)
//        registers      EAX = T + 5, ECX = T + 13, all others as the caller left them
//   2. The member returns into the trailer with RET (__cdecl) or RET 4+n (__stdcall).
//   3. The trailer sets ESP back to A and jumps to R, leaving every other register as the member
//      left it; the caller removes its arguments as usual.
//
// Every call writes its stack pointer and return address into the thunk, so a thunk must not be
// entered again while a call through it is in progress, from its own member or another thread.
// Different thunks are independent.
//
// A member that leaves by an exception never reaches the trailer: the next call overwrites the
// per-call fields that it left, and the thunk stays usable. MinGW's unwinder steps out of the
// member through the frame description of the memory that the thunk lies in (ExecutableMemory.h).
//
// The class is nothing but its code (CallerCleanupCode), so its address is the one to call.
//
// Nothing is checked: the object and the method are stored as given. Only in builds without
// NDEBUG does SetMethod refuse an entry that no function can have, such as MethodEntry of a
// virtual member with GCC's and Clang's ABI: it ends the program with a message and
// Thunk::BadEntryExitCode (see MethodEntry.h), before it writes anything.
class Ostrel {
public:
    Ostrel() { m_code.Construct(&Ostrel::EntryStub); }
    // Construction followed by operator=: a byte copy would carry a call displacement that is
    // valid only at the other thunk's address.
    Ostrel(const Ostrel& other) : Ostrel() { *this = other; }
    Ostrel& operator=(const Ostrel& other)
    {
        m_code.Assign(other.m_code);
        return *this;
    }
    bool operator==(const Ostrel& other) const { return m_code.Equals(other.m_code); }

    void SetObject(const void* object) { m_code.SetObject(object); }
    // Stores `entry` (see MethodEntry) and returns the entry it replaces.
    const void* SetMethod(const void* entry)
    {
        detail::CheckEntry("Thunk::Ostrel", entry);
        return m_code.SetMethod(entry);
    }

    // The code that every Ostrel enters through; see EntryStubs.cpp.
    static void EntryStub();

    detail::CallerCleanupCode m_code;  // the machine code, executed where it lies
};

static_assert(sizeof(Ostrel) == 23 && offsetof(Ostrel, m_code) == 0, "Ostrel is its code");

}  // namespace Thunk
