// Thunk::Callback<Signature>: any callable object, or an object with a member function, behind a
// plain function pointer of exactly the type Signature* that a callback interface expects.
//
//     using WindowProcedure = LRESULT __stdcall(HWND, UINT, WPARAM, LPARAM);
//     Thunk::Callback<WindowProcedure> proc(window, &Window::OnMessage);
//     windowClass.lpfnWndProc = proc.get();
//
//     using Comparison = int __cdecl(const void*, const void*);
//     Thunk::Callback<Comparison> byKey([&](const void* a, const void* b) { return less(a, b); });
//     qsort(items, count, sizeof *items, byKey.get());
//
// Signature is the function type of the pointer, calling convention included: __cdecl,
// __stdcall or (x86, at the cost of a store and a load per call) __fastcall; on x64 every
// keyword names the one x64 convention.
//
// The target is
//   - any callable object, which the callback owns (a copy, or what it was moved from);
//   - an object and a pointer to one of its member functions, of any convention, const or not,
//     virtual (the call is dispatched virtually) or not, of a class with any bases; the
//     callback does not own the object, which must outlive it;
//   - an object and Thunk::Method<&Class::Member>: the same, with the member fixed at compile
//     time, so that the compiler can inline it into the call.
// A target that cannot be called with the signature's parameters, or whose result does not
// convert to the signature's result, does not compile.
//
// The pointer is valid from construction until the callback is destroyed, and never changes: a
// callback cannot be copied; moving it hands the same pointer on and leaves the source empty
// (get() == nullptr). Any number of threads may call through the pointer at once, and the
// target may call it again from inside. A call through the pointer of a destroyed callback ends
// the program with a message on the standard error stream and the exit code
// Thunk::StaleCallExitCode.
//
// Exceptions thrown by the target reach the C++ code that called through the pointer. They
// must not cross frames of Windows itself (a window procedure called by user32, a thread start
// routine, a timer): catch them inside such targets.
#pragma once

#include <stdint.h>

#include <atomic>
#include <stdexcept>
#include <type_traits>

#include "Compiler.h"
#include "detail/Adapters.h"
#include "detail/CallbackSlot.h"
#include "detail/Signature.h"
#include "detail/Target.h"

namespace Thunk {

// The exit code of a program that called through the pointer of a destroyed callback.
constexpr uint32_t StaleCallExitCode = 0xCA11DEAD;

// Thrown when a callback cannot be created: no memory for trampolines, or every trampoline of
// the fixed pool in use.
class CallbackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A member function fixed at compile time: Callback<Signature>(object, Thunk::Method<&Class::f>).
template <auto Member>
struct MethodTag {};

template <auto Member>
constexpr MethodTag<Member> Method{};

template <class Signature>
class Callback {
    using Traits = detail::SignatureTraits<Signature>;

    static_assert(std::is_function_v<Signature>,
                  "Thunk::Callback<Signature>: Signature must be a function type with its calling "
                  "convention, such as int __stdcall(int)");
    static_assert(!Traits::IsVariadic,
                  "Thunk::Callback<Signature>: a variadic Signature (...) is not supported");
    static_assert(Traits::IsSupported || !std::is_function_v<Signature> || Traits::IsVariadic,
                  "Thunk::Callback<Signature>: the calling convention of Signature is not "
                  "supported; use __cdecl, __stdcall or __fastcall");

public:
    // An empty callback: get() == nullptr.
    Callback() noexcept = default;

    // A callable object, copied or moved into the callback.
    template <class Target,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<Target>, Callback>>>
    explicit Callback(Target&& target)
    {
        using Stored = std::decay_t<Target>;
        static_assert(!std::is_member_pointer_v<Stored>,
                      "Thunk::Callback: a pointer to a member needs its object: "
                      "Callback(object, &Class::Member)");
        static_assert(!IsObjectPointer<Stored>,
                      "Thunk::Callback: an object needs the member function to call: "
                      "Callback(object, &Class::Member)");
        static_assert(std::is_constructible_v<Stored, Target&&>,
                      "Thunk::Callback: the target cannot be copied into the callback; move it in "
                      "with std::move");
        if constexpr (!std::is_member_pointer_v<Stored> && !IsObjectPointer<Stored> &&
                      std::is_constructible_v<Stored, Target&&> && Checked<Stored>())
            Bind<Stored>(static_cast<Target&&>(target));
    }

    // An object, by address, and a pointer to one of its member functions.
    template <class Object, class Member>
    Callback(Object* object, Member member)
    {
        static_assert(std::is_member_function_pointer_v<Member>,
                      "Thunk::Callback(object, member): member must be a pointer to a member "
                      "function");
        if constexpr (std::is_member_function_pointer_v<Member> && CheckedMember<Member, Object>())
            Bind<detail::BoundMember<Object, Member>>(object, member);
    }

