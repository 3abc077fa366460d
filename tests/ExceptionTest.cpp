// What a C++ exception that escapes a bound member does, for each thunk class. Built twice,
// with and without frame pointers, since MinGW's table-driven unwinder finds the caller's frame
// from the member's unwind information and the stack it leaves.
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include <Thunk/Thunks.h>

namespace {

struct Thrower {
    int thrown = 0;
    int __stdcall StdcallThrow(int a, int b) { return Throw(a + b); }
    int __thiscall ThiscallThrow(int a, int b) { return Throw(a + b); }
    int __cdecl CdeclThrow(int a, int b) { return Throw(a + b); }

private:
    __attribute__((noinline)) int Throw(int value)
    {
        thrown = value;
        throw std::runtime_error("from the member");
    }
};

template <class ThunkType>
struct ExecutableThunk {
    ExecutableThunk() : memory(Thunk::AllocateExecutable(sizeof(ThunkType))), thunk(*new (memory) ThunkType) {}
    ~ExecutableThunk() { Thunk::FreeExecutable(memory); }
    void* memory;
    ThunkType& thunk;
};

// The frame that calls the thunk does not catch; its caller does. The unwinder has to step
// from the member through `CallThunk` using only the unwind tables, and `CallThunk` keeps
// values in callee-saved registers across the call, so a wrongly restored frame shows.
template <class Function>
__attribute__((noinline)) int CallThunk(Function function, int a, int b)
{
    const int result = function(a, b);
    return result + a * b;
}

template <class Function>
__attribute__((noinline)) int CallAndCatch(Function function, int a, int b)
{
    int caught = 0;
    try {
        CallThunk(function, a, b);
    } catch (const std::runtime_error&) {
        caught = 1;
    }
    return caught;
}

template <class ThunkType, class Function, class Method>
int ThrowThrough(Method method)
{
    ExecutableThunk<ThunkType> executable;
    Thrower thrower;
    executable.thunk.SetObject(&thrower);
    executable.thunk.SetMethod(Thunk::MethodEntry(method));
    return CallAndCatch(reinterpret_cast<Function>(&executable.thunk), 2, 3) + thrower.thrown;
}

using Stdcall = int(__stdcall*)(int, int);
using Cdecl = int(__cdecl*)(int, int);

// Kelvane leaves the stack exactly as the caller pushed it and the member returns straight to
// the caller: to the unwinder the thunk is invisible.
TEST(Exception, FromAThiscallMemberThroughKelvaneReachesTheCatch)
{
    EXPECT_EQ((ThrowThrough<Thunk::Kelvane, Stdcall>(&Thrower::ThiscallThrow)), 1 + 5);
}

// Varrow's member finds `this` in a slot that its caller never pushed, so the unwinder places
// the caller's stack pointer 4 bytes low. A caller that keeps its frame in EBP does not mind; one
// that addresses its frame from ESP loses its return address, and the program ends.
#if FRAME_POINTERS
TEST(Exception, FromAStdcallMemberThroughVarrowReachesTheCatchWhenCallersKeepFramePointers)
{
    EXPECT_EQ((ThrowThrough<Thunk::Varrow, Stdcall>(&Thrower::StdcallThrow)), 1 + 5);
}
#else
TEST(ExceptionDeathTest, FromAStdcallMemberThroughVarrowEndsTheProgramWithoutFramePointers)
{
    EXPECT_DEATH((ThrowThrough<Thunk::Varrow, Stdcall>(&Thrower::StdcallThrow)), "terminate");
}
#endif

// A caller-cleanup member returns into the thunk's trailer, which has no unwind information:
// the unwinder stops there and std::terminate ends the program.
TEST(ExceptionDeathTest, FromAMemberThroughACallerCleanupThunkEndsTheProgram)
{
    EXPECT_DEATH((ThrowThrough<Thunk::Ostrel, Cdecl>(&Thrower::CdeclThrow)), "terminate");
    EXPECT_DEATH((ThrowThrough<Thunk::Ostrel, Cdecl>(&Thrower::StdcallThrow)), "terminate");
    EXPECT_DEATH((ThrowThrough<Thunk::Pimbrel, Cdecl>(&Thrower::ThiscallThrow)), "terminate");
}

}  // namespace
