// Thunk::Callback against members and targets compiled by the Microsoft ABI: members of every
// convention, virtual and of a second base, records returned through the hidden address, the
// arguments that a __cdecl adapter reads from the stack itself, and (on x86) what the probe
// sees of ESP and EAX.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <windows.h>

#include <Thunk/Callback.h>

#include "../Record.h"
#include "Freestanding.h"
#if THUNK_X86
#include "../Probe.h"
#endif

namespace {

struct Padding {
    virtual ~Padding() = default;
    int padding[3] = {1, 2, 3};
};

struct Members {
    virtual ~Members() = default;
    int __cdecl Cdecl(int a, int b) { return v + a * 10 + b; }
    int __stdcall Stdcall(int a, int b) { return v + a * 10 + b + 1; }
    int __thiscall Thiscall(int a, int b) { return v + a * 10 + b + 2; }
    int __fastcall Fastcall(int a, int b) { return v + a * 10 + b + 3; }
    int Const(int a, int b) const { return v + a * 10 + b + 4; }
    virtual int __stdcall Virtual(int a, int b) { return v + a * 10 + b + 5; }

    // The Microsoft ABI returns a record of a member through the hidden address, always.
    Record __thiscall Fun4(char c, short s, long l, double d)
    {
        Record record = {c, s, v, l, d};
        return record;
    }

