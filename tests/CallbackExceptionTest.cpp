// A C++ exception thrown by a callback's target, caught by the C++ code that called through
// the pointer. Built twice, with and without frame pointers: the unwinder finds each frame from
// its unwind information alone, and the trampoline, which only jumps, is never one of them.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "Number.h"

namespace {

// The frame that calls through the pointer does not catch; its caller does. It keeps values in
// callee-saved registers across the call, so a wrongly restored frame shows.
template <class Function, class... A>
__attribute__((noinline)) int CallThrough(Function* function, int a, A... more)
{
    const int result = function(a, more...);
    return result + a * 3;
}

template <class Function, class... A>
__attribute__((noinline)) bool CallAndCatch(Function* function, A... arguments)
{
    try {
        CallThrough(function, arguments...);
    } catch (const std::runtime_error& error) {
        return std::string(error.what()) == "from the target";
    }
    return false;
}

// Throws for a positive first argument and returns it negated otherwise; the other arguments,
// if any, are ignored.
template <class Signature, class... More>
void ThrowsThroughAndStaysUsable(More... more)
{
    int thrown = 0;
    Thunk::Callback<Signature> callback([&](int a, auto...) -> int {
        if (a <= 0)
            return -a;
        thrown = a;
        throw std::runtime_error("from the target");
    });
    EXPECT_TRUE(CallAndCatch(callback.get(), 5, more...));
    EXPECT_EQ(thrown, 5);
    EXPECT_EQ(CallThrough(callback.get(), -2, more...), 2 - 6);
}

TEST(CallbackException, ReachesTheCatchOfTheCallerThroughTheRegisterHandoff)
{
    ThrowsThroughAndStaysUsable<int __cdecl(int, int)>(0);
    ThrowsThroughAndStaysUsable<int __stdcall(int, int)>(0);
}

TEST(CallbackException, ReachesTheCatchOfTheCallerThroughTheThreadHandoff)
{
    ThrowsThroughAndStaysUsable<Number __cdecl(Number, int)>(0);
    ThrowsThroughAndStaysUsable<Number __stdcall(Number, double, int, int, int)>(1.5, 2, 3, 4);
    ThrowsThroughAndStaysUsable<int __fastcall(int, int, int, int, int)>(1, 2, 3, 4);
}

}  // namespace
