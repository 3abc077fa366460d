// The owner of the callback slots: hands them out, binds them, takes them back, and traps calls
// through freed ones. No other code writes a slot's fields; a callback only builds its target in
// the storage of a slot that it has reserved and not yet published.
//
// A slot's life, and the one invariant that matters: a call through its trampoline reaches either
// the trap or a fully built target.
//
//   free       adapter = the trap of its handoff, destroy = null; either never handed out or
//              waiting in a ring or list of the pool's. In builds without NDEBUG the storage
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
//              target's lifetime, and then queues the slot: free again. A queue hands a slot to
//              the next thread that takes it with a release and an acquire, which orders every
//              store of the slot's last owner before the stores of its next.
//
// A call that is already past the adapter when Release runs (the callback destroyed while a call
// through it is in progress, on another thread) reads a dead target. That is the caller's error;
// in builds without NDEBUG the freed storage holds FreedPattern, so that such a call fails loudly.
//
// Making and destroying a callback takes no lock. Each thread has a cache for each handoff, two
// rings of slots that it alone adds to:
//
//   freed   the slots that this thread released, in the order it released them: the quarantine.
//           A slot leaves it for a new callback of this thread only once at least
//           QuarantineLength slots wait behind it, that is, once this thread has released that
//           many others after it; so a pointer that outlives its callback keeps reaching the
//           trap for a long while. Slots released on other threads do not count: a conservative
//           measure that needs nothing but the ring. When it is full, the slots past quarantine
//           go to the pool's shared list of ready slots.
//   ready   slots to hand out at once: fresh ones from a chunk, or ready ones of the shared list,
//           fetched BatchSize at a time with the pool's lock held.
//
// A new callback takes a slot from the head of its thread's freed ring if one there is past
// quarantine, otherwise from its ready ring, and only when both are empty goes to the pool,
// which refills the ready ring: first from the shared list, then with fresh slots, then with a
// new chunk. Reusing before taking fresh ones keeps memory in proportion to the callbacks that
// live. Only when no fresh slot can be had at all (no memory for a chunk, or the fixed pool
// handed out every trampoline) does a callback take a freed slot however recently it was freed,
// from any thread's rings: the pool fails only when no slot is free anywhere.
//
// Why rings: the owning thread adds at the tail with a plain store and a release store of the
// tail, and takes from the head with one compare-and-swap, which is all that making and
// destroying a callback costs beyond the target; other threads only ever take from the head, with
// the same compare-and-swap, and only on the rare paths above. A lock of the thread's own would
// cost as much on every call and convoy under contention; a global queue would make every thread
// write the same cache lines. Nothing on the common path is shared between threads.
//
// A thread finds its cache in a thread-local word of the TEB, read with one instruction. When a
// thread ends, Windows tells the pool through fiber-local storage: the ready slots and those past
// quarantine go to the shared list, and the rest stay in the cache, which the next thread that
// needs one takes over, so that their quarantine goes on there; every slot they wait for is
// released after them. A process that has no thread-local word to spare uses one cache for every
// thread, with the lock held.
//
// Chunks are never given back to the system: a stale pointer must keep reaching the trap, not an
// unmapped page or someone else's code.
#include "CallbackPool.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <new>

#include <Thunk/Callback.h>

#include "CompilerForms.h"
#include "OperatingSystem.h"
#include "Trampolines.h"

namespace Thunk {
namespace detail {

uint32_t HandoffWordOffset;

namespace {

// Slots moved between a thread's cache and the pool at once: few enough that the first callback
// commits one page of slots, many enough that the pool's lock is rare.
constexpr uint32_t BatchSize = 64;

// The slots that wait behind a freed one before it is handed out again (Callback.h).
constexpr uint32_t Quarantine = uint32_t(QuarantineLength);

// What the storage of a freed slot holds in builds without NDEBUG. A target read from it holds
// pointers into kernel space on x86 and non-canonical ones on x64: using them faults.
[[maybe_unused]] constexpr unsigned char FreedPattern = 0xDD;

// The exit code when a callback cannot be created and the library has no exceptions to say so.
[[maybe_unused]] constexpr uint32_t CreationFailedExitCode = 3;

const char* const NoHandoffWordMessage =
    "Thunk::Callback: no thread-local storage index below 64 is free for the handoff word";

// Slots in the order in which they came. The thread that owns the ring adds at the tail; any
// thread takes from the head. Positions only grow (modulo 2^32), so a taker whose head is stale
// fails its compare-and-swap rather than take a slot twice, and the owner overwrites an entry
// only once the head has passed it.
template <uint32_t Capacity>
class SlotRing {
public:
    uint32_t Length() const noexcept
    {
        const uint32_t head = m_head.load(std::memory_order_acquire);
        return m_tail.load(std::memory_order_acquire) - head;
    }

