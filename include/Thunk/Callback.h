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
// keyword names the one x64 convention. A noexcept Signature gives a noexcept pointer, and takes
// only targets that cannot throw.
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
// (get() == nullptr, as a default-constructed callback, which may be assigned or destroyed).
// A call through the pointer of a destroyed callback ends the program with a message on the
// standard error stream and the exit code Thunk::StaleCallExitCode; freed pointers are handed
// out again only after many others.
//
// Threads and re-entry: any number of threads may call through the pointer at once, and the
// target may call it again from inside. Such calls reach the target concurrently, so a target
// that is called from several threads must be safe for that itself. Callbacks may be created
// and destroyed on several threads at once.
//
// Errors: construction throws CallbackError (in a library built without exceptions, writes its
// message to the standard error stream and ends the program with exit code 3) when
//   - the target is null: a null object pointer, a null pointer to a member function, a null
//     function pointer, or a target that says it is empty through an explicit operator bool
//     (an empty std::function);
//   - no trampoline can be had: no memory for a new chunk of them, or, in a library built with
//     the fixed pool, all of its trampolines in use;
//   - a signature that hands over its target through the thread-local word (x86 __fastcall,
//     records as results, parameters that cannot be copied as bytes; on x64 four or more
//     parameters) is first used and no thread-local storage index below 64 is free (the index
//     must lie in the thread information block itself, where one instruction reaches it).
// A target that does not fit in the callback's slot is allocated with new, which may throw
// std::bad_alloc; whatever the target's copy or move throws propagates. Either way nothing is
// left behind.
//
// What is undefined (the caller's error):
//   - destroying or move-assigning over a callback while a call through its pointer is in
//     progress, on another thread or from inside its own target: the call may then read a target
//     that no longer exists. (A library built without NDEBUG fills a freed slot with a pattern, so
//     that such a call most likely faults instead of running on with stale state.)
//   - calling through the pointer once the object given by address is gone.
// Memory for trampolines is never given back to the system while the program runs: a pointer
// that outlives its callback must keep reaching the trap, not an unmapped page or other code.
//
// Exceptions thrown by the target reach the C++ code that called through the pointer. They
// must not cross frames of Windows itself (a window procedure called by user32, a thread start
// routine, a timer): catch them inside such targets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <exception>
#include <type_traits>

#include "Compiler.h"
#include "detail/Adapters.h"
#include "detail/CallbackSlot.h"
#include "detail/Signature.h"
#include "detail/Target.h"

namespace Thunk {

// The exit code of a program that called through the pointer of a destroyed callback.
constexpr uint32_t StaleCallExitCode = 0xCA11DEAD;

// Thrown when a callback cannot be created: a null target, or no trampoline to be had (see the
// list of causes above). It keeps its message in itself, copied from the text it was given and
// cut to MessageCapacity - 1 characters, so that it needs neither std::string nor the heap, and
// copying or throwing it cannot fail.
class CallbackError : public std::exception {
public:
    static constexpr size_t MessageCapacity = 256;

    // A null message is an empty one.
    explicit CallbackError(const char* message) noexcept
    {
        size_t length = 0;
        if (message != nullptr) {
            for (; length < MessageCapacity - 1 && message[length] != '\0'; ++length)
                m_message[length] = message[length];
        }
        m_message[length] = '\0';
    }

