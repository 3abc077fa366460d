// The members that the tests bind: the same bodies in each of the three member conventions, so
// that one test body runs for every thunk class with every convention that it serves.
#pragma once

#include <stdint.h>

#include <functional>

#include "Record.h"

// What a member saw. The members write here rather than print, and the tests read it.
struct Target {
    const void* seenThis = nullptr;
    const void* seenReturnAddress = nullptr;  // the member's own return address
    int seen[3] = {};
    char seenChar = 0;
    short seenShort = 0;
    long seenLong = 0;
    double seenDouble = 0;
    uintptr_t alignedLocal = 1;
    int state = 0;
    std::function<void()> during;            // run inside Hook
    int(__stdcall* reenter)(int) = nullptr;  // called by Recurse
};

// Records are returned through a hidden address. MinGW's compilers pass it ahead of `this`, where
// the Windows convention that the thunks serve passes it right after `this` (in the first stack
// slot for __thiscall). So ReturnRecord takes the address as its first declared parameter, which
// puts it exactly where the Windows convention does, and returns it in EAX as a record-returning
// function must.
#define DEFINE_TARGET(Name, CONVENTION)                                                    \
    struct Name : Target {                                                                 \
        int CONVENTION None()                                                              \
        {                                                                                  \
            Enter(__builtin_return_address(0));                                            \
            return 0x600D;                                                                 \
        }                                                                                  \
        int CONVENTION Sum2(int a, int b)                                                  \
        {                                                                                  \
            Enter(__builtin_return_address(0));                                            \
            seen[0] = a;                                                                   \
            seen[1] = b;                                                                   \
            return a * 10 + b;                                                             \
        }                                                                                  \
        int CONVENTION Sum3(int a, int b, int c)                                           \
        {                                                                                  \
            Enter(__builtin_return_address(0));                                            \
            seen[0] = a;                                                                   \
            seen[1] = b;                                                                   \
            seen[2] = c;                                                                   \
            return a * 100 + b * 10 + c;                                                   \
        }                                                                                  \
        double CONVENTION Mixed(char c, short s, long l, double d)                         \
        {                                                                                  \
            Enter(__builtin_return_address(0));                                            \
            seenChar = c;                                                                  \
            seenShort = s;                                                                 \
            seenLong = l;                                                                  \
            seenDouble = d;                                                                \
            return d * 2;                                                                  \
        }                                                                                  \
        Record* CONVENTION ReturnRecord(Record* result, char c, short s, long l, double d) \
        {                                                                                  \
            Enter(__builtin_return_address(0));                                            \
            *result = Record{c, s, state, l, d};                                           \
            return result;                                                                 \
        }                                                                                  \
        /* movaps faults on a local that is not 16-byte aligned. */                        \
        int CONVENTION Aligned(int a)                                                      \
        {                                                                                  \
            Enter(__builtin_return_address(0));                                            \
            alignas(16) float local[4];                                                    \
            __asm__ volatile("movaps %%xmm0, %0" : "=m"(local));                           \
            alignedLocal = reinterpret_cast<uintptr_t>(local);                             \
            return a;                                                                      \
        }                                                                                  \
        int CONVENTION Hook(int a)                                                         \
        {                                                                                  \
            Enter(__builtin_return_address(0));                                            \
            if (during)                                                                    \
                during();                                                                  \
            return a + 1;                                                                  \
        }                                                                                  \
        int CONVENTION Twice(int a)                                                        \
        {                                                                                  \
            Enter(__builtin_return_address(0));                                            \
            return a * 2;                                                                  \
        }                                                                                  \
        int CONVENTION Recurse(int depth)                                                  \
        {                                                                                  \
            Enter(__builtin_return_address(0));                                            \
            return depth == 0 ? 0 : 1 + reenter(depth - 1);                                \
        }                                                                                  \
        /* Touches nothing shared, for calls from several threads at once. */              \
        int CONVENTION Product(int a, int b) const { return a * b; }                       \
                                                                                           \
    private:                                                                               \
        void Enter(const void* returnAddress)                                              \
        {                                                                                  \
            seenThis = this;                                                               \
            seenReturnAddress = returnAddress;                                             \
        }                                                                                  \
    };

DEFINE_TARGET(StdcallTarget, __stdcall)
DEFINE_TARGET(CdeclTarget, __cdecl)
DEFINE_TARGET(ThiscallTarget, __thiscall)

#undef DEFINE_TARGET
