// A row of an ABI table, checked in any program: for a signature, a reference function of
// exactly that signature and a callback whose target does the same work are called twice, once
// by compiled code and once by the assembly probe, and must leave the machine alike. Needs no C++
// runtime, so that the MSVC-mode program checks its rows as the GoogleTest suites do; each
// program defines AbiReport.
//
// The probe replays a call as the compiler made it. Its recorder captures the registers and
// stack words on the way into the reference and, from inside that call, hands over to a hook
// that replays them into the reference and into the callback: whatever the words point to, such
// as the copy of a record that the caller made for a callee, is then still alive. On x86 each
// replay runs at every stack misalignment; on x64 with junk in every bit that the convention
// leaves undefined. What must be alike: the stack pointer, the callee-saved registers (and on x86
// the x87 stack), the result where the convention puts it, and what the target received, bit
// for bit. For a record that is not trivially copyable, the convention decides how the bytes
// travel, and the target's own copy shows what arrived.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include <Thunk/Callback.h>

#include "AbiValues.h"
#if THUNK_X86
#include "Probe.h"
#else
#include "Probe64.h"
#endif

// Counts one check of a row. When it failed, `row` names the row; otherwise it is null.
void AbiReport(bool passed, const char* row, const char* what);

namespace AbiTable {

// ---- Names of types and signatures, for the report of a row that fails.

struct Text {
    char characters[768];
    size_t length;

    void Append(const char* text)
    {
        while (*text != '\0' && length + 1 < sizeof characters)
            characters[length++] = *text++;
        characters[length] = '\0';
    }

    void AppendNumber(size_t value)
    {
        char digits[24];
        size_t count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) {
            const char digit[2] = {digits[--count], '\0'};
            Append(digit);
        }
    }
};

template <class T>
struct NameOf;

#define ABI_NAME(Type, name)                                 \
    template <>                                              \
    struct NameOf<Type> {                                    \
        static void Write(Text& text) { text.Append(name); } \
    };

ABI_NAME(void, "void")
ABI_NAME(bool, "bool")
ABI_NAME(char, "char")
ABI_NAME(signed char, "signed char")
ABI_NAME(unsigned char, "unsigned char")
ABI_NAME(short, "short")
ABI_NAME(unsigned short, "unsigned short")
ABI_NAME(int, "int")
ABI_NAME(unsigned, "unsigned")
ABI_NAME(long, "long")
ABI_NAME(unsigned long, "unsigned long")
ABI_NAME(long long, "long long")
ABI_NAME(unsigned long long, "unsigned long long")
ABI_NAME(wchar_t, "wchar_t")
ABI_NAME(char16_t, "char16_t")
ABI_NAME(char32_t, "char32_t")
ABI_NAME(float, "float")
ABI_NAME(double, "double")
ABI_NAME(long double, "long double")
ABI_NAME(Enum8, "Enum8")
ABI_NAME(Enum16, "Enum16")
ABI_NAME(Enum32, "Enum32")
ABI_NAME(Enum64, "Enum64")
ABI_NAME(void (*)(int), "void (*)(int)")
ABI_NAME(int SingleBase::*, "int SingleBase::*")
ABI_NAME(int (SingleBase::*)(int), "int (SingleBase::*)(int)")
ABI_NAME(int (VirtuallyDerived::*)(int), "int (VirtuallyDerived::*)(int)")
ABI_NAME(IntDouble, "IntDouble")
ABI_NAME(FloatInt, "FloatInt")
ABI_NAME(Empty, "Empty")

#undef ABI_NAME

template <class T>
struct NameOf<const T> {
    static void Write(Text& text)
    {
        text.Append("const ");
        NameOf<T>::Write(text);
    }
};

template <class T>
struct NameOf<T*> {
    static void Write(Text& text)
    {
        NameOf<T>::Write(text);
        text.Append("*");
    }
};

template <class T>
struct NameOf<T&> {
    static void Write(Text& text)
    {
        NameOf<T>::Write(text);
        text.Append("&");
    }
};

