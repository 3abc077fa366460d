// Signatures for the ABI tables, generated at compile time from a fixed seed, so that the
// GoogleTest suites and the MSVC-mode program check the same rows and a failing row can be
// built again by its index: results and parameters of every kind that a convention treats apart
// (integers of every width, 16-byte ones where the compiler has them, bool, enumerations,
// floating types, pointers and member pointers, records of 1 to 40 bytes that are plain, empty,
// packed, over-aligned, homogeneous floating-point aggregates of 1 to 4 members or not trivially
// copyable, references), 0 to 20 parameters, and on x86 every caller convention.
//
// A signature is drawn in one of eight styles, so that every handoff and every rule of a
// convention is reached often. The first 320 rows, as they were first drawn: scalars only (the
// register handoff, and on x64 few parameters), records that an adapter may read as bytes, and
// anything. The rows after them: floating-point values and homogeneous aggregates (ARM64's v
// registers, in and out), more integers than x0 to x7 hold, more floating-point values than v0
// to v7 hold, scalars with a record result (in registers, or through the address in x8 or, for
// a record that is not plain to the Microsoft ABI, in x0), and records with a copy constructor
// or a destructor of their own among anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>
#include <utility>

#include "AbiTable.h"
#include "AbiValues.h"

namespace Generated {

constexpr uint64_t Seed = 0x7E57AB1E5EEDC0DEull;
constexpr size_t FirstCount = 320;  // in the first three styles
constexpr size_t Count = 512;       // on each processor

// ---- Drawing: a counter-based generator, so that every draw is a constant of its own.

constexpr uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// What to draw, for each signature.
enum Purpose : uint64_t {
    StyleDraw,
    CountDraw,
    SmallCountDraw,
    ConventionDraw,
    ResultDraw,
    ParameterDraw,  // the first parameter's; the others follow
};

constexpr uint64_t Drawn(size_t signature, uint64_t purpose)
{
    return Mix(Seed ^ Mix(uint64_t(signature) << 8 | purpose));
}

// ---- Choosing a type from a list by a drawn number.

template <size_t I, class T>
struct Indexed {
    using Type = T;
};

template <class Indices, class... T>
struct IndexedList;

template <size_t... I, class... T>
struct IndexedList<std::index_sequence<I...>, T...> : Indexed<I, T>... {};

template <size_t I, class T>
Indexed<I, T> Select(const Indexed<I, T>&);

template <size_t I, class... T>
using TypeAt =
    typename decltype(Select<I>(IndexedList<std::index_sequence_for<T...>, T...>()))::Type;

// A kind of type: Type<Number> is one of its types.
template <class... T>
struct OneOf {
    template <uint64_t Number>
    using Type = TypeAt<Number % sizeof...(T), T...>;
};

// Kinds whose types are one of many: the rest of the draw chooses.
template <class... Kinds>
struct AnyOf {
    template <uint64_t Number>
    using Type = typename TypeAt<Number % sizeof...(Kinds),
                                 Kinds...>::template Type<Number / sizeof...(Kinds)>;
};

// ---- The kinds.

using Integers = OneOf<char, signed char, unsigned char, short, unsigned short, int, unsigned, long,
                       unsigned long, long long, unsigned long long, wchar_t, char16_t, char32_t>;
using Booleans = OneOf<bool>;
using Enumerations = OneOf<Enum8, Enum16, Enum32, Enum64>;
using FloatingPoint = OneOf<float, double, long double>;
#if ABI_INT128
using WideIntegers = OneOf<Int128, UnsignedInt128>;
#else
using WideIntegers = OneOf<long long, unsigned long long>;
#endif
using Pointers = OneOf<void*, const char*, int*, void (*)(int)>;
using MemberPointers =
    OneOf<int SingleBase::*, int (SingleBase::*)(int), int (VirtuallyDerived::*)(int)>;
using References = OneOf<int&, const double&, const Bytes<12>&, Aligned<4, 16>&>;
using Empties = OneOf<Empty>;

struct AnyBytes {
    template <uint64_t Number>
    using Type = Bytes<1 + Number % 40>;
};

struct AnyPacked {
    template <uint64_t Number>
    using Type = Packed<6 + Number % 35>;
};

// Declared over-aligned: 8 to 32 bytes, and no larger than 40 with the padding.
struct AnyAligned {
    template <uint64_t Number>
    using Type = TypeAt<Number % 3, Aligned<1 + Number / 3 % 40, 8>,
                        Aligned<1 + Number / 3 % 32, 16>, Aligned<1 + Number / 3 % 32, 32>>;
};

struct AnyAligned8 {
    template <uint64_t Number>
    using Type = Aligned<1 + Number % 40, 8>;
};

// Aligned by a member: by value, where a record declared over-aligned is not.
struct AnyAlignedByMember {
    template <uint64_t Number>
    using Type = TypeAt<Number % 4, AlignedMember<1 + Number / 4 % 40>,
                        NestedAligned<1 + Number / 4 % 40, 8>, IntDouble, FloatInt>;
};

struct AnyNotTriviallyCopyable {
    template <uint64_t Number>
    using Type = TypeAt<Number % 2, Copied<1 + Number / 2 % 40>, Destructed<1 + Number / 2 % 40>>;
};

struct SmallBytes {
    template <uint64_t Number>
    using Type = Bytes<1 + Number % 16>;
};

// One to four members of float or double, in an array or nested: 4 to 32 bytes.
struct AnyHomogeneous {
    template <uint64_t Number>
    using Type =
        TypeAt<Number % 4, Floats<float, 1 + Number / 4 % 4>, Floats<double, 1 + Number / 4 % 4>,
               NestedFloats<float, 2 + Number / 4 % 3>, NestedFloats<double, 2 + Number / 4 % 3>>;
};

// At most 16 bytes, so that twenty of them fit x86's probe.
struct SmallHomogeneous {
    template <uint64_t Number>
    using Type =
        TypeAt<Number % 4, Floats<float, 1 + Number / 4 % 4>, Floats<double, 1 + Number / 4 % 2>,
               NestedFloats<float, 2 + Number / 4 % 3>, NestedFloats<double, 2>>;
};

// The styles: the kinds of each, repeated by weight. The first three, as the first rows were
// drawn.
using Scalars = AnyOf<Integers, Integers, Integers, Booleans, Enumerations, FloatingPoint,
                      FloatingPoint, Pointers, References>;
using ScalarResults =
    AnyOf<Integers, Integers, Booleans, Enumerations, FloatingPoint, Pointers, OneOf<void>>;
using ReadableRecords = AnyOf<Integers, Integers, FloatingPoint, Pointers, AnyBytes, AnyBytes,
                              AnyPacked, AnyAligned8, AnyAlignedByMember, Empties>;
using Anything = AnyOf<Integers, Integers, Integers, Booleans, Enumerations, FloatingPoint,
                       FloatingPoint, Pointers, MemberPointers, References, AnyBytes, AnyBytes,
                       AnyBytes, AnyPacked, AnyAligned, AnyAligned, AnyAlignedByMember, Empties,
                       AnyNotTriviallyCopyable, AnyNotTriviallyCopyable>;
using AnyResult = AnyOf<Integers, Booleans, Enumerations, FloatingPoint, Pointers, MemberPointers,
                        OneOf<void>, AnyBytes, AnyBytes, AnyBytes, AnyPacked, AnyAligned,
                        AnyAligned, AnyAlignedByMember, Empties, AnyNotTriviallyCopyable>;

// The styles of the rows after them.
using FloatingAggregates =
    AnyOf<FloatingPoint, FloatingPoint, AnyHomogeneous, AnyHomogeneous, AnyHomogeneous, Integers,
          SmallBytes, OneOf<FloatInt, IntDouble>, WideIntegers>;
using FloatingAggregateResults = AnyOf<FloatingPoint, AnyHomogeneous, AnyHomogeneous, SmallBytes,
                                       AnyBytes, Integers, WideIntegers, OneOf<void>>;
using ManyIntegers = AnyOf<Integers, Integers, Integers, Pointers, References, Enumerations,
                           Booleans, WideIntegers, FloatingPoint>;
using WideScalarResults =
    AnyOf<Integers, Booleans, Enumerations, FloatingPoint, Pointers, WideIntegers, OneOf<void>>;
using ManyFloats = AnyOf<FloatingPoint, FloatingPoint, FloatingPoint, SmallHomogeneous, Integers>;
using FloatResults = AnyOf<FloatingPoint, AnyHomogeneous, Integers>;
using RecordResults =
    AnyOf<AnyBytes, AnyPacked, AnyAligned, AnyAlignedByMember, AnyHomogeneous,
          AnyNotTriviallyCopyable, AnyNotTriviallyCopyable, AnyNotTriviallyCopyable, Empties>;
using AmongNotTriviallyCopyable =
    AnyOf<Integers, Integers, FloatingPoint, Pointers, References, AnyBytes,
          AnyNotTriviallyCopyable, AnyNotTriviallyCopyable, AnyNotTriviallyCopyable>;
using NotTriviallyCopyableResults = AnyOf<AnyNotTriviallyCopyable, AnyNotTriviallyCopyable,
                                          Integers, FloatingPoint, AnyBytes, OneOf<void>>;

// ---- A signature.

template <size_t Signature>
constexpr size_t Style = Signature < FirstCount ? Drawn(Signature, StyleDraw) % 3
                                                : 3 + Drawn(Signature, StyleDraw) % 5;

// Of the first rows, half have at most four parameters: x64 hands over in R9 up to three. After
// them, those with many parameters have 9 to 20, and those with a record result at most 8: the
// register handoff's on ARM64.
template <size_t Signature>
constexpr size_t ParameterCount = Style<Signature> == 4 || Style<Signature> == 5
                                      ? 9 + Drawn(Signature, SmallCountDraw) % 12
                                  : Style<Signature> == 6 ? Drawn(Signature, SmallCountDraw) % 9
                                  : Drawn(Signature, CountDraw) % 2 == 0
                                      ? Drawn(Signature, SmallCountDraw) % 5
                                      : Drawn(Signature, SmallCountDraw) % 15;

template <size_t Signature, uint64_t Draw>
using ParameterAt =
    typename TypeAt<Style<Signature>, Scalars, ReadableRecords, Anything, FloatingAggregates,
                    ManyIntegers, ManyFloats, Scalars,
                    AmongNotTriviallyCopyable>::template Type<Drawn(Signature, Draw)>;

template <size_t Signature>
using ResultAt =
    typename TypeAt<Style<Signature>, ScalarResults, ScalarResults, AnyResult,
                    FloatingAggregateResults, WideScalarResults, FloatResults, RecordResults,
                    NotTriviallyCopyableResults>::template Type<Drawn(Signature, ResultDraw)>;

template <size_t Convention, class R, class... A>
struct WithConvention;

#if THUNK_X86
template <class R, class... A>
struct WithConvention<0, R, A...> {
    using Type = R __cdecl(A...);
};
template <class R, class... A>
struct WithConvention<1, R, A...> {
    using Type = R __stdcall(A...);
};
template <class R, class... A>
struct WithConvention<2, R, A...> {
    using Type = R __fastcall(A...);
};
template <size_t Signature>
constexpr size_t ConventionOf = Drawn(Signature, ConventionDraw) % 3;
#else
template <class R, class... A>
struct WithConvention<0, R, A...> {
    using Type = R(A...);
};
template <size_t Signature>
constexpr size_t ConventionOf = 0;
#endif

// Two kinds of signature that clang-cl 14 miscompiles on x86, with no callback involved, when a
// parameter is a record that is not trivially copyable (which it builds in the argument area):
//   - a __fastcall one that also passes a record declared over-aligned (by address): the caller
//     writes its copy of the one over the source of the other, or drops the call;
//   - one whose result is a member pointer of three words (returned in memory): the function
//     never stores it.
// They are drawn as the nearest signature that it compiles, __stdcall and a member pointer of
// one word, with every compiler, so that both builds check the same rows.
template <class T>
constexpr bool DeclaredOverAligned = false;

template <size_t N, size_t A>
constexpr bool DeclaredOverAligned<Aligned<N, A>> = true;

template <class T>
constexpr bool BuiltInTheArguments = std::is_class_v<T> && !std::is_trivially_copyable_v<T>;

template <size_t Convention, class... A>
constexpr size_t ServedConvention = Convention == 2 && (BuiltInTheArguments<A> || ...) &&
                                            (DeclaredOverAligned<A> || ...)
                                        ? 1
                                        : Convention;

template <class R, class... A>
using ServedResult = std::conditional_t<std::is_same_v<R, int (VirtuallyDerived::*)(int)> &&
                                            (BuiltInTheArguments<A> || ...),
                                        int (SingleBase::*)(int), R>;

template <size_t Signature, class R, class... A>
using WithConventionOf = typename WithConvention<ServedConvention<ConventionOf<Signature>, A...>,
                                                 ServedResult<R, A...>, A...>::Type;

template <size_t Signature, class Positions>
struct Make;

template <size_t Signature, size_t... P>
struct Make<Signature, std::index_sequence<P...>> {
    using Type = WithConventionOf<Signature, ResultAt<Signature>,
                                  ParameterAt<Signature, ParameterDraw + P>...>;
};

template <size_t Signature>
using SignatureAt =
    typename Make<Signature, std::make_index_sequence<ParameterCount<Signature>>>::Type;

// ---- Checking them.

template <size_t First, size_t... I>
void CheckRows(std::index_sequence<I...>)
{
    (AbiTable::CheckRow<SignatureAt<First + I>>(long(First + I)), ...);
}

// The rows of one of `Chunks` chunks, each in a translation unit of its own.
template <size_t Chunk, size_t Chunks>
void CheckChunk()
{
    constexpr size_t first = Count * Chunk / Chunks;
    constexpr size_t last = Count * (Chunk + 1) / Chunks;
    CheckRows<first>(std::make_index_sequence<last - first>());
}

}  // namespace Generated
