// The code shapes of the ARM64 callback trampolines, and the traps that a free slot's trampoline
// branches to. Trampolines are written once, then sealed read+execute, and the instruction cache
// is flushed before any is handed out (System::Seal). They use only registers that no caller
// passes anything in: x16 and x17, the intra-procedure-call scratch registers, which exist for
// code between a caller and its callee; x9, a temporary that a callee may change from its first
// instruction and that carries no argument; and x7 for the register handoff, which the caller
// leaves unused there. They never touch the stack, the link register or x8 (a record result's
// address), and end in a plain branch, so they need no unwind information: the unwinder never
// finds the trampoline on the stack.
//
// Two families, by where the trampoline lies:
//   - In a chunk written at run time (DynamicChunks.cpp) its slot lies in the same reservation,
//     within ADR's reach (1 MiB), so the trampoline computes the slot's address from its own:
//     16 bytes for the register handoff and 32 for the thread handoff, whose trampoline also
//     carries the handoff word's offset, known before any thread chunk is written. Every entry
//     is then 16-byte aligned, as Control Flow Guard needs of the call targets that it marks
//     one by one, and a page holds whole trampolines.
//   - In the image (the fixed pool, FixedPoolChunks.cpp) the trampolines are constants built at
//     compile time, where nothing knows the distance to the slots; they load each absolute
//     address from a literal word behind their instructions, which the loader relocates.
//
// Ordering. The adapter is loaded with acquire (ldar) before anything else of the slot or of the
// library's data is read: it pairs with the release that publishes the adapter when a callback
// is bound, so every later load of this call (the handoff word's offset here, the target in the
// adapter) sees what was written before that store, on whatever processor the call runs and
// however its caller came by the pointer. A plain load would not do: ARM lets a processor
// perform later loads that do not depend on it first, and a branch through the loaded register
// orders no loads after it. The trampoline's own words need no such pairing: they are written,
// sealed and flushed before the chunk's first slot is handed out (see System::Seal).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Thunk/detail/Adapters.h>
#include <Thunk/detail/CallbackSlot.h>

#include "CallbackPool.h"

