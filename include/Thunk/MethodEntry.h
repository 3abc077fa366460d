// The code address at which a non-virtual member function begins, taken from a pointer to it,
// and the one check that the exact classes make of such an address.
#pragma once

#include "detail/X86Only.h"

#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace Thunk {

// Both member-pointer ABIs that the library meets keep the entry address of a non-virtual member
// of a single-inheritance class in their first word: MSVC's pointer is just that word, and the
// Itanium-style pair that MinGW's GCC and Clang use is {entry, this adjustment 0}. Virtual members
// and members of classes with multiple or virtual bases are not supported. For a virtual member
// the Itanium pair holds the member's offset in the vtable + 1, a small odd number that SetMethod
// refuses in builds without NDEBUG (below); MSVC's pointer to a virtual member is the address of
// code that calls through the vtable, which no check can tell from a member's own entry.
template <class Method>
const void* MethodEntry(Method method)
{
    static_assert(std::is_member_function_pointer_v<Method>,
                  "Thunk::MethodEntry(method): method must be a pointer to a member function");
    const void* entry;
    memcpy(&entry, &method, sizeof entry);
    return entry;
}

// In builds without NDEBUG, SetMethod of every exact class ends the program when it is given an
// entry that no function can have: an address in the first 64 KiB of the address space, which
// Windows never maps, or in its last 64 KiB, which it never gives to a program. That is where
// the Itanium pair of a virtual member points (its vtable offset + 1), and where a small number,
// or a small negative one, taken for an entry would point. It writes
//
//   Thunk::Varrow::SetMethod: 0x00000005 cannot be the entry of a function ...; ending the program
//
// to the standard error stream and ends the process at once with the exit code below; the
// thunk's bytes are not touched. The null entry (no method, as a fresh thunk has) is accepted,
// and so is every other address, odd ones too: code compiled by MSVC may begin at any byte. In
// builds with NDEBUG nothing is checked. The check is compiled into the caller, as assert is, so
// the files of one program should agree on NDEBUG.
constexpr uint32_t BadEntryExitCode = 0xBAD0C0DE;

namespace detail {

constexpr uint32_t LowestCodeAddress = 0x10000;
constexpr uint32_t HighestCodeAddress = 0xFFFEFFFF;

// Writes the message above for the class named `thunkClass` and ends the program.
[[noreturn]] void RefuseEntry(const char* thunkClass, const void* entry);

inline void CheckEntry([[maybe_unused]] const char* thunkClass, [[maybe_unused]] const void* entry)
{
#ifndef NDEBUG
    const uint32_t address = uint32_t(reinterpret_cast<uintptr_t>(entry));
    if (address != 0 && (address < LowestCodeAddress || address > HighestCodeAddress))
        RefuseEntry(thunkClass, entry);
#endif
}

}  // namespace detail
}  // namespace Thunk
