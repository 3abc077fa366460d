// The exact classes in a program built without NDEBUG: SetMethod ends the program on an entry
// that no function can have, MethodEntry of a virtual member with GCC's ABI first of all, and
// takes every entry that code can have as a build with NDEBUG does. (BindingTest.cpp, compiled
// into this program too, checks that every byte comes out as it does there.)
#include <stdint.h>

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include <Thunk/Thunks.h>

#ifdef NDEBUG
#error "this file checks what a build without NDEBUG does"
#endif

namespace {

using Thunk::AddressOf;
using Thunk::PointerOf;

// Members of every convention that the classes serve, two of them virtual.
struct Members {
    virtual ~Members() = default;
    virtual int __thiscall VirtualThiscall(int value) { return value; }
    virtual int __stdcall VirtualStdcall(int value) { return value; }
    int __cdecl Plain(int value) { return value; }
};

template <class Class>
class CheckedBinding : public ::testing::Test {
protected:
    Class thunk;
};

using Classes = ::testing::Types<Thunk::Varrow, Thunk::Kelvane, Thunk::Ostrel, Thunk::Pimbrel>;

struct ClassNames {
    template <class Class>
    static std::string GetName(int)
    {
        if (std::is_same<Class, Thunk::Varrow>::value)
            return "Varrow";
        if (std::is_same<Class, Thunk::Kelvane>::value)
            return "Kelvane";
        if (std::is_same<Class, Thunk::Ostrel>::value)
            return "Ostrel";
        return "Pimbrel";
    }
};

template <class Class>
using CheckedBindingDeathTest = CheckedBinding<Class>;
TYPED_TEST_SUITE(CheckedBindingDeathTest, Classes, ClassNames);
TYPED_TEST_SUITE(CheckedBinding, Classes, ClassNames);

// The premise: GCC's pointer to a virtual member holds its vtable offset + 1 where the entry of
// a non-virtual one lies. The destructor takes two slots ahead of the two members.
TEST(MethodEntryOfAVirtualMember, IsItsVtableOffsetPlusOne)
{
    EXPECT_EQ(AddressOf(Thunk::MethodEntry(&Members::VirtualThiscall)), 2 * 4 + 1u);
    EXPECT_EQ(AddressOf(Thunk::MethodEntry(&Members::VirtualStdcall)), 3 * 4 + 1u);
}

TYPED_TEST(CheckedBindingDeathTest, SetMethodEndsTheProgramOnAnEntryThatCannotBeCode)
{
    struct Row {
        const char* what;
        const void* entry;
        const char* shown;
    };
    const Row rows[] = {
        {"a virtual __thiscall member", Thunk::MethodEntry(&Members::VirtualThiscall),
         "0x00000009"},
        {"a virtual __stdcall member", Thunk::MethodEntry(&Members::VirtualStdcall), "0x0000000D"},
        {"the first byte above null", PointerOf(1), "0x00000001"},
        {"the last byte of the first 64 KiB", PointerOf(0xFFFF), "0x0000FFFF"},
        {"the first byte of the last 64 KiB", PointerOf(0xFFFF0000), "0xFFFF0000"},
        {"-1", PointerOf(0xFFFFFFFF), "0xFFFFFFFF"},
    };
    const std::string name = "Thunk::" + ClassNames::GetName<TypeParam>(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string message =
            name + "::SetMethod: " + row.shown +
            " cannot be the entry of a function: no code lies in the first or the last 64 KiB";
        EXPECT_EXIT(this->thunk.SetMethod(row.entry),
                    ::testing::ExitedWithCode(int(Thunk::BadEntryExitCode)), message);
    }
}

TYPED_TEST(CheckedBinding, SetMethodTakesEveryEntryThatCanBeCode)
{
    const void* const entries[] = {
        Thunk::MethodEntry(&Members::Plain),
        PointerOf(0x00010000),  // the first address above the first 64 KiB
        PointerOf(0x00401231),  // odd: MSVC's code may begin at any byte
        PointerOf(0xFFFEFFFF),  // the last address below the last 64 KiB
        nullptr,                // no method, as a fresh thunk has
    };
    const void* previous = nullptr;
    for (const void* entry : entries) {
        EXPECT_EQ(this->thunk.SetMethod(entry), previous);
        previous = entry;
    }
    EXPECT_EQ(this->thunk.SetMethod(nullptr), nullptr);
}

}  // namespace
