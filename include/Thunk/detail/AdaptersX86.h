// The adapters of x86: where a callback's trampoline jumps, with the stack exactly as the caller
// left it ([esp] = the return address, the caller's arguments above it). An adapter finds its
// target, calls it, and returns to the caller the way the caller's convention expects. The
// trampoline itself never touches the stack, so the unwinder goes from the adapter straight to
// the caller.
//
// Register handoff: the trampoline loads its slot's address into ECX. The adapters are
// __fastcall, so ECX arrives as their first parameter; EDX, their second, carries nothing
// (neither __cdecl nor __stdcall passes anything in it), and no other parameter is passed in a
// register.
//   __stdcall callers: the adapter declares the caller's parameters after its two register
//     parameters, so the compiler reads them where the caller pushed them and removes them
//     with the adapter's RET n.
//   __cdecl callers: with GCC and Clang, the adapter is a __cdecl function whose first three
//     parameters are passed in EAX, EDX and ECX (regparm(3)), the third being the slot, and
//     the caller's parameters follow on the stack. MSVC has no such form: there the adapter is
//     __fastcall without stack parameters, so that it returns with a plain RET and leaves the
//     arguments to the caller, and it reads them itself, above its return address.
// Both return the result as a function of the caller's signature does, which needs a result
// that is not a record (nor a member pointer, which is returned as one): a record may come back
// in registers or through a hidden address that the compiler would pass to a __fastcall
// function in ECX.
//
// Thread handoff: the trampoline stores its slot in the handoff word and jumps to an adapter of
// exactly the caller's signature, which reads the word before it calls anything. The compiler
// then does all that the convention asks for. It serves __fastcall callers (whose ECX and EDX
// carry arguments), results that are records or member pointers, and parameters that cannot be
// read as bytes.
//
// With GCC and Clang every adapter realigns the stack for its target (THUNK_ALIGNS_STACK); MSVC
// aligns what needs more than 4 bytes itself.
#pragma once

#include <string.h>

#include <new>
#include <type_traits>
#include <utility>

#include "../Compiler.h"
#include "CallbackSlot.h"
#include "Signature.h"
#include "Target.h"

