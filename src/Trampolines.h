// The trampolines of the processor being compiled for: for each handoff, its code shape and the
// trap that a free slot's trampoline jumps to. Adding a handoff means adding its shape and trap
// here (and to THUNK_HANDOFFS), and its adapter in the processor's Adapters header.
#pragma once

#include <Thunk/Compiler.h>
#include <Thunk/detail/CallbackSlot.h>

#if THUNK_X86
#include "TrampolinesX86.h"
#elif THUNK_X64
#include "TrampolinesX64.h"
#else
#include "TrampolinesArm64.h"
#endif

namespace Thunk {
namespace detail {

template <Handoff H>
struct TrampolineShape;

template <>
struct TrampolineShape<Handoff::Register> {
    using Code = RegisterTrampoline;            // in chunks written at run time
    using ImageCode = ImageRegisterTrampoline;  // in the image
    static constexpr bool UsesHandoffWord = false;
    static const void* Trap() { return reinterpret_cast<const void*>(&TrapRegisterCall); }
};

template <>
struct TrampolineShape<Handoff::Thread> {
    using Code = ThreadTrampoline;
    using ImageCode = ImageThreadTrampoline;
    static constexpr bool UsesHandoffWord = true;
    static const void* Trap() { return reinterpret_cast<const void*>(&TrapThreadCall); }
};

// Every handoff: THUNK_HANDOFFS(EACH) expands EACH(Name) for each Handoff::Name, for what the
// pool and the chunk sources define per handoff.
#define THUNK_HANDOFFS(EACH) EACH(Register) EACH(Thread)

}  // namespace detail
}  // namespace Thunk
