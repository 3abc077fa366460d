// The code address at which a non-virtual member function begins, taken from a pointer to it.
#pragma once

#include "detail/X86Only.h"

#include <stddef.h>

namespace Thunk {

// Both member-pointer ABIs that the library meets keep the entry address of a non-virtual member
// of a single-inheritance class in their first word: MSVC's pointer is just that word, and the
// Itanium-style pair that MinGW's GCC and Clang use is {entry, this adjustment 0}. Virtual members
// and members of classes with multiple or virtual bases are not supported.
template <class Method>
const void* MethodEntry(Method method)
{
    static_assert(sizeof(Method) >= sizeof(void*), "not a pointer to a member function");
    const void* entry;
    const unsigned char* from = reinterpret_cast<const unsigned char*>(&method);
    unsigned char* to = reinterpret_cast<unsigned char*>(&entry);
    for (size_t i = 0; i < sizeof entry; ++i)
        to[i] = from[i];
    return entry;
}

}  // namespace Thunk
