// Calls through Callback, bit for bit against direct calls of functions of the same signature:
// one table of signatures, each through every caller convention.
//
// For each row, a reference function of exactly the signature and a callback whose target does
// the same work are called twice: once by compiled code, and once by the assembly probe, which
// replays the registers and stack words that the compiler passes for such a call (captured on
// the way into the reference) at every stack misalignment. Both must leave the machine alike:
// ESP, the callee-saved registers, the x87 stack, the result in EAX, EDX:EAX, ST0 or the caller's
// memory, and the arguments that the target received.
#include <stdint.h>
#include <string.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "AbiRows.h"
#include "Probe.h"

namespace {

// The references: functions of exactly the row's signature. Windows callers promise 4-byte
// stack alignment, so they realign as the adapters do.
template <class R, class... A>
struct References {
    THUNK_ALIGNS_STACK static R __cdecl Cdecl(A... arguments)
    {
        return Compute<R, A...>(arguments...);
    }
    THUNK_ALIGNS_STACK static R __stdcall Stdcall(A... arguments)
    {
        return Compute<R, A...>(arguments...);
    }
    THUNK_ALIGNS_STACK static R __fastcall Fastcall(A... arguments)
    {
        return Compute<R, A...>(arguments...);
    }
};

// ---- The caller conventions.

struct CdeclCaller {
    template <class R, class... A>
    using Function = R __cdecl(A...);
    template <class R, class... A>
    static Function<R, A...>* Reference()
    {
        return &References<R, A...>::Cdecl;
    }
    static constexpr bool CalleeRemovesArguments = false;
    static constexpr const char* Name = "__cdecl";
};

struct StdcallCaller {
    template <class R, class... A>
    using Function = R __stdcall(A...);
    template <class R, class... A>
    static Function<R, A...>* Reference()
    {
        return &References<R, A...>::Stdcall;
    }
    static constexpr bool CalleeRemovesArguments = true;
    static constexpr const char* Name = "__stdcall";
};

struct FastcallCaller {
    template <class R, class... A>
    using Function = R __fastcall(A...);
    template <class R, class... A>
    static Function<R, A...>* Reference()
    {
        return &References<R, A...>::Fastcall;
    }
    static constexpr bool CalleeRemovesArguments = true;
    static constexpr const char* Name = "__fastcall";
};

// ---- One call, as the compiler makes it, captured on the way into the reference.

struct Layout {
    uint32_t ecx, edx;
    uint32_t words[PROBE_ENTRY_STACK_WORDS - 1];  // from the first argument up
    int resultWord = -1;                          // the word that holds the hidden address
    bool resultInEcx = false;
};

template <class Function, class R, class... A, size_t... I>
Layout Capture(Function* reference, const std::tuple<A...>& arguments, std::index_sequence<I...>)
{
    g_probeEntryNext = reinterpret_cast<const void*>(reference);
    // Opaque, so that the compiler calls the recorder as a function of the row's signature.
    Function* recorder = reinterpret_cast<Function*>(&ProbeEntryRecorder);
    __asm__ volatile("" : "+r"(recorder));
    static_cast<void>(recorder(std::get<I>(arguments)...));
    Layout layout;
    layout.ecx = g_probeEntry.ecx;
    layout.edx = g_probeEntry.edx;
    memcpy(layout.words, g_probeEntry.stack + 1, sizeof layout.words);
    return layout;
}

struct Replayed {
    ProbeCall call;
    std::vector<std::vector<uint8_t>> received;
    alignas(32) uint8_t result[32];  // the caller's result memory, for a hidden address,
                                     // as aligned as any record result
};

template <class R>
Replayed Replay(const Layout& layout, const void* target, uint32_t misalignment)
{
    Replayed replayed{};
    memset(replayed.result, 0xEE, sizeof replayed.result);
    Layout words = layout;
    const uint32_t resultAddress = uint32_t(reinterpret_cast<uintptr_t>(replayed.result));
    if (layout.resultInEcx)
        words.ecx = resultAddress;
    if (layout.resultWord >= 0)
        words.words[layout.resultWord] = resultAddress;
    ProbeCall& call = replayed.call;
    call.target = target;
    call.argumentBytes = sizeof words.words;
    call.arguments = words.words;
    call.misalignment = misalignment;
    call.resultInSt0 = std::is_floating_point_v<R>;
    call.registerArguments = 1;
    call.ecxIn = words.ecx;
    call.edxIn = words.edx;
    g_received.clear();
    RunProbeCall(&call);
    replayed.received = g_received;
    return replayed;
}

// A record that comes back in memory comes through a hidden address, passed first: in ECX for
// __fastcall, in the first stack word otherwise. Which of the two it is, if any, the reference
// shows: given our memory there, it fills it and returns its address in EAX.
template <class R>
void FindHiddenAddress(Layout& layout, const void* reference)
{
    if constexpr (std::is_class_v<R>) {
        for (bool inEcx : {true, false}) {
            Layout guess = layout;
            guess.resultInEcx = inEcx;
            guess.resultWord = inEcx ? -1 : 0;
            const Replayed replayed = Replay<R>(guess, reference, 0);
            bool filled = false;
            for (size_t i = 0; i < sizeof(R); ++i)
                filled = filled || replayed.result[i] != 0xEE;
            if (replayed.call.eax == uint32_t(reinterpret_cast<uintptr_t>(replayed.result)) &&
                filled) {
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

template <class T>
constexpr size_t StackBytes = std::is_reference_v<T> ? 4 : (sizeof(T) + 3) / 4 * 4;

// The meaningful bytes of the result where the convention puts it: EAX and EDX, ST0, or the
// caller's memory (then EAX holds its address).
template <class R>
std::vector<uint8_t> ResultOf(const Replayed& replayed, bool inMemory)
{
    const ProbeCall& call = replayed.call;
    if constexpr (std::is_void_v<R>) {
        return {};
    } else if constexpr (std::is_floating_point_v<R>) {
        return std::vector<uint8_t>(call.st0Extended, call.st0Extended + 10);
    } else {
        constexpr size_t bytes = MeaningfulBytes<R>;
        if (inMemory)
            return std::vector<uint8_t>(replayed.result, replayed.result + bytes);
        uint8_t registers[8];
        memcpy(registers, &call.eax, 4);
        memcpy(registers + 4, &call.edx, 4);
        return std::vector<uint8_t>(registers, registers + (bytes <= 8 ? bytes : 8));
    }
}

template <class Caller, class R, class... A>
void CheckRow()
{
    SCOPED_TRACE(Caller::Name);
    using Function = typename Caller::template Function<R, A...>;
    Function* reference = Caller::template Reference<R, A...>();
    Thunk::Callback<Function> callback(
        [](A... arguments) { return Compute<R, A...>(arguments...); });
    const std::tuple<A...> arguments = ArgumentsFor<A...>(std::index_sequence_for<A...>());
    const auto expected = Expected(arguments);

    CheckCompiledCalls<Function, R>(reference, callback.get(), arguments, expected);

    // The same calls, replayed by the probe.
    Layout layout = Capture<Function, R>(reference, arguments, std::index_sequence_for<A...>());
    FindHiddenAddress<R>(layout, reinterpret_cast<const void*>(reference));
    const size_t argumentBytes =
        (layout.resultWord >= 0 ? 4 : 0) + (StackBytes<A> + ... + size_t(0));
    for (uint32_t misalignment : {0u, 4u, 8u, 12u}) {
        SCOPED_TRACE(misalignment);
        const Replayed direct =
            Replay<R>(layout, reinterpret_cast<const void*>(reference), misalignment);
        const Replayed through =
            Replay<R>(layout, reinterpret_cast<const void*>(callback.get()), misalignment);
        const ProbeCall& call = through.call;

        EXPECT_EQ(call.espAfter, direct.call.espAfter) << "ESP after the call";
        // Where the arguments lie is plain for __cdecl and __stdcall: all on the stack.
        if (!Caller::CalleeRemovesArguments) {
            EXPECT_EQ(call.espAfter, call.argumentsAt);
        } else if (!std::is_same_v<Caller, FastcallCaller>) {
            EXPECT_EQ(call.espAfter - call.argumentsAt, argumentBytes);
        }
        EXPECT_EQ(call.ebx, uint32_t(PROBE_EBX));
        EXPECT_EQ(call.esi, uint32_t(PROBE_ESI));
        EXPECT_EQ(call.edi, uint32_t(PROBE_EDI));
        EXPECT_EQ(call.ebp, uint32_t(PROBE_EBP));
        EXPECT_EQ(FpuTop(call.fpuStatus), FpuTop(direct.call.fpuStatus)) << "x87 stack depth";

        const bool inMemory = layout.resultWord >= 0 || layout.resultInEcx;
        if (inMemory) {
            EXPECT_EQ(call.eax, uint32_t(reinterpret_cast<uintptr_t>(through.result)))
                << "EAX holds the hidden address";
        }
        EXPECT_EQ(ResultOf<R>(through, inMemory), ResultOf<R>(direct, inMemory)) << "the result";
        EXPECT_EQ(through.received, expected) << "what the target received";
        EXPECT_EQ(direct.received, expected) << "what the reference received";
        EXPECT_EQ(g_alignedLocal % 16, 0u);
    }
}

// ---- The table.

template <class Signature>
struct Row;

template <class R, class... A>
struct Row<R(A...)> {
    static void Check()
    {
        CheckRow<CdeclCaller, R, A...>();
        CheckRow<StdcallCaller, R, A...>();
        CheckRow<FastcallCaller, R, A...>();
    }
};

template <class Signature>
class CallbackAbi : public ::testing::Test {};

// A signature a line.
// clang-format off
using Signatures = ::testing::Types<
    void(),
    int(int, int),
    char(char, short, int),
    unsigned short(unsigned char, bool, unsigned short),
    long long(long long, int),               // a first argument of eight bytes
    double(double, int),                     // a first argument that is a double
    float(float, float),
    long double(long double, char),
    void*(void*, const char*),
    int(int, int, int, int, int, int),
    double(float, double, long long, int),
    int(int&, const double&),
    int(Bytes<1>, Bytes<3>, Bytes<5>, Bytes<24>),  // records by value
    int(Bytes<2>, Bytes<4>, Bytes<7>, Bytes<8>),
    int(IntDouble, FloatInt),
    int(Aligned<4, 8>, int),                 // records declared over-aligned
    int(char, Aligned<4, 16>, Aligned<12, 8>, short),
    double(Aligned<24, 8>, double, Aligned<20, 32>),
    int(AlignedMember<4>, NestedAligned<4, 8>, IntDouble, int),  // as aligned, by value
    Bytes<1>(int),                           // records returned
    Bytes<2>(char),
    Bytes<4>(int, int),
    Bytes<8>(double),
    Bytes<12>(int, int),
    Bytes<16>(double, char),
    Bytes<24>(char, long long),
    IntDouble(int),
    FloatInt(float),
    Bytes<3>(int),
    Aligned<4, 8>(int),                      // over-aligned records returned
    Aligned<12, 16>(int, int),
    Aligned<20, 32>(double),
    AlignedMember<4>(int)>;
// clang-format on
TYPED_TEST_SUITE(CallbackAbi, Signatures, RowNames);

TYPED_TEST(CallbackAbi, BehavesLikeADirectCallThroughEveryCallerConvention)
{
    Row<TypeParam>::Check();
}

}  // namespace
