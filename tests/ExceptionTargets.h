// The members that the exception tests bind, and what they leave behind. The members are
// compiled twice, whatever the flags of the program that calls them: with frame pointers in
// ExceptionMembersWithFramePointers.cpp, without in ExceptionMembersWithoutFramePointers.cpp
// (tests/CMakeLists.txt gives each file its flag).
#pragma once

#include <stdint.h>
#include <string.h>

#include <Thunk/detail/CallerCleanup.h>

#include "PerCallFields.h"

// What a throwing member throws: who threw, with which arguments.
struct Thrown {
    int target;
    int a, b;
};

// What a throwing member leaves in the callee-saved registers, which it saves first as the
// convention asks: an unwinder that does not restore them through every frame shows.
#define CLOBBERED_REGISTER 0xBAD0BAD0

// The frames that the unwinder walks through from inside a member, as _Unwind_Backtrace
// reports them: each frame's instruction pointer, and ESP for the frame above a trailer.
struct Walk {
    uint32_t trailer = 0;  // the trailer of the thunk that the walk goes through, if any
    uint32_t ips[32] = {};
    int frames = 0;
    uint32_t espAboveTrailer = 0;
    int reason = 0;  // what _Unwind_Backtrace returned
};

// Walks the stack from the caller of this function; see ExceptionTest.cpp.
void WalkTheStack(Walk& walk);

struct Target {
    int id = 0;
    bool throws = false;
    Walk* walk = nullptr;  // when set, the member walks the stack and returns
    // When set, the member calls through this pointer (a second thunk) instead.
    int(__cdecl* inner)(int, int) = nullptr;
    // The caller-cleanup thunk that the member is bound through, if it is one.
    const void* thunk = nullptr;
    // Out
    int calls = 0;
    PerCallFields fieldsAtEntry = {};  // the thunk's per-call fields when the member began

    int __cdecl CdeclWithFramePointer(int a, int b);
    int __stdcall StdcallWithFramePointer(int a, int b);
    int __thiscall ThiscallWithFramePointer(int a, int b);
    int __cdecl CdeclWithoutFramePointer(int a, int b);
    int __stdcall StdcallWithoutFramePointer(int a, int b);
    int __thiscall ThiscallWithoutFramePointer(int a, int b);
};

// What a member returns when it neither throws nor calls further.
inline int Returned(int id, int a, int b)
{
    return 1000 * id + 10 * a + b;
}
