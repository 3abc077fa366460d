// A callback's trampoline read from its bytes: every byte of its shape is checked, and the slot
// that it hands over is returned.
#pragma once

#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

using Thunk::detail::CallbackSlot;
using Thunk::detail::Handoff;

inline void ExpectFixedBytes(const uint8_t* code, const uint8_t* shape,
                             std::initializer_list<size_t> fixed)
{
    for (size_t i : fixed)
        EXPECT_EQ(code[i], shape[i]) << "byte " << i;
}

template <class Address>
CallbackSlot* SlotAt(const uint8_t* operand)
{
    Address slot;
    memcpy(&slot, operand, sizeof slot);
    return reinterpret_cast<CallbackSlot*>(uintptr_t(slot));
}

#if THUNK_X86
inline CallbackSlot* SlotOfTrampoline(const void* trampoline, Handoff handoff)
{
    const uint8_t* code = static_cast<const uint8_t*>(trampoline);
    CallbackSlot* slot;
    uint32_t adapter;
    if (handoff == Handoff::Register) {
        // mov ecx, slot; jmp [slot.adapter]; int3 x 5
        const uint8_t shape[] = {0xB9, 0, 0, 0,    0,    0xFF, 0x25, 0,
                                 0,    0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
        ExpectFixedBytes(code, shape, {0, 5, 6, 11, 12, 13, 14, 15});
        slot = SlotAt<uint32_t>(code + 1);
        memcpy(&adapter, code + 7, sizeof adapter);
    } else {
        // mov eax, [handoff word offset]; mov fs:[eax], slot; jmp [slot.adapter]; int3 x 14
        const uint8_t shape[] = {0xA1, 0, 0, 0, 0, 0x64, 0xC7, 0x00, 0, 0, 0, 0, 0xFF, 0x25};
        ExpectFixedBytes(code, shape, {0, 5, 6, 7, 12, 13});
        for (size_t i = 18; i < 32; ++i)
            EXPECT_EQ(code[i], 0xCC) << "byte " << i;
        slot = SlotAt<uint32_t>(code + 8);
        memcpy(&adapter, code + 14, sizeof adapter);
    }
    EXPECT_EQ(adapter, uint32_t(uintptr_t(&slot->adapter))) << "the jump goes through the slot";
    return slot;
}
#elif THUNK_X64
inline CallbackSlot* SlotOfTrampoline(const void* trampoline, Handoff handoff)
{
    const uint8_t* code = static_cast<const uint8_t*>(trampoline);
    if (handoff == Handoff::Register) {
        // mov r9, slot; jmp [r9 + 8]; int3 x 2
        const uint8_t shape[] = {0x49, 0xB9, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0x41, 0xFF, 0x61, 0x08, 0xCC, 0xCC};
        ExpectFixedBytes(code, shape, {0, 1, 10, 11, 12, 13, 14, 15});
    } else {
        // mov rax, slot; mov r11, &offset; mov r11d, [r11]; mov gs:[r11], rax; jmp [rax + 8]
        const uint8_t shape[] = {0x48, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,    0x49,
                                 0xBB, 0,    0,    0,    0,    0,    0,    0,    0,    0x45, 0x8B,
                                 0x1B, 0x65, 0x49, 0x89, 0x03, 0xFF, 0x60, 0x08, 0xCC, 0xCC};
        ExpectFixedBytes(code, shape,
                         {0, 1, 10, 11, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31});
    }
    return SlotAt<uint64_t>(code + 2);
}
#else
inline void ExpectInstructions(const uint8_t* code, std::initializer_list<uint32_t> shape)
{
    size_t i = 0;
    for (uint32_t expected : shape) {
        uint32_t word;
        memcpy(&word, code + 4 * i, sizeof word);
        EXPECT_EQ(word, expected) << "instruction " << i;
        ++i;
    }
}

// The slot that an ADR at `code` computes: the instruction's own address plus its offset.
inline CallbackSlot* SlotOfAdr(const uint8_t* code)
{
    uint32_t word;
    memcpy(&word, code, sizeof word);
    EXPECT_EQ(word & 0x9F000000u, 0x10000000u) << "an ADR";
    uint32_t offset = (word >> 5 & 0x7FFFF) << 2 | (word >> 29 & 3);
    if (offset & 0x100000)
        offset |= 0xFFE00000u;  // negative: sign-extend the 21 bits
    return reinterpret_cast<CallbackSlot*>(uintptr_t(code) + intptr_t(int32_t(offset)));
}

inline CallbackSlot* SlotOfTrampoline(const void* trampoline, Handoff handoff)
{
    const uint8_t* code = static_cast<const uint8_t*>(trampoline);
    uint32_t adr;
    memcpy(&adr, code, sizeof adr);
    if (handoff == Handoff::Register) {
        // adr x7, slot; add x16, x7, #8; ldar x16, [x16]; br x16
        EXPECT_EQ(adr & 0x1F, 7u) << "adr x7";
        ExpectInstructions(code + 4, {0x910020F0, 0xC8DFFE10, 0xD61F0200});
        return SlotOfAdr(code);
    }
    // adr x16, slot; add x17, x16, #8; ldar x17, [x17]; ldr w9, offset; str x16, [x18, x9];
    // br x17; the handoff word's offset; brk #0xF000
    EXPECT_EQ(adr & 0x1F, 16u) << "adr x16";
    ExpectInstructions(code + 4, {0x91002211, 0xC8DFFE31, 0x18000069, 0xF8296A50, 0xD61F0220,
                                  Thunk::detail::HandoffWordOffset, 0xD43E0000});
    return SlotOfAdr(code);
}
#endif

// The slot of a callback of Signature.
template <class Signature>
CallbackSlot* SlotOf(const Thunk::Callback<Signature>& callback)
{
    using Traits = Thunk::detail::SignatureTraits<Signature>;
    constexpr Handoff handoff =
        Thunk::detail::HandoffFor<Traits::CallingConvention, typename Traits::Result,
                                  typename Traits::Parameters>;
    return SlotOfTrampoline(reinterpret_cast<const void*>(callback.get()), handoff);
}
