// What the library asks of Windows. This module is the only one that includes <windows.h>; the
// rest of the library sees only these functions and plain types.
//
// Memory for callback trampolines goes through four steps, each of which Windows may refuse:
// address space is reserved, pages of it are committed read+write, written, and then sealed
// read+execute for good. A step that fails says why in a Failure, so that the error that a user
// sees names the cause: a process whose policy forbids code made at run time refuses the seal
// (and any executable allocation) with ERROR_DYNAMIC_CODE_BLOCKED, which is not a lack of memory.
//
// Control Flow Guard. In a process that runs with it, an indirect call from code compiled with
// /guard:cf ends the process unless its target is marked valid in the process's bitmap. Making
// pages executable marks every 16-byte position in them valid; the seal asks Windows not to
// (PAGE_TARGETS_NO_UPDATE) and then marks exactly the entries that it is given
// (SetProcessValidCallTargets), so that no position inside a trampoline can be called. Whether
// the process has CFG is asked once (GetProcessMitigationPolicy). Both functions are looked up
// at run time: Windows before 8.1 has neither, and Wine has no SetProcessValidCallTargets. Where
// they are missing, or CFG is off, pages are sealed as plain read+execute.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Thunk {
namespace System {

// Why a step failed: a Windows error code (GetLastError's), and which step it was.
struct Failure {
    enum Step : uint8_t {
        Reserve,          // no address space
        Commit,           // no memory
        Seal,             // the pages could not be made read+execute
        MarkCallTargets,  // CFG is on, and the entries could not be marked valid call targets
    };
    Step step;
    uint32_t error;
};

// ERROR_DYNAMIC_CODE_BLOCKED: the process's policy forbids executable memory that it makes.
constexpr uint32_t DynamicCodeBlocked = 1655;

// The size and alignment of every reservation: the allocation granularity of Windows on every
// processor. The pool relies on reservations lying on multiples of it.
constexpr size_t ReservationBytes = 64 * 1024;
constexpr size_t PageBytes = 4096;

// Reserves `bytes` (a multiple of ReservationBytes) of address space, nothing committed; the
// start is a multiple of ReservationBytes. Never given back: stale callback pointers must keep
// reaching their trap, not someone else's memory.
void* Reserve(size_t bytes, Failure& failure);

// Commits reserved pages read+write (and never executable), filled with zeros.
bool Commit(void* pages, size_t bytes, Failure& failure);

// Gives back a reservation of Reserve in which nothing was ever handed out.
void Unreserve(void* pages);

// Makes committed pages that hold code read+execute for good (they are never written again),
// makes exactly the entries at 0, stride, 2 * stride and so on up to `entries` of them valid
// call targets where the process has CFG (stride is a multiple of 16), and flushes the
// instruction cache, which ARM64 needs before the code runs. When it fails, the pages may be
// sealed already; then a call with the same arguments completes the seal.
bool Seal(void* pages, size_t bytes, size_t stride, size_t entries, Failure& failure);

// Memory for the library's own bookkeeping: zeros, or nullptr when there is none. Never freed.
void* AllocateData(size_t bytes);

// A lock for sections that are short and rare: the pool's slow paths, never a call through a
// callback. Zero-initialized storage is an unlocked lock, so that a lock with static storage
// duration needs no constructor.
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

// Allocates a thread-local storage index whose value lies in the thread environment block
// itself, and gives its offset there (from FS on x86, GS on x64, x18 on ARM64), where one
// instruction reads it. False if none is free.
bool AllocateThreadWord(uint32_t& offset);

// Sets this thread's value of a thread word of AllocateThreadWord.
void SetThreadWord(uint32_t offset, void* value);

// Calls `ended(value)` on a thread that ends after NoticeEnd(notice, value) ran on it, with the
// value that it gave. (Windows keeps the value per fiber: a thread that deletes the fiber on
// which it gave the value makes the call then, on itself, and one that ends while it runs
// another fiber makes none.) False if Windows has no index to spare.
bool WatchThreadEnds(void (*ended)(void* value), uint32_t& notice);
void NoticeEnd(uint32_t notice, void* value);

// Stops the calls of WatchThreadEnds; before it returns, Windows makes them for the values that
// threads gave, on the calling thread.
void StopWatchingThreadEnds(uint32_t notice);

// The calling thread's identifier.
uint32_t CurrentThread();

// Writes `message` and a line end to the standard error stream and ends the process at once
// with `exitCode`.
[[noreturn]] void EndProgram(const char* message, uint32_t exitCode);

// ---- For the exact classes' memory (ExecutableMemory.cpp), which must stay writable.

// The pages of the section `name` of the image that this library is linked into; false when it
// has none.
bool FindImageSection(const char* name, void*& start, size_t& size);

// Makes pages readable, writable and executable. Leaves GetLastError set when it fails.
bool MakeWritableCode(void* pages, size_t bytes);

// Fresh readable, writable and executable pages, or nullptr with GetLastError set.
void* AllocateWritableCode(size_t bytes);

// Gives back what AllocateWritableCode returned; keeps GetLastError as it was.
void FreeWritableCode(void* pages);

// Sets GetLastError, for a failure of the library's own.
void SetLastError(uint32_t error);

// ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t NotEnoughMemory = 8;

}  // namespace System
}  // namespace Thunk
