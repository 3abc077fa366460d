// Thunk::Ostrel: a __cdecl or __stdcall member function of one object, called through a plain
// __cdecl function pointer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "CallerCleanup.h"
#include "EntryStubLayout.h"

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
#pragma pack(push, 1)
class Ostrel {
public:
    Ostrel() { CallerCleanup::Construct(*this, &Ostrel::EntryStub); }
    // Construction followed by operator=: a byte copy would carry a call displacement that is
    // valid only at the other thunk's address.
    Ostrel(const Ostrel& other) : Ostrel() { *this = other; }
    Ostrel& operator=(const Ostrel& other) { return CallerCleanup::Assign(*this, other); }
    bool operator==(const Ostrel& other) const { return CallerCleanup::Equal(*this, other); }

    void SetObject(const void* object) { CallerCleanup::SetObject(*this, object); }
    // Stores `entry` (see MethodEntry) and returns the entry it replaces.
    const void* SetMethod(const void* entry) { return CallerCleanup::SetMethod(*this, entry); }

    // The code that every Ostrel enters through; see EntryStubs.cpp.
    static void EntryStub();

    // The machine code, executed where it lies.
    uint8_t m_call;                // E8 rel32: call EntryStub — pushes the address of m_method
    uint32_t m_stubDisplacement;   //    EntryStub - (thunk + 5)
    uint32_t m_method;             // method entry, absolute; data, never executed
    uint32_t m_object;             // object pointer; data, never executed
    uint8_t m_movEsp;              // BC imm32: mov esp, A — the trailer; the member returns here
    uint32_t m_savedStack;         //    A, written by every call
    uint8_t m_jmp;                 // E9 rel32: jmp R
    uint32_t m_returnDisplacement; //    R - (thunk + 23), written by every call
};
#pragma pack(pop)

static_assert(sizeof(Ostrel) == 23, "Ostrel must be packed");
static_assert(offsetof(Ostrel, m_stubDisplacement) == 1, "");
static_assert(offsetof(Ostrel, m_method) == 5, "");
static_assert(offsetof(Ostrel, m_object) == 9, "");
static_assert(offsetof(Ostrel, m_movEsp) == 13, "");
static_assert(offsetof(Ostrel, m_savedStack) == 14, "");
static_assert(offsetof(Ostrel, m_jmp) == 18, "");
static_assert(offsetof(Ostrel, m_returnDisplacement) == 19, "");

// The entry stub's view from EAX = thunk + 5.
static_assert(offsetof(Ostrel, m_method) - 5 == THUNK_STUB_METHOD, "");
static_assert(offsetof(Ostrel, m_object) - 5 == THUNK_STUB_OBJECT, "");
static_assert(offsetof(Ostrel, m_movEsp) - 5 == THUNK_STUB_TRAILER, "");
static_assert(offsetof(Ostrel, m_savedStack) - 5 == THUNK_STUB_SAVED_STACK, "");
static_assert(offsetof(Ostrel, m_returnDisplacement) - 5 == THUNK_STUB_RETURN_DISPLACEMENT, "");
static_assert(sizeof(Ostrel) - 5 == THUNK_STUB_THUNK_END, "");

}  // namespace Thunk
