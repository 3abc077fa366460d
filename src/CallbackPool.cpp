// Hands out callback slots and takes them back; traps calls through freed ones.
//
// Each handoff has a pool of chunks. A slot is taken from the newest chunk while it still has
// slots that were never handed out; otherwise from the queue of freed slots, but only once
// QuarantineLength others wait behind the oldest, so that a pointer that outlives its callback
// keeps reaching the trap for a long while; otherwise from a new chunk; and only when no new
// chunk can be had, from the queue however short it is.
#include "CallbackPool.h"

#include <stdint.h>
#include <string.h>

#include <Thunk/Callback.h>

#include "OperatingSystem.h"
#include "Trampolines.h"

namespace Thunk {
namespace detail {

uint32_t HandoffWordOffset;

namespace {

constexpr size_t QuarantineLength = 1024;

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

// Zero-initialized: no constructor has to run before the first callback.
System::Lock g_lock;
Pool g_pools[2];
bool g_handoffWordAllocated;

Pool& PoolOf(Handoff handoff)
{
    return g_pools[handoff == Handoff::Register ? 0 : 1];
}

const void* TrapOf(Handoff handoff)
{
    return handoff == Handoff::Register ? TrampolineShape<Handoff::Register>::Trap()
                                        : TrampolineShape<Handoff::Thread>::Trap();
}

void MakeFree(CallbackSlot& slot, Handoff handoff)
{
    slot.target = nullptr;
    slot.adapter = TrapOf(handoff);
    slot.destroy = nullptr;
}

// A free slot keeps the link of the queue in its storage.
CallbackSlot* NextFreed(const CallbackSlot& slot)
{
    CallbackSlot* next;
    memcpy(&next, slot.storage, sizeof next);
    return next;
}

void SetNextFreed(CallbackSlot& slot, CallbackSlot* next)
{
    memcpy(slot.storage, &next, sizeof next);
}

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
    pool.oldestFreed = NextFreed(*slot);
    if (pool.oldestFreed == nullptr)
        pool.newestFreed = nullptr;
    --pool.freed;
    return {slot, CodeOf(*ChunkOf(pool, slot), slot)};
}

// Called with g_lock held. {nullptr, nullptr} when there is no slot to be had.
Reservation Take(Pool& pool, Handoff handoff)
{
    if (pool.newest != nullptr && pool.neverHandedOut < pool.newest->count)
        return TakeNeverHandedOut(pool);
    if (pool.freed >= QuarantineLength)
        return TakeOldestFreed(pool);
    if (TrampolineChunk* chunk = NewChunk(handoff)) {
        for (size_t i = 0; i < chunk->count; ++i)
            MakeFree(chunk->slots[i], handoff);
        chunk->older = pool.newest;
        pool.newest = chunk;
        pool.neverHandedOut = 0;
        return TakeNeverHandedOut(pool);
    }
    if (pool.freed > 0)
        return TakeOldestFreed(pool);
    return {nullptr, nullptr};
}

#if THUNK_EXCEPTIONS
[[noreturn]] void FailCreation(const char* message)
{
    throw CallbackError(message);
}
#else
[[noreturn]] void FailCreation(const char* message)
{
    System::EndProgram(message, CreationFailedExitCode);
}
#endif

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

Reservation Reserve(Handoff handoff)
{
    const char* failure;
    {
        System::Locked locked(g_lock);
        if (handoff == Handoff::Thread && !g_handoffWordAllocated)
            g_handoffWordAllocated = System::AllocateThreadWord(HandoffWordOffset);
        if (handoff == Handoff::Thread && !g_handoffWordAllocated) {
            failure = NoHandoffWordMessage;
        } else {
            const Reservation reservation = Take(PoolOf(handoff), handoff);
            if (reservation.slot != nullptr)
                return reservation;
            failure = NoChunkMessage;
        }
    }
    FailCreation(failure);
}

void Release(CallbackSlot& slot, Handoff handoff) noexcept
{
    // A call from now on traps instead of reaching the target that is about to go.
    slot.adapter = TrapOf(handoff);
    if (slot.destroy != nullptr)
        slot.destroy(slot);
    MakeFree(slot, handoff);
    SetNextFreed(slot, nullptr);

    System::Locked locked(g_lock);
    Pool& pool = PoolOf(handoff);
    if (pool.newestFreed != nullptr)
        SetNextFreed(*pool.newestFreed, &slot);
    else
        pool.oldestFreed = &slot;
    pool.newestFreed = &slot;
    ++pool.freed;
}

void ReportStaleCall(const CallbackSlot* slot)
{
    // The lock is never held while a target runs, so this thread does not hold it now.
    const TrampolineChunk* chunk = nullptr;
    {
        System::Locked locked(g_lock);
        for (const Pool& pool : g_pools) {
            if (chunk == nullptr)
                chunk = ChunkOf(pool, slot);
        }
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

}  // namespace detail
}  // namespace Thunk
