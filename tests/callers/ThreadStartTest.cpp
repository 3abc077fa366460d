// One callback as the start routine of several threads made by CreateThread, all inside it at
// once. On x86, Wine enters a new thread's start routine with ESP = 4 mod 16, which no function
// that MinGW GCC compiled expects: the callback must realign before its target keeps an SSE local.
#include <windows.h>

#include <atomic>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

namespace {

constexpr int ThreadCount = 8;

// Generous: only so that a thread that never arrives fails the test instead of hanging it.
constexpr DWORD HangTimeoutMilliseconds = 60000;

// A start routine's result other than any exit code the threads are given.
constexpr DWORD NotAllTogether = 0xBAD0;

struct ThreadRecord {
    DWORD exitCode;  // what the target returns, given before the thread starts
    // Written by the thread itself.
    const void* parameter;
    DWORD threadId;
};

TEST(ThreadStartRoutine, StartsEightThreadsThroughOneCallbackAtOnce)
{
    ThreadRecord records[ThreadCount] = {};
    std::atomic<int> arrived{0};
    const HANDLE allArrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(allArrived, nullptr);

    // The thread's own frames are Windows' below this target: it must not throw.
    Thunk::Callback<DWORD __stdcall(LPVOID)> start([&](LPVOID parameter) noexcept -> DWORD {
#if !defined(__aarch64__)  // ARM64 faults on any stack access through a misaligned SP
        // movaps faults on a local that is not 16-byte aligned.
        alignas(16) float local[4];
        __asm__ volatile("movaps %%xmm0, %0" : "=m"(local));
#endif
        ThreadRecord& record = *static_cast<ThreadRecord*>(parameter);
        record.parameter = parameter;
        record.threadId = GetCurrentThreadId();
        // Every thread waits here until all are in, so that they all run the callback at once.
        if (arrived.fetch_add(1) + 1 == ThreadCount)
            SetEvent(allArrived);
        if (WaitForSingleObject(allArrived, HangTimeoutMilliseconds) != WAIT_OBJECT_0)
            return NotAllTogether;
        return record.exitCode;
    });

    HANDLE threads[ThreadCount] = {};
    DWORD threadIds[ThreadCount] = {};
    int started = 0;
    DWORD startError = ERROR_SUCCESS;
    for (; started < ThreadCount; ++started) {
        records[started].exitCode = 0xE000 + started;
        threads[started] =
            CreateThread(nullptr, 0, start.get(), &records[started], 0, &threadIds[started]);
        if (threads[started] == nullptr) {
            startError = GetLastError();
            // The threads already in the target are let go, so that none outlives it.
            SetEvent(allArrived);
            break;
        }
    }
    const DWORD waited = WaitForMultipleObjects(started, threads, TRUE, HangTimeoutMilliseconds);
    ASSERT_EQ(started, ThreadCount) << "CreateThread failed: " << startError;
    ASSERT_EQ(waited, WAIT_OBJECT_0);

    for (int i = 0; i < ThreadCount; ++i) {
        SCOPED_TRACE(testing::Message() << "thread " << i);
        DWORD exitCode = 0;
        EXPECT_TRUE(GetExitCodeThread(threads[i], &exitCode));
        EXPECT_EQ(exitCode, records[i].exitCode);
        EXPECT_EQ(records[i].parameter, &records[i]);
        EXPECT_EQ(records[i].threadId, threadIds[i]);
        CloseHandle(threads[i]);
    }
    EXPECT_EQ(arrived.load(), ThreadCount);
    CloseHandle(allArrived);
}

}  // namespace
