// The values of the ABI tables: records of every shape that a convention treats apart, argument
// values with every byte known, and results made from a seed. Needs no C++ runtime, so that the
// MSVC-mode program builds its tables from the same types as the GoogleTest suites.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <tuple>
#include <type_traits>
#include <utility>

// ---- Records, by value and as results. Every one has its meaningful bytes first; what follows
// them, if anything, is padding, which a copy need not keep.

template <size_t N>
struct Bytes {
    uint8_t b[N];
};

struct IntDouble {  // 8-byte aligned by its member
    int i;
    int j;
    double d;
};

struct FloatInt {
    float f;
    int i;
};

// A record whose type is declared over-aligned. The Microsoft ABI passes it by address on x86
// (MinGW and x64 pass it as any record of its size).
template <size_t N, size_t Alignment>
struct alignas(Alignment) Aligned {
    static constexpr size_t Meaningful = N;
    uint8_t b[N];
};

// As aligned, by a member: passed by value, unlike Aligned.
template <size_t N>
struct AlignedMember {
    static constexpr size_t Meaningful = N;
    alignas(8) uint8_t b[N];
};

// An over-aligned record inside another: passed by value too.
template <size_t N, size_t Alignment>
struct NestedAligned {
    static constexpr size_t Meaningful = N;
    Aligned<N, Alignment> inner;
};

#pragma pack(push, 1)
// No padding, and a word at an odd offset.
template <size_t N>
struct Packed {
    uint8_t head;
    uint32_t word;
    uint8_t tail[N - 5];
};
#pragma pack(pop)

static_assert(sizeof(Packed<9>) == 9 && alignof(Packed<9>) == 1, "packed");

struct Empty {
    static constexpr size_t Meaningful = 0;
};

// Homogeneous floating-point aggregates: one to four members of one floating-point type, in an
// array or through a nested record. ARM64 passes and returns them a member to a v register, while
// they fit; x86 and x64 as any record of their size.
template <class Member, size_t Count>
struct Floats {
    Member m[Count];
};

template <class Member, size_t Count>
struct NestedFloats {
    static_assert(Count >= 2, "a nested member and one of its own");
    Floats<Member, Count - 1> inner;
    Member last;
};

// 16-byte integers, where the compiler has them: ARM64 passes them in an even pair of x
// registers, x64 by address.
#if defined(__SIZEOF_INT128__)
#define ABI_INT128 1
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UnsignedInt128;
#else
#define ABI_INT128 0
#endif

// Not trivially copyable, by a copy constructor of its own: the conventions pass it through
// memory that the caller made, by address or in the argument area. The copy keeps every byte,
// so what a target received can be compared.
template <size_t N>
struct Copied {
    Copied() = default;
    Copied(const Copied& other)
    {
        for (size_t i = 0; i < N; ++i)
            b[i] = other.b[i];
    }
    Copied& operator=(const Copied&) = default;
    uint8_t b[N];
};

// Not trivially copyable by its destructor alone: the Microsoft ABI on x64 still passes it in a
// register when it fits one.
template <size_t N>
struct Destructed {
    ~Destructed() {}
    uint8_t b[N];
};

// Classes whose member pointers take one, two or three words under the Microsoft ABI.
struct SingleBase {
    int member;
    int Function(int);
};

struct VirtualBase {};

struct VirtuallyDerived : virtual VirtualBase {
    int Function(int);
};

// Enumerations of every width, with their underlying types fixed, so that every bit pattern is
// a value.
enum Enum8 : int8_t {};
enum Enum16 : uint16_t {};
enum class Enum32 : int32_t {};
enum class Enum64 : uint64_t {};

// ---- The bytes of a value that carry it: a long double keeps 10 in its 12 or 16, a record
// with padding its `Meaningful` first bytes.

template <class T, class = void>
struct Meaning {
    static constexpr size_t bytes = sizeof(T);
};

template <class T>
struct Meaning<T, std::void_t<decltype(T::Meaningful)>> {
    static constexpr size_t bytes = T::Meaningful;
};

template <class T>
constexpr size_t MeaningfulBytes = std::is_same_v<T, long double> && sizeof(long double) > 8
                                       ? 10
                                       : Meaning<T>::bytes;

// ---- Results, made from a seed.

template <class R>
void Fill(R& result, uint32_t seed)
{
    if constexpr (std::is_same_v<R, bool>) {
        result = (seed & 1) != 0;
    } else if constexpr (std::is_floating_point_v<R>) {
        result = R(int32_t(seed % 100000) - 50000) / 8;  // exact, never a NaN
    } else if constexpr (std::is_pointer_v<R>) {
        result = reinterpret_cast<R>(uintptr_t(seed) & ~uintptr_t(3));
    } else {
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&result);
        for (size_t i = 0; i < sizeof result; ++i)
            bytes[i] = uint8_t(seed >> (8 * (i % 4))) + uint8_t(i);
    }
}

// ---- Argument values: every byte known, floating-point values exact.

template <class T>
T ValueOf(int index)
{
    T value;
    if constexpr (std::is_same_v<T, bool>) {
        value = index % 2 == 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        value = T(index + 1) * T(-1.75);
    } else {
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&value);
        for (size_t i = 0; i < sizeof value; ++i)
            bytes[i] = uint8_t(0x81 + 16 * index + i);
    }
    return value;
}

template <class T>
struct Argument {
    static T Make(int index) { return ValueOf<T>(index); }
};

// The object that an argument of type T& refers to: static, so that it lives as long as the
// test, and constant-initialized, so that a program without a C++ runtime has it too.
template <class T>
inline T g_referred;

template <class T>
struct Argument<T&> {
    static T& Make(int index)
    {
        using Object = std::remove_const_t<T>;
        g_referred<Object> = ValueOf<Object>(index);
        return g_referred<Object>;
    }
};

template <class... A, size_t... I>
std::tuple<A...> ArgumentsFor(std::index_sequence<I...>)
{
    return std::tuple<A...>(Argument<A>::Make(int(I))...);
}
