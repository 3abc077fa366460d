// The rows of the ABI tables: records, argument values with every byte known, and what a
// reference function and a callback's target do with them: record what they received and
// return a result made from it. Shared by the tables of all processors.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// ---- Records, by value and as results.

template <size_t N>
struct Bytes {
    uint8_t b[N];
};

struct IntDouble {  // 8-byte aligned
    int i;
    int j;
    double d;
};

struct FloatInt {
    float f;
    int i;
};

// ---- What the reference and the target do: record what they received, and return a result
// made from it.

inline std::vector<std::vector<uint8_t>> g_received;
inline uintptr_t g_alignedLocal;

// The bytes of a value that carry it: an x87 long double keeps 10 in its 12 or 16 (ARM64's is a
// double).
template <class T>
constexpr size_t MeaningfulBytes =
    std::is_same_v<T, long double> && sizeof(T) > 10 ? 10 : sizeof(T);

// Records one argument as its parameter type A receives it: a value as its bytes, a reference
// as the address that it refers to.
template <class A, class T>
void Receive(T& argument)
{
    if constexpr (std::is_reference_v<A>) {
        T* address = &argument;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address);
        g_received.emplace_back(bytes, bytes + sizeof address);
    } else {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&argument);
        g_received.emplace_back(bytes, bytes + MeaningfulBytes<T>);
    }
}

inline uint32_t Checksum()
{
    uint32_t sum = 2166136261u;
    for (const std::vector<uint8_t>& argument : g_received) {
        for (uint8_t byte : argument)
            sum = (sum ^ byte) * 16777619u;
    }
    return sum;
}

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

template <class R, class... A>
R Compute(A... arguments)
{
    g_received.clear();
    (Receive<A>(arguments), ...);
#if defined(__aarch64__)
    // ARM64 faults on a stack access through a misaligned SP by itself (qemu does not): the
    // table checks SP.
    __asm__ volatile("mov %0, sp" : "=r"(g_alignedLocal));
#else
    // movaps faults unless the stack that the target got is 16-byte aligned.
    alignas(16) float local[4];
    __asm__ volatile("movaps %%xmm0, %0" : "=m"(local));
    g_alignedLocal = reinterpret_cast<uintptr_t>(local);
#endif
    if constexpr (!std::is_void_v<R>) {
        R result;
        Fill(result, Checksum());
        return result;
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
    } else if constexpr (std::is_pointer_v<T>) {
        value = reinterpret_cast<T>(uintptr_t(0x10000 + 0x1234 * index));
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

// A reference refers to an object of its own, which lives as long as the test.
template <class T>
struct Argument<T&> {
    static T& Make(int index)
    {
        static std::remove_const_t<T> object = ValueOf<std::remove_const_t<T>>(index);
        return object;
    }
};

template <class... A, size_t... I>
std::tuple<A...> ArgumentsFor(std::index_sequence<I...>)
{
    return std::tuple<A...>(Argument<A>::Make(int(I))...);
}

template <class T>
std::vector<uint8_t> BytesOf(const T& value)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(bytes, bytes + MeaningfulBytes<T>);
}

// What the target must have received for these arguments.
template <class... A>
std::vector<std::vector<uint8_t>> Expected(std::tuple<A...> arguments)
{
    std::vector<std::vector<uint8_t>> saved = std::move(g_received);
    g_received.clear();
    std::apply([](auto&... a) { (Receive<A>(a), ...); }, arguments);
    std::vector<std::vector<uint8_t>> expected = std::move(g_received);
    g_received = std::move(saved);
    return expected;
}

// ---- The compiled half of a row: the callback and the reference called by compiled code, with
// the same arguments, must give the same result, and the target must receive the arguments.

template <class Function, class R, class... A>
void CheckCompiledCalls(Function* reference, Function* callback, const std::tuple<A...>& arguments,
                        const std::vector<std::vector<uint8_t>>& expected)
{
    if constexpr (std::is_void_v<R>) {
        std::apply(callback, arguments);
        EXPECT_EQ(g_received, expected) << "what the target received";
    } else {
        const R direct = std::apply(reference, arguments);
        const R through = std::apply(callback, arguments);
        EXPECT_EQ(g_received, expected) << "what the target received";
        EXPECT_EQ(BytesOf(through), BytesOf(direct)) << "the result";
    }
}

// Rows are named by their place in the table; the signature follows in the test's description.
struct RowNames {
    template <class Signature>
    static std::string GetName(int index)
    {
        return "Row" + std::to_string(index);
    }
};