namespace Thunk {
namespace detail {

// ---- The stack of a __cdecl call, as the register adapter reads it where it must.

// The most that a parameter may be aligned for the adapter to read it as bytes. Where the
// adapter reads its caller's arguments itself (MSVC), a record aligned above 4 is not read: the
// Microsoft ABI passes a record whose type is declared over-aligned (alignas(8),
// __declspec(align(8))) by address, and one that is as aligned through a member (a double, a
// member declared alignas) by value, and C++ cannot tell the two apart. Such a record goes
// through the thread handoff, whose adapter has the caller's signature and so takes it as the
// compiler passes it.
template <class T>
constexpr size_t MostAlignmentReadAsBytes =
    !THUNK_ECX_IN_CALLER_CLEANUP_FUNCTIONS && (std::is_class_v<T> || std::is_union_v<T>) ? 4 : 8;

// A parameter that the adapter can copy out of its argument slot byte for byte: the slot holds
// the value itself (or, for a reference, the address).
template <class T>
constexpr bool ReadsAsBytes = std::is_reference_v<T> || (std::is_trivially_copyable_v<T> &&
                                                         alignof(T) <= MostAlignmentReadAsBytes<T>);

// Every argument takes a whole number of 4-byte slots; a reference takes the slot of a pointer.
template <class T>
constexpr size_t StackBytes = std::is_reference_v<T> ? sizeof(void*) : (sizeof(T) + 3) / 4 * 4;

// Where the argument with index `index` lies, from the first argument.
template <class... A>
constexpr size_t ArgumentOffset(size_t index)
{
    const size_t bytes[] = {0, StackBytes<A>...};
    size_t offset = 0;
    for (size_t i = 1; i <= index; ++i)
        offset += bytes[i];
    return offset;
}

template <class T>
T ReadArgument(const unsigned char* slot)
{
    if constexpr (std::is_reference_v<T>) {
        std::remove_reference_t<T>* address;
        memcpy(&address, slot, sizeof address);
        return static_cast<T>(*address);
    } else {
        // The slot need not be aligned for T, so the value is copied out.
        alignas(T) unsigned char value[sizeof(T)];
        memcpy(value, slot, sizeof(T));
        return *std::launder(reinterpret_cast<T*>(value));
    }
}

// ---- Which handoff a signature gets.

template <class R>
constexpr bool ReturnsInRegisters = std::is_void_v<R> || std::is_reference_v<R> ||
                                    (std::is_scalar_v<R> && !std::is_member_pointer_v<R>);

template <Convention C, class R, class Parameters>
constexpr Handoff HandoffFor = Handoff::Thread;

template <Convention C, class R, class... A>
constexpr Handoff HandoffFor<C, R, TypeList<A...>> =
    (C != Convention::Fastcall) && ReturnsInRegisters<R> && (ReadsAsBytes<A> && ...)
        ? Handoff::Register
        : Handoff::Thread;

// ---- The adapters. Adapter<...>::Enter is what the trampoline jumps to.

template <Handoff H, Convention C, bool NoExcept, class Target, class R, class Parameters>
struct Adapter;

template <bool NoExcept, class Target, class R, class... A>
struct Adapter<Handoff::Register, Convention::Stdcall, NoExcept, Target, R, TypeList<A...>> {
    THUNK_ALIGNS_STACK static R __fastcall Enter(CallbackSlot* slot, void* /*edx*/,
                                                 A... arguments) noexcept(NoExcept)
    {
        return Invoke<R>(TargetIn<Target>(*slot), static_cast<A&&>(arguments)...);
    }
};

#if THUNK_ECX_IN_CALLER_CLEANUP_FUNCTIONS

template <bool NoExcept, class Target, class R, class... A>
struct Adapter<Handoff::Register, Convention::Cdecl, NoExcept, Target, R, TypeList<A...>> {
    THUNK_ALIGNS_STACK THUNK_EAX_EDX_ECX_PARAMETERS static R __cdecl Enter(
        void* /*eax*/, void* /*edx*/, CallbackSlot* slot, A... arguments) noexcept(NoExcept)
    {
        return Invoke<R>(TargetIn<Target>(*slot), static_cast<A&&>(arguments)...);
    }
};

#else

template <bool NoExcept, class Target, class R, class... A>
struct Adapter<Handoff::Register, Convention::Cdecl, NoExcept, Target, R, TypeList<A...>> {
    THUNK_ALIGNS_STACK static R __fastcall Enter(CallbackSlot* slot,
                                                 void* /*edx*/) noexcept(NoExcept)
    {
        // Read here, in the function that the caller's CALL entered.
        return Call(TargetIn<Target>(*slot), THUNK_STACK_ARGUMENTS(),
                    std::index_sequence_for<A...>());
    }

    template <size_t... I>
    static R Call(Target& target, [[maybe_unused]] const unsigned char* arguments,
                  std::index_sequence<I...>)
    {
        return Invoke<R>(target, ReadArgument<A>(arguments + ArgumentOffset<A...>(I))...);
    }
};

#endif

// The slot whose trampoline entered the Thread adapter now running on this thread.
inline CallbackSlot* HandedOverSlot()
{
    return static_cast<CallbackSlot*>(ReadThreadWord(HandoffWordOffset));
}

#define THUNK_THREAD_ADAPTER(CONVENTION, Name)                                               \
    template <bool NoExcept, class Target, class R, class... A>                              \
    struct Adapter<Handoff::Thread, Convention::Name, NoExcept, Target, R, TypeList<A...>> { \
        THUNK_ALIGNS_STACK static R CONVENTION Enter(A... arguments) noexcept(NoExcept)      \
        {                                                                                    \
            Target& target = TargetIn<Target>(*HandedOverSlot());                            \
            return Invoke<R>(target, static_cast<A&&>(arguments)...);                        \
        }                                                                                    \
    };

THUNK_THREAD_ADAPTER(__cdecl, Cdecl)
THUNK_THREAD_ADAPTER(__stdcall, Stdcall)
THUNK_THREAD_ADAPTER(__fastcall, Fastcall)

#undef THUNK_THREAD_ADAPTER

}  // namespace detail
}  // namespace Thunk