namespace Thunk {
namespace detail {
namespace Opcode {

// The instructions that the trampolines use, as the ARM architecture encodes them.
enum Register : uint32_t { X7 = 7, X9 = 9, X16 = 16, X17 = 17, X18 = 18 };

// LDR Xt, label: a 64-bit load from `offset` bytes after this instruction (a multiple of 4).
constexpr uint32_t LoadLiteral(Register target, uint32_t offset)
{
    return 0x58000000u | (offset / 4) << 5 | target;
}

// ADR Xd, label: the address `offset` bytes from this instruction, within 1 MiB either way.
constexpr uint32_t AddressAt(Register target, int32_t offset)
{
    const uint32_t bits = uint32_t(offset);
    return 0x10000000u | (bits & 3) << 29 | (bits >> 2 & 0x7FFFF) << 5 | target;
}

// LDR Wt, label: a 32-bit load from `offset` bytes after this instruction (a multiple of 4),
// zero-extended into Xt.
constexpr uint32_t LoadLiteral32(Register target, uint32_t offset)
{
    return 0x18000000u | (offset / 4) << 5 | target;
}

// ADD Xd, Xn, #immediate
constexpr uint32_t AddImmediate(Register target, Register base, uint32_t immediate)
{
    return 0x91000000u | immediate << 10 | base << 5 | target;
}

// LDAR Xt, [Xn]: a 64-bit load with acquire.
constexpr uint32_t LoadAcquire(Register target, Register base)
{
    return 0xC8DFFC00u | base << 5 | target;
}

// LDR Wt, [Xn]: a 32-bit load, zero-extended into Xt.
constexpr uint32_t Load32(Register target, Register base)
{
    return 0xB9400000u | base << 5 | target;
}

// STR Xt, [Xn, Xm]
constexpr uint32_t StoreIndexed(Register value, Register base, Register index)
{
    return 0xF8206800u | index << 16 | base << 5 | value;
}

// BR Xn
constexpr uint32_t Branch(Register target)
{
    return 0xD61F0000u | target << 5;
}

// BRK #0xF000, the breakpoint that Windows' __debugbreak() raises, where nothing should run.
constexpr uint32_t Breakpoint = 0xD43E0000u;

// The fill of code that must never run: 00000000 is udf #0, permanently undefined, in every word.
constexpr uint8_t UnusedCode = 0x00;

// The words that the assembler gives for the same instructions.
static_assert(LoadLiteral(X7, 16) == 0x58000087u, "ldr x7, .+16");
static_assert(AddImmediate(X16, X7, 8) == 0x910020F0u, "add x16, x7, #8");
static_assert(LoadAcquire(X16, X16) == 0xC8DFFE10u, "ldar x16, [x16]");
static_assert(Branch(X16) == 0xD61F0200u, "br x16");
static_assert(LoadLiteral(X16, 32) == 0x58000110u, "ldr x16, .+32");
static_assert(AddImmediate(X17, X16, 8) == 0x91002211u, "add x17, x16, #8");
static_assert(LoadAcquire(X17, X17) == 0xC8DFFE31u, "ldar x17, [x17]");
static_assert(LoadLiteral(X9, 28) == 0x580000E9u, "ldr x9, .+28");
static_assert(Load32(X9, X9) == 0xB9400129u, "ldr w9, [x9]");
static_assert(StoreIndexed(X16, X18, X9) == 0xF8296A50u, "str x16, [x18, x9]");
static_assert(Branch(X17) == 0xD61F0220u, "br x17");
static_assert(AddressAt(X7, 4) == 0x10000027u, "adr x7, .+4");
static_assert(AddressAt(X16, 4096) == 0x10008010u, "adr x16, .+4096");
static_assert(AddressAt(X16, -8) == 0x10FFFFD0u, "adr x16, .-8");
static_assert(LoadLiteral32(X9, 12) == 0x18000069u, "ldr w9, .+12");

}  // namespace Opcode

constexpr uint32_t AdapterOffset = offsetof(CallbackSlot, adapter);

// The distance from an instruction to `target`, for ADR.
inline int32_t Distance(const void* target, const void* instruction)
{
    return int32_t(reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(instruction));
}

#pragma pack(push, 1)

// ---- In chunks written at run time: the slot's address from the trampoline's own.

// Register handoff: the slot's address into x7, then on to the adapter. 16 bytes.
//
//   on entry       the caller's arguments in x0 to x6 and v0 to v7 (and on the stack), x8 the
//                  result's address if any, lr = the caller's return address
//   at the adapter the same, x7 = &slot, x16 = slot.adapter
struct RegisterTrampoline {
    // The trampoline that will lie at `at`.
    RegisterTrampoline(const CallbackSlot& slot, const void* at)
        : addressSlot(Opcode::AddressAt(Opcode::X7, Distance(&slot, at))),
          addressAdapter(Opcode::AddImmediate(Opcode::X16, Opcode::X7, AdapterOffset)),
          loadAdapter(Opcode::LoadAcquire(Opcode::X16, Opcode::X16)),
          branch(Opcode::Branch(Opcode::X16))
    {}

