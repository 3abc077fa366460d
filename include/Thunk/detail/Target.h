// The target that a callback owns and calls: any callable object, or an object with one of its
// member functions. The target lives in its slot's storage when it fits there, otherwise on the
// heap with its address in the storage.
#pragma once

#include <new>
#include <type_traits>

#include "CallbackSlot.h"

namespace Thunk {
namespace detail {

// An object and a member function chosen at run time. The compiler makes the call, so the
// member may have any convention, be const or virtual, and belong to a class with multiple or
// virtual bases.
template <class Object, class Member>
struct BoundMember {
    BoundMember(Object* boundTo, Member called) : object(boundTo), member(called) {}

    template <class... A>
    decltype(auto) operator()(A&&... arguments) const
    {
        return (object->*member)(static_cast<A&&>(arguments)...);
    }

    Object* object;
    Member member;
};

// An object and a member function fixed at compile time, which the adapter can inline.
template <class Object, auto Member>
struct BoundMethod {
    explicit BoundMethod(Object* boundTo) : object(boundTo) {}

    template <class... A>
    decltype(auto) operator()(A&&... arguments) const
    {
        return (object->*Member)(static_cast<A&&>(arguments)...);
    }

    Object* object;
};

// Calls the target and converts its result to R (or drops it when R is void).
template <class R, class Target, class... A>
R Invoke(Target& target, A&&... arguments)
{
    if constexpr (std::is_void_v<R>)
        static_cast<void>(target(static_cast<A&&>(arguments)...));
    else
        return target(static_cast<A&&>(arguments)...);
}

template <class Target>
constexpr bool FitsInSlot = sizeof(Target) <= InlineTargetBytes &&
                            alignof(Target) <= InlineTargetAlignment;

// The target of `slot`. One that fits lies at a fixed place in the slot, so that an adapter finds
// it without a load.
template <class Target>
Target& TargetIn(CallbackSlot& slot)
{
    if constexpr (FitsInSlot<Target>)
        return *std::launder(reinterpret_cast<Target*>(slot.storage));
    else
        return **std::launder(reinterpret_cast<Target**>(slot.storage));
}

template <class Target>
void DestroyInSlot(CallbackSlot& slot) noexcept
{
    TargetIn<Target>(slot).~Target();
}

template <class Target>
void DestroyOnHeap(CallbackSlot& slot) noexcept
{
    delete &TargetIn<Target>(slot);
}

// Builds the target in the storage of a reserved slot and gives what ends its lifetime. Writes
// the storage only: the slot's other fields belong to the pool.
template <class Target, class... From>
Destroyer Construct(CallbackSlot& slot, From&&... from)
{
    if constexpr (FitsInSlot<Target>) {
        ::new (static_cast<void*>(slot.storage)) Target(static_cast<From&&>(from)...);
        return std::is_trivially_destructible_v<Target> ? nullptr : &DestroyInSlot<Target>;
    } else {
        Target* target = new Target(static_cast<From&&>(from)...);
        ::new (static_cast<void*>(slot.storage)) Target*(target);
        return &DestroyOnHeap<Target>;
    }
}

}  // namespace detail
}  // namespace Thunk
