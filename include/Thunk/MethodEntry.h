// The code address at which a non-virtual member function begins, taken from a pointer to it.
#pragma once

#include "detail/X86Only.h"

#include <string.h>

#include <type_traits>

namespace Thunk {

// Both member-pointer ABIs that the library meets keep the entry address of a non-virtual member
// of a single-inheritance class in their first word: MSVC's pointer is just that word, and the
// Itanium-style pair that MinGW's GCC and Clang use is {entry, this adjustment 0}. Virtual members
// and members of classes with multiple or virtual bases are not supported.
template <class Method>
const void* MethodEntry(Method method)
{
    static_assert(std::is_member_function_pointer_v<Method>,
                  "Thunk::MethodEntry(method): method must be a pointer to a member function");
    const void* entry;
    memcpy(&entry, &method, sizeof entry);
    return entry;
}

}  // namespace Thunk
