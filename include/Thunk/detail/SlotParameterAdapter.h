// The register adapter of processors whose handoff register is an argument register that the
// caller's arguments leave unused (R9 on x64, x7 on ARM64): the adapter declares the caller's
// parameters, then unused pointer parameters up to the register's position, and then the slot,
// which the convention then passes in that register.
#pragma once

#include <stddef.h>

#include "CallbackSlot.h"
#include "Signature.h"
#include "Target.h"

namespace Thunk {
namespace detail {

// Parameters that take the positions between the caller's and the slot's.
template <size_t Count, class... Unused>
struct UnusedPositions : UnusedPositions<Count - 1, void*, Unused...> {};

template <class... Unused>
struct UnusedPositions<0, Unused...> {
    using Types = TypeList<Unused...>;
};

template <bool NoExcept, class Target, class R, class Parameters, class Unused>
struct SlotParameterAdapter;

template <bool NoExcept, class Target, class R, class... A, class... U>
struct SlotParameterAdapter<NoExcept, Target, R, TypeList<A...>, TypeList<U...>> {
    static R Enter(A... arguments, U..., CallbackSlot* slot) noexcept(NoExcept)
    {
        return Invoke<R>(TargetIn<Target>(*slot), static_cast<A&&>(arguments)...);
    }
};

// The adapter for a caller's parameters A... that leave `unused` positions before the slot's.
template <bool NoExcept, class Target, class R, class Parameters, size_t Unused>
using SlotAfterUnusedPositions =
    SlotParameterAdapter<NoExcept, Target, R, Parameters, typename UnusedPositions<Unused>::Types>;

}  // namespace detail
}  // namespace Thunk