    // The owner only. False when the ring is full.
    bool Push(CallbackSlot* slot) noexcept
    {
        const uint32_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail - m_head.load(std::memory_order_acquire) == Capacity)
            return false;
        m_entries[tail % Capacity].store(slot, std::memory_order_relaxed);
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }

    // The oldest slot, if more than `keep` slots are in the ring; otherwise null.
    CallbackSlot* TakeOldest(uint32_t keep) noexcept
    {
        uint32_t head = m_head.load(std::memory_order_acquire);
        for (;;) {
            if (m_tail.load(std::memory_order_acquire) - head <= keep)
                return nullptr;
            CallbackSlot* slot = m_entries[head % Capacity].load(std::memory_order_relaxed);
            if (m_head.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                return slot;
        }
    }

private:
    std::atomic<uint32_t> m_head;
    std::atomic<uint32_t> m_tail;
    std::atomic<CallbackSlot*> m_entries[Capacity];
};

// A count that one thread at a time changes, and any thread reads.
struct Counter {
    std::atomic<size_t> value;

    void Add() noexcept
    {
        value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    size_t Read() const noexcept { return value.load(std::memory_order_relaxed); }
};

// A thread's slots of one handoff.
struct HandoffCache {
    SlotRing<Quarantine + BatchSize> freed;
    SlotRing<BatchSize> ready;
    Counter reserved;  // by this cache's threads
    Counter released;
};

constexpr size_t HandoffCount = 2;

template <Handoff H>
constexpr size_t IndexOf = H == Handoff::Register ? 0 : 1;

struct ThreadCache {
    HandoffCache* handoffs[HandoffCount];  // made when the thread first needs one
    ThreadCache* registered;               // the next of every cache ever made
    ThreadCache* nextRetired;              // while no thread owns it
    uint32_t owner;                        // the thread that owns it; 0 while none does
    bool noticed;                          // Windows tells the pool when the owner ends
};

// A list of free slots, linked through nextFreed.
struct SlotList {
    CallbackSlot* first;
    size_t count;

    void Push(CallbackSlot* slot) noexcept
    {
        slot->nextFreed = first;
        first = slot;
        ++count;
    }

