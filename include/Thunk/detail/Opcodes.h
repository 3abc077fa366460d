// The IA-32 encodings that the library's x86 code is made of: the four exact classes, their entry
// stubs' view of them, and the callback trampolines.
#pragma once

#include "X86Only.h"

#include <stdint.h>

namespace Thunk {
namespace detail {
namespace Opcode {

constexpr uint8_t PushEax = 0x50;        // 50: push eax
constexpr uint8_t PopEax = 0x58;         // 58: pop eax
constexpr uint8_t FsPrefix = 0x64;       // 64: the memory operand lies in FS
constexpr uint8_t PushImm32 = 0x68;      // 68 imm32: push imm32
constexpr uint8_t MovEaxMoffs32 = 0xA1;  // A1 moffs32: mov eax, [moffs32]
constexpr uint8_t MovEcxImm32 = 0xB9;    // B9 imm32: mov ecx, imm32
constexpr uint8_t MovEspImm32 = 0xBC;    // BC imm32: mov esp, imm32
constexpr uint8_t MovRm32Imm32 = 0xC7;   // C7 /0 imm32: mov r/m32, imm32
constexpr uint8_t Int3 = 0xCC;           // CC: int3, a breakpoint where nothing should run
constexpr uint8_t UnusedCode = Int3;     // the fill of code that must never run
constexpr uint8_t CallRel32 = 0xE8;      // E8 rel32: call the end of the instruction + rel32
constexpr uint8_t JmpRel32 = 0xE9;       // E9 rel32: jmp to the end of the instruction + rel32
constexpr uint8_t JmpRel8 = 0xEB;        // EB rel8: jmp to the end of the instruction + rel8
constexpr uint8_t Group5 = 0xFF;         // FF /4: jmp r/m32

// ModRM bytes.
constexpr uint8_t ModRmAtEax = 0x00;      // mod 00, reg /0, r/m [eax]
constexpr uint8_t ModRmJmpDisp32 = 0x25;  // mod 00, reg /4, r/m disp32

}  // namespace Opcode
}  // namespace detail
}  // namespace Thunk