    uint32_t addressSlot;     // 10xxxxx7: adr x7, slot
    uint32_t addressAdapter;  // 910020F0: add x16, x7, #8
    uint32_t loadAdapter;     // C8DFFE10: ldar x16, [x16] (slot.adapter, with acquire)
    uint32_t branch;          // D61F0200: br x16
};

// Thread handoff: the slot's address into the handoff word, then on to the adapter. 32 bytes.
//
//   on entry       the caller's arguments in x0 to x7 and v0 to v7 (and on the stack), x8 the
//                  result's address if any, lr = the caller's return address
//   at the adapter the same, x16 = &slot, x17 = slot.adapter, x9 = the handoff word's offset;
//                  [x18 + that offset] = &slot
struct ThreadTrampoline {
    // The trampoline that will lie at `at`; HandoffWordOffset is set.
    ThreadTrampoline(const CallbackSlot& slot, const void* at)
        : addressSlot(Opcode::AddressAt(Opcode::X16, Distance(&slot, at))),
          addressAdapter(Opcode::AddImmediate(Opcode::X17, Opcode::X16, AdapterOffset)),
          loadAdapter(Opcode::LoadAcquire(Opcode::X17, Opcode::X17)),
          loadOffset(
              Opcode::LoadLiteral32(Opcode::X9, offsetof(ThreadTrampoline, handoffWordOffset) -
                                                    offsetof(ThreadTrampoline, loadOffset))),
          storeSlot(Opcode::StoreIndexed(Opcode::X16, Opcode::X18, Opcode::X9)),
          branch(Opcode::Branch(Opcode::X17)), handoffWordOffset(HandoffWordOffset),
          padding(Opcode::Breakpoint)
    {}

    uint32_t addressSlot;        // 10xxxxx0: adr x16, slot
    uint32_t addressAdapter;     // 91002211: add x17, x16, #8
    uint32_t loadAdapter;        // C8DFFE31: ldar x17, [x17] (slot.adapter, with acquire)
    uint32_t loadOffset;         // 18000069: ldr w9, handoffWordOffset
    uint32_t storeSlot;          // F8296A50: str x16, [x18, x9] (in the TEB)
    uint32_t branch;             // D61F0220: br x17
    uint32_t handoffWordOffset;  // the handoff word's offset in the TEB: data, never executed
    uint32_t padding;            // D43E0000: brk #0xF000
};

// ---- In the image: the slot's address, and the handoff word's, in literal words.

// Register handoff: as RegisterTrampoline. 32 bytes, so that every entry lies on 16 bytes as
// Control Flow Guard marks them.
struct ImageRegisterTrampoline {
    constexpr explicit ImageRegisterTrampoline(const CallbackSlot& slot)
        : loadSlot(Opcode::LoadLiteral(Opcode::X7, offsetof(ImageRegisterTrampoline, slot))),
          addressAdapter(Opcode::AddImmediate(Opcode::X16, Opcode::X7, AdapterOffset)),
          loadAdapter(Opcode::LoadAcquire(Opcode::X16, Opcode::X16)),
          branch(Opcode::Branch(Opcode::X16)),
          slot(&slot), padding{Opcode::Breakpoint, Opcode::Breakpoint}
    {}

    uint32_t loadSlot;        // 58000087: ldr x7, slot
    uint32_t addressAdapter;  // 910020F0: add x16, x7, #8
    uint32_t loadAdapter;     // C8DFFE10: ldar x16, [x16] (slot.adapter, with acquire)
    uint32_t branch;          // D61F0200: br x16
    const CallbackSlot* slot;
    uint32_t padding[2];  // D43E0000 D43E0000: brk #0xF000
};

// Thread handoff: as ThreadTrampoline, the handoff word's offset read from where the library
// keeps it. 48 bytes.
struct ImageThreadTrampoline {
    constexpr explicit ImageThreadTrampoline(const CallbackSlot& slot)
        : loadSlot(Opcode::LoadLiteral(Opcode::X16, offsetof(ImageThreadTrampoline, slot))),
          addressAdapter(Opcode::AddImmediate(Opcode::X17, Opcode::X16, AdapterOffset)),
          loadAdapter(Opcode::LoadAcquire(Opcode::X17, Opcode::X17)),
          loadOffsetAddress(Opcode::LoadLiteral(
              Opcode::X9, offsetof(ImageThreadTrampoline, handoffWordOffset) -
                              offsetof(ImageThreadTrampoline, loadOffsetAddress))),
          loadOffset(Opcode::Load32(Opcode::X9, Opcode::X9)),
          storeSlot(Opcode::StoreIndexed(Opcode::X16, Opcode::X18, Opcode::X9)),
          branch(Opcode::Branch(Opcode::X17)), padding(Opcode::Breakpoint), slot(&slot),
          handoffWordOffset(&HandoffWordOffset)
    {}

