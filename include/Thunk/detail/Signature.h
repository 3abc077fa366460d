// What Callback<Signature> reads from its Signature: the caller's calling convention, the
// result and the parameters, and whether the function type is noexcept.
#pragma once

#include <type_traits>
#include <utility>

#include "../Compiler.h"

namespace Thunk {
namespace detail {

// The conventions of plain function pointers that Windows callback interfaces use. On x64 and
// ARM64 the keywords all name the processor's one convention, so they are the same type there.
enum class Convention {
    Cdecl,     // x86: the caller removes the arguments
    Stdcall,   // x86: the callee removes the arguments
    Fastcall,  // x86: the first two small arguments in ECX and EDX, the callee removes the rest
    X64,       // x64: the first four arguments in registers, the caller removes the stack
    Arm64,     // ARM64: integers in x0 to x7, floating point in v0 to v7, the rest on the stack
};

template <class... Types>
struct TypeList {};

// Whether a call can be made, and what it gives. The call expression itself is tried, rather
// than std::is_invocable, which not every standard library extends to pointers to members of
// every calling convention.
template <class Call, class = void>
struct Attempt {
    static constexpr bool IsValid = false;
    using Result = void;
};

template <class Target, class... A>
struct CallOf {};

template <class Target, class... A>
struct Attempt<CallOf<Target, A...>,
               std::void_t<decltype(std::declval<Target&>()(std::declval<A>()...))>> {
    static constexpr bool IsValid = true;
    using Result = decltype(std::declval<Target&>()(std::declval<A>()...));
};

template <class Member, class Object, class... A>
struct MemberCallOf {};

template <class Member, class Object, class... A>
struct Attempt<MemberCallOf<Member, Object, A...>,
               std::void_t<decltype((std::declval<Object*>()->*std::declval<Member>())(
                   std::declval<A>()...))>> {
    static constexpr bool IsValid = true;
    using Result =
        decltype((std::declval<Object*>()->*std::declval<Member>())(std::declval<A>()...));
};

// A call whose result converts to R, or any call when R is void.
template <class R, class Call>
constexpr bool ConvertsTo = Attempt<Call>::IsValid &&
                            (std::is_void_v<R> ||
                             std::is_convertible_v<typename Attempt<Call>::Result, R>);

// Takes its argument as a function that returns R initializes its result from a return
// statement: a prvalue of type R directly, anything else converted.
template <class R>
void InitializeResult(R) noexcept;

// Whether a valid call, and the conversion of its result to R, cannot throw.
template <class R, class Target, class... A>
constexpr bool CallsWithoutThrowing(CallOf<Target, A...>)
{
    if constexpr (std::is_void_v<R>)
        return noexcept(std::declval<Target&>()(std::declval<A>()...));
    else
        return noexcept(InitializeResult<R>(std::declval<Target&>()(std::declval<A>()...)));
}

template <class R, class Member, class Object, class... A>
constexpr bool CallsWithoutThrowing(MemberCallOf<Member, Object, A...>)
{
    if constexpr (std::is_void_v<R>) {
        return noexcept((std::declval<Object*>()->*std::declval<Member>())(std::declval<A>()...));
    } else {
        return noexcept(InitializeResult<R>(
            (std::declval<Object*>()->*std::declval<Member>())(std::declval<A>()...)));
    }
}

// Not a function type with a convention that the library serves. The members stand in for
// those of a supported signature, so that Callback stops at its static_assert and nothing else.
struct UnsupportedSignature {
    static constexpr bool IsSupported = false;
    static constexpr bool IsVariadic = false;
    static constexpr Convention CallingConvention = Convention::Cdecl;
    static constexpr bool IsNoexcept = false;
    using Result = void;
    using Parameters = TypeList<>;
    template <class Target>
    static constexpr bool Accepts = false;
    template <class Target>
    static constexpr bool Returns = false;
    template <class Member, class Object>
    static constexpr bool AcceptsMember = false;
    template <class Member, class Object>
    static constexpr bool ReturnsMember = false;
    template <class Target>
    static constexpr bool CannotThrow = false;
    template <class Member, class Object>
    static constexpr bool MemberCannotThrow = false;
};

template <class Signature>
struct SignatureTraits : UnsupportedSignature {};

struct VariadicSignature : UnsupportedSignature {
    static constexpr bool IsVariadic = true;
};

template <class Result, class... Parameters>
struct SignatureTraits<Result(Parameters..., ...)> : VariadicSignature {};

template <class Result, class... Parameters>
struct SignatureTraits<Result(Parameters..., ...) noexcept> : VariadicSignature {};

template <Convention C, bool NoExcept, class R, class... A>
struct SupportedSignature {
    static constexpr bool IsSupported = true;
    static constexpr bool IsVariadic = false;
    static constexpr Convention CallingConvention = C;
    static constexpr bool IsNoexcept = NoExcept;
    using Result = R;
    using Parameters = TypeList<A...>;

    // A target is called as an lvalue, so that it may change its own state.
    template <class Target>
    static constexpr bool Accepts = Attempt<CallOf<Target, A...>>::IsValid;
    template <class Target>
    static constexpr bool Returns = ConvertsTo<R, CallOf<Target, A...>>;
    template <class Member, class Object>
    static constexpr bool AcceptsMember = Attempt<MemberCallOf<Member, Object, A...>>::IsValid;
    template <class Member, class Object>
    static constexpr bool ReturnsMember = ConvertsTo<R, MemberCallOf<Member, Object, A...>>;
    // Only for a call that Returns (or ReturnsMember) allows.
    template <class Target>
    static constexpr bool CannotThrow = CallsWithoutThrowing<R>(CallOf<Target, A...>());
    template <class Member, class Object>
    static constexpr bool MemberCannotThrow =
        CallsWithoutThrowing<R>(MemberCallOf<Member, Object, A...>());
};

#define THUNK_SIGNATURE_TRAITS(CONVENTION, Name)                   \
    template <class R, class... A>                                 \
    struct SignatureTraits<R CONVENTION(A...)>                     \
        : SupportedSignature<Convention::Name, false, R, A...> {}; \
    template <class R, class... A>                                 \
    struct SignatureTraits<R CONVENTION(A...) noexcept>            \
        : SupportedSignature<Convention::Name, true, R, A...> {};

#if THUNK_X86
THUNK_SIGNATURE_TRAITS(__cdecl, Cdecl)
THUNK_SIGNATURE_TRAITS(__stdcall, Stdcall)
THUNK_SIGNATURE_TRAITS(__fastcall, Fastcall)
#elif THUNK_X64
THUNK_SIGNATURE_TRAITS(, X64)
#else
THUNK_SIGNATURE_TRAITS(, Arm64)
#endif

#undef THUNK_SIGNATURE_TRAITS

}  // namespace detail
}  // namespace Thunk
