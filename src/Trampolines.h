// The trampolines of the processor being compiled for: one code shape for each handoff, and
// the trap that a free slot's trampoline jumps to.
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
    using Code = RegisterTrampoline;
    static const void* Trap() { return reinterpret_cast<const void*>(&TrapRegisterCall); }
};

template <>
struct TrampolineShape<Handoff::Thread> {
    using Code = ThreadTrampoline;
    static const void* Trap() { return reinterpret_cast<const void*>(&TrapThreadCall); }
};

}  // namespace detail
}  // namespace Thunk