// A record template: its name and its arguments.
template <size_t... Arguments>
void WriteTemplate(Text& text, const char* name)
{
    text.Append(name);
    const char* separator = "<";
    ((text.Append(separator), text.AppendNumber(Arguments), separator = ", "), ...);
    text.Append(">");
}

template <size_t N>
struct NameOf<Bytes<N>> {
    static void Write(Text& text) { WriteTemplate<N>(text, "Bytes"); }
};

template <size_t N, size_t A>
struct NameOf<Aligned<N, A>> {
    static void Write(Text& text) { WriteTemplate<N, A>(text, "Aligned"); }
};

template <size_t N>
struct NameOf<AlignedMember<N>> {
    static void Write(Text& text) { WriteTemplate<N>(text, "AlignedMember"); }
};

template <size_t N, size_t A>
struct NameOf<NestedAligned<N, A>> {
    static void Write(Text& text) { WriteTemplate<N, A>(text, "NestedAligned"); }
};

template <size_t N>
struct NameOf<Packed<N>> {
    static void Write(Text& text) { WriteTemplate<N>(text, "Packed"); }
};

template <size_t N>
struct NameOf<Copied<N>> {
    static void Write(Text& text) { WriteTemplate<N>(text, "Copied"); }
};

template <size_t N>
struct NameOf<Destructed<N>> {
    static void Write(Text& text) { WriteTemplate<N>(text, "Destructed"); }
};

// ---- A signature: its result, parameters and convention, and the reference function.

template <class R, class... A>
R Compute(A... arguments);

template <class Function>
struct Call;

#define ABI_CALL(CONVENTION, name, calleeRemovesArguments)                     \
    template <class R, class... A>                                             \
    struct Call<R CONVENTION(A...)> {                                          \
        using Result = R;                                                      \
        using Parameters = std::tuple<A...>;                                   \
        static constexpr const char* Convention = name;                        \
        static constexpr bool CalleeRemovesArguments = calleeRemovesArguments; \
        /* Windows callers promise 4-byte stack alignment: realign as the */   \
        /* adapters do. */                                                     \
        THUNK_ALIGNS_STACK static R CONVENTION Reference(A... arguments)       \
        {                                                                      \
            return Compute<R, A...>(arguments...);                             \
        }                                                                      \
    };

#if THUNK_X86
ABI_CALL(__cdecl, " __cdecl", false)
ABI_CALL(__stdcall, " __stdcall", true)
ABI_CALL(__fastcall, " __fastcall", true)
#else
ABI_CALL(, "", false)
#endif

#undef ABI_CALL

template <class R, class... A>
void WriteSignature(Text& text, const char* convention, std::tuple<A...>*)
{
    NameOf<R>::Write(text);
    text.Append(convention);
    text.Append("(");
    [[maybe_unused]] const char* separator = "";
    ((text.Append(separator), NameOf<A>::Write(text), separator = ", "), ...);
    text.Append(")");
}

// ---- Reporting: the row being checked names itself only when a check fails.

struct RowName {
    void (*write)(Text& text);  // the signature
    long index;                 // of a generated row, or -1
    const char* stage;          // which call: compiled, or replayed by the probe
};

inline RowName g_row;
inline Text g_rowText;

inline void Expect(bool passed, const char* what)
{
    if (passed) {
        AbiReport(true, nullptr, what);
        return;
    }
    Text& text = g_rowText;
    text.length = 0;
    if (g_row.index >= 0) {
        text.Append("generated #");
        text.AppendNumber(size_t(g_row.index));
        text.Append(" ");
    }
    g_row.write(text);
    text.Append(" [");
    text.Append(g_row.stage);
    text.Append("]");
    AbiReport(false, text.characters, what);
}

// ---- What the reference and the target do: record what they received, and return a result
// made from it.

constexpr size_t MaxParameters = 16;

struct Received {
    uint32_t count;
    uint32_t length;
    uint16_t ends[MaxParameters];  // where each argument's bytes end
    uint8_t bytes[800];
};

inline bool Same(const Received& a, const Received& b)
{
    return a.count == b.count && a.length == b.length &&
           memcmp(a.ends, b.ends, a.count * sizeof *a.ends) == 0 &&
           memcmp(a.bytes, b.bytes, a.length) == 0;
}

