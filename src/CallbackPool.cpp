// The owner of the callback slots: hands them out, binds them, takes them back, and traps calls
// through freed ones. No other code writes a slot's fields; a callback only builds its target in
// the storage of a slot that it has reserved and not yet published.
//
// A slot's life, and the one invariant that matters: a call through its trampoline reaches either
// the trap or a fully built target.
//
//   free       adapter = the trap of its handoff, destroy = null; either never handed out or in
//              its pool's queue of freed slots (nextFreed). In builds without NDEBUG the storage
//              holds FreedPattern.
//   reserved   taken by Reserve. The adapter is still the trap, so a stale call through the
//              trampoline traps while the callback builds its target in the storage.
//   published  Publish stores destroy, then the adapter with a release store: the target's
//              construction happens before the adapter's new value, for any thread that reads that
//              value with acquire or learned the callback's pointer through an operation that
//              synchronizes with the end of the constructor. ARM64's trampolines load the adapter
//              with acquire (ldar), before they or the adapter read anything else of the slot, so
//              a call on any processor that finds the adapter finds the whole target. On x86 and
//              x64 every load is an acquire and stores are not reordered with other stores, so
//              there the release store only keeps the compiler from moving the adapter's store
//              ahead of the target's.
//   released   Release stores the trap first, so that a call from now on traps, then ends the
//              target's lifetime, and then queues the slot: free again. A slot of a new chunk is
//              made free before the chunk is handed to the pool, under the pool's lock, which
//              orders those plain stores before any Reserve that hands the slot out.
//
// A call that is already past the adapter when Release runs (the callback destroyed while a call
// through it is in progress, on another thread) reads a dead target. That is the caller's error;
// in builds without NDEBUG the freed storage holds FreedPattern, so that such a call fails loudly.
//
// Each handoff has a pool of chunks. A slot is taken from the newest chunk while it still has
// slots that were never handed out; otherwise from the queue of freed slots, but only once
// QuarantineLength others wait behind the oldest, so that a pointer that outlives its callback
// keeps reaching the trap for a long while; otherwise from a new chunk; and only when no new
// chunk can be had, from the queue however short it is. Chunks are never given back to the
// system: a stale pointer must keep reaching the trap, not an unmapped page or someone else's
// code.
#include "CallbackPool.h"

#include <stdint.h>
#include <string.h>

#include <atomic>

#include <Thunk/Callback.h>

#include "OperatingSystem.h"
#include "Trampolines.h"

