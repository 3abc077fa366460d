// The ABI table's model of x86 (see AbiTable.h, which includes it after the names, the report and
// what a target received): a call of __cdecl, __stdcall or __fastcall as the compiler made it,
// replayed by Probe.S at every misalignment of the stack that Windows allows.
//
// The arguments lie in 4-byte stack words from the first up, in order: a value in as many words
// as it takes, a record by value or (where the compiler passes it so) by the address of a copy.
// __fastcall passes integers, enumerations, pointers and references of at most four bytes, and
// the address of a record passed by address, in ECX and then EDX while they last; a larger
// integer, a record by value (with GCC) and a long double (with clang-cl, where it is a double)
// go to the stack and count their words against the registers that are left. A record that
// comes back in memory comes through a hidden address, passed first: in ECX for __fastcall, in
// the first stack word otherwise; GCC returns a record of one float or double in ST0. Junk goes
// into ECX and EDX where they carry nothing, above a narrow value in its register or stack word,
// and into the padding of a record and of a long double; from an argument whose place the model
// cannot tell (a member pointer, an empty record, a record that lies neither by value nor by
// address where the model expects it), the words are left as the compiler made them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include <Thunk/Compiler.h>

#include "Probe.h"

namespace AbiTable {

constexpr uint8_t Junk = 0xA5;

struct Layout {
    uint32_t ecx, edx;
    uint32_t words[PROBE_ENTRY_STACK_WORDS - 1];  // from the first argument up
    uint32_t esp;                                 // the recorded call's, at its entry
    int resultWord;                               // the word that holds the hidden address
    bool resultInEcx;
    bool resultInSt0;
};

struct Replayed {
    ProbeCall call;
    uint32_t words[PROBE_ENTRY_STACK_WORDS - 1];
    Received received;
    // The caller's result memory, for a hidden address: as aligned as any record result.
    alignas(32) uint8_t result[ResultBytes];
};

// The recorder, as an address that converts to a function of any convention, and what it
// hands over to.
inline uintptr_t RecorderCode()
{
    return reinterpret_cast<uintptr_t>(&ProbeEntryRecorder);
}

inline void HookRecorder(void (*hook)(), const void* next)
{
    g_probeEntryHook = hook;
    g_probeEntryNext = next;
}

// Large, so kept out of the hook's frame.
inline Layout g_layout;
inline Layout g_guess;
inline Replayed g_direct;
inline Replayed g_through;

// The hidden address and the arguments, each in whole words: the most that they take.
template <class... A>
constexpr bool FitsTheProbe = (StackBytes<A> + ... + sizeof(void*)) <= sizeof(Layout::words);

// movaps faults unless the stack that the target got is 16-byte aligned.
inline void RecordStackAlignment()
{
    alignas(16) float local[4];
    __asm__ volatile("movaps %%xmm0, %0" : "=m"(local));
    g_alignedLocal = reinterpret_cast<uintptr_t>(local);
}

inline void Capture(Layout& layout)
{
    layout.ecx = g_probeEntry.ecx;
    layout.edx = g_probeEntry.edx;
    memcpy(layout.words, g_probeEntry.stack + 1, sizeof layout.words);
    layout.esp = g_probeEntry.esp;
    layout.resultWord = -1;
    layout.resultInEcx = false;
    layout.resultInSt0 = false;
}

constexpr size_t Replays = 4;

inline const char* ReplayStage(size_t replay)
{
    const char* const stages[Replays] = {"probe, misaligned by 0", "probe, misaligned by 4",
                                         "probe, misaligned by 8", "probe, misaligned by 12"};
    return stages[replay];
}

inline void Replay(Replayed& replayed, const Layout& layout, const void* target, size_t replay)
{
    memset(&replayed.call, 0, sizeof replayed.call);
    memset(replayed.result, g_untouched, sizeof replayed.result);
    memcpy(replayed.words, layout.words, sizeof replayed.words);
    uint32_t ecx = layout.ecx;
    const uint32_t resultAddress = uint32_t(reinterpret_cast<uintptr_t>(replayed.result));
    if (layout.resultInEcx)
        ecx = resultAddress;
    if (layout.resultWord >= 0)
        replayed.words[layout.resultWord] = resultAddress;
    ProbeCall& call = replayed.call;
    call.target = target;
    call.argumentBytes = sizeof replayed.words;
    call.arguments = replayed.words;
    call.misalignment = uint32_t(4 * replay);
    call.resultInSt0 = layout.resultInSt0;
    call.registerArguments = 1;
    call.ecxIn = ecx;
    call.edxIn = layout.edx;
    g_received = Received();
    RunProbeCall(&call);
    replayed.received = g_received;
}

// GCC gives a record of one float or double the machine mode of its member, and returns it as
// one, in ST0; the Microsoft ABI returns it in EAX and EDX as any small record.
template <class R>
struct InSt0 {
    static constexpr bool value = std::is_floating_point_v<R>;
};

template <class Member>
struct InSt0<Floats<Member, 1>> {
    static constexpr bool value = !THUNK_MSVC;
};

template <class Function>
constexpr bool IsFastcall = false;

template <class R, class... A>
constexpr bool IsFastcall<R __fastcall(A...)> = true;

// Which of the two it is, if any, the reference shows: given our memory there, it fills it and
// returns its address in EAX.
template <class Function>
void FindResult(Layout& layout, const void* reference)
{
    using R = typename Call<Function>::Result;
    layout.resultInSt0 = InSt0<R>::value;
    if constexpr (std::is_class_v<R> || std::is_union_v<R> || std::is_member_pointer_v<R>) {
        g_guess = layout;
        g_guess.resultInEcx = IsFastcall<Function>;
        g_guess.resultWord = IsFastcall<Function> ? -1 : 0;
        const bool taken = TakesTheAddress([reference] {
            Replay(g_direct, g_guess, reference, 0);
            const bool returned =
                g_direct.call.eax == uint32_t(reinterpret_cast<uintptr_t>(g_direct.result));
            return returned && (MeaningfulBytes<R> == 0 || Filled<R>(g_direct.result));
        });
        if (taken)
            layout = g_guess;
    }
}

// ---- Junk.

// What __fastcall passes in ECX and EDX while they last.
template <class A, class T = std::remove_cv_t<std::remove_reference_t<A>>>
constexpr bool InFastcallRegister = std::is_reference_v<A> ||
                                    (sizeof(T) <= 4 && (std::is_integral_v<T> ||
                                                        std::is_enum_v<T> || std::is_pointer_v<T>));

struct Placing {
    uint32_t* registers[2];  // those that __fastcall may pass arguments in, in order
    bool carries[2];         // whether one does
    size_t nextRegister;
    size_t registerCount;
    size_t offset;  // in the words
    bool plain;     // false from an argument that the model cannot place on

