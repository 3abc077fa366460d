// The four exact classes against members compiled by the Microsoft ABI: every class with every
// member convention it serves, called from plain function pointers both by compiled code and by
// the probe, which records ESP and EAX.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include <Thunk/Thunks.h>

#include "../Probe.h"
#include "../Record.h"
#include "Freestanding.h"

namespace {

// ---- The members, compiled in each convention.

#define DEFINE_MEMBERS(Name, CONVENTION)                                   \
    struct Name {                                                          \
        int v;                                                             \
        double CONVENTION Fun1(int a, int b) { return v + 2 * a + 3 * b; } \
        int CONVENTION Fun2(int a, int b, int c) { return v + a + b + c; } \
        void CONVENTION Fun3(int a) { v = a; }                             \
        Record CONVENTION Fun4(char c, short s, long l, double d)          \
        {                                                                  \
            Record record = {c, s, v, l, d};                               \
            return record;                                                 \
        }                                                                  \
        int CONVENTION Fun5(int a) { return v * a; }                       \
    };

DEFINE_MEMBERS(StdcallMembers, __stdcall)
DEFINE_MEMBERS(ThiscallMembers, __thiscall)
DEFINE_MEMBERS(CdeclMembers, __cdecl)

#define DEFINE_POINTERS(Name, CONVENTION)                            \
    struct Name {                                                    \
        typedef double(CONVENTION * Fun1)(int, int);                 \
        typedef int(CONVENTION * Fun2)(int, int, int);               \
        typedef void(CONVENTION * Fun3)(int);                        \
        typedef Record(CONVENTION* Fun4)(char, short, long, double); \
        typedef int(CONVENTION * Fun5)(int);                         \
    };

DEFINE_POINTERS(StdcallPointers, __stdcall)
DEFINE_POINTERS(CdeclPointers, __cdecl)

// Room for each case's thunk and the copy right behind it.
alignas(8) THUNK_EXECUTABLE unsigned char g_thunkStorage[5][2 * 32];

template <class Function>
Function Pointer(void* thunk)
{
    return reinterpret_cast<Function>(thunk);
}

bool IsRecord(const Record& record, char c, short s, int i, long l, double d)
{
    return record.c == c && record.s == s && record.i == i && record.l == l && record.d == d;
}

// One thunk class with one member convention: the five shapes, each called by compiled code
// and by the probe.
template <class ThunkType, class Members, class Pointers, bool CallerCleanup>
void RunCase(const char* name, void* storage)
{
    ThunkType* thunk = new (storage) ThunkType;
    Members members;
    members.v = 4;
    thunk->SetObject(&members);

    // ESP after the call: the caller's arguments are still there after a caller-cleanup
    // thunk; a callee-cleanup member removes them.
    ProbeCall call;
    auto probe = [&](const uint32_t* words, uint32_t count, bool resultInSt0) {
        call = ProbeCall();
        call.target = thunk;
        call.arguments = words;
        call.argumentBytes = 4 * count;
        call.resultInSt0 = resultInSt0;
        RunProbeCall(&call);
        return call.espAfter == call.argumentsAt + (CallerCleanup ? 0 : 4 * count);
    };

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun1));
    Check(Pointer<typename Pointers::Fun1>(thunk)(2, 3) == 17.0, name, "Fun1", "result");
    const uint32_t fun1[] = {2, 3};
    Check(probe(fun1, 2, true), name, "Fun1", "ESP after the call");
    Check(call.st0 == 17.0, name, "Fun1", "result in ST0");

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun2));
    Check(Pointer<typename Pointers::Fun2>(thunk)(7, 8, 6) == 25, name, "Fun2", "result");
    const uint32_t fun2[] = {7, 8, uint32_t(-6)};
    Check(probe(fun2, 3, false), name, "Fun2", "ESP after the call");
    Check(call.eax == 13, name, "Fun2", "result in EAX");

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun3));
    Pointer<typename Pointers::Fun3>(thunk)(326);
    Check(members.v == 326, name, "Fun3", "state after the call");
    const uint32_t fun3[] = {327};
    Check(probe(fun3, 1, false), name, "Fun3", "ESP after the call");
    Check(members.v == 327, name, "Fun3", "state after the probe's call");
    members.v = 326;

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun4));
    const Record direct = Pointer<typename Pointers::Fun4>(thunk)('i', 1, 2, 2.2);
    Check(IsRecord(direct, 'i', 1, 326, 2, 2.2), name, "Fun4", "record fields");
    // The hidden address of the caller's record goes first, then char, short, long and the two
    // halves of the double: 24 bytes.
    Record record = {};
    double value = -0.5;
    uint32_t halves[2];
    memcpy(halves, &value, sizeof halves);
    const uint32_t fun4[] = {uint32_t(reinterpret_cast<uintptr_t>(&record)),
                             'x',
                             uint32_t(-7),
                             100000,
                             halves[0],
                             halves[1]};
    Check(probe(fun4, 6, false), name, "Fun4", "ESP after the call");
    Check(call.eax == fun4[0], name, "Fun4", "returned address");
    Check(IsRecord(record, 'x', -7, 326, 100000, -0.5), name, "Fun4", "record fields via probe");

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun5));
    Check(Pointer<typename Pointers::Fun5>(thunk)(15) == 4890, name, "Fun5", "result");
    const uint32_t fun5[] = {12};
    Check(probe(fun5, 1, false), name, "Fun5", "ESP after the call");
    Check(call.eax == 3912, name, "Fun5", "result in EAX");

    // A copy elsewhere reaches the same member on the same object.
    ThunkType* copy = new (static_cast<unsigned char*>(storage) + sizeof(ThunkType)) ThunkType;
    *copy = *thunk;
    Check(*copy == *thunk, name, "Fun5", "copy compares equal");
    Check(Pointer<typename Pointers::Fun5>(copy)(10) == 3260, name, "Fun5", "result via copy");
}

}  // namespace

// The thunks live in the image's ".thunks" section, made executable before the first call.
// They are constructed in place: without a runtime, no static constructor would run.
void CheckThunks()
{
    if (!Thunk::MakeStaticThunksExecutable()) {
        Check(false, "thunks", "storage", "cannot be made executable");
        return;
    }
    RunCase<Thunk::Varrow, StdcallMembers, StdcallPointers, false>("Varrow", g_thunkStorage[0]);
    RunCase<Thunk::Kelvane, ThiscallMembers, StdcallPointers, false>("Kelvane", g_thunkStorage[1]);
    RunCase<Thunk::Ostrel, CdeclMembers, CdeclPointers, true>("Ostrel/__cdecl", g_thunkStorage[2]);
    RunCase<Thunk::Ostrel, StdcallMembers, CdeclPointers, true>("Ostrel/__stdcall",
                                                                g_thunkStorage[3]);
    RunCase<Thunk::Pimbrel, ThiscallMembers, CdeclPointers, true>("Pimbrel", g_thunkStorage[4]);
}
