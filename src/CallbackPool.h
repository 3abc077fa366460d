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
    TrampolineChunk* older;     // the chunk made before this one, for the same handoff
};

// A chunk whose slots are free (no target, the trap for adapter, no destroy), or
// nullptr when no more can be had.
TrampolineChunk* NewChunk(Handoff handoff);

// Why NewChunk gave nothing.
extern const char* const NoChunkMessage;

}  // namespace detail
}  // namespace Thunk