    // A value that takes stack words where registers are left takes those registers up too.
    void TakeRegisters(size_t count)
    {
        nextRegister = nextRegister + count < registerCount ? nextRegister + count : registerCount;
    }
};

inline void JunkAbove(uint8_t* bytes, size_t defined, size_t size)
{
    memset(bytes + defined, Junk, size - defined);
}

// Whether a word holds the address of a copy of `value`, which the caller made in its own frame
// above the arguments.
template <class T>
bool ByAddress(const Layout& layout, const uint8_t* word, const T& value)
{
    uint32_t address;
    memcpy(&address, word, sizeof address);
    if (MeaningfulBytes<T> == 0 || address < layout.esp || address - layout.esp > 0x10000)
        return false;
    return memcmp(reinterpret_cast<const void*>(uintptr_t(address)), &value, MeaningfulBytes<T>) ==
           0;
}

template <class A>
void PlaceArgument(Layout& layout, Placing& placing, const std::remove_reference_t<A>& value)
{
    using T = std::remove_cv_t<std::remove_reference_t<A>>;
    constexpr bool record = !std::is_reference_v<A> && (std::is_class_v<T> || std::is_union_v<T>);
    if (!placing.plain)
        return;
    if (placing.nextRegister < placing.registerCount) {
        const size_t next = placing.nextRegister;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(placing.registers[next]);
        // A record passed by address is passed as any pointer.
        bool inRegister = InFastcallRegister<A>;
        if constexpr (record)
            inRegister = ByAddress(layout, bytes, value);
        if (inRegister) {
            placing.carries[next] = true;
            placing.nextRegister = next + 1;
            JunkAbove(bytes, std::is_reference_v<A> || record ? 4 : sizeof(T), 4);
            return;
        }
    }
    uint8_t* word = reinterpret_cast<uint8_t*>(layout.words) + placing.offset;
    const size_t room = sizeof layout.words - placing.offset;
    size_t slot = StackBytes<A>;
    size_t defined = std::is_reference_v<A> ? 4 : MeaningfulBytes<T>;  // a long double keeps 10
    if constexpr (std::is_reference_v<A>) {
    } else if constexpr (std::is_same_v<T, long double>) {
        // clang-cl counts a long double (a double there) against the registers as an integer of
        // its size; GCC does not.
        placing.TakeRegisters(THUNK_MSVC ? slot / 4 : 0);
    } else if constexpr (std::is_floating_point_v<T>) {
    } else if constexpr (std::is_member_pointer_v<T>) {
        placing.plain = false;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>) {
        placing.TakeRegisters(slot / 4);
    } else if (room < slot) {
        placing.plain = false;
    } else if (MeaningfulBytes<T> > 0 && memcmp(word, &value, MeaningfulBytes<T>) == 0) {
        // GCC counts the words of a record by value against the registers; the Microsoft ABI
        // passes no record in them and counts none.
        placing.TakeRegisters(THUNK_MSVC ? 0 : slot / 4);
    } else if (ByAddress(layout, word, value)) {
        slot = 4;
        defined = 4;
    } else {
        placing.plain = false;
    }
    if (!placing.plain || room < slot)
        return;
    JunkAbove(word, defined, slot);
    placing.offset += slot;
}

template <class Function, class... A, size_t... I>
void PlaceArguments(Layout& layout, const std::tuple<A...>& arguments, std::index_sequence<I...>)
{
    Placing placing = {{&layout.ecx, &layout.edx}, {false, false}, 0, 0, 0, true};
    if (IsFastcall<Function>) {
        // The hidden address takes ECX, and then only EDX is left.
        if (layout.resultInEcx)
            placing.registers[0] = &layout.edx;
        placing.registerCount = layout.resultInEcx ? 1 : 2;
    }
    if (layout.resultWord == 0)
        placing.offset = 4;
    (PlaceArgument<A>(layout, placing, std::get<I>(arguments)), ...);
    // The registers that carry nothing: both for __cdecl and __stdcall.
    if (!placing.plain)
        return;
    if (!layout.resultInEcx && (placing.registerCount < 1 || !placing.carries[0]))
        memset(&layout.ecx, Junk, sizeof layout.ecx);
    const bool edxCarries = placing.registerCount == 2   ? placing.carries[1]
                            : placing.registerCount == 1 ? placing.carries[0]
                                                         : false;
    if (!edxCarries)
        memset(&layout.edx, Junk, sizeof layout.edx);
}

template <class Function, class... A>
void AddJunk(Layout& layout, const std::tuple<A...>& arguments)
{
    PlaceArguments<Function>(layout, arguments, std::index_sequence_for<A...>());
}

// ---- What the call left.

constexpr uint16_t FpuTop(uint16_t status)
{
    return (status >> 11) & 7;
}

inline bool ResultInMemory(const Layout& layout)
{
    return layout.resultWord >= 0 || layout.resultInEcx;
}

// The meaningful bytes of the result where the convention put it: EAX and EDX, ST0, or the
// caller's memory.
template <class R>
size_t ResultOf(const Replayed& replayed, const Layout& layout, uint8_t* bytes)
{
    const ProbeCall& call = replayed.call;
    if constexpr (std::is_void_v<R>) {
        return 0;
    } else {
        if (layout.resultInSt0) {
            memcpy(bytes, call.st0Extended, sizeof call.st0Extended);
            return sizeof call.st0Extended;
        }
        if (ResultInMemory(layout)) {
            memcpy(bytes, replayed.result, MeaningfulBytes<R>);
            return MeaningfulBytes<R>;
        }
        memcpy(bytes, &call.eax, 4);
        memcpy(bytes + 4, &call.edx, 4);
        return MeaningfulBytes<R> < 8 ? MeaningfulBytes<R> : 8;
    }
}

inline void CheckMachine(const Replayed& direct, const Replayed& through, const Layout& layout,
                         bool calleeRemovesArguments)
{
    const ProbeCall& call = through.call;
    // From where the arguments lie, which depends on where the replay ran from.
    Expect(call.espAfter - call.argumentsAt == direct.call.espAfter - direct.call.argumentsAt,
           "ESP after the call");
    if (!calleeRemovesArguments)
        Expect(call.espAfter == call.argumentsAt, "ESP after the call: the caller removes");
    Expect(call.ebx == uint32_t(PROBE_EBX) && call.esi == uint32_t(PROBE_ESI) &&
               call.edi == uint32_t(PROBE_EDI) && call.ebp == uint32_t(PROBE_EBP),
           "EBX, ESI, EDI and EBP");
    Expect(FpuTop(call.fpuStatus) == FpuTop(direct.call.fpuStatus), "the x87 stack depth");
    if (ResultInMemory(layout)) {
        Expect(call.eax == uint32_t(reinterpret_cast<uintptr_t>(through.result)),
               "EAX holds the hidden address");
    }
}

}  // namespace AbiTable
