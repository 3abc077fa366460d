// Which handoff a callback of a signature gets, and the slot that a trampoline hands over, for
// the tests that pick a signature of each handoff or look at a trampoline. TrampolineBytes.h
// checks every other byte of a trampoline's shape.
#pragma once

#include <stdint.h>
#include <string.h>

#include <Thunk/Callback.h>

template <class Signature>
constexpr Thunk::detail::Handoff HandoffOf()
{
    using Traits = Thunk::detail::SignatureTraits<Signature>;
    return Thunk::detail::HandoffFor<Traits::CallingConvention, typename Traits::Result,
                                     typename Traits::Parameters>;
}

// The slot's address in a trampoline: the operand of an instruction (x86, x64) or a literal word
// behind the instructions (ARM64).
inline Thunk::detail::CallbackSlot* SlotInTrampoline(const void* trampoline,
                                                     Thunk::detail::Handoff handoff)
{
    const bool inRegister = handoff == Thunk::detail::Handoff::Register;
#if THUNK_X86
    const size_t offset = inRegister ? 1 : 8;  // mov ecx, slot | mov fs:[eax], slot
#elif THUNK_X64
    const size_t offset = 2;  // mov r9, slot | mov rax, slot
    (void)inRegister;
#else
    const size_t offset = inRegister ? 16 : 32;
#endif
    uintptr_t slot;
    memcpy(&slot, static_cast<const unsigned char*>(trampoline) + offset, sizeof slot);
    return reinterpret_cast<Thunk::detail::CallbackSlot*>(slot);
}
