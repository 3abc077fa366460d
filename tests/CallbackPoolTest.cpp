// The pool of trampolines at scale: the quarantine of freed pointers to the exact count, memory
// in proportion to use, the statistics, and threads that make, hand over and destroy callbacks
// and end with slots in their caches.
//
// Most of these tests start from the pool as a process first finds it, so each needs a process
// of its own, as CTest runs every test; run alone they skip where an earlier test used the pool.
#include <windows.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "Number.h"

namespace {

using RegisterSignature = int __cdecl(int);      // the register handoff on every processor
using ThreadSignature = Number __cdecl(Number);  // the thread handoff on every processor

bool PoolIsFresh()
{
    const Thunk::CallbackStatistics statistics = Thunk::GetCallbackStatistics();
    return statistics.registerHandoff.chunks == 0 && statistics.threadHandoff.chunks == 0;
}

#define SKIP_UNLESS_THE_POOL_IS_FRESH()                                                    \
    if (!PoolIsFresh())                                                                    \
    GTEST_SKIP() << "an earlier test of this process used the pool: run this test alone, " \
                    "as CTest does"

template <class Signature>
const Thunk::HandoffStatistics& Of(const Thunk::CallbackStatistics& statistics)
{
    return std::is_same_v<Signature, RegisterSignature> ? statistics.registerHandoff
                                                        : statistics.threadHandoff;
}

template <class Signature>
Thunk::HandoffStatistics Now()
{
    return Of<Signature>(Thunk::GetCallbackStatistics());
}

// ---- The quarantine.

// A freed pointer comes back exactly when QuarantineLength others were destroyed after it.
template <class Signature>
void ExpectTheExactQuarantine()
{
    auto* freed = Thunk::Callback<Signature>([](int a) { return a; }).get();
    for (size_t i = 1; i <= Thunk::QuarantineLength; ++i) {
        Thunk::Callback<Signature> next([i](int a) { return a + int(i); });
        ASSERT_NE(next.get(), freed) << "handed out again after only " << i - 1 << " others";
        ASSERT_EQ(int(next.get()(1)), 1 + int(i));
    }
    EXPECT_EQ(Now<Signature>().quarantined, Thunk::QuarantineLength) << "all but the freed one";
    Thunk::Callback<Signature> again([](int a) { return -a; });
    EXPECT_EQ(again.get(), freed) << "not handed out after " << Thunk::QuarantineLength
                                  << " others: the quarantine is longer than it says";
    EXPECT_EQ(int(again.get()(5)), -5);
}

TEST(CallbackPool, HandsAFreedPointerOutAgainAfterExactlyQuarantineLengthOthers)
{
    SKIP_UNLESS_THE_POOL_IS_FRESH();
    ExpectTheExactQuarantine<RegisterSignature>();
    ExpectTheExactQuarantine<ThreadSignature>();
}

// A thread that ends leaves its quarantined slots to the next thread that needs a cache, whose
// own destructions count on: the first of them comes back when QuarantineLength others in all
// were destroyed after it, on either thread.
TEST(CallbackPool, GoesOnWithTheQuarantineOfAThreadThatEnded)
{
    SKIP_UNLESS_THE_POOL_IS_FRESH();
    constexpr size_t OnTheFirstThread = 100;
    RegisterSignature* first = nullptr;
    std::thread([&] {
        std::vector<Thunk::Callback<RegisterSignature>> callbacks;
        for (size_t i = 0; i < OnTheFirstThread; ++i)
            callbacks.emplace_back([](int a) { return a; });
        first = callbacks.front().get();
        for (auto& callback : callbacks)
            callback = Thunk::Callback<RegisterSignature>();  // in order: `first` is the oldest
    }).join();
    EXPECT_EQ(Now<RegisterSignature>().quarantined, OnTheFirstThread);

    std::thread([&] {
        for (size_t i = OnTheFirstThread; i <= Thunk::QuarantineLength; ++i) {
            Thunk::Callback<RegisterSignature> next([](int a) { return a; });
            ASSERT_NE(next.get(), first) << "after only " << i - 1 << " others";
        }
        Thunk::Callback<RegisterSignature> again([](int a) { return a; });
        EXPECT_EQ(again.get(), first);
    }).join();
}

// ---- Memory.

// The committed bytes of the reservation that holds `address`, code and data apart.
struct Committed {
    size_t code;
    size_t data;
};

Committed CommittedAround(const void* address)
{
    MEMORY_BASIC_INFORMATION info;
    EXPECT_EQ(VirtualQuery(address, &info, sizeof info), sizeof info);
    const char* base = static_cast<const char*>(info.AllocationBase);
    Committed committed{};
    for (const char* at = base;
         VirtualQuery(at, &info, sizeof info) == sizeof info && info.AllocationBase == base;
         at += info.RegionSize) {
        if (info.State != MEM_COMMIT)
            continue;
        const bool executable =
            (info.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE)) != 0;
        (executable ? committed.code : committed.data) += info.RegionSize;
    }
    return committed;
}

