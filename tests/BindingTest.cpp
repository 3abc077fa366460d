// The bytes of each thunk class and what binding, assignment and comparison do to them.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Thunks.h>

namespace {

using Bytes = std::vector<uint8_t>;

using Thunk::AddressOf;

void Append32(Bytes& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

template <class Thunk>
Bytes BytesOf(const Thunk& thunk)
{
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(&thunk);
    return Bytes(begin, begin + sizeof thunk);
}

// For each class: its fresh bytes at address t, where its object pointer lies, and where its
// relative operand lies (the jump to the method, or the call to the entry stub), the one
// operand that depends on t.
struct VarrowLayout {
    using ThunkType = Thunk::Varrow;
    static constexpr size_t ObjectOperand = 2;
    static constexpr size_t RelativeOperand = 8;
    static Bytes Fresh(uint32_t t)
    {
        Bytes bytes = {0x58, 0x68, 0, 0, 0, 0, 0x50, 0xE9};
        Append32(bytes, 0 - (t + 12));
        return bytes;
    }
};

struct KelvaneLayout {
    using ThunkType = Thunk::Kelvane;
    static constexpr size_t ObjectOperand = 1;
    static constexpr size_t RelativeOperand = 6;
    static Bytes Fresh(uint32_t t)
    {
        Bytes bytes = {0xB9, 0, 0, 0, 0, 0xE9};
        Append32(bytes, 0 - (t + 10));
        return bytes;
    }
};

template <class Thunk>
Bytes FreshCallerCleanup(uint32_t t)
{
    Bytes bytes = {0xE8};
    Append32(bytes, AddressOf(reinterpret_cast<const void*>(&Thunk::EntryStub)) - (t + 5));
    bytes.insert(bytes.end(), 8, 0);  // method entry, object pointer
    bytes.push_back(0xBC);
    Append32(bytes, 0);
    bytes.push_back(0xE9);
    Append32(bytes, 0);
    return bytes;
}

struct OstrelLayout {
    using ThunkType = Thunk::Ostrel;
    static constexpr size_t ObjectOperand = 9;
    static constexpr size_t RelativeOperand = 1;
    static Bytes Fresh(uint32_t t) { return FreshCallerCleanup<ThunkType>(t); }
};

struct PimbrelLayout {
    using ThunkType = Thunk::Pimbrel;
    static constexpr size_t ObjectOperand = 9;
    static constexpr size_t RelativeOperand = 1;
    static Bytes Fresh(uint32_t t) { return FreshCallerCleanup<ThunkType>(t); }
};

struct LayoutNames {
    template <class Layout>
    static std::string GetName(int)
    {
        if (std::is_same<Layout, VarrowLayout>::value)
            return "Varrow";
        if (std::is_same<Layout, KelvaneLayout>::value)
            return "Kelvane";
        if (std::is_same<Layout, OstrelLayout>::value)
            return "Ostrel";
        return "Pimbrel";
    }
};

template <class Layout>
class ThunkBinding : public ::testing::Test {
protected:
    using ThunkType = typename Layout::ThunkType;

    static uint32_t Operand(const ThunkType& thunk, size_t offset)
    {
        uint32_t operand;
        memcpy(&operand, reinterpret_cast<const uint8_t*>(&thunk) + offset, 4);
        return operand;
    }
    static int32_t RelativeOperandOf(const ThunkType& thunk)
    {
        return int32_t(Operand(thunk, Layout::RelativeOperand));
    }
    static uint32_t ObjectOf(const ThunkType& thunk)
    {
        return Operand(thunk, Layout::ObjectOperand);
    }

    // Two thunks at different addresses, and values to bind that are plain addresses: binding
    // only stores them, nothing is called.
    ThunkType a, b;
    int objectX = 0, objectY = 0;
    const void* const methodX = reinterpret_cast<const void*>(0x00401230);
    const void* const methodY = reinterpret_cast<const void*>(0x7FFE0010);
};

using Layouts = ::testing::Types<VarrowLayout, KelvaneLayout, OstrelLayout, PimbrelLayout>;
TYPED_TEST_SUITE(ThunkBinding, Layouts, LayoutNames);

TYPED_TEST(ThunkBinding, StartsFreshWithNoObjectAndNoMethod)
{
    EXPECT_EQ(BytesOf(this->a), TypeParam::Fresh(AddressOf(&this->a)));
    EXPECT_EQ(BytesOf(this->b), TypeParam::Fresh(AddressOf(&this->b)));
    EXPECT_TRUE(this->a == this->b);
    EXPECT_EQ(this->a.SetMethod(this->methodX), nullptr);
}

TYPED_TEST(ThunkBinding, SetMethodReturnsTheMethodItReplaces)
{
    this->a.SetMethod(this->methodX);
    EXPECT_EQ(this->a.SetMethod(this->methodY), this->methodX);
    EXPECT_EQ(this->a.SetMethod(this->methodY), this->methodY);
}

TYPED_TEST(ThunkBinding, BindingWritesOnlyTheOperands)
{
    const Bytes fresh = BytesOf(this->a);
    this->a.SetObject(&this->objectX);
    this->a.SetMethod(this->methodX);
    const Bytes bound = BytesOf(this->a);
    EXPECT_EQ(this->ObjectOf(this->a), AddressOf(&this->objectX));
    // Whatever changed, the opcodes did not: undo the operands and the fresh bytes reappear.
    this->a.SetObject(nullptr);
    this->a.SetMethod(nullptr);
    EXPECT_EQ(BytesOf(this->a), fresh);
    EXPECT_NE(bound, fresh);
}

TYPED_TEST(ThunkBinding, AssignmentAtAnotherAddressReachesTheSameMethodAndObject)
{
    this->a.SetObject(&this->objectX);
    this->a.SetMethod(this->methodX);
    const Bytes aBefore = BytesOf(this->a);

    this->b = this->a;

    EXPECT_TRUE(this->b == this->a);
    EXPECT_EQ(this->ObjectOf(this->b), this->ObjectOf(this->a));
    EXPECT_EQ(this->b.SetMethod(this->methodX), this->methodX);
    EXPECT_EQ(BytesOf(this->a), aBefore);
    // The relative operand is the only one that knows where its thunk lies.
    const int32_t distance = int32_t(AddressOf(&this->b) - AddressOf(&this->a));
    EXPECT_EQ(this->RelativeOperandOf(this->a) - this->RelativeOperandOf(this->b), distance);

    // Copy construction is construction followed by assignment.
    const typename TestFixture::ThunkType c(this->a);
    EXPECT_TRUE(c == this->a);
    EXPECT_EQ(this->RelativeOperandOf(this->a) - this->RelativeOperandOf(c),
              int32_t(AddressOf(&c) - AddressOf(&this->a)));
}

TYPED_TEST(ThunkBinding, SelfAssignmentChangesNoByte)
{
    this->a.SetObject(&this->objectX);
    this->a.SetMethod(this->methodX);
    const Bytes before = BytesOf(this->a);
    auto& self = this->a;
    this->a = self;
    EXPECT_EQ(BytesOf(this->a), before);
}

TYPED_TEST(ThunkBinding, ComparesUnequalWhenOnlyTheMethodOrOnlyTheObjectDiffers)
{
    this->a.SetObject(&this->objectX);
    this->a.SetMethod(this->methodX);
    this->b.SetObject(&this->objectX);
    this->b.SetMethod(this->methodY);
    EXPECT_FALSE(this->a == this->b);

    this->b.SetObject(&this->objectY);
    this->b.SetMethod(this->methodX);
    EXPECT_FALSE(this->a == this->b);

    this->b.SetObject(&this->objectX);
    EXPECT_TRUE(this->a == this->b);
}

Bytes CodeAt(void (*routine)(), size_t length)
{
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(routine);
    return Bytes(begin, begin + length);
}

TEST(EntryStub, OfOstrelIsExactlyItsElevenInstructions)
{
    const Bytes expected = {
        0x58,              // pop eax
        0x59,              // pop ecx
        0x83, 0xE9, 0x12,  // sub ecx, 18
        0x2B, 0xC8,        // sub ecx, eax
        0x89, 0x48, 0x0E,  // mov [eax+14], ecx
        0x89, 0x60, 0x09,  // mov [eax+9], esp
        0xFF, 0x70, 0x04,  // push dword [eax+4]
        0x8B, 0xC8,        // mov ecx, eax
        0x83, 0xC1, 0x08,  // add ecx, 8
        0x51,              // push ecx
        0xFF, 0x20,        // jmp dword [eax]
    };
    EXPECT_EQ(CodeAt(&Thunk::Ostrel::EntryStub, 24), expected);
}

TEST(EntryStub, OfPimbrelIsExactlyItsElevenInstructions)
{
    const Bytes expected = {
        0x58,                    // pop eax
        0x89, 0x60, 0x09,        // mov [eax+9], esp
        0x83, 0x40, 0x09, 0x04,  // add dword [eax+9], 4
        0x8B, 0x0C, 0x24,        // mov ecx, [esp]
        0x2B, 0xC8,              // sub ecx, eax
        0x83, 0xE9, 0x12,        // sub ecx, 18
        0x89, 0x48, 0x0E,        // mov [eax+14], ecx
        0x89, 0x04, 0x24,        // mov [esp], eax
        0x83, 0x04, 0x24, 0x08,  // add dword [esp], 8
        0x8B, 0x48, 0x04,        // mov ecx, [eax+4]
        0xFF, 0x20,              // jmp dword [eax]
    };
    EXPECT_EQ(CodeAt(&Thunk::Pimbrel::EntryStub, 31), expected);
}

}  // namespace