inline Received g_received;
inline uintptr_t g_alignedLocal;

// Records one argument as its parameter type A receives it: a value as its meaningful bytes, a
// reference as the address that it refers to.
template <class A, class T>
void Receive(Received& into, const T& argument)
{
    const T* address = &argument;
    const void* bytes = &argument;
    size_t size = MeaningfulBytes<T>;
    if constexpr (std::is_reference_v<A>) {
        bytes = &address;
        size = sizeof address;
    }
    if (into.count == MaxParameters || into.length + size > sizeof into.bytes)
        return;  // cannot happen for a row that compiles (see CheckRowOf)
    memcpy(into.bytes + into.length, bytes, size);
    into.length += uint32_t(size);
    into.ends[into.count++] = uint16_t(into.length);
}

inline uint32_t Checksum(const Received& received)
{
    uint32_t sum = 2166136261u;
    for (uint32_t i = 0; i < received.length; ++i)
        sum = (sum ^ received.bytes[i]) * 16777619u;
    return sum;
}

template <class R, class... A>
R Compute(A... arguments)
{
    g_received = Received();
    (Receive<A>(g_received, arguments), ...);
    // movaps faults unless the stack that the target got is 16-byte aligned.
    alignas(16) float local[4];
    __asm__ volatile("movaps %%xmm0, %0" : "=m"(local));
    g_alignedLocal = reinterpret_cast<uintptr_t>(local);
    if constexpr (!std::is_void_v<R>) {
        R result;
        Fill(result, Checksum(g_received));
        return result;
    }
}

// What the target must receive for these arguments.
template <class... A>
void ReceiveAll(Received& expected, const std::tuple<A...>& arguments)
{
    expected = Received();
    std::apply([&expected](const auto&... a) { (Receive<A>(expected, a), ...); }, arguments);
}

template <class T>
constexpr size_t StackBytes = std::is_reference_v<T> ? sizeof(void*) : (sizeof(T) + 3) / 4 * 4;

// The arguments of the row being checked, for the hook.
struct RowCall {
    const void* callback;
    const void* arguments;  // the std::tuple of the row's arguments
    int replays;            // how often the hook ran
};

inline RowCall g_call;
inline Received g_expected;

// ---- The compiled half: the callback and the reference called by compiled code with the same
// arguments give the same result, and the target receives the arguments.

template <class R, class Function, class... A>
void CheckCompiledCalls(Function* reference, Function* callback, const std::tuple<A...>& arguments)
{
    g_row.stage = "compiled";
    if constexpr (std::is_void_v<R>) {
        std::apply(reference, arguments);
        Expect(Same(g_received, g_expected), "what the reference received");
        std::apply(callback, arguments);
        Expect(Same(g_received, g_expected), "what the target received");
    } else {
        const R direct = std::apply(reference, arguments);
        Expect(Same(g_received, g_expected), "what the reference received");
        const R through = std::apply(callback, arguments);
        Expect(Same(g_received, g_expected), "what the target received");
        Expect(memcmp(&through, &direct, MeaningfulBytes<R>) == 0, "the result");
    }
}

// ---- The probe's half.

// The result memory of a replayed call, for a hidden address.
constexpr size_t ResultBytes = 64;
constexpr uint8_t Untouched = 0xEE;

// Whether a replay that was given `result` as the hidden address returned the record there: the
// address comes back in EAX or RAX, and the meaningful bytes are written.
template <class R>
bool ReturnedThrough(const uint8_t* result, uintptr_t returned)
{
    bool filled = MeaningfulBytes<R> == 0;
    for (size_t i = 0; i < MeaningfulBytes<R>; ++i)
        filled = filled || result[i] != Untouched;
    return filled && returned == reinterpret_cast<uintptr_t>(result);
}

// The bytes of a result that fits registers: from EAX and EDX, or from RAX.
template <class R>
constexpr size_t RegisterResultBytes = MeaningfulBytes<R> < sizeof(uint64_t) ? MeaningfulBytes<R>
                                                                             : sizeof(uint64_t);