TEST(CallbackPool, CommitsOnePageOfTrampolinesAndOneOfSlotsForTheFirstCallbackOfEachHandoff)
{
    SKIP_UNLESS_THE_POOL_IS_FRESH();
    Thunk::Callback<RegisterSignature> inRegister([](int a) { return a + 1; });
    Thunk::Callback<ThreadSignature> throughThreadWord([](int a) { return a + 2; });
    for (const void* code : {reinterpret_cast<const void*>(inRegister.get()),
                             reinterpret_cast<const void*>(throughThreadWord.get())}) {
        const Committed committed = CommittedAround(code);
        EXPECT_EQ(committed.code, 4096u);
        EXPECT_EQ(committed.data, 4096u);
    }
    for (const Thunk::HandoffStatistics& handoff :
         {Now<RegisterSignature>(), Now<ThreadSignature>()}) {
        EXPECT_EQ(handoff.chunks, 1u);
        EXPECT_EQ(handoff.committedBytes, 8192u);
        EXPECT_EQ(handoff.live, 1u);
    }
}

// A register trampoline (16 bytes on every processor), its slot (32 bytes on x86, 48 on x64 and
// ARM64) and the callback object itself (two pointers).
constexpr size_t MemoryPerCallback =
    16 + sizeof(Thunk::detail::CallbackSlot) + sizeof(Thunk::Callback<RegisterSignature>);

// Committed memory that the process itself allocated.
size_t PrivateCommittedBytes()
{
    size_t bytes = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
            bytes += info.RegionSize;
    }
    return bytes;
}

TEST(CallbackPool, KeepsAHundredThousandCallbacksInTheMemoryOfTheirLayout)
{
    SKIP_UNLESS_THE_POOL_IS_FRESH();
    constexpr size_t Count = 100000;
    const size_t before = PrivateCommittedBytes();
    std::vector<Thunk::Callback<RegisterSignature>> callbacks;
    callbacks.reserve(Count);
    for (size_t i = 0; i < Count; ++i)
        callbacks.emplace_back([i](int a) { return a ^ int(i); });
    const size_t after = PrivateCommittedBytes();
    for (size_t i = 0; i < Count; ++i)
        ASSERT_EQ(callbacks[i].get()(5), 5 ^ int(i)) << i;

    // What the statistics say the chunks take is what Windows says they take.
    std::vector<const void*> reservations;
    size_t committed = 0;
    for (const auto& callback : callbacks) {
        MEMORY_BASIC_INFORMATION info;
        ASSERT_EQ(VirtualQuery(reinterpret_cast<const void*>(callback.get()), &info, sizeof info),
                  sizeof info);
        if (std::find(reservations.begin(), reservations.end(), info.AllocationBase) ==
            reservations.end()) {
            reservations.push_back(info.AllocationBase);
            const Committed around = CommittedAround(info.AllocationBase);
            committed += around.code + around.data;
        }
    }
    const Thunk::HandoffStatistics handoff = Now<RegisterSignature>();
    EXPECT_EQ(handoff.live, Count);
    EXPECT_EQ(handoff.chunks, reservations.size());
    EXPECT_EQ(handoff.committedBytes, committed);
    // Each callback takes its layout: the partly filled last chunk and the pages of the others'
    // block headers add less than a byte each.
    EXPECT_EQ(committed / Count + sizeof callbacks[0], MemoryPerCallback);
    EXPECT_LE((after - before) / Count, MemoryPerCallback) << "with everything else";
}