    CallbackSlot* Pop() noexcept
    {
        CallbackSlot* slot = first;
        if (slot != nullptr) {
            first = slot->nextFreed;
            slot->nextFreed = nullptr;
            --count;
        }
        return slot;
    }
};

// Everything below is zero-initialized: no constructor has to run before the first callback.
// The lock guards everything but the rings and counters, which are atomic; it is never held
// while a target runs, nor on the common path of making and destroying a callback.
System::Lock g_lock;
template <Handoff H>
SlotList g_ready;  // slots past quarantine, and fresh ones of ended threads
bool g_handoffWordAllocated;
ThreadCache* g_registered;  // every cache ever made
ThreadCache* g_retired;     // caches that no thread owns, to be taken over
ThreadCache g_shared;       // every thread's, when there is no thread-local word to spare
HandoffCache g_sharedHandoffs[HandoffCount];

enum class CacheWord : uint8_t { NotAsked, Allocated, Unavailable };
CacheWord g_cacheWordState;
std::atomic<uint32_t> g_cacheWordOffset;  // 0 until allocated
uint32_t g_endNotice;
bool g_watchingEnds;

// This thread's cache, or null when it has none yet (or all threads share one).
ThreadCache* CacheOfThisThread() noexcept
{
    const uint32_t offset = g_cacheWordOffset.load(std::memory_order_relaxed);
    return offset != 0 ? static_cast<ThreadCache*>(ReadThreadWord(offset)) : nullptr;
}

template <Handoff H>
HandoffCache* FastCache() noexcept
{
    ThreadCache* thread = CacheOfThisThread();
    return thread != nullptr ? thread->handoffs[IndexOf<H>] : nullptr;
}

void ThreadEnded(void* value) noexcept;

// Called with g_lock held: this thread's cache, made or taken over when it has none. Returns
// g_shared when the process has no thread-local word, or no memory, for a cache of its own.
ThreadCache& CacheForThisThread() noexcept
{
    if (g_cacheWordState == CacheWord::NotAsked) {
        uint32_t offset;
        if (System::AllocateThreadWord(offset)) {
            g_cacheWordState = CacheWord::Allocated;
            g_cacheWordOffset.store(offset, std::memory_order_relaxed);
            g_watchingEnds = System::WatchThreadEnds(&ThreadEnded, g_endNotice);
        } else {
            g_cacheWordState = CacheWord::Unavailable;
        }
    }
    if (g_cacheWordState == CacheWord::Unavailable)
        return g_shared;
    const uint32_t offset = g_cacheWordOffset.load(std::memory_order_relaxed);
    auto* thread = static_cast<ThreadCache*>(ReadThreadWord(offset));
    if (thread == nullptr) {
        if (g_retired != nullptr) {
            thread = g_retired;
            g_retired = thread->nextRetired;
            thread->nextRetired = nullptr;
        } else {
            thread = static_cast<ThreadCache*>(System::AllocateData(sizeof(ThreadCache)));
            if (thread == nullptr)
                return g_shared;
            ::new (static_cast<void*>(thread)) ThreadCache{};
            thread->registered = g_registered;
            g_registered = thread;
        }
        thread->owner = System::CurrentThread();
        thread->noticed = false;
        System::SetThreadWord(offset, thread);
    }
    if (!thread->noticed && g_watchingEnds) {
        System::NoticeEnd(g_endNotice, thread);
        thread->noticed = true;
    }
    return *thread;
}

template <Handoff H>
HandoffCache& HandoffCacheOf(ThreadCache& thread) noexcept
{
    HandoffCache*& cache = thread.handoffs[IndexOf<H>];
    if (cache == nullptr) {
        if (&thread == &g_shared) {
            cache = &g_sharedHandoffs[IndexOf<H>];
        } else if (void* memory = System::AllocateData(sizeof(HandoffCache))) {
            cache = ::new (memory) HandoffCache{};
        } else {
            return HandoffCacheOf<H>(g_shared);
        }
    }
    return *cache;
}

// Called with g_lock held, for the thread that owns `cache`: gives the slots past quarantine to
// the shared list, up to `most` of them.
template <Handoff H>
void GiveReadyAway(HandoffCache& cache, uint32_t most) noexcept
{
    for (uint32_t i = 0; i < most; ++i) {
        CallbackSlot* slot = cache.freed.TakeOldest(Quarantine);
        if (slot == nullptr)
            break;
        g_ready<H>.Push(slot);
    }
}

// Called with g_lock held: fills the ready ring of `cache` from the shared list, or with fresh
// slots. False when neither has any; then `why` says why no fresh slot could be had.
template <Handoff H>
bool Refill(HandoffCache& cache, ErrorText& why) noexcept
{
    const uint32_t room = BatchSize - cache.ready.Length();
    if (g_ready<H>.count > 0) {
        for (uint32_t i = 0; i < room && g_ready<H>.count > 0; ++i)
            cache.ready.Push(g_ready<H>.Pop());
        return true;
    }
    CallbackSlot* fresh[BatchSize];
    const size_t count = TakeFresh<H>(fresh, room, why);
    for (size_t i = 0; i < count; ++i)
        cache.ready.Push(fresh[i]);
    return count > 0;
}

template <Handoff H>
CallbackSlot* TakeFrom(HandoffCache* cache) noexcept
{
    if (cache == nullptr)
        return nullptr;
    CallbackSlot* slot = cache->freed.TakeOldest(0);
    return slot != nullptr ? slot : cache->ready.TakeOldest(0);
}

// Called with g_lock held, when no fresh slot can be had: any free slot, however recently it was
// freed, this thread's own first.
template <Handoff H>
CallbackSlot* TakeAnyFree(HandoffCache& own) noexcept
{
    if (CallbackSlot* slot = TakeFrom<H>(&own))
        return slot;
    for (ThreadCache* thread = g_registered; thread != nullptr; thread = thread->registered) {
        if (CallbackSlot* slot = TakeFrom<H>(thread->handoffs[IndexOf<H>]))
            return slot;
    }
    return TakeFrom<H>(g_shared.handoffs[IndexOf<H>]);
}

void FillFreed([[maybe_unused]] CallbackSlot& slot) noexcept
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

template <Handoff H>
void RetireHandoff(HandoffCache& cache) noexcept
{
    while (CallbackSlot* slot = cache.ready.TakeOldest(0))
        g_ready<H>.Push(slot);
    GiveReadyAway<H>(cache, Quarantine + BatchSize);
}

// Windows calls this on a thread that ends, with the cache that it owned: the cache's slots that
// can be handed out go to the shared list, and the cache waits for a thread to take it over.
void ThreadEnded(void* value) noexcept
{
    auto* thread = static_cast<ThreadCache*>(value);
    System::Locked locked(g_lock);
    if (thread->owner != System::CurrentThread()) {
        // A fiber that gave the notice was deleted on another thread: the owner goes on with
        // the cache, and gives the notice again on its next slow path.
        thread->noticed = false;
        return;
    }
    if (thread->handoffs[0] != nullptr)
        RetireHandoff<Handoff::Register>(*thread->handoffs[0]);
    if (thread->handoffs[1] != nullptr)
        RetireHandoff<Handoff::Thread>(*thread->handoffs[1]);
    thread->owner = 0;
    thread->noticed = false;
    thread->nextRetired = g_retired;
    g_retired = thread;
    System::SetThreadWord(g_cacheWordOffset.load(std::memory_order_relaxed), nullptr);
}

// Windows calls ThreadEnded as threads end for as long as the notice's index lives: a library
// in a DLL that is unloaded takes the index back first, so that no thread that ends later calls
// into code that is gone. (Constant-initialized: only its destructor runs, at exit.)
struct ThreadEndWatch {
    ~ThreadEndWatch()
    {
        bool watching;
        {
            System::Locked locked(g_lock);
            watching = g_watchingEnds;
            g_watchingEnds = false;
        }
        // Without the lock: Windows calls ThreadEnded for the values that remain.
        if (watching)
            System::StopWatchingThreadEnds(g_endNotice);
    }
} g_threadEndWatch;

template <Handoff H>
HandoffStatistics StatisticsOf() noexcept
{
    HandoffStatistics statistics{};
    size_t reserved = 0;
    size_t released = 0;
    auto count = [&](const HandoffCache* cache) {
        if (cache != nullptr) {
            reserved += cache->reserved.Read();
            released += cache->released.Read();
            const uint32_t freed = cache->freed.Length();
            statistics.quarantined += freed < Quarantine ? freed : Quarantine;
        }
    };
    for (const ThreadCache* thread = g_registered; thread != nullptr; thread = thread->registered)
        count(thread->handoffs[IndexOf<H>]);
    count(g_shared.handoffs[IndexOf<H>]);
    // A callback made on one thread and destroyed on another counts on both.
    statistics.live = reserved > released ? reserved - released : 0;
    const ChunkCounts chunks = CountChunks<H>();
    statistics.chunks = chunks.chunks;
    statistics.committedBytes = chunks.committedBytes;
    return statistics;
}

}  // namespace

void ErrorText::Append(const char* more)
{
    while (*more != '\0' && length + 1 < sizeof text)
        text[length++] = *more++;
    text[length] = '\0';
}

void ErrorText::AppendNumber(size_t value)
{
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        const char digit[2] = {digits[--count], '\0'};
        Append(digit);
    }
}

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
    if (HandoffCache* cache = FastCache<H>()) {
        CallbackSlot* slot = cache->freed.TakeOldest(Quarantine);
        if (slot == nullptr)
            slot = cache->ready.TakeOldest(0);
        if (slot != nullptr) {
            cache->reserved.Add();
            return {slot, CodeOf<H>(slot)};
        }
    }