namespace Thunk {
namespace detail {

uint32_t HandoffWordOffset;

namespace {

constexpr size_t QuarantineLength = 1024;

// What the storage of a freed slot holds in builds without NDEBUG. A target read from it holds
// pointers into kernel space on x86 and non-canonical ones on x64: using them faults.
[[maybe_unused]] constexpr unsigned char FreedPattern = 0xDD;

// The exit code when a callback cannot be created and the library has no exceptions to say so.
[[maybe_unused]] constexpr uint32_t CreationFailedExitCode = 3;

const char* const NoHandoffWordMessage =
    "Thunk::Callback: no thread-local storage index below 64 is free for the handoff word";

struct Pool {
    TrampolineChunk* newest;  // with the older ones behind it
    size_t neverHandedOut;    // the newest chunk's slots from this index on
    CallbackSlot* oldestFreed;
    CallbackSlot* newestFreed;
    size_t freed;
};

// Zero-initialized: no constructor has to run before the first callback. The lock guards every
// pool and the handoff word's allocation; it is never held while a target runs.
System::Lock g_lock;
template <Handoff H>
Pool g_pool;
bool g_handoffWordAllocated;

const TrampolineChunk* ChunkOf(const Pool& pool, const CallbackSlot* slot)
{
    for (const TrampolineChunk* chunk = pool.newest; chunk != nullptr; chunk = chunk->older) {
        if (slot >= chunk->slots && slot < chunk->slots + chunk->count)
            return chunk;
    }
    return nullptr;
}

const void* CodeOf(const TrampolineChunk& chunk, const CallbackSlot* slot)
{
    return chunk.code + size_t(slot - chunk.slots) * chunk.stride;
}

Reservation TakeNeverHandedOut(Pool& pool)
{
    CallbackSlot* slot = &pool.newest->slots[pool.neverHandedOut++];
    return {slot, CodeOf(*pool.newest, slot)};
}

Reservation TakeOldestFreed(Pool& pool)
{
    CallbackSlot* slot = pool.oldestFreed;
    pool.oldestFreed = slot->nextFreed;
    if (pool.oldestFreed == nullptr)
        pool.newestFreed = nullptr;
    --pool.freed;
    return {slot, CodeOf(*ChunkOf(pool, slot), slot)};
}

// Called with g_lock held. {nullptr, nullptr} when there is no slot to be had.
template <Handoff H>
Reservation Take()
{
    Pool& pool = g_pool<H>;
    if (pool.newest != nullptr && pool.neverHandedOut < pool.newest->count)
        return TakeNeverHandedOut(pool);
    if (pool.freed >= QuarantineLength)
        return TakeOldestFreed(pool);
    if (TrampolineChunk* chunk = NewChunk<H>()) {
        chunk->older = pool.newest;
        pool.newest = chunk;
        pool.neverHandedOut = 0;
        return TakeNeverHandedOut(pool);
    }
    if (pool.freed > 0)
        return TakeOldestFreed(pool);
    return {nullptr, nullptr};
}

void FillFreed([[maybe_unused]] CallbackSlot& slot)
{
#ifndef NDEBUG
    memset(slot.storage, FreedPattern, sizeof slot.storage);
#endif
}

// "0x" and the address in hexadecimal, all digits, at `text`; returns the end.
char* FormatAddress(char* text, const void* address)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(address);
    *text++ = '0';
    *text++ = 'x';
    for (int shift = int(2 * sizeof value) - 1; shift >= 0; --shift)
        *text++ = "0123456789ABCDEF"[(value >> (4 * shift)) & 0xF];
    return text;
}

}  // namespace

#if THUNK_EXCEPTIONS
void FailCreation(const char* message)
{
    throw CallbackError(message);
}
#else
void FailCreation(const char* message)
{
    System::EndProgram(message, CreationFailedExitCode);
}
#endif

template <Handoff H>
void MakeFree(CallbackSlot& slot) noexcept
{
    slot.nextFreed = nullptr;
    slot.adapter.store(TrampolineShape<H>::Trap(), std::memory_order_relaxed);
    slot.destroy = nullptr;
    FillFreed(slot);
}

template <Handoff H>
Reservation Reserve()
{
    const char* failure;
    {
        System::Locked locked(g_lock);
        if (TrampolineShape<H>::UsesHandoffWord && !g_handoffWordAllocated)
            g_handoffWordAllocated = System::AllocateThreadWord(HandoffWordOffset);
        if (TrampolineShape<H>::UsesHandoffWord && !g_handoffWordAllocated) {
            failure = NoHandoffWordMessage;
        } else {
            const Reservation reservation = Take<H>();
            if (reservation.slot != nullptr)
                return reservation;
            failure = NoChunkMessage;
        }
    }
    FailCreation(failure);
}

void Publish(CallbackSlot& slot, const void* adapter, Destroyer destroy) noexcept
{
    slot.destroy = destroy;
    slot.adapter.store(adapter, std::memory_order_release);
}

template <Handoff H>
void Release(CallbackSlot& slot) noexcept
{
    slot.adapter.store(TrampolineShape<H>::Trap(), std::memory_order_release);
    if (slot.destroy != nullptr)
        slot.destroy(slot);
    slot.destroy = nullptr;
    slot.nextFreed = nullptr;
    FillFreed(slot);

    System::Locked locked(g_lock);
    Pool& pool = g_pool<H>;
    if (pool.newestFreed != nullptr)
        pool.newestFreed->nextFreed = &slot;
    else
        pool.oldestFreed = &slot;
    pool.newestFreed = &slot;
    ++pool.freed;
}

template <Handoff H>
void ReportStaleCall(const CallbackSlot* slot)
{
    // The lock is never held while a target runs, so this thread does not hold it now.
    const TrampolineChunk* chunk;
    {
        System::Locked locked(g_lock);
        chunk = ChunkOf(g_pool<H>, slot);
    }
    char message[128] = "Thunk::Callback: called through the pointer ";
    char* end = message + strlen(message);
    if (chunk != nullptr) {
        end = FormatAddress(end, CodeOf(*chunk, slot));
        *end++ = ' ';
    }
    const char tail[] = "of a destroyed callback; ending the program";
    memcpy(end, tail, sizeof tail);
    System::EndProgram(message, StaleCallExitCode);
}

#define THUNK_POOL_OF(Name)                                        \
    template void MakeFree<Handoff::Name>(CallbackSlot&) noexcept; \
    template Reservation Reserve<Handoff::Name>();                 \
    template void Release<Handoff::Name>(CallbackSlot&) noexcept;  \
    template void ReportStaleCall<Handoff::Name>(const CallbackSlot*);
THUNK_HANDOFFS(THUNK_POOL_OF)
#undef THUNK_POOL_OF

}  // namespace detail
}  // namespace Thunk
