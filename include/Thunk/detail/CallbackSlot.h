// What the library keeps for each callback, and the three calls through which a callback takes a
// slot, binds it and gives it back. The slot's protocol is kept in one place, src/CallbackPool.cpp;
// this header shows only the layout that the trampolines and adapters need.
//
// Every callback owns one trampoline: a few instructions in pages that were written once and
// then sealed read+execute, whose address is the callback's function pointer. Each trampoline
// hands the address of its own data slot to the adapter that the slot names, which finds the
// target there. Creating or destroying a callback writes its slot only, never code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace Thunk {
namespace detail {

// How a trampoline hands its slot to the adapter that it jumps to.
enum class Handoff {
    // In a register that the caller's convention leaves unused: ECX on x86, R9 on x64 and x7 on
    // ARM64 (where the adapter declares it as the parameter after the caller's own).
    Register,
    // The slot's address in a thread-local word (the handoff word) that the adapter reads
    // first; the adapter then has exactly the caller's signature, whatever its types.
    Thread,
};

// Room for an object pointer and a pointer to a member function of a class with multiple bases.
constexpr size_t InlineTargetBytes = 2 * sizeof(void*) + 8;
constexpr size_t InlineTargetAlignment = 8;

struct CallbackSlot;

// Ends the lifetime of the target in a slot.
using Destroyer = void (*)(CallbackSlot& slot) noexcept;

// Where a slot's trampoline jumps. Calls read it while callbacks are created and destroyed on
// other threads.
using AdapterAddress = std::atomic<const void*>;

struct CallbackSlot {
    // While the slot waits in the pool's shared list of free slots: the next one there.
    CallbackSlot* nextFreed;
    // Where the trampoline jumps: the adapter while a target is bound, the stale-call trap
    // otherwise. Read by every call, written only by Publish and Release.
    AdapterAddress adapter;
    // Ends the target's lifetime; null when there is nothing to do.
    Destroyer destroy;
    // The target when it fits (then the adapter finds it here, at a fixed place), otherwise the
    // address of the target on the heap.
    alignas(InlineTargetAlignment) unsigned char storage[InlineTargetBytes];
};

static_assert(sizeof(AdapterAddress) == sizeof(void*) && AdapterAddress::is_always_lock_free,
              "the trampolines read the adapter as a plain pointer");
static_assert(offsetof(CallbackSlot, adapter) == sizeof(void*),
              "the trampolines jump through the slot's second word");
static_assert(sizeof(CallbackSlot) == (sizeof(void*) == 4 ? 32 : 48),
              "a slot is 32 bytes on x86 and 48 on x64 and ARM64");

struct Reservation {
    CallbackSlot* slot;  // free: its storage is the caller's to build the target in
    const void* code;    // the slot's trampoline, which callers call
};

// A slot whose trampoline hands over the way that H says. A call through its trampoline still
// traps. A freed slot is handed out again only after many others. When none can be had, fails
// as FailCreation does.
template <Handoff H>
Reservation Reserve();

// Binds a reserved slot whose storage now holds a fully built target: from now on its
// trampoline reaches `adapter`, and Release ends the target with `destroy`.
void Publish(CallbackSlot& slot, const void* adapter, Destroyer destroy) noexcept;

// Gives back a slot of Reserve, published or not: from now on a call through its trampoline
// ends the program with a message instead of reaching anything; then the target, if any, is
// destroyed.
template <Handoff H>
void Release(CallbackSlot& slot) noexcept;

// Gives a reserved slot back unless it was published: a target whose construction throws leaves
// no slot behind.
template <Handoff H>
class ReservationGuard {
public:
    explicit ReservationGuard(CallbackSlot& slot) : m_slot(&slot) {}
    ReservationGuard(const ReservationGuard&) = delete;
    ReservationGuard& operator=(const ReservationGuard&) = delete;
    ~ReservationGuard()
    {
        if (m_slot != nullptr)
            Release<H>(*m_slot);
    }
    void Dismiss() { m_slot = nullptr; }

private:
    CallbackSlot* m_slot;
};

// A callback cannot be created: throws CallbackError with `message`, or, in a library built
// without exceptions, writes the message to the standard error stream and ends the program.
[[noreturn]] void FailCreation(const char* message);

// The offset in the thread environment block (FS on x86, GS on x64, x18 on ARM64) of the
// handoff word. Set before the first Thread slot is handed out.
extern uint32_t HandoffWordOffset;

}  // namespace detail
}  // namespace Thunk
