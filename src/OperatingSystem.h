// What the library asks of Windows, apart from the public functions of ExecutableMemory.h. This
// module is the only one that includes <windows.h>.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Thunk {
namespace System {

// Fresh pages for at least `bytes` bytes, readable and writable, never executable, filled with
// zeros; nullptr when the system has none to give.
void* AllocatePages(size_t bytes);

// Makes pages of AllocatePages that hold code read+execute, for good: they are never writable
// again. False if the system refuses.
bool SealAsCode(void* code, size_t bytes);

// Gives back what AllocatePages returned.
void FreePages(void* pages);

// A lock for short sections that never wait for anything else. Zero-initialized storage is an
// unlocked lock, so that a lock with static storage duration needs no constructor.
class Lock {
public:
    void Acquire();
    void Release();

private:
    void* m_state;  // an SRWLOCK
};

class Locked {
public:
    explicit Locked(Lock& lock) : m_lock(lock) { m_lock.Acquire(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { m_lock.Release(); }

private:
    Lock& m_lock;
};

// Allocates a thread-local storage index whose value lies in the thread information block
// itself, and gives its offset there (from FS on x86, GS on x64, x18 on ARM64). False if none is
// free.
bool AllocateThreadWord(uint32_t& offset);

// Writes `message` and a line end to the standard error stream and ends the process at once
// with `exitCode`.
[[noreturn]] void EndProgram(const char* message, uint32_t exitCode);

}  // namespace System
}  // namespace Thunk