#if THUNK_X86

// ---- x86: one call as the compiler made it.

struct Layout {
    uint32_t ecx, edx;
    uint32_t words[PROBE_ENTRY_STACK_WORDS - 1];  // from the first argument up
    int resultWord;                               // the word that holds the hidden address
    bool resultInEcx;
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

inline void Capture(Layout& layout)
{
    layout.ecx = g_probeEntry.ecx;
    layout.edx = g_probeEntry.edx;
    memcpy(layout.words, g_probeEntry.stack + 1, sizeof layout.words);
    layout.resultWord = -1;
    layout.resultInEcx = false;
}

inline void Replay(Replayed& replayed, const Layout& layout, const void* target,
                   uint32_t misalignment, bool resultInSt0)
{
    memset(&replayed.call, 0, sizeof replayed.call);
    memset(replayed.result, Untouched, sizeof replayed.result);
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
    call.misalignment = misalignment;
    call.resultInSt0 = resultInSt0;
    call.registerArguments = 1;
    call.ecxIn = ecx;
    call.edxIn = layout.edx;
    g_received = Received();
    RunProbeCall(&call);
    replayed.received = g_received;
}

// A record that comes back in memory comes through a hidden address, passed first: in ECX for
// __fastcall, in the first stack word otherwise. Which of the two it is, if any, the reference
// shows: given our memory there, it fills it and returns its address in EAX.
template <class R>
void FindHiddenAddress(Layout& layout, const void* reference)
{
    if constexpr (std::is_class_v<R> || std::is_union_v<R> || std::is_member_pointer_v<R>) {
        const bool guesses[] = {true, false};
        for (const bool inEcx : guesses) {
            Layout& guess = g_guess;
            guess = layout;
            guess.resultInEcx = inEcx;
            guess.resultWord = inEcx ? -1 : 0;
            Replay(g_direct, guess, reference, 0, false);
            if (ReturnedThrough<R>(g_direct.result, g_direct.call.eax)) {
                layout = guess;
                return;
            }
        }
    }
}

constexpr uint16_t FpuTop(uint16_t status)
{
    return (status >> 11) & 7;
}

// The meaningful bytes of the result where the convention put it: EAX and EDX, ST0, or the
// caller's memory.
template <class R>
size_t ResultOf(const Replayed& replayed, bool inMemory, uint8_t* bytes)
{
    const ProbeCall& call = replayed.call;
    if constexpr (std::is_void_v<R>) {
        return 0;
    } else if constexpr (std::is_floating_point_v<R>) {
        memcpy(bytes, call.st0Extended, sizeof call.st0Extended);
        return sizeof call.st0Extended;
    } else {
        if (inMemory) {
            memcpy(bytes, replayed.result, MeaningfulBytes<R>);
            return MeaningfulBytes<R>;
        }
        memcpy(bytes, &call.eax, 4);
        memcpy(bytes + 4, &call.edx, 4);
        return RegisterResultBytes<R>;
    }
}

// What the through call must share with the direct one, at the machine level.
inline void CheckMachine(const Replayed& direct, const Replayed& through, bool calleeRemoves,
                         bool inMemory)
{
    const ProbeCall& call = through.call;
    // From where the arguments lie, which depends on where the replay ran from.
    Expect(call.espAfter - call.argumentsAt == direct.call.espAfter - direct.call.argumentsAt,
           "ESP after the call");
    if (!calleeRemoves)
        Expect(call.espAfter == call.argumentsAt, "ESP after the call: the caller removes");
    Expect(call.ebx == uint32_t(PROBE_EBX) && call.esi == uint32_t(PROBE_ESI) &&
               call.edi == uint32_t(PROBE_EDI) && call.ebp == uint32_t(PROBE_EBP),
           "EBX, ESI, EDI and EBP");
    Expect(FpuTop(call.fpuStatus) == FpuTop(direct.call.fpuStatus), "the x87 stack depth");
    if (inMemory) {
        Expect(call.eax == uint32_t(reinterpret_cast<uintptr_t>(through.result)),
               "EAX holds the hidden address");
    }
    Expect(Same(through.received, g_expected), "what the target received");
    Expect(Same(direct.received, g_expected), "what the reference received");
    Expect(g_alignedLocal % 16 == 0, "the target's stack is 16-byte aligned");
}

inline const char* const MisalignedStages[] = {"probe, misaligned by 0", "probe, misaligned by 4",
                                               "probe, misaligned by 8", "probe, misaligned by 12"};

// The hook: entered from inside the recorded call.
template <class Function>
void ReplayCapturedCall()
{
    using R = typename Call<Function>::Result;
    ++g_call.replays;
    const void* reference = reinterpret_cast<const void*>(&Call<Function>::Reference);
    Layout& layout = g_layout;
    Capture(layout);
    FindHiddenAddress<R>(layout, reference);
    const bool inMemory = layout.resultWord >= 0 || layout.resultInEcx;
    for (uint32_t misalignment = 0; misalignment < 16; misalignment += 4) {
        g_row.stage = MisalignedStages[misalignment / 4];
        Replay(g_direct, layout, reference, misalignment, std::is_floating_point_v<R>);
        Replay(g_through, layout, g_call.callback, misalignment, std::is_floating_point_v<R>);
        CheckMachine(g_direct, g_through, Call<Function>::CalleeRemovesArguments, inMemory);
        uint8_t direct[ResultBytes];
        uint8_t through[ResultBytes];
        const size_t size = ResultOf<R>(g_direct, inMemory, direct);
        ResultOf<R>(g_through, inMemory, through);
        Expect(memcmp(through, direct, size) == 0, "the result");
    }
}

#else

// ---- x64: one call as the compiler made it.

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

inline void Capture(Layout& layout)
{
    memcpy(layout.integer, g_probe64Entry.integer, sizeof layout.integer);
    memcpy(layout.vector, g_probe64Entry.vector, sizeof layout.vector);
    memcpy(layout.stack, g_probe64Entry.stack, sizeof layout.stack);
    layout.resultInMemory = false;
}

inline void Replay(Replayed& replayed, const Layout& layout, const void* target)
{
    memset(&replayed.call, 0, sizeof replayed.call);
    memset(replayed.result, Untouched, sizeof replayed.result);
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

// Junk everywhere at `position` but in the bytes that carry the argument `value` of type A. Every
// argument takes one position: a value that fits in 1, 2, 4 or 8 bytes, or an address. Scalars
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
        defined = sizeof(T) <= 8 ? sizeof(T) : 8;  // MinGW's long double goes by address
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
}

// A record that comes back in memory comes through a hidden address in RCX; the reference
// shows whether it does: given our memory there, it fills it and returns its address in RAX.
template <class R>
bool ResultInMemory(const Layout& layout, const void* reference)
{
    if constexpr (std::is_void_v<R>) {
        return false;
    } else {
        Layout guess = layout;
        guess.resultInMemory = true;
        Replay(g_direct, guess, reference);
        return ReturnedThrough<R>(g_direct.result, g_direct.call.rax);
    }
}

// The meaningful bytes of the result where the convention put it: RAX, XMM0 or the caller's
// memory.
template <class R>
size_t ResultOf(const Replayed& replayed, bool inMemory, uint8_t* bytes)
{
    const Probe64Call& call = replayed.call;
    if constexpr (std::is_void_v<R>) {
        return 0;
    } else {
        if (inMemory) {
            memcpy(bytes, replayed.result, MeaningfulBytes<R>);
            return MeaningfulBytes<R>;
        }
        if constexpr (std::is_floating_point_v<R> && sizeof(R) <= 8) {
            memcpy(bytes, call.xmm0, sizeof(R));
            return sizeof(R);
        }
        memcpy(bytes, &call.rax, sizeof call.rax);
        return RegisterResultBytes<R>;
    }
}

inline void CheckMachine(const Replayed& direct, const Replayed& through, bool inMemory)
{
    const Probe64Call& call = through.call;
    Expect(call.rspAfter == call.rspAtCall, "RSP after the call");
    Expect(memcmp(call.nonvolatile, g_probe64Markers, sizeof call.nonvolatile) == 0,
           "RBX, RBP, RDI, RSI, R12 to R15");
    Expect(memcmp(call.xmmNonvolatile, g_probe64VectorMarkers, sizeof call.xmmNonvolatile) == 0,
           "XMM6 to XMM15");
    if (inMemory) {
        Expect(call.rax == reinterpret_cast<uintptr_t>(through.result),
               "RAX holds the hidden address");
    }
    Expect(Same(through.received, g_expected), "what the target received");
    Expect(Same(direct.received, g_expected), "what the reference received");
    Expect(g_alignedLocal % 16 == 0, "the target's stack is 16-byte aligned");
}

// The hook: entered from inside the recorded call.
template <class Function>
void ReplayCapturedCall()
{
    using R = typename Call<Function>::Result;
    using Parameters = typename Call<Function>::Parameters;
    ++g_call.replays;
    g_row.stage = "probe";
    const void* reference = reinterpret_cast<const void*>(&Call<Function>::Reference);
    Layout layout;
    Capture(layout);
    layout.resultInMemory = ResultInMemory<R>(layout, reference);
    AddJunk(layout, layout.resultInMemory ? 1 : 0,
            *static_cast<const Parameters*>(g_call.arguments),
            std::make_index_sequence<std::tuple_size_v<Parameters>>());
    Replay(g_direct, layout, reference);
    Replay(g_through, layout, g_call.callback);
    CheckMachine(g_direct, g_through, layout.resultInMemory);
    uint8_t direct[ResultBytes];
    uint8_t through[ResultBytes];
    const size_t size = ResultOf<R>(g_direct, layout.resultInMemory, direct);
    ResultOf<R>(g_through, layout.resultInMemory, through);
    Expect(memcmp(through, direct, size) == 0, "the result");
}

#endif

// ---- A row.

template <class Function, class R, class... A>
void CheckRowOf(std::tuple<A...>*)
{
    static_assert(sizeof...(A) <= MaxParameters &&
                      (StackBytes<A> + ... + size_t(0)) <= sizeof(Received::bytes),
                  "more arguments than the table records");
    static_assert(FitsTheProbe<A...>, "more arguments than the probe replays");
    Function* reference = &Call<Function>::Reference;
    Thunk::Callback<Function> callback(
        [](A... arguments) { return Compute<R, A...>(arguments...); });
    const std::tuple<A...> arguments = ArgumentsFor<A...>(std::index_sequence_for<A...>());
    ReceiveAll(g_expected, arguments);

    CheckCompiledCalls<R>(reference, callback.get(), arguments);

    // The same call, recorded on its way into the reference and replayed from inside it.
    g_call = {reinterpret_cast<const void*>(callback.get()), &arguments, 0};
    HookRecorder(&ReplayCapturedCall<Function>, reinterpret_cast<const void*>(reference));
    // Opaque, so that the compiler calls the recorder as a function of the row's signature.
    Function* recorder = reinterpret_cast<Function*>(RecorderCode());
    __asm__ volatile("" : "+r"(recorder));
    std::apply(recorder, arguments);
    HookRecorder(nullptr, nullptr);
    g_row.stage = "probe";
    Expect(g_call.replays == 1, "the probe's replays ran");
}

template <class Function>
void WriteName(Text& text)
{
    using C = Call<Function>;
    WriteSignature<typename C::Result>(text, C::Convention,
                                       static_cast<typename C::Parameters*>(nullptr));
}

// Checks the signature Function: a hand-written row, or a generated one with its index.
template <class Function>
void CheckRow(long index = -1)
{
    g_row = {&WriteName<Function>, index, "compiled"};
    using C = Call<Function>;
    CheckRowOf<Function, typename C::Result>(static_cast<typename C::Parameters*>(nullptr));
}

// Checks R(A...) in every convention of the processor.
template <class R, class... A>
void CheckEveryConvention()
{
#if THUNK_X86
    CheckRow<R __cdecl(A...)>();
    CheckRow<R __stdcall(A...)>();
    CheckRow<R __fastcall(A...)>();
#else
    CheckRow<R(A...)>();
#endif
}

}  // namespace AbiTable
