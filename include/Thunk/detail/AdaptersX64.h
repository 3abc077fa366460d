// The adapters of x64: where a callback's trampoline jumps, with every register and the stack
// as the caller left them, but for the handoff: R9 (the slot) for the register handoff, RAX (the
// slot) and R11 (the handoff word's offset) for the thread handoff. x64 has one convention: the
// first four arguments in RCX, RDX, R8 and R9 (or XMM0 to XMM3, by position), the rest on the
// stack above a 32-byte home area, removed by the caller; a record that does not come back in
// RAX comes through a hidden address in RCX, which shifts the arguments by one position. The
// trampoline never touches the stack, so the unwinder goes from the adapter straight to the
// caller, and the adapter finds the stack 16-byte aligned as every x64 function does.
//
// Register handoff, for at most three arguments and a result in RAX or XMM0: the
// trampoline loads its slot's address into R9, the fourth position, which such a call leaves
// unused. The adapter declares the caller's parameters, unused ones up to the fourth position,
// and then the slot.
//
// Thread handoff, for everything else: the trampoline stores its slot in the handoff word and
// jumps to an adapter of exactly the caller's signature, which reads the word before it calls
// anything.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "../Compiler.h"
#include "CallbackSlot.h"
#include "Signature.h"
#include "SlotParameterAdapter.h"
#include "Target.h"

namespace Thunk {
namespace detail {

// ---- Which handoff a signature gets.

// A result in RAX or XMM0. (MinGW's long double comes back in memory.)
template <class R>
constexpr bool ReturnsInRegisters = std::is_void_v<R> || std::is_reference_v<R> ||
                                    (std::is_scalar_v<R> && !std::is_member_pointer_v<R> &&
                                     !std::is_same_v<R, long double>);

constexpr size_t RegisterPositions = 4;

template <Convention C, class R, class Parameters>
constexpr Handoff HandoffFor = Handoff::Thread;

// R9 is the fourth position: unused by a call of at most three arguments whose result does not
// take RCX for its address.
template <class R, class... A>
constexpr bool LeavesR9Unused = ReturnsInRegisters<R> && sizeof...(A) < RegisterPositions;

template <Convention C, class R, class... A>
constexpr Handoff HandoffFor<C, R, TypeList<A...>> =
    LeavesR9Unused<R, A...> ? Handoff::Register : Handoff::Thread;

// ---- The adapters. Adapter<...>::Enter is what the trampoline jumps to.

template <Handoff H, Convention C, bool NoExcept, class Target, class R, class Parameters>
struct Adapter;

template <bool NoExcept, class Target, class R, class... A>
struct Adapter<Handoff::Register, Convention::X64, NoExcept, Target, R, TypeList<A...>>
    : SlotAfterUnusedPositions<NoExcept, Target, R, TypeList<A...>,
                               RegisterPositions - 1 - sizeof...(A)> {};

// The slot whose trampoline entered the Thread adapter now running on this thread.
inline CallbackSlot* HandedOverSlot()
{
    return static_cast<CallbackSlot*>(ReadThreadWord(HandoffWordOffset));
}

template <bool NoExcept, class Target, class R, class... A>
struct Adapter<Handoff::Thread, Convention::X64, NoExcept, Target, R, TypeList<A...>> {
    static R Enter(A... arguments) noexcept(NoExcept)
    {
        Target& target = TargetIn<Target>(*HandedOverSlot());
        return Invoke<R>(target, static_cast<A&&>(arguments)...);
    }
};

}  // namespace detail
}  // namespace Thunk