    // An object that is not given by its address.
    template <class Object, class Member,
              class = std::enable_if_t<!std::is_pointer_v<std::decay_t<Object>>>>
    Callback(Object&&, Member)
    {
        static_assert(std::is_pointer_v<std::decay_t<Object>>,
                      "Thunk::Callback(object, member): pass the object by its address, as a "
                      "plain pointer");
    }

    // An object, by address, and a member function fixed at compile time.
    template <class Object, auto Member>
    Callback(Object* object, MethodTag<Member>)
    {
        static_assert(std::is_member_function_pointer_v<decltype(Member)>,
                      "Thunk::Method<Member>: Member must be a pointer to a member function");
        if constexpr (std::is_member_function_pointer_v<decltype(Member)> &&
                      CheckedMember<decltype(Member), Object>())
            Bind<detail::BoundMethod<Object, Member>>(object);
    }

    // Moving hands the pointer on; the source is left empty.
    Callback(Callback&& other) noexcept : m_slot(other.m_slot), m_function(other.m_function)
    {
        other.m_slot = nullptr;
        other.m_function = nullptr;
    }

    Callback& operator=(Callback&& other) noexcept
    {
        if (this != &other) {
            Destroy();
            m_slot = other.m_slot;
            m_function = other.m_function;
            other.m_slot = nullptr;
            other.m_function = nullptr;
        }
        return *this;
    }

    // A copy would need a pointer of its own, which a caller of the original does not expect.
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    ~Callback() { Destroy(); }

    // The function pointer; nullptr for an empty callback.
    Signature* get() const noexcept { return m_function; }

    explicit operator bool() const noexcept { return m_function != nullptr; }

private:
    static constexpr detail::Handoff ChosenHandoff =
        detail::HandoffFor<Traits::CallingConvention, typename Traits::Result,
                           typename Traits::Parameters>;

    template <class Target>
    static constexpr bool IsObjectPointer =
        std::is_pointer_v<Target> && std::is_class_v<std::remove_pointer_t<Target>>;

    template <class Target>
    static constexpr bool Checked()
    {
        static_assert(Traits::template Accepts<Target>,
                      "Thunk::Callback: the target cannot be called with the parameters of "
                      "Signature");
        static_assert(Traits::template Returns<Target> || !Traits::template Accepts<Target>,
                      "Thunk::Callback: the result of the target does not convert to the result "
                      "of Signature");
        return Traits::template Returns<Target>;
    }

    template <class Member, class Object>
    static constexpr bool CheckedMember()
    {
        static_assert(Traits::template AcceptsMember<Member, Object>,
                      "Thunk::Callback: the member cannot be called on this object with the "
                      "parameters of Signature");
        static_assert(Traits::template ReturnsMember<Member, Object> ||
                          !Traits::template AcceptsMember<Member, Object>,
                      "Thunk::Callback: the result of the member does not convert to the result "
                      "of Signature");
        return Traits::template ReturnsMember<Member, Object>;
    }

    template <class Target>
    using Adapter = detail::Adapter<ChosenHandoff, Traits::CallingConvention, Traits::IsNoexcept,
                                    Target, typename Traits::Result, typename Traits::Parameters>;

    template <class Target, class... From>
    void Bind(From&&... from)
    {
        const detail::Reservation reservation = detail::Reserve(ChosenHandoff);
        detail::ReservationGuard guard(*reservation.slot, ChosenHandoff);
        detail::Emplace<Target>(*reservation.slot, static_cast<From&&>(from)...);
        // The adapter last, released: until now a call would have trapped, and a call on another
        // processor that finds the adapter (ARM64's trampolines load it with acquire) finds the
        // target complete. x86 and x64 keep stores in order; there the fence only keeps the
        // compiler from moving them.
        std::atomic_thread_fence(std::memory_order_release);
        reservation.slot->adapter = reinterpret_cast<const void*>(&Adapter<Target>::Enter);
        guard.Dismiss();
        m_slot = reservation.slot;
        m_function = reinterpret_cast<Signature*>(const_cast<void*>(reservation.code));
    }

    void Destroy() noexcept
    {
        if (m_slot != nullptr)
            detail::Release(*m_slot, ChosenHandoff);
        m_slot = nullptr;
        m_function = nullptr;
    }

    detail::CallbackSlot* m_slot = nullptr;
    Signature* m_function = nullptr;
};

}  // namespace Thunk
