// The code shapes of the x86 callback trampolines, and the traps that a free slot's trampoline
// jumps to. A trampoline reaches its slot through absolute addresses, which are written with it
// and never change: trampolines are written once, then sealed read+execute.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Thunk/detail/Adapters.h>
#include <Thunk/detail/CallbackSlot.h>
#include <Thunk/detail/Opcodes.h>

#include "CallbackPool.h"

namespace Thunk {
namespace detail {

#pragma pack(push, 1)

// Register handoff: the slot's address into ECX, then on to the adapter. 16 bytes.
//
//   on entry      [esp] = the caller's return address, its arguments above
//   at the adapter the same stack, ECX = &slot; nothing else changed
struct RegisterTrampoline {
    // Wherever it lies: in a chunk written at run time or in the image.
    RegisterTrampoline(const CallbackSlot& slot, const void*) : RegisterTrampoline(slot) {}
    constexpr explicit RegisterTrampoline(const CallbackSlot& slot)
        : movEcx(Opcode::MovEcxImm32), slot(&slot), jmp{Opcode::Group5, Opcode::ModRmJmpDisp32},
          adapter(&slot.adapter), padding{Opcode::Int3, Opcode::Int3, Opcode::Int3, Opcode::Int3,
                                          Opcode::Int3}
    {}

    uint8_t movEcx;  // B9 imm32: mov ecx, &slot
    const CallbackSlot* slot;
    uint8_t jmp[2];                 // FF 25 disp32: jmp [slot.adapter]
    const AdapterAddress* adapter;  //    &slot.adapter
    uint8_t padding[5];             // CC ...
};

// Thread handoff: the slot's address into the handoff word, then on to the adapter. EAX is the
// one register that no caller's convention passes anything in. 32 bytes.
//
//   on entry      [esp] = the caller's return address, its arguments above
//   at the adapter the same stack, ECX and EDX as the caller left them, EAX = the handoff
//                 word's offset; fs:[that offset] = &slot
struct ThreadTrampoline {
    ThreadTrampoline(const CallbackSlot& slot, const void*) : ThreadTrampoline(slot) {}
    constexpr explicit ThreadTrampoline(const CallbackSlot& slot)
        : movEax(Opcode::MovEaxMoffs32),
          handoffWordOffset(&HandoffWordOffset), movFs{Opcode::FsPrefix, Opcode::MovRm32Imm32,
                                                       Opcode::ModRmAtEax},
          slot(&slot), jmp{Opcode::Group5, Opcode::ModRmJmpDisp32},
          adapter(&slot.adapter), padding{Opcode::Int3, Opcode::Int3, Opcode::Int3, Opcode::Int3,
                                          Opcode::Int3, Opcode::Int3, Opcode::Int3, Opcode::Int3,
                                          Opcode::Int3, Opcode::Int3, Opcode::Int3, Opcode::Int3,
                                          Opcode::Int3, Opcode::Int3}
    {}

    uint8_t movEax;                     // A1 moffs32: mov eax, [HandoffWordOffset]
    const uint32_t* handoffWordOffset;  //    &HandoffWordOffset
    uint8_t movFs[3];                   // 64 C7 00 imm32: mov dword ptr fs:[eax], &slot
    const CallbackSlot* slot;           //    &slot
    uint8_t jmp[2];                     // FF 25 disp32: jmp [slot.adapter]
    const AdapterAddress* adapter;      //    &slot.adapter
    uint8_t padding[14];                // CC ...
};

#pragma pack(pop)

// The image's trampolines (the fixed pool) have the same shapes.
using ImageRegisterTrampoline = RegisterTrampoline;
using ImageThreadTrampoline = ThreadTrampoline;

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

// The register trampoline brings the slot in ECX.
[[noreturn]] inline void __fastcall TrapRegisterCall(CallbackSlot* slot)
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
