// The operations that Ostrel and Pimbrel share. Both hold the method entry and the object
// pointer as plain absolute values in `m_method` and `m_object`, which are copied and compared as
// they stand; the call to the entry stub and the trailer are never touched after construction,
// except for the per-call operands that the stub rewrites.
#pragma once

#include <stdint.h>

#include "BranchTarget.h"
#include "Opcodes.h"

namespace Thunk {
namespace CallerCleanup {

// Writes the 23 bytes of a fresh thunk whose CALL goes to `entryStub`.
template <class ThunkClass>
void Construct(ThunkClass& thunk, void (*entryStub)())
{
    thunk.m_call = Opcode::CallRel32;
    SetBranchTarget(&thunk.m_call, uint32_t(reinterpret_cast<uintptr_t>(entryStub)));
    thunk.m_method = 0;
    thunk.m_object = 0;
    thunk.m_movEsp = Opcode::MovEspImm32;
    thunk.m_savedStack = 0;
    thunk.m_jmp = Opcode::JmpRel32;
    thunk.m_returnDisplacement = 0;
}

template <class ThunkClass>
void SetObject(ThunkClass& thunk, const void* object)
{
    thunk.m_object = AddressOf(object);
}

template <class ThunkClass>
const void* SetMethod(ThunkClass& thunk, const void* entry)
{
    const uint32_t previous = thunk.m_method;
    thunk.m_method = AddressOf(entry);
    return reinterpret_cast<const void*>(uintptr_t(previous));
}

template <class ThunkClass>
ThunkClass& Assign(ThunkClass& to, const ThunkClass& from)
{
    to.m_method = from.m_method;
    to.m_object = from.m_object;
    return to;
}

template <class ThunkClass>
bool Equal(const ThunkClass& a, const ThunkClass& b)
{
    return a.m_method == b.m_method && a.m_object == b.m_object;
}

}  // namespace CallerCleanup
}  // namespace Thunk