    uint32_t loadSlot;           // 58000110: ldr x16, slot
    uint32_t addressAdapter;     // 91002211: add x17, x16, #8
    uint32_t loadAdapter;        // C8DFFE31: ldar x17, [x17] (slot.adapter, with acquire)
    uint32_t loadOffsetAddress;  // 580000E9: ldr x9, handoffWordOffset
    uint32_t loadOffset;         // B9400129: ldr w9, [x9]
    uint32_t storeSlot;          // F8296A50: str x16, [x18, x9] (in the TEB)
    uint32_t branch;             // D61F0220: br x17
    uint32_t padding;            // D43E0000: brk #0xF000
    const CallbackSlot* slot;
    const uint32_t* handoffWordOffset;
};

#pragma pack(pop)

static_assert(AdapterOffset == 8, "the trampolines branch through the slot's second word");

static_assert(sizeof(RegisterTrampoline) == 16, "RegisterTrampoline must be packed");
static_assert(offsetof(RegisterTrampoline, addressAdapter) == 4, "");
static_assert(offsetof(RegisterTrampoline, loadAdapter) == 8, "");
static_assert(offsetof(RegisterTrampoline, branch) == 12, "");

static_assert(sizeof(ThreadTrampoline) == 32, "ThreadTrampoline must be packed");
static_assert(offsetof(ThreadTrampoline, addressAdapter) == 4, "");
static_assert(offsetof(ThreadTrampoline, loadAdapter) == 8, "");
static_assert(offsetof(ThreadTrampoline, loadOffset) == 12, "");
static_assert(offsetof(ThreadTrampoline, storeSlot) == 16, "");
static_assert(offsetof(ThreadTrampoline, branch) == 20, "");
static_assert(offsetof(ThreadTrampoline, handoffWordOffset) == 24, "ldr w9 reads 12 bytes on");
static_assert(offsetof(ThreadTrampoline, padding) == 28, "");

static_assert(sizeof(ImageRegisterTrampoline) == 32, "ImageRegisterTrampoline must be packed");
static_assert(offsetof(ImageRegisterTrampoline, addressAdapter) == 4, "");
static_assert(offsetof(ImageRegisterTrampoline, loadAdapter) == 8, "");
static_assert(offsetof(ImageRegisterTrampoline, branch) == 12, "");
static_assert(offsetof(ImageRegisterTrampoline, slot) == 16, "an aligned literal, 16 bytes on");
static_assert(offsetof(ImageRegisterTrampoline, padding) == 24, "");

static_assert(sizeof(ImageThreadTrampoline) == 48, "ImageThreadTrampoline must be packed");
static_assert(offsetof(ImageThreadTrampoline, addressAdapter) == 4, "");
static_assert(offsetof(ImageThreadTrampoline, loadAdapter) == 8, "");
static_assert(offsetof(ImageThreadTrampoline, loadOffsetAddress) == 12, "");
static_assert(offsetof(ImageThreadTrampoline, loadOffset) == 16, "");
static_assert(offsetof(ImageThreadTrampoline, storeSlot) == 20, "");
static_assert(offsetof(ImageThreadTrampoline, branch) == 24, "");
static_assert(offsetof(ImageThreadTrampoline, padding) == 28, "");
static_assert(offsetof(ImageThreadTrampoline, slot) == 32, "an aligned literal, 32 bytes on");
static_assert(offsetof(ImageThreadTrampoline, handoffWordOffset) == 40, "an aligned literal");

// The register trampoline brings the slot in x7, the eighth integer parameter.
[[noreturn]] inline void TrapRegisterCall(void*, void*, void*, void*, void*, void*, void*,
                                          CallbackSlot* slot)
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
