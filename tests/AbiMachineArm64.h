// The ABI table's model of ARM64 (see AbiTable.h, which includes it after the names, the report
// and what a target received): a call of the one ARM64 convention as the compiler made it,
// replayed by ProbeArm64.S.
//
// Where each argument lies, in order (the AAPCS64's allocation, which Windows keeps for every
// function that is not variadic): a float or double, and a homogeneous floating-point aggregate
// (one to four members of one floating-point type), take as many v registers as it has members
// if all of them fit, and otherwise the stack, closing the v registers; an integer, pointer or
// reference of at most eight bytes takes an x register; a 16-byte integer takes an even pair of
// them; any other record of at most 16 bytes takes as many x registers as it has words (from an
// even one if it is 16-byte aligned) if it fits whole, and otherwise the stack, closing the x
// registers; a larger record, and one that the convention does not let the caller copy, goes by
// the address of a copy. On the stack each takes whole 8-byte words, from a 16-byte boundary if
// it is 16-byte aligned. Which records the caller may copy is where the two C++ ABIs differ: the
// Itanium ABI (MinGW) copies one whose copy constructor and destructor are trivial; the
// Microsoft ABI one whose copy constructor is, of up to 16 bytes, whatever its destructor. A
// result comes back in x0 and x1, in v0 to v3, or in memory whose address the caller passes:
// in x8, which is no argument register and shifts nothing, or, for a record that the Microsoft
// ABI does not count as plain, in x0, which moves every integer argument one register on. The
// reference shows which: given memory there, it fills it.
//
// Junk goes into every register and stack word that carries nothing (x8 too, unless it carries
// the result's address), above a narrow value in its register or stack word, above a float or
// double in its v register, and into the padding of a record. The layout starts as junk and takes
// from the compiled call only the bytes that the model says carry an argument: a model that is
// wrong about where an argument lies shows as a difference in what the reference received.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include <Thunk/Compiler.h>

#include "ProbeArm64.h"

