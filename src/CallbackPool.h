// What the pool (CallbackPool.cpp) and the source of its trampolines say to each other. Where
// trampolines come from is decided by the build: chunks written at run time and sealed
// (DynamicChunks.cpp), or the fixed pool in the library's own image (FixedPoolChunks.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Thunk/detail/CallbackSlot.h>

namespace Thunk {
namespace detail {

// The text of an error, built in place: no allocation on the way to an exception.
struct ErrorText {
    char text[192];
    size_t length;

    void Append(const char* more);
    void AppendNumber(size_t value);
};

// Up to `wanted` slots of handoff H that no callback has held yet, each free (see MakeFree),
// their trampolines sealed and ready to be called, stored at `slots`. Their number; 0 when none
// can be had, and then `why` says why. Called with the pool's lock held.
template <Handoff H>
size_t TakeFresh(CallbackSlot** slots, size_t wanted, ErrorText& why);

// The trampoline of a slot that TakeFresh gave, in constant time and without a lock: the stale
// call trap needs it too.
template <Handoff H>
const void* CodeOf(const CallbackSlot* slot) noexcept;

// What the trampolines of handoff H take from the system so far. Called with the pool's lock
// held.
struct ChunkCounts {
    size_t chunks;
    size_t committedBytes;
};
template <Handoff H>
ChunkCounts CountChunks() noexcept;

// Puts a slot that no trampoline has reached yet in the free state, for TakeFresh.
template <Handoff H>
void MakeFree(CallbackSlot& slot) noexcept;

// Ends the program for a call through the trampoline of `slot`, which is free. The traps of
// both handoffs end here.
template <Handoff H>
[[noreturn]] void ReportStaleCall(const CallbackSlot* slot);

}  // namespace detail
}  // namespace Thunk