    int v = 400;
};

// Members is the second base: its members need `this` adjusted.
struct Derived : Padding, Members {
    int __stdcall Virtual(int a, int b) override { return v + a * 10 + b + 6; }
};

struct Small {
    char bytes[3];
};

bool IsRecord(const Record& record, char c, short s, int i, long l, double d)
{
    return record.c == c && record.s == s && record.i == i && record.l == l && record.d == d;
}

// One caller convention: every kind of target.
template <class Signature>
void CheckTargets(const char* convention)
{
    Derived object;
    Members& members = object;
    using Callback = Thunk::Callback<Signature>;
    struct Row {
        const char* target;
        int result;
        int expected;
    };
    const Row rows[] = {
        {"__cdecl member", Callback(&members, &Members::Cdecl).get()(4, 2), 442},
        {"__stdcall member", Callback(&members, &Members::Stdcall).get()(4, 2), 443},
        {"__thiscall member", Callback(&members, &Members::Thiscall).get()(4, 2), 444},
        {"__fastcall member", Callback(&members, &Members::Fastcall).get()(4, 2), 445},
        {"const member", Callback(&members, &Members::Const).get()(4, 2), 446},
        {"virtual member, overridden", Callback(&members, &Members::Virtual).get()(4, 2), 448},
        {"member of a second base", Callback(&object, &Members::Thiscall).get()(4, 2), 444},
        {"Method", Callback(&members, Thunk::Method<&Members::Thiscall>).get()(4, 2), 444},
    };
    for (const Row& row : rows)
        Check(row.result == row.expected, convention, row.target, "result");
    int captured = 7;
    Check(Callback([&](int a, int b) { return captured + a * 10 + b; }).get()(4, 2) == 49,
          convention, "lambda", "result");
}

template <class Signature>
void CheckRecordResult(const char* convention)
{
    Members members;
    members.v = 326;
    Thunk::Callback<Signature> callback(&members, &Members::Fun4);
    const Record record = callback.get()('i', 1, 2, 2.2);
    Check(IsRecord(record, 'i', 1, 326, 2, 2.2), convention, "record result", "fields");
}

// What the __cdecl adapter reads from the stack by itself: arguments of every width, a small
// record by value and a reference.
void CheckArgumentsReadFromTheStack()
{
    double seen = 0;
    Thunk::Callback<double __cdecl(char, short, long long, double, Small, int&)> callback(
        [&](char c, short s, long long x, double d, Small three, int& reference) {
            reference += 1;
            seen = c + s + double(x) + d + three.bytes[0] + three.bytes[2];
            return seen;
        });
    int counter = 41;
    const Small three = {{5, 6, 7}};
    const double result = callback.get()('a', -300, 1LL << 40, 0.25, three, counter);
    const double expected = 'a' - 300 + double(1LL << 40) + 0.25 + 5 + 7;
    Check(result == expected && seen == expected, "__cdecl", "mixed arguments", "values");
    Check(counter == 42, "__cdecl", "mixed arguments", "the reference");
}

// Many at once, and freed: chunks are made, and their slots handed out and taken back.
void CheckMany()
{
    constexpr int Count = 5000;
    using Callback = Thunk::Callback<int __stdcall(int)>;
    Callback* callbacks = new Callback[Count];
    for (int i = 0; i < Count; ++i)
        callbacks[i] = Callback([i](int a) { return a + i; });
    bool all = true;
    for (int i = 0; i < Count; ++i)
        all = all && callbacks[i].get()(1) == 1 + i;
    Check(all, "__stdcall", "five thousand callbacks", "results");
    delete[] callbacks;
}

// The pages of the trampolines of both handoffs are read+execute, never writable; they belong
// to the image when the library has the fixed pool (the command line says so).
void CheckTrampolinePages()
{
    const bool fixedPool = strstr(GetCommandLineA(), "--fixed-pool") != nullptr;
    Thunk::Callback<int __cdecl(int)> inRegister([](int a) { return a; });
    Thunk::Callback<Record __cdecl(int)> throughThreadWord([](int a) {
        Record record = {};
        record.i = a;
        return record;
    });
    const void* trampolines[] = {reinterpret_cast<const void*>(inRegister.get()),
                                 reinterpret_cast<const void*>(throughThreadWord.get())};
    for (const void* trampoline : trampolines) {
        MEMORY_BASIC_INFORMATION info = {};
        VirtualQuery(trampoline, &info, sizeof info);
        Check(info.Protect == PAGE_EXECUTE_READ, "trampoline", "pages", "read+execute");
        Check((info.Type == MEM_IMAGE) == fixedPool, "trampoline", "pages",
              fixedPool ? "in the image" : "allocated");
    }
    Check(inRegister.get()(5) == 5 && throughThreadWord.get()(6).i == 6, "trampoline", "calls",
          "results");
}

#if THUNK_X86
// ESP and EAX as the probe sees them, for the register handoff of both conventions and for a
// record returned through the hidden address (the thread handoff).
void CheckWithTheProbe()
{
    Members members;
    members.v = 326;
    struct Row {
        const char* name;
        const void* target;
        bool calleeCleans;
    };
    Thunk::Callback<int __cdecl(int, int, int)> cdecl(
        [](int a, int b, int c) { return a * 100 + b * 10 + c; });
    Thunk::Callback<int __stdcall(int, int, int)> stdcall(
        [](int a, int b, int c) { return a * 100 + b * 10 + c; });
    const Row rows[] = {
        {"__cdecl", reinterpret_cast<const void*>(cdecl.get()), false},
        {"__stdcall", reinterpret_cast<const void*>(stdcall.get()), true},
    };
    for (const Row& row : rows) {
        const uint32_t words[] = {1, 2, 3};
        ProbeCall call = {};
        call.target = row.target;
        call.arguments = words;
        call.argumentBytes = sizeof words;
        RunProbeCall(&call);
        Check(call.eax == 123, row.name, "probe", "result in EAX");
        Check(call.espAfter == call.argumentsAt + (row.calleeCleans ? 12 : 0), row.name, "probe",
              "ESP after the call");
    }

    // The hidden address goes first, then char, short, long and the two halves of the double.
    Thunk::Callback<Record __cdecl(char, short, long, double)> cdeclRecord(&members,
                                                                           &Members::Fun4);
    Thunk::Callback<Record __stdcall(char, short, long, double)> stdcallRecord(&members,
                                                                               &Members::Fun4);
    const Row records[] = {
        {"__cdecl", reinterpret_cast<const void*>(cdeclRecord.get()), false},
        {"__stdcall", reinterpret_cast<const void*>(stdcallRecord.get()), true},
    };
    for (const Row& row : records) {
        Record record = {};
        const double value = -0.5;
        uint32_t halves[2];
        memcpy(halves, &value, sizeof halves);
        const uint32_t words[] = {uint32_t(reinterpret_cast<uintptr_t>(&record)),
                                  'x',
                                  uint32_t(-7),
                                  100000,
                                  halves[0],
                                  halves[1]};
        ProbeCall call = {};
        call.target = row.target;
        call.arguments = words;
        call.argumentBytes = sizeof words;
        RunProbeCall(&call);
        Check(call.eax == words[0], row.name, "record through the probe", "returned address");
        Check(IsRecord(record, 'x', -7, 326, 100000, -0.5), row.name, "record through the probe",
              "fields");
        Check(call.espAfter == call.argumentsAt + (row.calleeCleans ? 24 : 0), row.name,
              "record through the probe", "ESP after the call");
    }
}
#else
void CheckWithTheProbe() {}
#endif

}  // namespace

void CheckCallbacks()
{
    CheckTargets<int __cdecl(int, int)>("__cdecl");
    CheckTargets<int __stdcall(int, int)>("__stdcall");
    CheckTargets<int __fastcall(int, int)>("__fastcall");
    CheckRecordResult<Record __cdecl(char, short, long, double)>("__cdecl");
    CheckRecordResult<Record __stdcall(char, short, long, double)>("__stdcall");
    CheckArgumentsReadFromTheStack();
    CheckMany();
    CheckTrampolinePages();
    CheckWithTheProbe();
}
