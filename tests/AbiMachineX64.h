// The ABI table's model of x64 (see AbiTable.h, which includes it after the names, the report and
// what a target received): a call of the one x64 convention as the compiler made it, replayed by
// Probe64.S.
//
// Every argument takes one position: the first four RCX, RDX, R8 and R9, or XMM0 to XMM3 for a
// float or double, the rest a stack word each above the home area. A value that fits in 1, 2, 4
// or 8 bytes goes by value, anything else by the address of a copy (a record whose copy the
// convention forbids by address too). A record that does not come back in RAX comes through a
// hidden address in RCX, which shifts the arguments by one position. Junk goes into the register
// of each position that the argument does not take (the XMM register of an integer, the
// integer register of a double), above a narrow value, into a record's padding and into every
// position past the last argument.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include "Probe64.h"

namespace AbiTable {

constexpr uint8_t Junk = 0xA5;

struct Layout {
    uint64_t integer[4];
    uint8_t vector[4][16];
    uint64_t stack[PROBE64_STACK_WORDS];
    bool resultInMemory;
};

struct Replayed {
    Probe64Call call;
    Received received;
    // The caller's result memory, for a hidden address: as aligned as any record result.
    alignas(32) uint8_t result[ResultBytes];
};

inline Layout g_layout;
inline Replayed g_direct;
inline Replayed g_through;

inline uintptr_t RecorderCode()
{
    return reinterpret_cast<uintptr_t>(&Probe64EntryRecorder);
}

inline void HookRecorder(void (*hook)(), const void* next)
{
    g_probe64EntryHook = hook;
    g_probe64EntryNext = next;
}

// The hidden address and one position for each argument.
template <class... A>
constexpr bool FitsTheProbe = 1 + sizeof...(A) <= 4 + PROBE64_STACK_WORDS;

// movaps faults unless the stack that the target got is 16-byte aligned.
inline void RecordStackAlignment()
{
    alignas(16) float local[4];
    __asm__ volatile("movaps %%xmm0, %0" : "=m"(local));
    g_alignedLocal = reinterpret_cast<uintptr_t>(local);
}

inline void Capture(Layout& layout)
{
    memcpy(layout.integer, g_probe64Entry.integer, sizeof layout.integer);
    memcpy(layout.vector, g_probe64Entry.vector, sizeof layout.vector);
    memcpy(layout.stack, g_probe64Entry.stack, sizeof layout.stack);
    layout.resultInMemory = false;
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
    Probe64Call& call = replayed.call;
    call.target = target;
    memcpy(call.integerArguments, layout.integer, sizeof layout.integer);
    memcpy(call.vectorArguments, layout.vector, sizeof layout.vector);
    memcpy(call.stackArguments, layout.stack, sizeof layout.stack);
    if (layout.resultInMemory)
        call.integerArguments[0] = reinterpret_cast<uintptr_t>(replayed.result);
    g_received = Received();
    RunProbe64Call(&call);
    replayed.received = g_received;
}

// A record that comes back in memory comes through a hidden address in RCX; the reference
// shows whether it does: given our memory there, it fills it and returns its address in RAX.
template <class Function>
void FindResult(Layout& layout, const void* reference)
{
    using R = typename Call<Function>::Result;
    if constexpr (!std::is_void_v<R>) {
        layout.resultInMemory = true;
        layout.resultInMemory = TakesTheAddress([&layout, reference] {
            Replay(g_direct, layout, reference);
            return g_direct.call.rax == reinterpret_cast<uintptr_t>(g_direct.result) &&
                   (MeaningfulBytes<R> == 0 || Filled<R>(g_direct.result));
        });
    }
}

// ---- Junk.

// Junk everywhere at `position` but in the bytes that carry the argument `value` of type A. Scalars
// go by their type; a record or a member pointer goes by value when the word holds its bytes
// (the arguments' bytes are all distinct), and otherwise by address.
template <class A>
void AddJunkAt(Layout& layout, size_t position, const std::remove_reference_t<A>& value)
{
    using T = std::remove_cv_t<std::remove_reference_t<A>>;
    uint8_t* word = position < 4 ? reinterpret_cast<uint8_t*>(&layout.integer[position])
                                 : reinterpret_cast<uint8_t*>(&layout.stack[position - 4]);
    size_t defined = 8;  // an address
    bool inVector = false;
    if constexpr (std::is_reference_v<A>) {
    } else if constexpr (std::is_floating_point_v<T> && sizeof(T) <= 8) {
        inVector = position < 4;
        defined = sizeof(T);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>) {
        // MinGW's long double and a 16-byte integer go by address
        defined = sizeof(T) <= 8 ? sizeof(T) : 8;
    } else {
        if (sizeof(T) <= 8 && 0 < MeaningfulBytes<T> &&
            memcmp(word, &value, MeaningfulBytes<T>) == 0)
            defined = MeaningfulBytes<T>;
    }
    if (position < 4) {
        uint8_t* vector = layout.vector[position];
        memset(inVector ? word : vector, Junk, inVector ? 8 : 16);
        uint8_t* used = inVector ? vector : word;
        memset(used + defined, Junk, (inVector ? 16 : 8) - defined);
    } else {
        memset(word + defined, Junk, 8 - defined);
    }
}

// Where the arguments lie is plain up to an empty record on the stack: the Microsoft ABI gives it
// a stack word, as any argument, and GCC none (in a register it takes one with both). The words
// from there on are left as the compiler made them.
template <class A>
constexpr bool EmptyRecord = std::is_empty_v<std::remove_reference_t<A>> && !std::is_reference_v<A>;

template <class... A, size_t... I>
void AddJunk(Layout& layout, size_t first, const std::tuple<A...>& arguments,
             std::index_sequence<I...>)
{
    [[maybe_unused]] bool plain = true;
    ((plain = plain && !(EmptyRecord<A> && first + I >= 4),
      plain ? AddJunkAt<A>(layout, first + I, std::get<I>(arguments)) : void()),
     ...);
    // Positions that carry nothing.
    for (size_t position = first + sizeof...(A); position < 4; ++position) {
        memset(&layout.integer[position], Junk, 8);
        memset(layout.vector[position], Junk, 16);
    }
    for (size_t position = first + sizeof...(A); plain && position < 4 + PROBE64_STACK_WORDS;
         ++position) {
        if (position >= 4)
            memset(&layout.stack[position - 4], Junk, 8);
    }
}

template <class Function, class... A>
void AddJunk(Layout& layout, const std::tuple<A...>& arguments)
{
    AddJunk(layout, layout.resultInMemory ? 1 : 0, arguments, std::index_sequence_for<A...>());
}

// ---- What the call left.

// The meaningful bytes of the result where the convention put it: RAX, XMM0 or the caller's
// memory.
template <class R>
size_t ResultOf(const Replayed& replayed, const Layout& layout, uint8_t* bytes)
{
    const Probe64Call& call = replayed.call;
    if constexpr (std::is_void_v<R>) {
        return 0;
    } else {
        if (layout.resultInMemory) {
            memcpy(bytes, replayed.result, MeaningfulBytes<R>);
            return MeaningfulBytes<R>;
        }
#if ABI_INT128
        // Returned in XMM0, by GCC and by Clang for its sake.
        if constexpr (std::is_same_v<R, Int128> || std::is_same_v<R, UnsignedInt128>) {
            memcpy(bytes, call.xmm0, sizeof(R));
            return sizeof(R);
        }
#endif
        if constexpr (std::is_floating_point_v<R> && sizeof(R) <= 8) {
            memcpy(bytes, call.xmm0, sizeof(R));
            return sizeof(R);
        }
        memcpy(bytes, &call.rax, sizeof call.rax);
        return MeaningfulBytes<R> < sizeof call.rax ? MeaningfulBytes<R> : sizeof call.rax;
    }
}

inline void CheckMachine(const Replayed&, const Replayed& through, const Layout& layout, bool)
{
    const Probe64Call& call = through.call;
    Expect(call.rspAfter == call.rspAtCall, "RSP after the call");
    Expect(memcmp(call.nonvolatile, g_probe64Markers, sizeof call.nonvolatile) == 0,
           "RBX, RBP, RDI, RSI, R12 to R15");
    Expect(memcmp(call.xmmNonvolatile, g_probe64VectorMarkers, sizeof call.xmmNonvolatile) == 0,
           "XMM6 to XMM15");
    if (layout.resultInMemory) {
        Expect(call.rax == reinterpret_cast<uintptr_t>(through.result),
               "RAX holds the hidden address");
    }
}

}  // namespace AbiTable
