// The adapters of ARM64: where a callback's trampoline branches, with the stack, the link
// register and every argument register as the caller left them, but for the handoff. ARM64
// Windows has one convention (the AAPCS64, with x18 kept for the system): integer, pointer and
// reference arguments take x0 to x7 in order, floating-point ones v0 to v7, each class counting
// its own registers; what does not fit goes on the stack, which the caller removes. A record
// result that does not come back in x0 and x1 (or v0 to v3) comes through the address in x8,
// which is no argument register and shifts nothing; but the Microsoft ABI passes the address of
// a record result that is not plain to it (not a C++14 aggregate with a trivial copy assignment
// and a trivial destructor) in x0, and every integer argument one register on: the seventh in
// x7, the eighth on the stack. Beside the handoff register, the trampoline changes x16 and x17,
// the intra-procedure-call scratch registers, which any branch between a caller and its callee
// may change (a linker's veneer does), and the thread handoff's x9, a temporary: no caller
// passes anything in them. It touches neither the stack nor the link register, and ends in a
// plain branch, so the adapter returns straight to the caller and the unwinder goes from the
// adapter straight to the caller's frame.
//
// Register handoff, when the caller's arguments leave x7 unused: the trampoline loads its slot's
// address into x7, and the adapter declares the caller's parameters, unused integer positions
// up to the seventh, and then the slot, which the convention puts in x7. A compiled function
// can be handed something only in its parameters, so the handoff register is an argument
// register: x9 to x15 and x16/x17 are temporaries that no parameter names, and x8 may carry the
// result's address. x7 is free exactly when every parameter takes one whole register of its
// class (an integer, enumeration, pointer or reference of at most eight bytes: one x register; a
// float or double: one v register, and no x register, however many there are) and at most seven
// take x registers. Records by value follow rules of their own (a homogeneous floating-point
// aggregate takes v registers; one that does not fit whole goes to the stack and closes the x
// registers that remain), so such a signature takes the thread handoff, as does one with a
// member pointer or a 16-byte integer. With the Itanium ABI (MinGW) the result does not matter:
// the adapter returns it as a function of the caller's signature does, through x8 if need be.
// In MSVC mode a record result takes the thread handoff, every one: whether the Microsoft ABI
// passes its address in x0 depends on whether the record is plain, which C++ can tell only in
// part (a base class makes a record not plain, and no trait shows one), and where it does, the
// caller's arguments take one x register more than the adapter's parameters would leave free.
// (Variadic functions, to which Windows passes floating-point arguments in x registers, are
// refused before this.)
//
// Thread handoff, for everything else: the trampoline stores its slot in the handoff word, in
// the TEB that x18 points to, and branches to an adapter of exactly the caller's signature, which
// reads the word before it calls anything. The compiler then does all that the convention asks.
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

template <class T>
constexpr bool TakesOneIntegerRegister = std::is_reference_v<T> ||
                                         (sizeof(T) <= 8 &&
                                          (std::is_integral_v<T> || std::is_enum_v<T> ||
                                           std::is_pointer_v<T> || std::is_null_pointer_v<T>));

// float and double; long double too where it is a double, as on Windows.
template <class T>
constexpr bool TakesOneVectorRegister = std::is_floating_point_v<T> && sizeof(T) <= 8;

template <class T>
constexpr bool TakesOneRegister = TakesOneIntegerRegister<T> || TakesOneVectorRegister<T>;

// x0 to x6: the positions that a caller's integer arguments may take and leave x7 free.
constexpr size_t CallerIntegerPositions = 7;

template <class... A>
constexpr size_t IntegerPositionsTaken = (size_t(0) + ... + size_t(TakesOneIntegerRegister<A>));

// A result whose address the caller may pass in x0: in MSVC mode, any record (see above).
template <class R>
constexpr bool ResultMayTakeX0 = THUNK_MSVC && (std::is_class_v<R> || std::is_union_v<R>);

template <Convention C, class R, class Parameters>
constexpr Handoff HandoffFor = Handoff::Thread;

template <Convention C, class R, class... A>
constexpr Handoff HandoffFor<C, R, TypeList<A...>> =
    !ResultMayTakeX0<R> && (TakesOneRegister<A> && ...) &&
            IntegerPositionsTaken<A...> <= CallerIntegerPositions
        ? Handoff::Register
        : Handoff::Thread;

// ---- The adapters. Adapter<...>::Enter is what the trampoline branches to.

template <Handoff H, Convention C, bool NoExcept, class Target, class R, class Parameters>
struct Adapter;

template <bool NoExcept, class Target, class R, class... A>
struct Adapter<Handoff::Register, Convention::Arm64, NoExcept, Target, R, TypeList<A...>>
    : SlotAfterUnusedPositions<NoExcept, Target, R, TypeList<A...>,
                               CallerIntegerPositions - IntegerPositionsTaken<A...>> {};

// The slot whose trampoline entered the Thread adapter now running on this thread. The word was
// stored by this thread, so program order is all that the load needs.
inline CallbackSlot* HandedOverSlot()
{
    return static_cast<CallbackSlot*>(ReadThreadWord(HandoffWordOffset));
}

template <bool NoExcept, class Target, class R, class... A>
struct Adapter<Handoff::Thread, Convention::Arm64, NoExcept, Target, R, TypeList<A...>> {
    static R Enter(A... arguments) noexcept(NoExcept)
    {
        Target& target = TargetIn<Target>(*HandedOverSlot());
        return Invoke<R>(target, static_cast<A&&>(arguments)...);
    }
};

}  // namespace detail
}  // namespace Thunk
