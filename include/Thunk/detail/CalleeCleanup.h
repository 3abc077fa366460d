// The operations that Varrow and Kelvane share. Both keep the object pointer in `m_object` and
// reach the method through the JMP rel32 whose opcode byte is `m_jmp`; the method is only ever
// read and written through the branch helper.
#pragma once

#include "X86Only.h"

#include <stdint.h>

#include "../BranchTarget.h"

namespace Thunk {
namespace detail {
namespace CalleeCleanup {

template <class ThunkClass>
void SetObject(ThunkClass& thunk, const void* object)
{
    thunk.m_object = AddressOf(object);
}

template <class ThunkClass>
const void* SetMethod(ThunkClass& thunk, const void* entry)
{
    return PointerOf(SetBranchTarget(&thunk.m_jmp, AddressOf(entry)));
}

// Copies the object and re-aims this thunk's own jump at the other's target; the fixed bytes
// and the other thunk's displacement stay where they are.
template <class ThunkClass>
ThunkClass& Assign(ThunkClass& to, const ThunkClass& from)
{
    to.m_object = from.m_object;
    SetBranchTarget(&to.m_jmp, GetBranchTarget(&from.m_jmp));
    return to;
}

template <class ThunkClass>
bool Equal(const ThunkClass& a, const ThunkClass& b)
{
    return a.m_object == b.m_object && GetBranchTarget(&a.m_jmp) == GetBranchTarget(&b.m_jmp);
}

}  // namespace CalleeCleanup
}  // namespace detail
}  // namespace Thunk
