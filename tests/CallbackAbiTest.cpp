// Calls through Callback, bit for bit against direct calls of functions of the same signature:
// the hand-written table of signatures, each through every caller convention of the processor.
// Each row is checked as AbiTable.h checks one (as the generated table and the MSVC-mode program
// do too): called by compiled code and replayed by the assembly probe, which records the stack
// pointer, the callee-saved registers, the result where the convention puts it and what the
// target received.
#include <string>

#include <gtest/gtest.h>

#include "AbiTable.h"

void AbiReport(bool passed, const char* row, const char* what)
{
    if (!passed)
        ADD_FAILURE() << row << ": " << what;
}

namespace {

template <class Signature>
struct Row;

template <class R, class... A>
struct Row<R(A...)> {
    static void Check() { AbiTable::CheckEveryConvention<R, A...>(); }
};

// Rows are named by their place in the table; a row that fails reports its whole signature.
struct RowNames {
    template <class Signature>
    static std::string GetName(int index)
    {
        return "Row" + std::to_string(index);
    }
};

template <class Signature>
class CallbackAbi : public ::testing::Test {};

// A signature a line.
// clang-format off
#if THUNK_X86
using Signatures = ::testing::Types<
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
    AlignedMember<4>(int)>;
#else
using Signatures = ::testing::Types<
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
    AlignedMember<4>(int)>;
#endif
// clang-format on
TYPED_TEST_SUITE(CallbackAbi, Signatures, RowNames);

TYPED_TEST(CallbackAbi, BehavesLikeADirectCallThroughEveryCallerConvention)
{
    Row<TypeParam>::Check();
}

}  // namespace
