// A callback's trampoline read from its bytes: every byte of its shape is checked, and the slot
// that it hands over is returned.
//
// Besides its bytes, what the trampoline does with the stack is checked on its own, by decoding
// each instruction: nothing. Every instruction but the last moves a value into a register that
// is not the stack pointer (nor, on ARM64, the link register), or stores it through a register
// that is not the stack pointer; the last is an indirect jump (JMP r/m, BR), behind which there
// is only padding. No CALL, RET, PUSH or POP, no write to the stack pointer, the return address
// or LR: so the trampoline needs no unwind data and is never a frame (an unwinder stopped inside
// it takes it as a leaf, which gives the caller), and a shadow stack stays as the caller's CALL
// left it, for the adapter's RET to return by.
#pragma once

#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "Handoffs.h"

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

#if THUNK_X86 || THUNK_X64
constexpr unsigned StackPointer = 4;  // ESP, RSP: register 4, without REX.B (R12 is 12)

// The bytes of a ModRM operand: ModRM, SIB, displacement.
inline size_t OperandBytes(const uint8_t* modRm)
{
    const unsigned mod = modRm[0] >> 6;
    const unsigned rm = modRm[0] & 7;
    size_t bytes = 1;
    if (mod != 3 && rm == 4) {
        ++bytes;
        if (mod == 0 && (modRm[1] & 7) == 5)
            bytes += 4;
    }
    if (mod == 0 && rm == 5)
        bytes += 4;
    else if (mod == 1)
        bytes += 1;
    else if (mod == 2)
        bytes += 4;
    return bytes;
}

// Whether a ModRM operand that is written is the stack pointer, or memory addressed through it.
inline bool WritesTheStack(const uint8_t* modRm, bool rexB)
{
    const unsigned mod = modRm[0] >> 6;
    const unsigned rm = modRm[0] & 7;
    if (rexB)
        return false;
    if (mod == 3)
        return rm == StackPointer;
    return rm == 4 && (modRm[1] & 7) == StackPointer;  // [esp + ...]: base ESP in the SIB
}

// Decodes the `instructionBytes` bytes of instructions at `code` (see above).
inline void ExpectOnlyJumps(const void* trampoline, size_t instructionBytes)
{
    const uint8_t* code = static_cast<const uint8_t*>(trampoline);
    size_t at = 0;
    bool jumped = false;
    while (at < instructionBytes && !jumped) {
        const size_t start = at;
        bool rexW = false;
        bool rexR = false;
        bool rexB = false;
        for (;; ++at) {
            const uint8_t prefix = code[at];
            if (prefix == 0x64 || prefix == 0x65)  // FS, GS
                continue;
            if (THUNK_X64 && (prefix & 0xF0) == 0x40) {  // REX
                rexW = (prefix & 8) != 0;
                rexR = (prefix & 4) != 0;
                rexB = (prefix & 1) != 0;
                continue;
            }
            break;
        }
        const uint8_t opcode = code[at++];
        const uint8_t* modRm = code + at;
        const unsigned reg = (modRm[0] >> 3) & 7;
        bool allowed = true;
        const char* what = "";
        if (opcode >= 0xB8 && opcode <= 0xBF) {  // mov r, imm
            allowed = !((opcode & 7) == StackPointer && !rexB);
            what = "mov esp/rsp, imm";
            at += rexW ? 8 : 4;
        } else if (opcode == 0xA1) {  // mov eax, [moffs]
            at += sizeof(void*);
        } else if (opcode == 0x8B) {  // mov r, r/m
            allowed = !(reg == StackPointer && !rexR);
            what = "mov esp/rsp, r/m";
            at += OperandBytes(modRm);
        } else if (opcode == 0x89 || (opcode == 0xC7 && reg == 0)) {  // mov r/m, r | imm32
            allowed = !WritesTheStack(modRm, rexB);
            what = "a move into the stack pointer or the stack";
            at += OperandBytes(modRm) + (opcode == 0xC7 ? 4 : 0);
        } else if (opcode == 0xFF && reg == 4) {  // jmp r/m
            jumped = true;
            at += OperandBytes(modRm);
        } else {
            // CALL (E8, FF /2), RET (C3, C2), PUSH (50+r, 68, 6A, FF /6), POP (58+r, 8F), and
            // whatever else is no move and no indirect jump.
            allowed = false;
            what = "an instruction that is no move and no indirect jump";
        }
        if (!allowed) {
            ADD_FAILURE() << what << " at byte " << start << " (opcode " << std::hex
                          << unsigned(opcode) << std::dec << ")";
            return;
        }
    }
    EXPECT_TRUE(jumped) << "the trampoline does not end in an indirect jump";
    EXPECT_EQ(at, instructionBytes) << "the indirect jump is not its last instruction";
}
#else
// Decodes the `instructionBytes` bytes of instructions at `code` (see above).
inline void ExpectOnlyJumps(const void* trampoline, size_t instructionBytes)
{
    constexpr uint32_t StackPointer = 31;  // as a base or as the target of ADD
    constexpr uint32_t LinkRegister = 30;
    const uint8_t* code = static_cast<const uint8_t*>(trampoline);
    for (size_t at = 0; at < instructionBytes; at += 4) {
        uint32_t word;
        memcpy(&word, code + at, sizeof word);
        const uint32_t target = word & 31;
        const uint32_t base = (word >> 5) & 31;
        const bool last = at + 4 == instructionBytes;
        bool allowed;
        if ((word & 0x9F000000u) == 0x10000000u)  // adr xd, label
            allowed = target != LinkRegister;
        else if ((word & 0xBF000000u) == 0x18000000u)  // ldr xt | wt, literal
            allowed = target != LinkRegister;
        else if ((word & 0xFF800000u) == 0x91000000u)  // add xd, xn, #imm
            allowed = target != LinkRegister && target != StackPointer;
        else if ((word & 0xFFFFFC00u) == 0xC8DFFC00u)  // ldar xt, [xn]
            allowed = target != LinkRegister;
        else if ((word & 0xFFC00000u) == 0xB9400000u)  // ldr wt, [xn, #imm]
            allowed = target != LinkRegister;
        else if ((word & 0xFFE00C00u) == 0xF8200800u)  // str xt, [xn, xm]
            allowed = base != StackPointer;
        else if ((word & 0xFFFFFC1Fu) == 0xD61F0000u)  // br xn
            allowed = last;
        else  // BL, BLR, RET, a write to SP or LR, and whatever else is no load, add or BR
            allowed = false;
        EXPECT_TRUE(allowed) << "instruction " << at / 4 << " (" << std::hex << word << std::dec
                             << ")";
        if (last)
            EXPECT_EQ(word & 0xFFFFFC1Fu, 0xD61F0000u) << "the last instruction is not BR";
    }
}
#endif

