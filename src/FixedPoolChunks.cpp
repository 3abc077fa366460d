// The fixed pool: for each handoff, one chunk of THUNK_FIXED_POOL_TRAMPOLINES trampolines that are
// constants in the library's own code section, and their slots in its data. The process then
// never makes memory executable for callbacks; the loader only relocates the trampolines'
// addresses, as it does for any code.
#include <stddef.h>

#include <utility>

#include "CallbackPool.h"
#include "CompilerForms.h"
#include "Trampolines.h"

#ifndef THUNK_FIXED_POOL_TRAMPOLINES
#error "the build sets THUNK_FIXED_POOL_TRAMPOLINES, the number of trampolines of each handoff"
#endif

#define THUNK_TEXT(value) THUNK_TEXT_OF(value)
#define THUNK_TEXT_OF(value) #value

namespace Thunk {
namespace detail {
namespace {

constexpr size_t PoolTrampolines = THUNK_FIXED_POOL_TRAMPOLINES;

template <class Code, size_t Count>
struct alignas(16) CodeArray {
    Code code[Count];
};

template <class Code, size_t... Index>
constexpr CodeArray<Code, sizeof...(Index)> TrampolinesFor(const CallbackSlot* slots,
                                                           std::index_sequence<Index...>)
{
    return {{Code(slots[Index])...}};
}

template <Handoff H>
using ImageCodeOf = typename TrampolineShape<H>::ImageCode;

THUNK_DECLARE_CODE_SECTION

// The slots and trampolines of one handoff, and how many of its slots were handed out.
template <Handoff H>
struct FixedPool;

// The name by which the assembler knows each handoff's trampolines.
#define THUNK_POOL_CODE_NAME(Name) "thunk_fixed_pool_" #Name
#define THUNK_POOL_CODE(Name) g_##Name##Code THUNK_ASM_NAME(THUNK_POOL_CODE_NAME(Name))

// Each handoff's are variables of their own, not members of a template: compilers place only
// ordinary variables in a section of the program's choosing.
#define THUNK_FIXED_POOL_OF(Name)                                                             \
    CallbackSlot g_##Name##Slots[PoolTrampolines];                                            \
    THUNK_IN_CODE_SECTION constexpr CodeArray<ImageCodeOf<Handoff::Name>, PoolTrampolines>    \
        THUNK_POOL_CODE(Name) = TrampolinesFor<ImageCodeOf<Handoff::Name>>(                   \
            g_##Name##Slots, std::make_index_sequence<PoolTrampolines>());                    \
    size_t g_##Name##HandedOut;                                                               \
    template <>                                                                               \
    struct FixedPool<Handoff::Name> {                                                         \
        static constexpr CallbackSlot* slots = g_##Name##Slots;                               \
        static constexpr const CodeArray<ImageCodeOf<Handoff::Name>, PoolTrampolines>* code = \
            &g_##Name##Code;                                                                  \
        static constexpr size_t* handedOut = &g_##Name##HandedOut;                            \
    };
THUNK_HANDOFFS(THUNK_FIXED_POOL_OF)
#undef THUNK_FIXED_POOL_OF

// ---- Control Flow Guard: the entry of every trampoline, and no other address of the pool, is a
// valid target of an indirect call (see THUNK_GUARD_CALL_TARGETS). The assembler takes the
// trampolines' sizes as text.
#if THUNK_ARM64
#define THUNK_TRAMPOLINE_BYTES_Register 32
#define THUNK_TRAMPOLINE_BYTES_Thread 48
#else
#define THUNK_TRAMPOLINE_BYTES_Register 16
#define THUNK_TRAMPOLINE_BYTES_Thread 32
#endif
#define THUNK_GUARD_CALL_TARGETS_OF(Name)                                                          \
    static_assert(sizeof(ImageCodeOf<Handoff::Name>) == THUNK_TRAMPOLINE_BYTES_##Name,             \
                  "the guard's entries lie one trampoline apart");                                 \
    THUNK_GUARD_CALL_TARGETS(THUNK_POOL_CODE_NAME(Name), THUNK_TEXT(THUNK_FIXED_POOL_TRAMPOLINES), \
                             THUNK_TEXT(THUNK_TRAMPOLINE_BYTES_##Name))
THUNK_HANDOFFS(THUNK_GUARD_CALL_TARGETS_OF)
#undef THUNK_GUARD_CALL_TARGETS_OF

}  // namespace

// The pool's slots in order, each made free the first time it is handed out.
template <Handoff H>
size_t TakeFresh(CallbackSlot** slots, size_t wanted, ErrorText& why)
{
    using Pool = FixedPool<H>;
    size_t count = PoolTrampolines - *Pool::handedOut;
    if (count == 0) {
        why.Append("Thunk::Callback: all " THUNK_TEXT(
            THUNK_FIXED_POOL_TRAMPOLINES) " trampolines of the fixed pool are in use");
        return 0;
    }
    if (count > wanted)
        count = wanted;
    for (size_t i = 0; i < count; ++i) {
        slots[i] = &Pool::slots[*Pool::handedOut + i];
        MakeFree<H>(*slots[i]);
    }
    *Pool::handedOut += count;
    return count;
}

template <Handoff H>
const void* CodeOf(const CallbackSlot* slot) noexcept
{
    using Pool = FixedPool<H>;
    return &Pool::code->code[slot - Pool::slots];
}

template <Handoff H>
ChunkCounts CountChunks() noexcept
{
    using Pool = FixedPool<H>;
    return {1, sizeof(*Pool::code) + sizeof(CallbackSlot) * PoolTrampolines};
}

#define THUNK_CHUNKS_OF(Name)                                                     \
    template size_t TakeFresh<Handoff::Name>(CallbackSlot**, size_t, ErrorText&); \
    template const void* CodeOf<Handoff::Name>(const CallbackSlot*) noexcept;     \
    template ChunkCounts CountChunks<Handoff::Name>() noexcept;
THUNK_HANDOFFS(THUNK_CHUNKS_OF)
#undef THUNK_CHUNKS_OF

}  // namespace detail
}  // namespace Thunk
