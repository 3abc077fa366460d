// A row of an ABI table, checked in any program: for a signature, a reference function of
// exactly that signature and a callback whose target does the same work are called twice, once
// by compiled code and once by the assembly probe, and must leave the machine alike. Needs no C++
// runtime, so that the MSVC-mode program checks its rows as the GoogleTest suites do; each
// program defines AbiReport.
//
// The probe replays a call as the compiler made it. Its recorder captures the registers and
// stack words on the way into the reference and, from inside that call, hands over to a hook
// that replays them into the reference and into the callback: whatever the words point to, such
// as the copy of a record that the caller made for a callee, is then still alive. Each replay
// has junk in every bit that the convention leaves undefined, and on x86 runs at every stack
// misalignment. What must be alike: the stack pointer, the registers that the convention keeps
// (and on x86 the x87 stack), the result where the convention puts it, and what the target
// received, bit for bit. For a record that is not trivially copyable, the convention decides how
// the bytes travel, and the target's own copy shows what arrived.
//
// What is the same on every processor is here: the names of a row's types, the report, what a
// target received, the compiled half and the check of a row. What a processor's convention
// decides is in its machine model, AbiMachineX86.h, AbiMachineX64.h or AbiMachineArm64.h, each
// with its own probe, and each giving the same things in namespace AbiTable:
//   Layout, Replayed, g_layout, g_direct, g_through
//                      a call's registers and stack words; one replay of it and what it left
//   RecorderCode(), HookRecorder(hook, next)
//                      the probe's recorder, and what it hands over to
//   FitsTheProbe<A...> whether the probe passes arguments A... and a result's address
//   RecordStackAlignment()
//                      called by the target: its stack pointer, into g_alignedLocal
//   Capture(layout)    the call that the recorder saw
//   FindResult<Function>(layout, reference)
//                      where the result lives: in registers, or in memory whose address the
//                      reference shows where it takes
//   AddJunk<Function>(layout, arguments)
//                      junk in every bit that the convention leaves undefined: a model of where
//                      the arguments lie, which shows itself wrong as soon as the reference
//                      receives junk
//   Replays, ReplayStage(replay), Replay(replayed, layout, target, replay)
//                      the replays of each call, their names, and one of them
//   ResultOf<R>(replayed, layout, bytes)
//                      the meaningful bytes of the result, where the convention put it
//   CheckMachine(direct, through, layout, calleeRemovesArguments)
//                      what the call through the callback must leave as the reference's did
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include <windows.h>

#include <Thunk/Callback.h>

#include "AbiValues.h"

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
#if ABI_INT128
ABI_NAME(Int128, "__int128")
ABI_NAME(UnsignedInt128, "unsigned __int128")
#endif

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

template <class Member, size_t Count>
void WriteFloats(Text& text, const char* name)
{
    text.Append(name);
    text.Append("<");
    NameOf<Member>::Write(text);
    text.Append(", ");
    text.AppendNumber(Count);
    text.Append(">");
}

template <class Member, size_t Count>
struct NameOf<Floats<Member, Count>> {
    static void Write(Text& text) { WriteFloats<Member, Count>(text, "Floats"); }
};

template <class Member, size_t Count>
struct NameOf<NestedFloats<Member, Count>> {
    static void Write(Text& text) { WriteFloats<Member, Count>(text, "NestedFloats"); }
};

// ---- A signature: its result, parameters and convention, and the reference function.

// What the reference and the target do, given the state of the target object: the reference's
// is a constant, the target's lives in its callback's slot.
template <class R, class... A>
R Compute(uint64_t state, A... arguments);

constexpr uint64_t TargetState = 0x57A7E0F7A26E7000ull;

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
            return Compute<R, A...>(TargetState, arguments...);                \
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
inline bool g_rowRunning;
inline void* g_faultHandler;

// The row's name as reports give it: "generated #N " for a generated row, then its signature and
// the stage that ran, in brackets.
inline void AppendRowName(Text& text)
{
    if (g_row.index >= 0) {
        text.Append("generated #");
        text.AppendNumber(size_t(g_row.index));
        text.Append(" ");
    }
    g_row.write(text);
    text.Append(" [");
    text.Append(g_row.stage);
    text.Append("]");
}

inline void Expect(bool passed, const char* what)
{
    if (passed) {
        AbiReport(true, nullptr, what);
        return;
    }
    Text& text = g_rowText;
    text.length = 0;
    AppendRowName(text);
    AbiReport(false, text.characters, what);
}

