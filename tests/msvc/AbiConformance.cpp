// Thunk::Callback's ABI tables in MSVC mode: rows of its own, those of records whose type is
// declared over-aligned above all (the Microsoft ABI passes them by address on x86, where every
// other compiler passes them by value), the hand-written table of the GoogleTest suite
// (AbiSignatures.h), and the generated table, whose chunks are compiled apart
// (GeneratedAbiConformance.cpp). Each row is checked as in the GoogleTest suites (AbiTable.h),
// through every caller convention.
#include <stddef.h>

#include <utility>

#include "../AbiSignatures.h"
#include "../AbiTable.h"
#include "Freestanding.h"

void AbiReport(bool passed, const char* row, const char* what)
{
    Check(passed, "ABI", passed ? "" : row, what);
}

// Each chunk of the generated table is defined in a translation unit of its own.
template <size_t Chunk>
void CheckGeneratedChunk();

namespace {

// Over-aligned the Microsoft way, and a union declared over-aligned: by address too.
struct __declspec(align(8)) DeclaredAligned {
    static constexpr size_t Meaningful = 4;
    int value;
};

union alignas(8) AlignedUnion {
    static constexpr size_t Meaningful = 4;
    int value;
    float other;
};

}  // namespace

namespace AbiTable {

template <>
struct NameOf<DeclaredAligned> {
    static void Write(Text& text) { text.Append("__declspec(align(8)) DeclaredAligned"); }
};

template <>
struct NameOf<AlignedUnion> {
    static void Write(Text& text) { text.Append("alignas(8) AlignedUnion"); }
};

}  // namespace AbiTable

namespace {

template <size_t... Chunk>
void CheckGenerated(std::index_sequence<Chunk...>)
{
    (CheckGeneratedChunk<Chunk>(), ...);
}

template <class Signature>
struct Row;

template <class R, class... A>
struct Row<R(A...)> {
    static void Check() { AbiTable::CheckEveryConvention<R, A...>(); }
};

template <class... Signatures>
void CheckHandWritten(AbiTable::SignatureList<Signatures...>)
{
    (Row<Signatures>::Check(), ...);
}

}  // namespace

void CheckAbi()
{
    // Records declared over-aligned, by value.
    AbiTable::CheckEveryConvention<int, Aligned<4, 8>, int>();
    AbiTable::CheckEveryConvention<int, DeclaredAligned, int>();
    AbiTable::CheckEveryConvention<int, AlignedUnion, char>();
    AbiTable::CheckEveryConvention<int, char, Aligned<4, 16>, Aligned<12, 8>, short>();
    AbiTable::CheckEveryConvention<double, Aligned<24, 8>, double, Aligned<20, 32>>();
    // As aligned by a member or inside another record: by value on every processor.
    AbiTable::CheckEveryConvention<int, AlignedMember<4>, NestedAligned<4, 8>, IntDouble, int>();
    // As results.
    AbiTable::CheckEveryConvention<Aligned<4, 8>, int>();
    AbiTable::CheckEveryConvention<DeclaredAligned, char>();
    AbiTable::CheckEveryConvention<Aligned<12, 16>, int, int>();
    AbiTable::CheckEveryConvention<Aligned<20, 32>, double>();
    AbiTable::CheckEveryConvention<AlignedMember<4>, int>();
    // Every width, and records that the __cdecl adapter reads as bytes.
    AbiTable::CheckEveryConvention<void>();
    AbiTable::CheckEveryConvention<long long, char, short, int, long long, double, float,
                                   long double>();
    AbiTable::CheckEveryConvention<int, Bytes<1>, Bytes<3>, Bytes<5>, Bytes<24>, Packed<7>,
                                   Empty>();
    AbiTable::CheckEveryConvention<double, int&, const double&, FloatInt>();
    AbiTable::CheckEveryConvention<Bytes<24>, char, long long>();

    CheckHandWritten(AbiTable::HandWritten());
    CheckGenerated(std::make_index_sequence<GENERATED_CHUNKS>());
}
