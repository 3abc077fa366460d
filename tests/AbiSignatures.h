// The hand-written ABI table of each processor: the signatures that its convention treats apart,
// a signature a line, each checked through every caller convention of the processor by the
// GoogleTest suite (CallbackAbiTest.cpp) and by the MSVC-mode program alike. New rows go at the
// end of a list, so that a row keeps its number.
#pragma once

#include <Thunk/Compiler.h>

#include "AbiValues.h"

namespace AbiTable {

template <class... Signatures>
struct SignatureList {};

// clang-format off
#if THUNK_X86
using HandWritten = SignatureList<
    void(),
    int(int, int),
    char(char, short, int),
    unsigned short(unsigned char, bool, unsigned short),
    long long(long long, int),               // a first argument of eight bytes
    double(double, int),                     // a first argument that is a double
    float(float, float),
    long double(long double, char),
    void*(void*, const char*),
    int(int, int, int, int, int, int),
    double(float, double, long long, int),
    int(int&, const double&),
    int(Bytes<1>, Bytes<3>, Bytes<5>, Bytes<24>),  // records by value
    int(Bytes<2>, Bytes<4>, Bytes<7>, Bytes<8>),
    int(IntDouble, FloatInt),
    int(Aligned<4, 8>, int),                 // records declared over-aligned
    int(char, Aligned<4, 16>, Aligned<12, 8>, short),
    double(Aligned<24, 8>, double, Aligned<20, 32>),
    int(AlignedMember<4>, NestedAligned<4, 8>, IntDouble, int),  // as aligned, by value
    Bytes<1>(int),                           // records returned
    Bytes<2>(char),
    Bytes<4>(int, int),
    Bytes<8>(double),
    Bytes<12>(int, int),
    Bytes<16>(double, char),
    Bytes<24>(char, long long),
    IntDouble(int),
    FloatInt(float),
    Bytes<3>(int),
    Aligned<4, 8>(int),                      // over-aligned records returned
    Aligned<12, 16>(int, int),
    Aligned<20, 32>(double),
    AlignedMember<4>(int),
    // Records with a copy constructor or a destructor of their own, as arguments and results.
    int(Copied<4>, Destructed<8>, Copied<24>, Destructed<24>, int),
    Destructed<12>(int, int, int),
    Copied<8>(int),
    Destructed<4>(double, float),
    Destructed<16>(int, int, int, int, int, int, int),
    Copied<24>(char, int),
    Destructed<40>(),
    Destructed<12>(Destructed<12>, int)>;
#elif THUNK_X64
using HandWritten = SignatureList<
    void(),
    int(int),
    bool(bool, unsigned char, short),            // narrow arguments with junk above them
    double(double, float),
    int(int, int, int),                          // the most that the register handoff serves
    int(int, int, int, int),                     // the fourth argument in R9
    double(int, int, int, double),               // a double fourth argument
    float(float, float, float, float, float, float),  // floats on the stack
    long long(char, short, int, long long, char, short, int, long long),  // stack widths
    int(int, int, int, int, int, int, int, int, int, int, int, int),
    void*(void*, const char*, void*),
    int(int&, const double&),
    int(Bytes<1>, Bytes<3>, Bytes<8>, Bytes<12>, Bytes<16>, FloatInt, IntDouble),  // by value
                                                                                  // and by address
    long double(long double, int),
    int(Aligned<4, 8>, int, Aligned<4, 16>, Aligned<12, 8>),  // records declared over-aligned
    double(Aligned<24, 8>, double, Aligned<20, 32>, AlignedMember<4>, NestedAligned<4, 8>, int),
    Bytes<1>(int),                               // records returned
    Bytes<2>(char),
    Bytes<4>(int, int),
    Bytes<8>(double),
    Bytes<3>(int),
    Bytes<12>(int, int),
    Bytes<16>(double, char),
    Bytes<24>(char, long long, int, int),        // the hidden address shifts the fourth
    FloatInt(float),
    IntDouble(int),
    Aligned<4, 8>(int),                          // over-aligned records returned
    Aligned<12, 16>(int, int),
    Aligned<20, 32>(double),
    AlignedMember<4>(int),
    // Records with a copy constructor or a destructor of their own, as arguments and results:
    // the Microsoft ABI passes Destructed<8> in a register, and returns none of them there.
    int(Copied<4>, Destructed<8>, Copied<24>, Destructed<24>, int),
    Destructed<12>(int, int, int),
    Copied<8>(int),
    Destructed<4>(double, float),
    Destructed<8>(int, int),
    Destructed<16>(int, int, int, int, int, int, int),
    Copied<24>(char, int),
    Destructed<40>(),
    Destructed<12>(Destructed<12>, int),
    // 16-byte integers: by address, and returned in XMM0.
    Int128(Int128, int, UnsignedInt128),
    UnsignedInt128(int, int, int)>;
#else
using HandWritten = SignatureList<
    void(),
    int(int),
    bool(bool, unsigned char, short),                 // narrow arguments with junk above them
    long long(char, short, int, long long, unsigned char, unsigned short, unsigned,
              unsigned long long),                    // every width, x0 to x7
    int(int, int, int, int, int, int, int),           // the most that the register handoff serves
    int(int, int, int, int, int, int, int, int),      // the eighth argument in x7
    int(int, int, int, int, int, int, int, int, int, int, int, int),  // four on the stack
    double(double, float),
    float(float, float, float, float, float, float, float, float, float),  // the ninth on the stack
    double(int, double, int, float, int, double, int, float, int, double, int, int, int),
    void*(void*, const char*, void*),
    int(int&, const double&),
    long double(long double, int),
    // Records by value: in one or two x registers, by address beyond 16 bytes, and on the stack
    // once they no longer fit whole.
    int(Bytes<1>, Bytes<3>, Bytes<8>, Bytes<12>, Bytes<16>, Bytes<24>, FloatInt, IntDouble),
    int(int, int, int, int, int, int, int, Bytes<16>, int),  // closes x7 to the int after it
    // Homogeneous floating-point aggregates, in v registers and, once they do not fit, on the
    // stack.
    float(Floats<float, 2>, Floats<float, 3>, float),
    double(Floats<double, 4>, Floats<double, 2>, Floats<float, 2>),
    double(Floats<double, 4>, Floats<double, 4>, Floats<float, 2>, double),
    // Records returned: in x0 and x1, in v0 to v3, and through x8.
    Bytes<1>(int),
    Bytes<3>(int),
    Bytes<8>(double),
    Bytes<12>(int, int),
    Bytes<16>(double, char),
    FloatInt(float),
    IntDouble(int),
    Floats<float, 3>(float),
    Floats<double, 4>(double),                        // 32 bytes, and still in registers
    Bytes<17>(int),
    Bytes<24>(int, int, int, int, int, int, int),     // x8 beside seven integers: in registers
    Bytes<40>(char, long long, int, int, int, int, int, int, int, Bytes<12>),
    // Records with a copy constructor or a destructor of their own, as arguments (the Microsoft
    // ABI passes a Destructed<16> in registers, the Itanium ABI by address) and as results (the
    // Microsoft ABI passes their address in x0, which moves the arguments one register on, and
    // the Itanium ABI in x8). With six or seven integers, x7 carries nothing or the last one.
    int(Copied<4>, Destructed<8>, Copied<24>, Destructed<16>, Destructed<24>, int),
    Destructed<12>(int, int, int),
    Copied<8>(int),
    Destructed<4>(double, float),
    Destructed<8>(int, int, int, int, int, int),
    Destructed<16>(int, int, int, int, int, int, int),
    Copied<24>(char, int),
    Destructed<40>(),
    Destructed<12>(Destructed<12>, int),
    // 16-byte integers, in an even pair of x registers or on a 16-byte boundary of the stack.
    Int128(Int128, int, UnsignedInt128),
    int(int, Int128, int, int, int, int, Int128, int),
    UnsignedInt128(int, int, int),
    // Homogeneous aggregates by nesting, and of one member.
    double(NestedFloats<double, 3>, Floats<float, 1>, NestedFloats<float, 4>, float),
    NestedFloats<float, 4>(float),
    Floats<double, 1>(int),
    // Records declared 16-byte aligned: from an even x register, and on a 16-byte boundary.
    int(int, Aligned<12, 16>, int, int, int, int, int, Aligned<16, 16>, int)>;
#endif
// clang-format on

}  // namespace AbiTable
