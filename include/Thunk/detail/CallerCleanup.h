// The code shape of the caller-cleanup thunks, Ostrel and Pimbrel. The two classes differ only
// in the entry stub that their CALL reaches; both hold one CallerCleanupCode.
//
// The method entry and the object pointer are plain absolute values, copied and compared as
// they stand. The CALL and the trailer are written once, at construction, except for the two
// per-call operands that the entry stub rewrites on every call.
#pragma once

#include "X86Only.h"

#include <stddef.h>
#include <stdint.h>

#include "../BranchTarget.h"
#include "EntryStubLayout.h"
#include "Opcodes.h"

namespace Thunk {
namespace detail {

#pragma pack(push, 1)
struct CallerCleanupCode {
    // Writes the 23 bytes of a fresh thunk whose CALL goes to `entryStub`.
    void Construct(void (*entryStub)())
    {
        m_call = Opcode::CallRel32;
        SetBranchTarget(&m_call, uint32_t(reinterpret_cast<uintptr_t>(entryStub)));
        m_method = 0;
        m_object = 0;
        m_movEsp = Opcode::MovEspImm32;
        m_savedStack = 0;
        m_jmp = Opcode::JmpRel32;
        m_returnDisplacement = 0;
    }

    void SetObject(const void* object) { m_object = AddressOf(object); }

    const void* SetMethod(const void* entry)
    {
        const uint32_t previous = m_method;
        m_method = AddressOf(entry);
        return PointerOf(previous);
    }

    // Only the method and the object take part; the other bytes stay where they are.
    void Assign(const CallerCleanupCode& other)
    {
        m_method = other.m_method;
        m_object = other.m_object;
    }

    bool Equals(const CallerCleanupCode& other) const
    {
        return m_method == other.m_method && m_object == other.m_object;
    }

    uint8_t m_call;                 // E8 rel32: call EntryStub — pushes the address of m_method
    uint32_t m_stubDisplacement;    //    EntryStub - (thunk + 5)
    uint32_t m_method;              // method entry, absolute; data, never executed
    uint32_t m_object;              // object pointer; data, never executed
    uint8_t m_movEsp;               // BC imm32: mov esp, A — the trailer; the member returns here
    uint32_t m_savedStack;          //    A, written by every call
    uint8_t m_jmp;                  // E9 rel32: jmp R
    uint32_t m_returnDisplacement;  //    R - (thunk + 23), written by every call
};
#pragma pack(pop)

static_assert(sizeof(CallerCleanupCode) == 23, "CallerCleanupCode must be packed");
static_assert(offsetof(CallerCleanupCode, m_stubDisplacement) == 1, "");
static_assert(offsetof(CallerCleanupCode, m_method) == 5, "");
static_assert(offsetof(CallerCleanupCode, m_object) == 9, "");
static_assert(offsetof(CallerCleanupCode, m_movEsp) == 13, "");
static_assert(offsetof(CallerCleanupCode, m_savedStack) == 14, "");
static_assert(offsetof(CallerCleanupCode, m_jmp) == 18, "");
static_assert(offsetof(CallerCleanupCode, m_returnDisplacement) == 19, "");

// The entry stubs' view from EAX = thunk + 5.
static_assert(offsetof(CallerCleanupCode, m_method) - 5 == THUNK_STUB_METHOD, "");
static_assert(offsetof(CallerCleanupCode, m_object) - 5 == THUNK_STUB_OBJECT, "");
static_assert(offsetof(CallerCleanupCode, m_movEsp) - 5 == THUNK_STUB_TRAILER, "");
static_assert(offsetof(CallerCleanupCode, m_savedStack) - 5 == THUNK_STUB_SAVED_STACK, "");
static_assert(offsetof(CallerCleanupCode, m_returnDisplacement) - 5 ==
                  THUNK_STUB_RETURN_DISPLACEMENT,
              "");
static_assert(sizeof(CallerCleanupCode) - 5 == THUNK_STUB_THUNK_END, "");

}  // namespace detail
}  // namespace Thunk
