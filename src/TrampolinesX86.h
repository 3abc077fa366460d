// The code shapes of the x86 callback trampolines, and the traps that a free slot's trampoline
// jumps to. A trampoline reaches its slot through absolute addresses, which are written with it
// and never change: trampolines are written once, then sealed read+execute.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Thunk/detail/Adapters.h>
#include <Thunk/detail/CallbackSlot.h>

namespace Thunk {
namespace detail {
namespace Encoding {

constexpr uint8_t MovEaxMoffs32 = 0xA1;    // A1 moffs32: mov eax, [moffs32]
constexpr uint8_t MovEcxImm32 = 0xB9;      // B9 imm32: mov ecx, imm32
constexpr uint8_t MovRm32Imm32 = 0xC7;     // C7 /0 imm32: mov r/m32, imm32
constexpr uint8_t Group5 = 0xFF;           // FF /4: jmp r/m32
constexpr uint8_t FsPrefix = 0x64;         // 64: the operand lies in FS
constexpr uint8_t Int3 = 0xCC;             // CC: int3, a breakpoint where nothing should run
constexpr uint8_t UnusedCode = Int3;       // the fill of code that must never run
constexpr uint8_t ModRmJmpDisp32 = 0x25;   // mod 00, reg /4, r/m disp32
constexpr uint8_t ModRmAtEax = 0x00;       // mod 00, reg /0, r/m [eax]

}  // namespace Encoding

#pragma pack(push, 1)

// Register handoff: the slot's address into ECX, then on to the adapter. 16 bytes.
//
//   on entry      [esp] = the caller's return address, its arguments above
//   at the adapter the same stack, ECX = &slot; nothing else changed
struct RegisterTrampoline {
    constexpr explicit RegisterTrampoline(const CallbackSlot& slot)
        : movEcx(Encoding::MovEcxImm32), slot(&slot),
          jmp{Encoding::Group5, Encoding::ModRmJmpDisp32}, adapter(&slot.adapter),
          padding{Encoding::Int3, Encoding::Int3, Encoding::Int3, Encoding::Int3, Encoding::Int3}
    {
    }

    uint8_t movEcx;             // B9 imm32: mov ecx, &slot
    const CallbackSlot* slot;
    uint8_t jmp[2];             // FF 25 disp32: jmp [slot.adapter]
    const void* const* adapter; //    &slot.adapter
    uint8_t padding[5];         // CC ...
};

// Thread handoff: the slot's address into the handoff word, then on to the adapter. EAX is the
// one register that no caller's convention passes anything in. 32 bytes.
//
//   on entry      [esp] = the caller's return address, its arguments above
//   at the adapter the same stack, ECX and EDX as the caller left them, EAX = the handoff
//                 word's offset; fs:[that offset] = &slot
struct ThreadTrampoline {
    constexpr explicit ThreadTrampoline(const CallbackSlot& slot)
        : movEax(Encoding::MovEaxMoffs32), handoffWordOffset(&HandoffWordOffset),
          movFs{Encoding::FsPrefix, Encoding::MovRm32Imm32, Encoding::ModRmAtEax}, slot(&slot),
          jmp{Encoding::Group5, Encoding::ModRmJmpDisp32}, adapter(&slot.adapter),
          padding{Encoding::Int3, Encoding::Int3, Encoding::Int3, Encoding::Int3, Encoding::Int3,
                  Encoding::Int3, Encoding::Int3, Encoding::Int3, Encoding::Int3, Encoding::Int3,
                  Encoding::Int3, Encoding::Int3, Encoding::Int3, Encoding::Int3}
    {
    }

    uint8_t movEax;                      // A1 moffs32: mov eax, [HandoffWordOffset]
    const uint32_t* handoffWordOffset;   //    &HandoffWordOffset
    uint8_t movFs[3];                    // 64 C7 00 imm32: mov dword ptr fs:[eax], &slot
    const CallbackSlot* slot;            //    &slot
    uint8_t jmp[2];                      // FF 25 disp32: jmp [slot.adapter]
    const void* const* adapter;          //    &slot.adapter
    uint8_t padding[14];                 // CC ...
};

#pragma pack(pop)

static_assert(sizeof(RegisterTrampoline) == 16, "RegisterTrampoline must be packed");
static_assert(offsetof(RegisterTrampoline, slot) == 1, "");
static_assert(offsetof(RegisterTrampoline, jmp) == 5, "");
static_assert(offsetof(RegisterTrampoline, adapter) == 7, "");
static_assert(offsetof(RegisterTrampoline, padding) == 11, "");

static_assert(sizeof(ThreadTrampoline) == 32, "ThreadTrampoline must be packed");
static_assert(offsetof(ThreadTrampoline, handoffWordOffset) == 1, "");
static_assert(offsetof(ThreadTrampoline, movFs) == 5, "");
static_assert(offsetof(ThreadTrampoline, slot) == 8, "");
static_assert(offsetof(ThreadTrampoline, jmp) == 12, "");
static_assert(offsetof(ThreadTrampoline, adapter) == 14, "");
static_assert(offsetof(ThreadTrampoline, padding) == 18, "");

// Ends the program for a call through the trampoline of `slot`, which is free (see
// CallbackPool.cpp).
[[noreturn]] void ReportStaleCall(const CallbackSlot* slot);

// The register trampoline brings the slot in ECX.
[[noreturn]] inline void __fastcall TrapRegisterCall(CallbackSlot* slot)
{
    ReportStaleCall(slot);
}

// The thread trampoline leaves the slot in the handoff word, as for any Thread adapter.
[[noreturn]] inline void TrapThreadCall()
{
    ReportStaleCall(HandedOverSlot());
}

}  // namespace detail
}  // namespace Thunk
