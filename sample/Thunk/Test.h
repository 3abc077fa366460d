// The demonstration class whose methods the programs call through their thunks. Each program
// compiles it with one member calling convention, DEMO_MEMBER_CONVENTION (__stdcall, __thiscall
// or __cdecl), given by the build.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#ifndef DEMO_MEMBER_CONVENTION
#error "the build defines DEMO_MEMBER_CONVENTION"
#endif

// The record that Fun4 returns; larger than eight bytes, so it comes back in memory that the
// caller provides.
struct Bundle {
    char c;
    short s;
    int i;
    long l;
    double d;
};

// Writes "char = i short = 1 int = 326 long  = 2 double = 2.2", without a line end.
std::ostream& operator<<(std::ostream& out, const Bundle& bundle);

class Test {
public:
    Test(std::string name, int v);

    double DEMO_MEMBER_CONVENTION Fun1(int a, int b);
    int DEMO_MEMBER_CONVENTION Fun2(int a, int b, int c);
    void DEMO_MEMBER_CONVENTION Fun3(int a);
#if defined(_MSC_VER)
    Bundle DEMO_MEMBER_CONVENTION Fun4(char c, short s, long l, double d);
#else
    // The thunks serve the Windows convention for a returned record: `this` first, then the
    // hidden address of the caller's record (for __thiscall, `this` in ECX and the address in the
    // first stack slot). MinGW's compilers would expect the hidden address ahead of `this`. Taking
    // the address as the first declared parameter puts it where the Windows convention does, and
    // returning it leaves it in EAX, as the caller of a function returning Bundle expects. To that
    // caller, calling through a plain `Bundle (*)(char, short, long, double)`, the two forms are
    // one and the same.
    Bundle* DEMO_MEMBER_CONVENTION Fun4(Bundle* result, char c, short s, long l, double d);
#endif
    int DEMO_MEMBER_CONVENTION Fun5(int a);

private:
    std::int32_t m_v;
    std::string m_name;
};
