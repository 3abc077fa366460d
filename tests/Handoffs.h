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

// The slot's address in a trampoline: the operand of an instruction (x86, x64); on ARM64 the
// target of the first instruction's ADR (chunks written at run time), or a literal word behind
// the instructions (the fixed pool in the image).
inline Thunk::detail::CallbackSlot* SlotInTrampoline(const void* trampoline,
                                                     Thunk::detail::Handoff handoff)
{
    const unsigned char* code = static_cast<const unsigned char*>(trampoline);
    const bool inRegister = handoff == Thunk::detail::Handoff::Register;
#if THUNK_X86
    const size_t offset = inRegister ? 1 : 8;  // mov ecx, slot | mov fs:[eax], slot
#elif THUNK_X64
    const size_t offset = 2;  // mov r9, slot | mov rax, slot
    (void)inRegister;
#else
    uint32_t first;
    memcpy(&first, code, sizeof first);
    if ((first & 0x9F000000u) == 0x10000000u) {
        // adr xd, slot: 21 bits of distance, the low two in bits 29 and 30
        uint32_t distance = (first >> 5 & 0x7FFFF) << 2 | (first >> 29 & 3);
        if (distance & 0x100000)
            distance |= 0xFFE00000u;  // backwards: sign-extended
        return reinterpret_cast<Thunk::detail::CallbackSlot*>(
            uintptr_t(code) + uintptr_t(intptr_t(int32_t(distance))));
    }
    const size_t offset = inRegister ? 16 : 32;
#endif
    uintptr_t slot;
    memcpy(&slot, code + offset, sizeof slot);
    return reinterpret_cast<Thunk::detail::CallbackSlot*>(slot);
}
