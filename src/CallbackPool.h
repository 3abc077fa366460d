// The trampolines and slots that callbacks are handed, in chunks: trampoline i of a chunk reads
// slot i. Where chunks come from is decided by the build: written at run time and sealed
// (DynamicChunks.cpp), or fixed in the library's own image (FixedPoolChunks.cpp).
#pragma once

#include <stddef.h>

#include <Thunk/detail/CallbackSlot.h>

namespace Thunk {
namespace detail {

struct TrampolineChunk {
    CallbackSlot* slots;
    const unsigned char* code;  // trampoline i at code + i * stride, sealed read+execute
    size_t count;
    size_t stride;
    TrampolineChunk* older;  // the chunk made before this one, for the same handoff
};

// A chunk of trampolines of handoff H whose slots are all free (each passed through MakeFree),
// or nullptr when no more can be had. Called with the pool's lock held.
template <Handoff H>
TrampolineChunk* NewChunk();

// Why NewChunk gave nothing.
extern const char* const NoChunkMessage;

// Puts a slot that no trampoline has reached yet in the free state, for NewChunk.
template <Handoff H>
void MakeFree(CallbackSlot& slot) noexcept;

// Ends the program for a call through the trampoline of `slot`, which is free. The traps of
// both handoffs end here.
template <Handoff H>
[[noreturn]] void ReportStaleCall(const CallbackSlot* slot);

}  // namespace detail
}  // namespace Thunk
