// A library built without NDEBUG fills the storage of every freed slot with a pattern, so that a
// call that races its callback's destruction (the caller's error) reads the pattern instead of a
// dead target, and most likely faults on it.
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "TrampolineBytes.h"

namespace {

constexpr unsigned char FreedPattern = 0xDD;

bool HoldsOnlyThePattern(const CallbackSlot& slot)
{
    for (unsigned char byte : slot.storage) {
        if (byte != FreedPattern)
            return false;
    }
    return true;
}

TEST(CallbackChecked, FillsTheStorageOfAFreedSlotWithThePattern)
{
    const std::string large(100, 'x');
    auto inSlot = [value = 5](int a) { return a + value; };
    auto onHeap = [large, more = std::string(50, 'y')](int a) { return a + int(large.size()); };
    static_assert(sizeof(onHeap) > Thunk::detail::InlineTargetBytes, "this target is on the heap");
    for (bool heap : {false, true}) {
        SCOPED_TRACE(heap ? "target on the heap" : "target in the slot");
        auto* callback = heap ? new Thunk::Callback<int __cdecl(int)>(onHeap)
                              : new Thunk::Callback<int __cdecl(int)>(inSlot);
        CallbackSlot* slot = SlotOf(*callback);
        EXPECT_FALSE(HoldsOnlyThePattern(*slot));
        auto* pointer = callback->get();
        delete callback;
        EXPECT_TRUE(HoldsOnlyThePattern(*slot));
        EXPECT_EXIT(pointer(1), ::testing::ExitedWithCode(int(Thunk::StaleCallExitCode)),
                    "of a destroyed callback");
    }
}

// What a target that is destroyed while it runs finds in itself from then on.
struct DestroysItself {
    int operator()(int) const
    {
        Thunk::Callback<int __stdcall(int)>** callback = owner;
        delete *callback;
        *callback = nullptr;
        return static_cast<const volatile int&>(state);
    }
    Thunk::Callback<int __stdcall(int)>** owner;
    int state;
};

TEST(CallbackChecked, LetsACallThatOutlivesItsCallbackReadThePatternNotTheTarget)
{
    Thunk::Callback<int __stdcall(int)>* callback = nullptr;
    callback = new Thunk::Callback<int __stdcall(int)>(DestroysItself{&callback, 42});
    int pattern;
    memset(&pattern, FreedPattern, sizeof pattern);
    EXPECT_EQ(callback->get()(0), pattern);
    EXPECT_EQ(callback, nullptr);
}

}  // namespace
