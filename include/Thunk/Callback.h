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
// __stdcall or (x86, at the cost of a store and a load per call) __fastcall; on x64 and ARM64
// every keyword names the processor's one convention. A noexcept Signature gives a noexcept
// pointer, and takes only targets that cannot throw.
//
// The target is
//   - any callable object, which the callback owns (a copy, or what it was moved from);
//   - an object and a pointer to one of its member functions, of any convention, const or not,
//     virtual (the call is dispatched virtually) or not, of a class with any bases; the
//     callback does not own the object, which must outlive it;
//   - an object and Thunk::Method<&Class::Member>: the same, with the member fixed at compile
//     time, so that the compiler can inline it into the call.
// A callable object may also be built in place, with Callback(std::in_place_type<Target>,
// arguments...): constructed in the callback from the arguments and never copied or moved, so
// that Target need be neither copyable nor movable.
// A target that cannot be called with the signature's parameters, or whose result does not
// convert to the signature's result, does not compile; nor does a null pointer literal given as
// the object (Callback(nullptr, &Class::Member)).
//
// The pointer is valid from construction until the callback is destroyed, and never changes: a
// callback cannot be copied; moving it hands the same pointer on and leaves the source empty
// (get() == nullptr, as a default-constructed callback, which may be assigned or destroyed).
// Assigning nullptr ends the callback early, as its destruction would: the target is destroyed,
// get() == nullptr from then on, and the pointer that it gave before traps as one of a destroyed
// callback. A call through the pointer of a destroyed callback ends the program with a message
// on the standard error stream and the exit code Thunk::StaleCallExitCode. A freed pointer is
// handed out again only after at least Thunk::QuarantineLength other callbacks of the same
// handoff (see GetCallbackStatistics) have been destroyed after it, unless no memory for new
// trampolines can be had (or the fixed pool handed out every one): then a freed one, however
// recently freed.
//
// Threads and re-entry: any number of threads may call through the pointer at once, and the
// target may call it again from inside. Such calls reach the target concurrently, so a target
// that is called from several threads must be safe for that itself. Callbacks may be created
// and destroyed on several threads at once, and destroyed on another thread than the one that
// created them; neither takes a lock but now and then, when a thread's own cache of trampolines
// runs empty or full.
//
// Errors: construction throws CallbackError (in a library built without exceptions, writes its
// message to the standard error stream and ends the program with exit code 3) when
//   - the target is null: a null object pointer, a null pointer to a member function, a null
//     function pointer, or a target that says it is empty through an explicit operator bool
//     (an empty std::function); a target built in place is asked once it is built, and then
//     destroyed again;
//   - no trampoline can be had: no memory for a new chunk of them, or, in a library built with
//     the fixed pool, all of its trampolines in use; or Windows refuses them: a process whose
//     policy forbids code made at run time (the message says so, and that the fixed pool is the
//     remedy), or one with Control Flow Guard in which the trampolines cannot be made valid call
//     targets (docs/hardened.md);
//   - a signature that hands over its target through the thread-local word (see "How it
//     works" in docs/callback.md for which do: on x86 __fastcall, records and member pointers as
//     results and parameters that cannot be copied as bytes; on x64 four or more parameters,
//     records, long double and member pointers as results; on ARM64 records, member pointers and
//     16-byte integers as parameters, eight or more integer parameters, and in MSVC mode records
//     as results) is first used and no thread-local storage index below 64 is free (the index
//     must lie in the thread environment block itself, where one instruction reaches it).
// A target that does not fit in the callback's slot is allocated with new, which may throw
// std::bad_alloc; whatever the target's copy, move or construction in place throws propagates.
// Either way nothing is left behind.
//
// What is undefined (the caller's error):
//   - destroying a callback, move-assigning over it or assigning nullptr to it while a call
//     through its pointer is in progress, on another thread or from inside its own target: the
//     call may then read a target that no longer exists. (A library built without NDEBUG fills
//     a freed slot with a pattern, so that such a call most likely faults instead of running on
//     with stale state.)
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

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

#include "Compiler.h"
#include "detail/Adapters.h"
#include "detail/CallbackSlot.h"
#include "detail/Signature.h"
#include "detail/Target.h"