// ---- Statistics.

template <class Signature>
void ExpectStatisticsToFollow()
{
    const Thunk::HandoffStatistics before = Now<Signature>();
    {
        std::vector<Thunk::Callback<Signature>> callbacks;
        for (int i = 0; i < 10; ++i)
            callbacks.emplace_back([i](int a) { return a + i; });
        EXPECT_EQ(Now<Signature>().live, before.live + 10);
        callbacks.resize(4);
        const Thunk::HandoffStatistics now = Now<Signature>();
        EXPECT_EQ(now.live, before.live + 4);
        EXPECT_EQ(now.quarantined, before.quarantined + 6);
        EXPECT_GE(now.chunks, 1u);
        EXPECT_GE(now.committedBytes, 8192u);
    }
    EXPECT_EQ(Now<Signature>().live, before.live);
    EXPECT_EQ(Now<Signature>().quarantined, before.quarantined + 10);
}

TEST(CallbackPool, CountsLiveAndQuarantinedCallbacksOfEachHandoffApart)
{
    ExpectStatisticsToFollow<RegisterSignature>();
    ExpectStatisticsToFollow<ThreadSignature>();
}

// ---- Threads.

TEST(CallbackPool, TakesBackACallbackDestroyedOnAnotherThread)
{
    SKIP_UNLESS_THE_POOL_IS_FRESH();
    auto* callback = new Thunk::Callback<RegisterSignature>([](int a) { return a * 3; });
    auto* pointer = callback->get();
    std::thread([&] {
        EXPECT_EQ(callback->get()(2), 6);
        delete callback;
    }).join();
    EXPECT_EQ(Now<RegisterSignature>().live, 0u);
    EXPECT_EQ(Now<RegisterSignature>().quarantined, 1u) << "in the quarantine of the thread "
                                                           "that destroyed it";
    EXPECT_EXIT(pointer(1), ::testing::ExitedWithCode(int(Thunk::StaleCallExitCode)),
                "of a destroyed callback");
}

