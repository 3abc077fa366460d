#include <Thunk/BranchTarget.h>

#include <Thunk/detail/Opcodes.h>

namespace Thunk {
namespace {

constexpr uint32_t Rel32BranchLength = 5;  // opcode, rel32
constexpr uint32_t Rel8BranchLength = 2;   // opcode, rel8

// The length of the branch that starts with `opcode`, or 0 when it is not a handled branch.
uint32_t BranchLength(uint8_t opcode)
{
    switch (opcode) {
    case detail::Opcode::CallRel32:
    case detail::Opcode::JmpRel32:
        return Rel32BranchLength;
    case detail::Opcode::JmpRel8:
        return Rel8BranchLength;
    default:
        return 0;
    }
}

// The rel32 operand need not be aligned (a thunk keeps one at offset 6), so it is assembled
// from bytes, little-endian.
uint32_t LoadRel32(const uint8_t* operand)
{
    return uint32_t(operand[0]) | uint32_t(operand[1]) << 8 | uint32_t(operand[2]) << 16 |
           uint32_t(operand[3]) << 24;
}

void StoreRel32(uint8_t* operand, uint32_t displacement)
{
    for (int i = 0; i < 4; ++i)
        operand[i] = uint8_t(displacement >> (8 * i));
}

uint32_t EndOf(const uint8_t* instruction, uint32_t length)
{
    return AddressOf(instruction) + length;
}

}  // namespace

uint32_t GetBranchTarget(const void* opcode)
{
    const uint8_t* instruction = static_cast<const uint8_t*>(opcode);
    const uint32_t length = BranchLength(instruction[0]);
    if (length == 0)
        return 0;
    const uint32_t end = EndOf(instruction, length);
    const uint32_t displacement = length == Rel32BranchLength
                                      ? LoadRel32(instruction + 1)
                                      : uint32_t(int32_t(int8_t(instruction[1])));  // sign-extended
    return end + displacement;
}

uint32_t SetBranchTarget(void* opcode, uint32_t target)
{
    uint8_t* instruction = static_cast<uint8_t*>(opcode);
    const uint32_t previous = GetBranchTarget(instruction);
    const uint32_t length = BranchLength(instruction[0]);
    if (length == 0)
        return 0;
    const uint32_t end = EndOf(instruction, length);
    const uint32_t displacement = target - end;
    if (length == Rel32BranchLength)
        StoreRel32(instruction + 1, displacement);
    else
        instruction[1] = uint8_t(displacement);  // the low 8 bits, unchecked
    return previous;
}

}  // namespace Thunk