namespace Thunk {

// The exit code of a program that called through the pointer of a destroyed callback.
constexpr uint32_t StaleCallExitCode = 0xCA11DEAD;

// How many other callbacks of its handoff are destroyed after a callback before its pointer is
// handed out again (see above).
constexpr size_t QuarantineLength = 1024;

// What the trampolines of one handoff take. Every callback has one of two handoffs, chosen by its
// Signature: the register handoff where the caller's convention leaves a register unused for
// it, the thread handoff (through a thread-local word) otherwise.
struct HandoffStatistics {
    size_t live;            // callbacks that hold a trampoline
    size_t quarantined;     // trampolines of destroyed callbacks not to be handed out yet
    size_t chunks;          // reservations of address space (the fixed pool: 1)
    size_t committedBytes;  // memory committed for trampolines and their data (the fixed pool:
                            // the bytes of its trampolines and their data in the image)
};

struct CallbackStatistics {
    HandoffStatistics registerHandoff;
    HandoffStatistics threadHandoff;
};

// A snapshot of the trampolines in use, for a program that watches its memory; exact when no
// other thread makes or destroys callbacks meanwhile. It takes the lock of the pool.
CallbackStatistics GetCallbackStatistics() noexcept;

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

namespace detail {

// The tag of a target built in place, std::in_place_type<Target>.
template <class Tag>
constexpr bool IsInPlaceType = false;
template <class Target>
constexpr bool IsInPlaceType<std::in_place_type_t<Target>> = true;

}  // namespace detail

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
        constexpr bool calledAlone = CheckedCalledAlone<Stored>();
        static_assert(std::is_constructible_v<Stored, Target&&>,
                      "Thunk::Callback: the target cannot be copied into the callback; move it in "
                      "with std::move");
        if constexpr (calledAlone && std::is_constructible_v<Stored, Target&&> &&
                      Checked<Stored>()) {
            // A function given by name arrives as a reference, which cannot be null (and GCC
            // warns about a comparison of its address with null).
            if constexpr (!std::is_function_v<std::remove_reference_t<Target>>) {
                if (const char* why = WhyEmpty<Stored>(target))
                    detail::FailCreation(why);
            }
            Bind<Stored>(static_cast<Target&&>(target));
        }
    }

    // A callable object of type Target, built in the callback from `arguments`, never copied or
    // moved.
    template <class Target, class... Arguments>
    explicit Callback(std::in_place_type_t<Target>, Arguments&&... arguments)
    {
        static_assert(std::is_same_v<Target, std::decay_t<Target>>,
                      "Thunk::Callback(std::in_place_type<Target>, arguments...): Target must be "
                      "a type that the callback can own, not a reference, const, an array or a "
                      "function type");
        constexpr bool calledAlone = CheckedCalledAlone<Target>();
        static_assert(std::is_constructible_v<Target, Arguments&&...>,
                      "Thunk::Callback(std::in_place_type<Target>, arguments...): Target cannot "
                      "be constructed from the arguments");
        if constexpr (std::is_same_v<Target, std::decay_t<Target>> && calledAlone &&
                      std::is_constructible_v<Target, Arguments&&...>) {
            if constexpr (Checked<Target>()) {
                Bind<Target>(static_cast<Arguments&&>(arguments)...);
                // Only the target itself can say whether it is empty. The pointer has not left
                // the constructor yet: ending the callback now gives everything back.
                if (const char* why = WhyEmpty<Target>(detail::TargetIn<Target>(*m_slot))) {
                    Destroy();
                    detail::FailCreation(why);
                }
            }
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

    // An object that is not given by its address (and not the tag of a target built in place).
    template <class Object, class Member,
              class = std::enable_if_t<!std::is_pointer_v<std::decay_t<Object>> &&
                                       !detail::IsInPlaceType<std::decay_t<Object>>>>
    Callback(Object&&, Member)
    {
        static_assert(std::is_pointer_v<std::decay_t<Object>>,
                      "Thunk::Callback(object, member): pass the object by its address, as a "
                      "plain pointer");
    }

    // A null pointer literal for the object, with a member pointer or Thunk::Method.
    template <class Member>
    Callback(std::nullptr_t, Member)
    {
        static_assert(Refused<Member>,
                      "Thunk::Callback(object, member): the object is a null pointer literal; "
                      "pass the address of the object whose member is called");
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

    // Ends the callback now, as its destruction would; it is empty from then on.
    Callback& operator=(std::nullptr_t) noexcept
    {
        Destroy();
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

    // False, for a static_assert that fails whenever its constructor is chosen.
    template <class...>
    static constexpr bool Refused = false;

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

    // A target that is called by itself: not a member without its object, nor an object without
    // its member.
    template <class Target>
    static constexpr bool CheckedCalledAlone()
    {
        static_assert(!std::is_member_pointer_v<Target>,
                      "Thunk::Callback: a pointer to a member needs its object: "
                      "Callback(object, &Class::Member)");
        static_assert(!IsObjectPointer<Target>,
                      "Thunk::Callback: an object needs the member function to call: "
                      "Callback(object, &Class::Member)");
        return !std::is_member_pointer_v<Target> && !IsObjectPointer<Target>;
    }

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

    // Why a target cannot be called: a null function pointer, or a target that says that it is
    // empty; null when it can.
    template <class Stored>
    static const char* WhyEmpty([[maybe_unused]] const Stored& target)
    {
        if constexpr (std::is_pointer_v<Stored>) {
            if (target == nullptr)
                return "Thunk::Callback: the function pointer is null";
        } else if constexpr (SaysWhetherEmpty<Stored>) {
            if (!static_cast<bool>(target))
                return "Thunk::Callback: the target is empty: its operator bool gives false";
        }
        return nullptr;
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
