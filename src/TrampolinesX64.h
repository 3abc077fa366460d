// The code shapes of the x64 callback trampolines, and the traps that a free slot's trampoline
// jumps to. A trampoline reaches its slot through absolute addresses, which are written with it
// and never change: trampolines are written once, then sealed read+execute. They use only
// registers that the call they serve leaves unused (R9 for at most three arguments; RAX and R11,
// which no caller passes anything in), and jump without touching the stack.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Thunk/detail/Adapters.h>
#include <Thunk/detail/CallbackSlot.h>

#include "CallbackPool.h"

namespace Thunk {
namespace detail {
namespace Opcode {

constexpr uint8_t RexW = 0x48;                // 48: 64-bit operand
constexpr uint8_t RexWB = 0x49;               // 49: 64-bit operand, ModRM r/m or opcode reg + 8
constexpr uint8_t RexB = 0x41;                // 41: ModRM r/m + 8
constexpr uint8_t RexRB = 0x45;               // 45: ModRM reg + 8 and r/m + 8
constexpr uint8_t MovRaxImm64 = 0xB8;         // (48) B8 imm64: mov rax, imm64
constexpr uint8_t MovR9Imm64 = 0xB9;          // (49) B9 imm64: mov r9, imm64
constexpr uint8_t MovR11Imm64 = 0xBB;         // (49) BB imm64: mov r11, imm64
constexpr uint8_t MovRRm = 0x8B;              // 8B /r: mov r, r/m
constexpr uint8_t MovRmR = 0x89;              // 89 /r: mov r/m, r
constexpr uint8_t Group5 = 0xFF;              // FF /4: jmp r/m64
constexpr uint8_t GsPrefix = 0x65;            // 65: the operand lies in GS
constexpr uint8_t Int3 = 0xCC;                // CC: int3, a breakpoint where nothing should run
constexpr uint8_t UnusedCode = Int3;          // the fill of code that must never run
constexpr uint8_t ModRmR11dAtR11 = 0x1B;      // mod 00, reg R11 (REX.R), r/m [r11] (REX.B)
constexpr uint8_t ModRmRaxAtR11 = 0x03;       // mod 00, reg RAX, r/m [r11] (REX.B)
constexpr uint8_t ModRmJmpAtRaxDisp8 = 0x60;  // mod 01, reg /4, r/m [rax + disp8]
constexpr uint8_t ModRmJmpAtR9Disp8 = 0x61;   // mod 01, reg /4, r/m [r9 + disp8] (REX.B)

}  // namespace Opcode

constexpr uint8_t AdapterOffset = offsetof(CallbackSlot, adapter);

#pragma pack(push, 1)

// Register handoff: the slot's address into R9, then on to the adapter. 16 bytes.
//
//   on entry       [rsp] = the caller's return address, the home area and arguments above
//   at the adapter the same stack and argument registers, R9 = &slot
struct RegisterTrampoline {
    // Wherever it lies: in a chunk written at run time or in the image.
    RegisterTrampoline(const CallbackSlot& slot, const void*) : RegisterTrampoline(slot) {}
    constexpr explicit RegisterTrampoline(const CallbackSlot& slot)
        : movR9{Opcode::RexWB, Opcode::MovR9Imm64},
          slot(&slot), jmp{Opcode::RexB, Opcode::Group5, Opcode::ModRmJmpAtR9Disp8, AdapterOffset},
          padding{Opcode::Int3, Opcode::Int3}
    {}

    uint8_t movR9[2];  // 49 B9 imm64: mov r9, &slot
    const CallbackSlot* slot;
    uint8_t jmp[4];      // 41 FF 61 08: jmp [r9 + 8] (slot.adapter)
    uint8_t padding[2];  // CC CC
};

// Thread handoff: the slot's address into the handoff word, then on to the adapter. 32 bytes.
//
//   on entry       [rsp] = the caller's return address, the home area and arguments above
//   at the adapter the same stack and argument registers, RAX = &slot, R11 = the handoff
//                  word's offset; gs:[that offset] = &slot
struct ThreadTrampoline {
    ThreadTrampoline(const CallbackSlot& slot, const void*) : ThreadTrampoline(slot) {}
    constexpr explicit ThreadTrampoline(const CallbackSlot& slot)
        : movRax{Opcode::RexW, Opcode::MovRaxImm64},
          slot(&slot), movR11{Opcode::RexWB, Opcode::MovR11Imm64},
          handoffWordOffset(&HandoffWordOffset), loadOffset{Opcode::RexRB, Opcode::MovRRm,
                                                            Opcode::ModRmR11dAtR11},
          storeSlot{Opcode::GsPrefix, Opcode::RexWB, Opcode::MovRmR, Opcode::ModRmRaxAtR11},
          jmp{Opcode::Group5, Opcode::ModRmJmpAtRaxDisp8, AdapterOffset}, padding{Opcode::Int3,
                                                                                  Opcode::Int3}
    {}

    uint8_t movRax[2];  // 48 B8 imm64: mov rax, &slot
    const CallbackSlot* slot;
    uint8_t movR11[2];  // 49 BB imm64: mov r11, &HandoffWordOffset
    const uint32_t* handoffWordOffset;
    uint8_t loadOffset[3];  // 45 8B 1B: mov r11d, [r11]
    uint8_t storeSlot[4];   // 65 49 89 03: mov gs:[r11], rax
    uint8_t jmp[3];         // FF 60 08: jmp [rax + 8] (slot.adapter)
    uint8_t padding[2];     // CC CC
};

#pragma pack(pop)

// The image's trampolines (the fixed pool) have the same shapes.
using ImageRegisterTrampoline = RegisterTrampoline;
using ImageThreadTrampoline = ThreadTrampoline;

static_assert(AdapterOffset == 8, "the trampolines jump through the slot's second word");

static_assert(sizeof(RegisterTrampoline) == 16, "RegisterTrampoline must be packed");
static_assert(offsetof(RegisterTrampoline, slot) == 2, "");
static_assert(offsetof(RegisterTrampoline, jmp) == 10, "");
static_assert(offsetof(RegisterTrampoline, padding) == 14, "");

static_assert(sizeof(ThreadTrampoline) == 32, "ThreadTrampoline must be packed");
static_assert(offsetof(ThreadTrampoline, slot) == 2, "");
static_assert(offsetof(ThreadTrampoline, movR11) == 10, "");
static_assert(offsetof(ThreadTrampoline, handoffWordOffset) == 12, "");
static_assert(offsetof(ThreadTrampoline, loadOffset) == 20, "");
static_assert(offsetof(ThreadTrampoline, storeSlot) == 23, "");
static_assert(offsetof(ThreadTrampoline, jmp) == 27, "");
static_assert(offsetof(ThreadTrampoline, padding) == 30, "");

// The register trampoline brings the slot in R9, the fourth parameter.
[[noreturn]] inline void TrapRegisterCall(void*, void*, void*, CallbackSlot* slot)
{
    ReportStaleCall<Handoff::Register>(slot);
}

// The thread trampoline leaves the slot in the handoff word, as for any Thread adapter.
[[noreturn]] inline void TrapThreadCall()
{
    ReportStaleCall<Handoff::Thread>(HandedOverSlot());
}

}  // namespace detail
}  // namespace Thunk
