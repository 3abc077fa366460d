// A member function of a work queue as the start routine of a pool of threads.
//
// CreateThread takes a plain DWORD (WINAPI*)(LPVOID). One Callback of exactly that type, bound
// to the queue and its member, serves every thread of the pool: any number of threads may call
// through the same pointer at once. The LPVOID parameter is not needed to reach the queue, and
// stays free for other use.
//
// What to know:
//  - The pointer lives as long as the Callback: wait for the threads to end before it goes.
//  - Windows itself calls a start routine: no exception may leave the member.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include <Thunk/Callback.h>

// The number of Collatz steps from each of 1..count down to 1, shared out among the workers.
class WorkQueue {
public:
    explicit WorkQueue(unsigned count) : m_steps(count) {}

    DWORD Work(LPVOID) noexcept
    {
        // Each worker takes the next item until none is left; each item has a result slot of its
        // own, so the workers share nothing else.
        for (DWORD done = 0;; ++done) {
            const unsigned item = m_next++;
            if (item >= m_steps.size())
                return done;
            m_steps[item] = StepsToOne(item + 1);
        }
    }

    const std::vector<unsigned>& Steps() const { return m_steps; }

private:
    static unsigned StepsToOne(unsigned long long n)
    {
        unsigned steps = 0;
        for (; n != 1; ++steps)
            n = n % 2 == 0 ? n / 2 : 3 * n + 1;
        return steps;
    }

    std::atomic<unsigned> m_next{0};
    std::vector<unsigned> m_steps;
};

int main()
{
    WorkQueue queue(30);
    Thunk::Callback<DWORD WINAPI(LPVOID)> work(&queue, &WorkQueue::Work);

    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i) {
        const HANDLE thread = CreateThread(nullptr, 0, work.get(), nullptr, 0, nullptr);
        if (thread == nullptr)
            break;  // the workers already started take the whole queue between them
        threads.push_back(thread);
    }
    if (threads.empty()) {
        std::printf("CreateThread failed: error %lu\n", GetLastError());
        return 1;
    }
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);

    // Each exit code is one worker's share, which varies from run to run; their sum does not.
    DWORD done = 0;
    for (const HANDLE thread : threads) {
        DWORD share = 0;
        GetExitCodeThread(thread, &share);
        done += share;
        CloseHandle(thread);
    }

    std::printf("items done: %lu\n", done);
    unsigned total = 0;
    for (size_t i = 0; i < queue.Steps().size(); ++i) {
        const unsigned n = static_cast<unsigned>(i + 1);
        std::printf("%2u:%4u%s", n, queue.Steps()[i], n % 6 == 0 ? "\n" : "   ");
        total += queue.Steps()[i];
    }
    std::printf("steps in all: %u\n", total);
    return 0;
}