    const char* what() const noexcept override { return m_message; }

private:
    char m_message[MessageCapacity];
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
                      std::is_constructible_v<Stored, Target&&> && Checked<Stored>()) {
            // A function given by name arrives as a reference, which cannot be null (and GCC
            // warns about a comparison of its address with null).
            if constexpr (std::is_pointer_v<std::remove_reference_t<Target>>) {
                if (target == nullptr)
                    detail::FailCreation("Thunk::Callback: the function pointer is null");
            } else if constexpr (SaysWhetherEmpty<Stored>) {
                if (!static_cast<bool>(target))
                    detail::FailCreation(
                        "Thunk::Callback: the target is empty: its operator bool "
                        "gives false");
            }
            Bind<Stored>(static_cast<Target&&>(target));
        }
    }

    // An object, by address, and a pointer to one of its member functions.
    template <class Object, class Member>
    Callback(Object* object, Member member)
    {
        static_assert(std::is_member_function_pointer_v<Member>,
                      "Thunk::Callback(object, member): member must be a pointer to a member "
                      "function");
        if constexpr (std::is_member_function_pointer_v<Member> &&
                      CheckedMember<Member, Object>()) {
            RefuseNull(object);
            if (member == nullptr)
                detail::FailCreation("Thunk::Callback: the pointer to a member function is null");
            Bind<detail::BoundMember<Object, Member>>(object, member);
        }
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
        if constexpr (std::is_member_function_pointer_v<decltype(Member)>) {
            static_assert(!IsNullMember<Member>, "Thunk::Method<Member>: Member is null");
            if constexpr (!IsNullMember<Member> && CheckedMember<decltype(Member), Object>()) {
                RefuseNull(object);
                Bind<detail::BoundMethod<Object, Member>>(object);
            }
        }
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
    [[nodiscard]] Signature* get() const noexcept { return m_function; }

    explicit operator bool() const noexcept { return m_function != nullptr; }

private:
    static constexpr detail::Handoff ChosenHandoff =
        detail::HandoffFor<Traits::CallingConvention, typename Traits::Result,
                           typename Traits::Parameters>;

    // Told apart as template arguments: GCC cannot compare pointers to members in a constant
    // expression when it instruments them for the undefined-behaviour sanitizer.
    template <auto Member>
    static constexpr bool IsNullMember =
        std::is_same_v<MethodTag<Member>, MethodTag<decltype(Member){}>>;

    template <class Target>
    static constexpr bool IsObjectPointer =
        std::conjunction_v<std::is_pointer<Target>, std::is_class<std::remove_pointer_t<Target>>>;

    // A target that tells whether it is empty through an explicit operator bool, as
    // std::function does. (A lambda without captures converts to bool implicitly, through its
    // function pointer, and is never empty.)
    template <class Target>
    static constexpr bool SaysWhetherEmpty =
        std::is_constructible_v<bool, const Target&> && !std::is_convertible_v<const Target&, bool>;

    template <class Target>
    static constexpr bool Checked()
    {
        static_assert(Traits::template Accepts<Target>,
                      "Thunk::Callback: the target cannot be called with the parameters of "
                      "Signature");
        static_assert(Traits::template Returns<Target> || !Traits::template Accepts<Target>,
                      "Thunk::Callback: the result of the target does not convert to the result "
                      "of Signature");
        if constexpr (Traits::template Returns<Target> && Traits::IsNoexcept) {
            static_assert(Traits::template CannotThrow<Target>,
                          "Thunk::Callback: Signature is noexcept, but calling the target may "
                          "throw: declare it noexcept");
            return Traits::template CannotThrow<Target>;
        }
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
        if constexpr (Traits::template ReturnsMember<Member, Object> && Traits::IsNoexcept) {
            static_assert(Traits::template MemberCannotThrow<Member, Object>,
                          "Thunk::Callback: Signature is noexcept, but calling the member may "
                          "throw: declare it noexcept");
            return Traits::template MemberCannotThrow<Member, Object>;
        }
        return Traits::template ReturnsMember<Member, Object>;
    }

    template <class Object>
    static void RefuseNull(Object* object)
    {
        if (object == nullptr)
            detail::FailCreation("Thunk::Callback: the object pointer is null");
    }

    template <class Target>
    using Adapter = detail::Adapter<ChosenHandoff, Traits::CallingConvention, Traits::IsNoexcept,
                                    Target, typename Traits::Result, typename Traits::Parameters>;

    template <class Target, class... From>
    void Bind(From&&... from)
    {
        const detail::Reservation reservation = detail::Reserve<ChosenHandoff>();
        detail::ReservationGuard<ChosenHandoff> unpublished(*reservation.slot);
        const detail::Destroyer destroy =
            detail::Construct<Target>(*reservation.slot, static_cast<From&&>(from)...);
        detail::Publish(*reservation.slot, reinterpret_cast<const void*>(&Adapter<Target>::Enter),
                        destroy);
        unpublished.Dismiss();
        m_slot = reservation.slot;
        m_function = reinterpret_cast<Signature*>(const_cast<void*>(reservation.code));
    }

    void Destroy() noexcept
    {
        if (m_slot != nullptr)
            detail::Release<ChosenHandoff>(*m_slot);
        m_slot = nullptr;
        m_function = nullptr;
    }

    detail::CallbackSlot* m_slot = nullptr;
    Signature* m_function = nullptr;
};

}  // namespace Thunk
