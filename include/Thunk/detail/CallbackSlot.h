// What the library keeps for each callback, and the two functions that hand it out and take it
// back.
//
// Every callback owns one trampoline: a few instructions in pages that were written once and
// then sealed read+execute, whose address is the callback's function pointer. Each trampoline
// hands the address of its own data slot to the adapter that the slot names, which finds the
// target there. Creating or destroying a callback writes its slot only, never code.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

struct CallbackSlot {
    void* target;         // where the target is: in `storage`, or on the heap
    const void* adapter;  // where the trampoline jumps; while free, the stale-call trap

    void (*destroy)(CallbackSlot& slot);  // ends the target's lifetime; null when nothing to do

    // The target when it fits (then the adapter finds it here without reading `target`); while
    // free, the link of the queue of freed slots.
    alignas(8) unsigned char storage[InlineTargetBytes];
};

static_assert(offsetof(CallbackSlot, adapter) == sizeof(void*),
              "the trampolines jump through the slot's second word");
static_assert(sizeof(CallbackSlot) == (sizeof(void*) == 4 ? 32 : 48),
              "a slot is 32 bytes on x86 and 48 on x64");

struct Reservation {
    CallbackSlot* slot;  // free: the caller stores the target and then sets the adapter
    const void* code;    // the slot's trampoline, which callers call
};

// A free slot whose trampoline hands over the way that `handoff` says. A freed slot is handed
// out again only after many others. When none can be had, throws CallbackError (in a build
// without exceptions, ends the program with the same message).
Reservation Reserve(Handoff handoff);

// Ends the target's lifetime and gives the slot back; from now on a call through its trampoline
// ends the program with a message instead of reaching anything.
void Release(CallbackSlot& slot, Handoff handoff) noexcept;

// The offset in the thread information block (FS on x86, GS on x64, x18 on ARM64) of the
// handoff word. Set before the first Thread slot is handed out.
extern uint32_t HandoffWordOffset;

}  // namespace detail
}  // namespace Thunk