// Threads that each make callbacks, destroy them and end, many times over: the slots that they
// leave in their caches serve the threads after them. Each of the eight caches quarantines up to
// QuarantineLength slots and holds a batch or two ready, so three chunks serve them all.
TEST(CallbackPool, ReusesTheSlotsOfThreadsThatEnded)
{
    SKIP_UNLESS_THE_POOL_IS_FRESH();
    constexpr int Waves = 50;
    constexpr int ThreadsAtOnce = 8;
    constexpr int PerThread = 100;
    for (int wave = 0; wave < Waves; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < ThreadsAtOnce; ++t) {
            threads.emplace_back([] {
                std::vector<Thunk::Callback<RegisterSignature>> callbacks;
                for (int i = 0; i < PerThread; ++i)
                    callbacks.emplace_back([i](int a) { return a + i; });
                for (int i = 0; i < PerThread; ++i)
                    ASSERT_EQ(callbacks[i].get()(1), 1 + i);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    const Thunk::HandoffStatistics handoff = Now<RegisterSignature>();
    EXPECT_EQ(handoff.live, 0u);
    EXPECT_LE(handoff.quarantined, ThreadsAtOnce * Thunk::QuarantineLength);
    // 40,000 callbacks were made; had the slots of ended threads been lost, each would have
    // taken a fresh one, and the pool a chunk for every four thousand.
    EXPECT_LE(handoff.chunks, 3u);
}

// Callbacks made, called, handed to another thread, called there and destroyed, by eight
// threads at once for a few seconds, every call checked.
TEST(CallbackPoolStress, EightThreadsMakeCallHandOverAndDestroy)
{
    constexpr int Threads = 8;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    struct HandedOver {
        std::unique_ptr<Thunk::Callback<RegisterSignature>> inRegister;
        std::unique_ptr<Thunk::Callback<ThreadSignature>> throughThreadWord;
        int key;
    };
    std::mutex lock;
    std::deque<HandedOver> handedOver[Threads];
    std::atomic<long> wrong{0};
    std::atomic<long> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                const int key = t * 1000000 + i % 1000000;
                HandedOver item{std::make_unique<Thunk::Callback<RegisterSignature>>(
                                    [key](int a) { return a + key; }),
                                std::make_unique<Thunk::Callback<ThreadSignature>>(
                                    [key](int a) { return a - key; }),
                                key};
                if (item.inRegister->get()(1) != 1 + key ||
                    int(item.throughThreadWord->get()(1)) != 1 - key)
                    ++wrong;
                ++made;
                HandedOver taken;
                {
                    std::lock_guard<std::mutex> held(lock);
                    handedOver[(t + 1) % Threads].push_back(std::move(item));
                    if (handedOver[t].size() > 16) {
                        taken = std::move(handedOver[t].front());
                        handedOver[t].pop_front();
                    }
                }
                if (taken.inRegister != nullptr &&
                    (taken.inRegister->get()(2) != 2 + taken.key ||
                     int(taken.throughThreadWord->get()(2)) != 2 - taken.key))
                    ++wrong;
            }  // `taken` is destroyed here, on another thread than the one that made it
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(made, Threads);
    for (auto& queue : handedOver)
        queue.clear();
    const Thunk::CallbackStatistics statistics = Thunk::GetCallbackStatistics();
    EXPECT_EQ(statistics.registerHandoff.live, 0u);
    EXPECT_EQ(statistics.threadHandoff.live, 0u);
}

// Threads that end while others still use the callbacks they made, and leave slots in their
// caches: every callback works to the end, and none is lost or given out twice.
TEST(CallbackPoolStress, ThreadsThatEndWithSlotsInTheirCachesLoseNone)
{
    constexpr int Rounds = 40;
    constexpr int ThreadsAtOnce = 8;
    constexpr int PerThread = 50;
    struct Kept {
        std::unique_ptr<Thunk::Callback<RegisterSignature>> callback;
        int value;
    };
    const size_t liveBefore = Now<RegisterSignature>().live;
    std::vector<Kept> kept;
    std::mutex lock;
    for (int round = 0; round < Rounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < ThreadsAtOnce; ++t) {
            threads.emplace_back([&, key = (round * ThreadsAtOnce + t) * PerThread] {
                std::vector<Kept> made;
                for (int value = key; value < key + PerThread; ++value)
                    made.push_back({std::make_unique<Thunk::Callback<RegisterSignature>>(
                                        [value](int a) { return a + value; }),
                                    value});
                made.resize(PerThread / 2);  // destroys the others on this thread
                std::lock_guard<std::mutex> held(lock);
                for (Kept& item : made)
                    kept.push_back(std::move(item));
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        std::vector<uintptr_t> pointers;
        for (const Kept& item : kept) {
            ASSERT_EQ(item.callback->get()(0), item.value);
            pointers.push_back(reinterpret_cast<uintptr_t>(item.callback->get()));
        }
        std::sort(pointers.begin(), pointers.end());
        ASSERT_EQ(std::adjacent_find(pointers.begin(), pointers.end()), pointers.end())
            << "a live pointer given out twice";
    }
    EXPECT_EQ(Now<RegisterSignature>().live, liveBefore + kept.size());
    kept.clear();
    EXPECT_EQ(Now<RegisterSignature>().live, liveBefore);
}

}  // namespace
