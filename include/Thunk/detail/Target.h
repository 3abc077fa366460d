// The target that a callback owns and calls: any callable object, or an object with one of its
// member functions. The target lives in its slot when it fits there, otherwise on the heap.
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
    BoundMember(Object* object, Member member) : object(object), member(member) {}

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
    explicit BoundMethod(Object* object) : object(object) {}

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
constexpr bool FitsInSlot =
    sizeof(Target) <= InlineTargetBytes && alignof(Target) <= alignof(CallbackSlot);

// The target of `slot`. One that fits lies at a fixed place in the slot, so that an adapter finds
// it without a load.
template <class Target>
Target& TargetIn(CallbackSlot& slot)
{
    if constexpr (FitsInSlot<Target>)
        return *std::launder(reinterpret_cast<Target*>(slot.storage));
    else
        return *static_cast<Target*>(slot.target);
}

template <class Target>
void DestroyInSlot(CallbackSlot& slot)
{
    TargetIn<Target>(slot).~Target();
}

template <class Target>
void DestroyOnHeap(CallbackSlot& slot)
{
    delete &TargetIn<Target>(slot);
}

// Constructs the target for `slot` and records how to end its lifetime.
template <class Target, class... From>
void Emplace(CallbackSlot& slot, From&&... from)
{
    if constexpr (FitsInSlot<Target>) {
        slot.target = ::new (static_cast<void*>(slot.storage)) Target(static_cast<From&&>(from)...);
        slot.destroy = std::is_trivially_destructible_v<Target> ? nullptr : &DestroyInSlot<Target>;
    } else {
        slot.target = new Target(static_cast<From&&>(from)...);
        slot.destroy = &DestroyOnHeap<Target>;
    }
}

// Gives a reserved slot back unless it has been dismissed: a target whose construction throws
// leaves no slot behind.
class ReservationGuard {
public:
    ReservationGuard(CallbackSlot& slot, Handoff handoff) : m_slot(&slot), m_handoff(handoff) {}
    ReservationGuard(const ReservationGuard&) = delete;
    ReservationGuard& operator=(const ReservationGuard&) = delete;
    ~ReservationGuard()
    {
        if (m_slot != nullptr)
            Release(*m_slot, m_handoff);
    }
    void Dismiss() { m_slot = nullptr; }

private:
    CallbackSlot* m_slot;
    Handoff m_handoff;
};

}  // namespace detail
}  // namespace Thunk