namespace AbiTable {

constexpr uint8_t Junk = 0xA5;
constexpr size_t Registers = 8;  // x0 to x7, and v0 to v7

// Where the caller passes the address of the result's memory, if it does.
enum class ResultAddress { None, InX8, InX0 };

struct Layout {
    uint64_t integer[Registers];
    uint64_t x8;
    uint8_t vector[Registers][16];
    uint64_t stack[PROBE_ARM64_STACK_WORDS];
    ResultAddress result;
};

struct Replayed {
    ProbeArm64Call call;
    Received received;
    // The caller's result memory, for a hidden address: as aligned as any record result.
    alignas(32) uint8_t result[ResultBytes];
};

// Large, so kept out of the hook's frame.
inline Layout g_layout;
inline Layout g_captured;
inline Layout g_guess;
inline Replayed g_direct;
inline Replayed g_through;

inline uintptr_t RecorderCode()
{
    return reinterpret_cast<uintptr_t>(&ProbeArm64EntryRecorder);
}

inline void HookRecorder(void (*hook)(), const void* next)
{
    g_probeArm64EntryHook = hook;
    g_probeArm64EntryNext = next;
}

// ---- The kinds of argument.

// A float or double (long double is one on Windows), or a homogeneous floating-point aggregate:
// its members, and their size.
template <class T>
struct Homogeneous {
    static constexpr size_t members = std::is_floating_point_v<T> ? 1 : 0;
    static constexpr size_t memberBytes = sizeof(T);
};

template <class Member, size_t Count>
struct Homogeneous<Floats<Member, Count>> {
    static constexpr size_t members = Count;
    static constexpr size_t memberBytes = sizeof(Member);
};

template <class Member, size_t Count>
struct Homogeneous<NestedFloats<Member, Count>> {
    static constexpr size_t members = Count;
    static constexpr size_t memberBytes = sizeof(Member);
};

#if ABI_INT128
template <class T>
constexpr bool IsInt128 = std::is_same_v<T, Int128> || std::is_same_v<T, UnsignedInt128>;
#else
template <class T>
constexpr bool IsInt128 = false;
#endif

// Whether the caller may pass a record by value, as its bytes; otherwise it passes the address
// of a copy that it made. (The standard's is_trivially_copy_constructible counts the destructor
// too: the Microsoft ABI asks about the copy constructor alone.)
#if THUNK_MSVC
template <class T>
constexpr bool CopiedByTheCaller = sizeof(T) <= 16 && __has_trivial_copy(T);
#else
template <class T>
constexpr bool CopiedByTheCaller = sizeof(T) <= 16 && std::is_trivially_copy_constructible_v<T>;
#endif

// The most stack bytes that an argument takes: its words, and a word of alignment.
template <class A, class T = std::remove_cv_t<std::remove_reference_t<A>>>
constexpr size_t MostStackBytes =
    !std::is_reference_v<A> && (sizeof(T) <= 16 || Homogeneous<T>::members > 0)
        ? (sizeof(T) + 7) / 8 * 8 + 8
        : 8;

template <class... A>
constexpr bool FitsTheProbe = (MostStackBytes<A> + ... + size_t(0)) <= 8 * PROBE_ARM64_STACK_WORDS;

// ARM64 faults on a stack access through a misaligned SP by itself (qemu does not): the table
// checks SP.
inline void RecordStackAlignment()
{
    uintptr_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    g_alignedLocal = sp;
}

inline void Capture(Layout& layout)
{
    memcpy(layout.integer, g_probeArm64Entry.integer, sizeof layout.integer);
    layout.x8 = g_probeArm64Entry.x8;
    memcpy(layout.vector, g_probeArm64Entry.vector, sizeof layout.vector);
    memcpy(layout.stack, g_probeArm64Entry.stack, sizeof layout.stack);
    layout.result = ResultAddress::None;
}

constexpr size_t Replays = 1;

inline const char* ReplayStage(size_t)
{
    return "probe";
}

inline void Replay(Replayed& replayed, const Layout& layout, const void* target, size_t = 0)
{
    memset(&replayed.call, 0, sizeof replayed.call);
    memset(replayed.result, g_untouched, sizeof replayed.result);
    ProbeArm64Call& call = replayed.call;
    call.target = target;
    memcpy(call.integerArguments, layout.integer, sizeof layout.integer);
    call.x8 = layout.x8;
    memcpy(call.vectorArguments, layout.vector, sizeof layout.vector);
    memcpy(call.stackArguments, layout.stack, sizeof layout.stack);
    const uint64_t address = reinterpret_cast<uintptr_t>(replayed.result);
    if (layout.result == ResultAddress::InX8)
        call.x8 = address;
    if (layout.result == ResultAddress::InX0)
        call.integerArguments[0] = address;
    g_received = Received();
    RunProbeArm64Call(&call);
    replayed.received = g_received;
}

template <class Function>
void FindResult(Layout& layout, const void* reference)
{
    using R = typename Call<Function>::Result;
    if constexpr (std::is_class_v<R> || std::is_union_v<R>) {
        const ResultAddress guesses[] = {ResultAddress::InX8, ResultAddress::InX0};
        for (const ResultAddress guess : guesses) {
            g_guess = layout;
            g_guess.result = guess;
            const bool taken = TakesTheAddress([reference] {
                Replay(g_direct, g_guess, reference);
                return Filled<R>(g_direct.result);
            });
            if (taken) {
                layout.result = guess;
                return;
            }
        }
    }
}

// ---- Junk.

struct Placing {
    size_t nextX;
    size_t nextV;
    size_t nextStackByte;
    bool plain;  // false from an argument that the model cannot place on
};

enum class Where { X, V, Stack };

// Takes `bytes` bytes at a place from the compiled call.
inline void Keep(Layout& layout, Where where, size_t index, size_t bytes)
{
    uint8_t* to = reinterpret_cast<uint8_t*>(layout.stack) + index;
    const uint8_t* from = reinterpret_cast<const uint8_t*>(g_captured.stack) + index;
    if (where == Where::X) {
        to = reinterpret_cast<uint8_t*>(&layout.integer[index]);
        from = reinterpret_cast<const uint8_t*>(&g_captured.integer[index]);
    } else if (where == Where::V) {
        to = layout.vector[index];
        from = g_captured.vector[index];
    } else if (index + bytes > sizeof layout.stack) {
        return;  // reported by AddJunk
    }
    memcpy(to, from, bytes);
}

inline size_t RoundUp(size_t value, size_t unit)
{
    return (value + unit - 1) / unit * unit;
}

inline void OnTheStack(Layout& layout, Placing& placing, size_t size, size_t meaningful,
                       size_t alignment)
{
    placing.nextStackByte = RoundUp(placing.nextStackByte, alignment >= 16 ? 16 : 8);
    Keep(layout, Where::Stack, placing.nextStackByte, meaningful);
    placing.nextStackByte += RoundUp(size, 8);
}

// One x register, or a stack word: `bytes` of it carry the argument.
inline void InIntegerRegister(Layout& layout, Placing& placing, size_t bytes)
{
    if (placing.nextX < Registers)
        Keep(layout, Where::X, placing.nextX++, bytes);
    else
        OnTheStack(layout, placing, 8, bytes, 8);
}

// Consecutive x registers, or the stack.
inline void InIntegerRegisters(Layout& layout, Placing& placing, size_t size, size_t meaningful,
                               size_t alignment)
{
    const size_t registers = RoundUp(size, 8) / 8;
    const size_t first = alignment >= 16 ? RoundUp(placing.nextX, 2) : placing.nextX;
    if (first + registers <= Registers) {
        for (size_t i = 0; i < registers; ++i) {
            const size_t done = 8 * i;
            const size_t left = meaningful > done ? meaningful - done : 0;
            Keep(layout, Where::X, first + i, left < 8 ? left : 8);
        }
        placing.nextX = first + registers;
    } else {
        placing.nextX = Registers;
        OnTheStack(layout, placing, size, meaningful, alignment);
    }
}

// A member a v register, or the stack.
inline void InVectorRegisters(Layout& layout, Placing& placing, size_t members, size_t memberBytes,
                              size_t size)
{
    if (placing.nextV + members <= Registers) {
        for (size_t i = 0; i < members; ++i)
            Keep(layout, Where::V, placing.nextV++, memberBytes);
    } else {
        placing.nextV = Registers;
        OnTheStack(layout, placing, size, size, 8);
    }
}

template <class A>
void PlaceArgument(Layout& layout, Placing& placing)
{
    using T = std::remove_cv_t<std::remove_reference_t<A>>;
    if (!placing.plain)
        return;
    if constexpr (std::is_reference_v<A>) {
        InIntegerRegister(layout, placing, sizeof(void*));
    } else if constexpr (IsInt128<T>) {
        InIntegerRegisters(layout, placing, 16, 16, 16);
    } else if constexpr (Homogeneous<T>::members > 0) {
        InVectorRegisters(layout, placing, Homogeneous<T>::members, Homogeneous<T>::memberBytes,
                          sizeof(T));
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> ||
                         std::is_null_pointer_v<T>) {
        InIntegerRegister(layout, placing, sizeof(T));
    } else if constexpr (std::is_member_pointer_v<T>) {
        // A word, or a record of two (the Itanium ABI's member function pointer, the Microsoft
        // ABI's of a class with virtual bases).
        if (sizeof(T) <= 8)
            InIntegerRegister(layout, placing, sizeof(T));
        else
            InIntegerRegisters(layout, placing, sizeof(T), sizeof(T), alignof(T));
    } else if constexpr (std::is_class_v<T> || std::is_union_v<T>) {
        if (!CopiedByTheCaller<T>)
            InIntegerRegister(layout, placing, sizeof(void*));
        else if (std::is_empty_v<T>)
            InIntegerRegister(layout, placing, 0);  // a register that carries nothing
        else
            InIntegerRegisters(layout, placing, sizeof(T), MeaningfulBytes<T>, alignof(T));
    } else {
        placing.plain = false;
    }
}

template <class Function, class... A>
void AddJunk(Layout& layout, const std::tuple<A...>&)
{
    g_captured = layout;
    memset(layout.integer, Junk, sizeof layout.integer);
    memset(&layout.x8, Junk, sizeof layout.x8);
    memset(layout.vector, Junk, sizeof layout.vector);
    memset(layout.stack, Junk, sizeof layout.stack);
    // The result's address in x0 moves the integer arguments one register on.
    Placing placing = {layout.result == ResultAddress::InX0 ? size_t(1) : size_t(0), 0, 0, true};
    (PlaceArgument<A>(layout, placing), ...);
    if (!placing.plain) {
        // The rest as the compiler made it.
        for (size_t i = placing.nextX; i < Registers; ++i)
            Keep(layout, Where::X, i, 8);
        for (size_t i = placing.nextV; i < Registers; ++i)
            Keep(layout, Where::V, i, 16);
        const size_t stackBytes = sizeof layout.stack;
        if (placing.nextStackByte < stackBytes)
            Keep(layout, Where::Stack, placing.nextStackByte, stackBytes - placing.nextStackByte);
    }
    Expect(placing.nextStackByte <= sizeof layout.stack, "the probe passes every stack argument");
}

// ---- What the call left.

inline uint64_t ThreadRegister()
{
    uint64_t x18;
    __asm__ volatile("mov %0, x18" : "=r"(x18));
    return x18;
}

// The meaningful bytes of the result where the convention put it: x0 and x1, v0 to v3 (a member
// in each), or the caller's memory.
template <class R>
size_t ResultOf(const Replayed& replayed, const Layout& layout, uint8_t* bytes)
{
    if constexpr (std::is_void_v<R>) {
        return 0;
    } else {
        constexpr size_t size = MeaningfulBytes<R>;
        if (layout.result != ResultAddress::None) {
            memcpy(bytes, replayed.result, size);
            return size;
        }
        if constexpr (Homogeneous<R>::members > 0) {
            constexpr size_t memberBytes = Homogeneous<R>::memberBytes;
            for (size_t i = 0; i < Homogeneous<R>::members; ++i)
                memcpy(bytes + i * memberBytes, replayed.call.v0v3[i], memberBytes);
            return Homogeneous<R>::members * memberBytes;
        } else {
            // At most 16 bytes come back in registers; a larger record in memory.
            constexpr size_t inRegisters = size < 16 ? size : 16;
            memcpy(bytes, replayed.call.x0x1, inRegisters);
            return inRegisters;
        }
    }
}

inline void CheckMachine(const Replayed& direct, const Replayed& through, const Layout& layout,
                         bool)
{
    const ProbeArm64Call& call = through.call;
    Expect(call.spAfter == call.spAtCall, "SP after the call");
    Expect(call.x18After == ThreadRegister(), "x18, the TEB");
    Expect(memcmp(call.calleeSaved, g_probeArm64Markers, sizeof call.calleeSaved) == 0,
           "x19 to x29");
    Expect(memcmp(call.dCalleeSaved, g_probeArm64VectorMarkers, sizeof call.dCalleeSaved) == 0,
           "d8 to d15");
    const bool referenceReturnsTheAddress =
        direct.call.x0x1[0] == reinterpret_cast<uintptr_t>(direct.result);
    if (layout.result != ResultAddress::None && referenceReturnsTheAddress) {
        Expect(call.x0x1[0] == reinterpret_cast<uintptr_t>(through.result),
               "x0 holds the result's address, as the reference's does");
    }
}

}  // namespace AbiTable