    ErrorText why{};
    {
        System::Locked locked(g_lock);
        if (TrampolineShape<H>::UsesHandoffWord && !g_handoffWordAllocated)
            g_handoffWordAllocated = System::AllocateThreadWord(HandoffWordOffset);
        if (TrampolineShape<H>::UsesHandoffWord && !g_handoffWordAllocated) {
            why.Append(NoHandoffWordMessage);
        } else {
            HandoffCache& cache = HandoffCacheOf<H>(CacheForThisThread());
            CallbackSlot* slot = cache.freed.TakeOldest(Quarantine);
            if (slot == nullptr && (cache.ready.Length() > 0 || Refill<H>(cache, why)))
                slot = cache.ready.TakeOldest(0);
            if (slot == nullptr)
                slot = TakeAnyFree<H>(cache);
            if (slot != nullptr) {
                cache.reserved.Add();
                return {slot, CodeOf<H>(slot)};
            }
        }
    }
    FailCreation(why.text);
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
    FillFreed(slot);

    if (HandoffCache* cache = FastCache<H>()) {
        if (cache->freed.Push(&slot)) {
            cache->released.Add();
            return;
        }
    }
    System::Locked locked(g_lock);
    HandoffCache& cache = HandoffCacheOf<H>(CacheForThisThread());
    if (!cache.freed.Push(&slot)) {
        GiveReadyAway<H>(cache, BatchSize);
        cache.freed.Push(&slot);
    }
    cache.released.Add();
}

template <Handoff H>
void ReportStaleCall(const CallbackSlot* slot)
{
    char message[128] = "Thunk::Callback: called through the pointer ";
    char* end = FormatAddress(message + strlen(message), CodeOf<H>(slot));
    const char tail[] = " of a destroyed callback; ending the program";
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

CallbackStatistics GetCallbackStatistics() noexcept
{
    System::Locked locked(detail::g_lock);
    return {detail::StatisticsOf<detail::Handoff::Register>(),
            detail::StatisticsOf<detail::Handoff::Thread>()};
}

}  // namespace Thunk
