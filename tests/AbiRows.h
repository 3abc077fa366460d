// The rows of the ABI tables: what a reference function and a callback's target do with the
// values of AbiValues.h (record what they received and return a result made from it), and the
// compiled half of a row, for the ARM64 table. (x86 and x64 check their rows with AbiTable.h.)
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "AbiValues.h"

// ---- What the reference and the target do: record what they received, and return a result
// made from it.

inline std::vector<std::vector<uint8_t>> g_received;
inline uintptr_t g_alignedLocal;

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
