// The fixed pool: for each handoff, one chunk of THUNK_STATIC_TRAMPOLINES trampolines that are
// constants in the library's own code section, and their slots in its data. The process then
// never makes memory executable for callbacks; the loader only relocates the trampolines'
// addresses, as it does for any code.
#include <stddef.h>

#include <utility>

#include "CallbackPool.h"
#include "Trampolines.h"

#ifndef THUNK_STATIC_TRAMPOLINES
#error "the build sets THUNK_STATIC_TRAMPOLINES, the number of trampolines of each handoff"
#endif

#define THUNK_TEXT(value) THUNK_TEXT_OF(value)
#define THUNK_TEXT_OF(value) #value

namespace Thunk {
namespace detail {
namespace {

constexpr size_t PoolTrampolines = THUNK_STATIC_TRAMPOLINES;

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

THUNK_DECLARE_CODE_SECTION

CallbackSlot g_registerSlots[PoolTrampolines];
CallbackSlot g_threadSlots[PoolTrampolines];

using Positions = std::make_index_sequence<PoolTrampolines>;

THUNK_IN_CODE_SECTION constexpr CodeArray<RegisterTrampoline, PoolTrampolines> RegisterCode =
    TrampolinesFor<RegisterTrampoline>(g_registerSlots, Positions());
THUNK_IN_CODE_SECTION constexpr CodeArray<ThreadTrampoline, PoolTrampolines> ThreadCode =
    TrampolinesFor<ThreadTrampoline>(g_threadSlots, Positions());

TrampolineChunk g_chunks[2];
bool g_handedOut[2];

}  // namespace

const char* const NoChunkMessage = "Thunk::Callback: all " THUNK_TEXT(
    THUNK_STATIC_TRAMPOLINES) " trampolines of the fixed pool are in use";

TrampolineChunk* NewChunk(Handoff handoff)
{
    const size_t index = handoff == Handoff::Register ? 0 : 1;
    if (g_handedOut[index])
        return nullptr;
    g_handedOut[index] = true;
    TrampolineChunk& chunk = g_chunks[index];
    if (handoff == Handoff::Register)
        chunk = {g_registerSlots, reinterpret_cast<const unsigned char*>(RegisterCode.code),
                 PoolTrampolines, sizeof(RegisterTrampoline), nullptr};
    else
        chunk = {g_threadSlots, reinterpret_cast<const unsigned char*>(ThreadCode.code),
                 PoolTrampolines, sizeof(ThreadTrampoline), nullptr};
    return &chunk;
}

}  // namespace detail
}  // namespace Thunk
