// The IA-32 opcode bytes that the thunks are made of.
#pragma once

#include "detail/X86Only.h"

#include <stdint.h>

namespace Thunk {
namespace Opcode {

constexpr uint8_t PushEax = 0x50;      // 50: push eax
constexpr uint8_t PopEax = 0x58;       // 58: pop eax
constexpr uint8_t PushImm32 = 0x68;    // 68 imm32: push imm32
constexpr uint8_t MovEcxImm32 = 0xB9;  // B9 imm32: mov ecx, imm32
constexpr uint8_t MovEspImm32 = 0xBC;  // BC imm32: mov esp, imm32
constexpr uint8_t CallRel32 = 0xE8;    // E8 rel32: call the end of the instruction + rel32
constexpr uint8_t JmpRel32 = 0xE9;     // E9 rel32: jmp to the end of the instruction + rel32
constexpr uint8_t JmpRel8 = 0xEB;      // EB rel8: jmp to the end of the instruction + rel8

}  // namespace Opcode
}  // namespace Thunk
