/*
 * Exercises decoding and re-aiming of x86 branches: E8 and E9 with a 32-bit displacement, EB with
 * an 8-bit one. The instructions are data in a buffer and are never executed. A Branch places one
 * among filler bytes and keeps a snapshot; a test then decodes or encodes at p(), compares targets
 * with at(), and in many cases asks OnlyChanged which bytes moved. Expected targets are mostly
 * offsets from p, because the buffer's address is not fixed.
 */
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <Thunk/BranchTarget.h>

namespace {

using Thunk::GetBranchTarget;
using Thunk::SetBranchTarget;

// An instruction in a buffer with room on both sides, so that p - 126 .. p + 129 are ordinary
// addresses and a stray write past the instruction shows.
struct Branch {
    explicit Branch(std::initializer_list<uint8_t> instruction)
    {
        memset(bytes, 0xCC, sizeof bytes);
        memcpy(p(), instruction.begin(), instruction.size());
        // The snapshot comes after the instruction is in place, so OnlyChanged measures what the
        // tested function wrote and not this setup.
        memcpy(before, bytes, sizeof bytes);
    }
    uint8_t* p() { return bytes + 128; }
    // Addresses are taken modulo 2^32: a negative offset converts to unsigned and the sum wraps,
    // so at(-126) is 126 below p.
    uint32_t at(int32_t offset) { return uint32_t(reinterpret_cast<uintptr_t>(p())) + offset; }
    // An empty range such as (0, -1) puts no index inside, so it demands that the whole buffer is
    // unchanged. Bytes inside the range may differ but need not.
    bool OnlyChanged(int first, int last) const  // offsets from p, inclusive
    {
        for (int i = 0; i < int(sizeof bytes); ++i) {
            const bool inside = i >= 128 + first && i <= 128 + last;
            if (!inside && bytes[i] != before[i])
                return false;
        }
        return true;
    }
    uint8_t bytes[272];
    uint8_t before[272];
};

TEST(GetBranchTarget, DecodesEachFormRelativeToTheEndOfItsInstruction)
{
    struct Row {
        std::initializer_list<uint8_t> instruction;
        int32_t target;  // from p
    };
    // Target = instruction length + signed displacement. E9 FB FF FF FF holds -5, and 5 - 5 = 0, a
    // jump to itself; EB 80 holds -128, and 2 - 128 = -126.
    const Row rows[] = {
        {{0xE9, 0x00, 0x00, 0x00, 0x00}, 5},
        {{0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, 0},
        {{0xE9, 0x10, 0x00, 0x00, 0x00}, 5 + 16},
        {{0xE9, 0xF0, 0xFF, 0xFF, 0xFF}, 5 - 16},
        {{0xE8, 0x00, 0x00, 0x00, 0x00}, 5},
        {{0xE8, 0xF0, 0xFF, 0xFF, 0xFF}, 5 - 16},
        {{0xEB, 0x7F}, 129},
        {{0xEB, 0x80}, -126},
        {{0xEB, 0xFE}, 0},
        {{0xEB, 0x00}, 2},
    };
    for (const Row& row : rows) {
        Branch branch(row.instruction);
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(branch.p()[0]) << " " << int(branch.p()[1]));
        EXPECT_EQ(GetBranchTarget(branch.p()), branch.at(row.target));
        EXPECT_TRUE(branch.OnlyChanged(0, -1));
    }
}

TEST(GetBranchTarget, WrapsAroundTheTopOfTheAddressSpace)
{
    Branch branch({0xE9});
    const uint32_t displacement = 0x10 - branch.at(5);  // end + displacement = 2^32 + 0x10
    memcpy(branch.p() + 1, &displacement, 4);
    EXPECT_EQ(GetBranchTarget(branch.p()), 0x10u);
}

TEST(SetBranchTarget, StoresTheDistanceFromTheEndOfTheInstructionAndReturnsThePreviousTarget)
{
    struct Row {
        std::initializer_list<uint8_t> instruction;
        int32_t target;  // from p
        std::initializer_list<uint8_t> operand;
    };
    // Operands are little-endian: a distance of 0x12345678 is stored as 78 56 34 12. Some rows
    // start with a nonzero operand, so the previous target is not just the end of the instruction.
    const Row rows[] = {
        {{0xE9, 0, 0, 0, 0}, 0, {0xFB, 0xFF, 0xFF, 0xFF}},
        {{0xE9, 1, 2, 3, 4}, 5 + 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {{0xE8, 0, 0, 0, 0}, 5 - 2, {0xFE, 0xFF, 0xFF, 0xFF}},
        {{0xEB, 0}, 129, {0x7F}},
        {{0xEB, 0}, -126, {0x80}},
        {{0xEB, 5}, 0, {0xFE}},
    };
    for (const Row& row : rows) {
        Branch branch(row.instruction);
        const uint8_t opcode = branch.p()[0];
        SCOPED_TRACE(testing::Message() << std::hex << int(opcode) << " to p+" << row.target);
        // This must be read before the write, which overwrites the operand it is decoded from.
        const uint32_t previous = GetBranchTarget(branch.p());

        EXPECT_EQ(SetBranchTarget(branch.p(), branch.at(row.target)), previous);
        EXPECT_EQ(branch.p()[0], opcode);
        EXPECT_EQ(memcmp(branch.p() + 1, row.operand.begin(), row.operand.size()), 0);
        EXPECT_TRUE(branch.OnlyChanged(1, int(row.operand.size())));
        EXPECT_EQ(GetBranchTarget(branch.p()), branch.at(row.target));
    }
}

TEST(SetBranchTarget, AimsAtZeroWithTheTwosComplementOfTheEnd)
{
    Branch branch({0xE9, 0, 0, 0, 0});
    SetBranchTarget(branch.p(), 0);
    uint32_t displacement;
    memcpy(&displacement, branch.p() + 1, 4);
    // The end plus this displacement is 0 modulo 2^32.
    EXPECT_EQ(displacement, 0u - branch.at(5));
    EXPECT_EQ(GetBranchTarget(branch.p()), 0u);
}

TEST(SetBranchTarget, KeepsOnlyTheLow8BitsOfAShortJumpOutOfReach)
{
    Branch branch({0xEB, 0});
    SetBranchTarget(branch.p(), branch.at(202));  // 200 beyond the end
    // 202 - 2 = 200 = 0xC8, which reads back as the signed byte -56, so the decoded target is 2 -
    // 56 = -54.
    EXPECT_EQ(branch.p()[1], 0xC8);
    EXPECT_EQ(GetBranchTarget(branch.p()), branch.at(-54));
}

TEST(SetBranchTarget, GivenTheSameTargetTwiceReturnsItAndLeavesTheBytes)
{
    // Just the opcode is given, so the operand starts as filler and the first call replaces it.
    // Offset 100 is also within reach of the short form.
    for (std::initializer_list<uint8_t> instruction :
         {std::initializer_list<uint8_t>{0xE9}, {0xE8}, {0xEB}}) {
        Branch branch(instruction);
        const uint32_t target = branch.at(100);
        SetBranchTarget(branch.p(), target);
        uint8_t once[sizeof branch.bytes];
        memcpy(once, branch.bytes, sizeof once);
        EXPECT_EQ(SetBranchTarget(branch.p(), target), target);
        EXPECT_EQ(memcmp(once, branch.bytes, sizeof once), 0);
    }
}

// Decoding and encoding are each other's inverse: Set(Get(p)) changes no byte, and Get after
// Set(t) gives t for every t within the form's reach.
TEST(BranchTarget, DecodeAndEncodeAreInverse)
{
    for (uint8_t opcode : {0xE8, 0xE9}) {
        // With 32-bit wraparound every target is in reach, wherever the buffer lies.
        for (uint32_t target : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00401000u}) {
            Branch branch({opcode, 0x11, 0x22, 0x33, 0x44});
            SetBranchTarget(branch.p(), GetBranchTarget(branch.p()));
            EXPECT_TRUE(branch.OnlyChanged(0, -1));
            SetBranchTarget(branch.p(), target);
            EXPECT_EQ(GetBranchTarget(branch.p()), target);
        }
    }
    // These 256 targets are 2 plus each value of a signed byte, -128 to 127.
    for (int32_t target = -126; target <= 129; ++target) {
        Branch branch({0xEB, 0x33});
        SetBranchTarget(branch.p(), GetBranchTarget(branch.p()));
        EXPECT_TRUE(branch.OnlyChanged(0, -1));
        SetBranchTarget(branch.p(), branch.at(target));
        EXPECT_EQ(GetBranchTarget(branch.p()), branch.at(target));
    }
}

TEST(BranchTarget, IgnoresOpcodeBytesThatAreNoHandledBranch)
{
    // An unhandled opcode yields 0 from both functions, yet 0 can also be a genuine target, as the
    // test that aims at zero shows.
    for (uint8_t opcode : {0xE7, 0xEA, 0xEC, 0x90, 0x00, 0xFF}) {
        SCOPED_TRACE(int(opcode));
        Branch branch({opcode, 0x12, 0x34, 0x56, 0x78});
        EXPECT_EQ(GetBranchTarget(branch.p()), 0u);
        EXPECT_EQ(SetBranchTarget(branch.p(), branch.at(40)), 0u);
        EXPECT_TRUE(branch.OnlyChanged(0, -1));
    }
}

}  // namespace