// The bytes of instructions in each handoff's trampoline, before its padding or literal words.
#if THUNK_X86
constexpr size_t RegisterInstructionBytes = 11;
constexpr size_t ThreadInstructionBytes = 18;
#elif THUNK_X64
constexpr size_t RegisterInstructionBytes = 14;
constexpr size_t ThreadInstructionBytes = 30;
#else
constexpr size_t RegisterInstructionBytes = 16;
constexpr size_t ThreadInstructionBytes = 24;  // in a chunk written at run time
#endif

inline void ExpectOnlyJumps(const void* trampoline, Handoff handoff)
{
    ExpectOnlyJumps(trampoline, handoff == Handoff::Register ? RegisterInstructionBytes
                                                             : ThreadInstructionBytes);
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

inline CallbackSlot* SlotOfTrampoline(const void* trampoline, Handoff handoff)
{
    const uint8_t* code = static_cast<const uint8_t*>(trampoline);
    uint32_t adr;
    memcpy(&adr, code, sizeof adr);
    if (handoff == Handoff::Register) {
        // adr x7, slot; add x16, x7, #8; ldar x16, [x16]; br x16
        EXPECT_EQ(adr & 0x9F00001Fu, 0x10000007u) << "adr x7";
        ExpectInstructions(code + 4, {0x910020F0, 0xC8DFFE10, 0xD61F0200});
        return SlotInTrampoline(code, handoff);
    }
    // adr x16, slot; add x17, x16, #8; ldar x17, [x17]; ldr w9, offset; str x16, [x18, x9];
    // br x17; the handoff word's offset; brk #0xF000
    EXPECT_EQ(adr & 0x9F00001Fu, 0x10000010u) << "adr x16";
    ExpectInstructions(code + 4, {0x91002211, 0xC8DFFE31, 0x18000069, 0xF8296A50, 0xD61F0220,
                                  Thunk::detail::HandoffWordOffset, 0xD43E0000});
    return SlotInTrampoline(code, handoff);
}
#endif

// The slot of a callback of Signature, whose trampoline only jumps.
template <class Signature>
CallbackSlot* SlotOf(const Thunk::Callback<Signature>& callback)
{
    const void* trampoline = reinterpret_cast<const void*>(callback.get());
    ExpectOnlyJumps(trampoline, HandoffOf<Signature>());
    return SlotOfTrampoline(trampoline, HandoffOf<Signature>());
}
