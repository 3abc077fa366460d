// Reads and re-aims the relative branches among a thunk's bytes.
//
// A relative branch holds the distance from the end of the instruction to its target, not the
// target itself. These two functions translate between the two for CALL rel32 (E8), JMP rel32
// (E9) and JMP rel8 (EB); the form is chosen by the opcode byte alone, which is never written.
// Addresses are 32 bits wide and all arithmetic wraps modulo 2^32. The target 0 means "none":
// both functions return it for any other opcode byte.
#pragma once

#include "detail/X86Only.h"

#include <stdint.h>

namespace Thunk {

// A pointer as the 32-bit address in which these functions and the thunks' operands deal.
inline uint32_t AddressOf(const void* pointer)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pointer));
}

// The inverse of AddressOf.
inline const void* PointerOf(uint32_t address)
{
    return reinterpret_cast<const void*>(uintptr_t(address));
}

// Where the branch whose opcode byte lies at `opcode` goes; 0 for an opcode byte that is not a
// handled branch. Reads the opcode byte and the displacement, writes nothing.
[[nodiscard]] uint32_t GetBranchTarget(const void* opcode);

// Makes the branch at `opcode` go to `target` and returns where it went before. Writes only the
// displacement, and nothing at all for an opcode byte that is not a handled branch (then 0 is
// returned). The short form keeps the low 8 bits of the distance unchecked: a target beyond
// opcode - 126 .. opcode + 129 gives a branch that reaches another address.
uint32_t SetBranchTarget(void* opcode, uint32_t target);

}  // namespace Thunk