// A row whose call faults ends the program, with the row's name: the fault cannot be reported as
// a failed check and carried on from, and an unwinder would have to go through the probe's
// frames, which have no unwind information (Wine's on ARM64 then never ends).
inline LONG CALLBACK EndOnFault(EXCEPTION_POINTERS* exception)
{
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    const bool fault = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR ||
                       code == EXCEPTION_ILLEGAL_INSTRUCTION ||
                       code == EXCEPTION_PRIV_INSTRUCTION ||
                       code == EXCEPTION_DATATYPE_MISALIGNMENT || code == EXCEPTION_STACK_OVERFLOW;
    if (!g_rowRunning || !fault)
        return EXCEPTION_CONTINUE_SEARCH;
    Text& text = g_rowText;
    text.length = 0;
    text.Append("FAIL ABI ");
    AppendRowName(text);
    text.Append(": the call faulted\n");
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.characters, DWORD(text.length), &written,
              nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_CONTINUE_SEARCH;
}

// ---- What the reference and the target do: record what they received, and return a result
// made from it.

constexpr size_t MaxParameters = 24;

struct Received {
    uint64_t state;  // of the object that received them
    uint32_t count;
    uint32_t length;
    uint16_t ends[MaxParameters];  // where each argument's bytes end
    uint8_t bytes[800];
};

inline bool Same(const Received& a, const Received& b)
{
    return a.state == b.state && a.count == b.count && a.length == b.length &&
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

// What the target must receive for these arguments.
template <class... A>
void ReceiveAll(Received& expected, const std::tuple<A...>& arguments)
{
    expected = Received();
    expected.state = TargetState;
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

// The result memory of a replayed call, for a hidden address, and what it holds before the
// call. A reference that writes its result there may write the very bytes that it held, so
// whether it did is asked with two patterns in turn.
constexpr size_t ResultBytes = 64;
constexpr uint8_t UntouchedPatterns[] = {0xEE, 0x11};
inline uint8_t g_untouched = UntouchedPatterns[0];

// Whether a replay that was given `result` as the hidden address wrote the meaningful bytes of
// an R there.
template <class R>
bool Filled(const uint8_t* result)
{
    bool filled = false;
    for (size_t i = 0; i < MeaningfulBytes<R>; ++i)
        filled = filled || result[i] != g_untouched;
    return filled;
}

// Whether a guess of where the result's address goes holds: `replay` replays it and tells
// whether the reference took the address (wrote its result there, and returned the address if
// the convention asks it to), with the result memory holding one pattern and then the other.
template <class Replay>
bool TakesTheAddress(Replay replay)
{
    bool taken = false;
    for (const uint8_t pattern : UntouchedPatterns) {
        g_untouched = pattern;
        taken = taken || replay();
    }
    g_untouched = UntouchedPatterns[0];
    return taken;
}

}  // namespace AbiTable

#if THUNK_X86
#include "AbiMachineX86.h"
#elif THUNK_X64
#include "AbiMachineX64.h"
#else
#include "AbiMachineArm64.h"
#endif

namespace AbiTable {

template <class R, class... A>
R Compute(uint64_t state, A... arguments)
{
    g_received = Received();
    g_received.state = state;
    (Receive<A>(g_received, arguments), ...);
    RecordStackAlignment();
    if constexpr (!std::is_void_v<R>) {
        R result;
        Fill(result, Checksum(g_received));
        return result;
    }
}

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

// ---- The probe's half: the hook, entered from inside the recorded call.

template <class Function>
void ReplayCapturedCall()
{
    using C = Call<Function>;
    using R = typename C::Result;
    ++g_call.replays;
    g_row.stage = "probe";
    const void* reference = reinterpret_cast<const void*>(&C::Reference);
    Layout& layout = g_layout;
    Capture(layout);
    FindResult<Function>(layout, reference);
    AddJunk<Function>(layout, *static_cast<const typename C::Parameters*>(g_call.arguments));
    for (size_t replay = 0; replay < Replays; ++replay) {
        g_row.stage = ReplayStage(replay);
        Replay(g_direct, layout, reference, replay);
        Replay(g_through, layout, g_call.callback, replay);
        CheckMachine(g_direct, g_through, layout, C::CalleeRemovesArguments);
        Expect(Same(g_through.received, g_expected), "what the target received");
        Expect(Same(g_direct.received, g_expected), "what the reference received");
        Expect(g_alignedLocal % 16 == 0, "the target's stack is 16-byte aligned");
        uint8_t direct[ResultBytes];
        uint8_t through[ResultBytes];
        const size_t size = ResultOf<R>(g_direct, layout, direct);
        ResultOf<R>(g_through, layout, through);
        Expect(memcmp(through, direct, size) == 0, "the result");
    }
}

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
        [state = TargetState](A... arguments) { return Compute<R, A...>(state, arguments...); });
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
    if (g_faultHandler == nullptr)
        g_faultHandler = AddVectoredExceptionHandler(1, &EndOnFault);
    g_row = {&WriteName<Function>, index, "compiled"};
    g_rowRunning = true;
    using C = Call<Function>;
    CheckRowOf<Function, typename C::Result>(static_cast<typename C::Parameters*>(nullptr));
    g_rowRunning = false;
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
