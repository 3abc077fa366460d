// Calls through Callback on x64, bit for bit against direct calls of functions of the same
// signature: one table of signatures.
//
// For each row, a reference function of exactly the signature and a callback whose target does
// the same work are called twice: once by compiled code, and once by the assembly probe, which
// replays the argument registers and stack words that the compiler passes for such a call
// (captured on the way into the reference), with junk in every bit that the convention leaves
// undefined: the upper part of a narrow argument, and the register of the other class at each
// position. Both must leave the machine alike: RSP, RBX, RBP, RDI, RSI, R12 to R15, XMM6 to
// XMM15, the result in RAX, XMM0 or the caller's memory, and the arguments that the target
// received.
#include <stdint.h>
#include <string.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "AbiRows.h"
#include "Probe64.h"

namespace {

constexpr uint8_t Junk = 0xA5;

template <class R, class... A>
R Reference(A... arguments)
{
    return Compute<R, A...>(arguments...);
}

// What a position's register or stack word holds for an argument of type T.
enum class Passed { Integer, Vector, Address };

template <class T>
constexpr Passed PassedAs()
{
    if constexpr (std::is_floating_point_v<T> && !std::is_same_v<T, long double>)
        return Passed::Vector;
    else if constexpr (std::is_reference_v<T> || std::is_pointer_v<T> || std::is_scalar_v<T>)
        return std::is_same_v<T, long double> ? Passed::Address : Passed::Integer;
    else
        return sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8
                   ? Passed::Integer
                   : Passed::Address;
}

// The bytes of a position that carry its argument; the rest (a record's padding too) are
// undefined.
template <class T>
constexpr size_t DefinedBytes()
{
    return PassedAs<T>() == Passed::Address || std::is_reference_v<T> ? 8 : MeaningfulBytes<T>;
}

struct Layout {
    uint64_t integer[4];
    uint8_t vector[4][16];
    uint64_t stack[PROBE64_STACK_WORDS];
    bool resultInMemory = false;
};

template <class Function, class R, class... A, size_t... I>
Layout Capture(Function* reference, const std::tuple<A...>& arguments, std::index_sequence<I...>)
{
    g_probe64EntryNext = reinterpret_cast<const void*>(reference);
    // Opaque, so that the compiler calls the recorder as a function of the row's signature.
    Function* recorder = reinterpret_cast<Function*>(&Probe64EntryRecorder);
    __asm__ volatile("" : "+r"(recorder));
    static_cast<void>(recorder(std::get<I>(arguments)...));
    Layout layout;
    memcpy(layout.integer, g_probe64Entry.integer, sizeof layout.integer);
    memcpy(layout.vector, g_probe64Entry.vector, sizeof layout.vector);
    memcpy(layout.stack, g_probe64Entry.stack, sizeof layout.stack);
    return layout;
}

// Junk everywhere at `position` but in the bytes that carry an argument of type T.
template <class T>
void AddJunkAt(Layout& layout, size_t position)
{
    constexpr size_t defined = DefinedBytes<T>();
    if (position < 4) {
        uint8_t* integer = reinterpret_cast<uint8_t*>(&layout.integer[position]);
        uint8_t* vector = layout.vector[position];
        const bool inVector = PassedAs<T>() == Passed::Vector;
        memset(inVector ? integer : vector, Junk, inVector ? 8 : 16);
        uint8_t* used = inVector ? vector : integer;
        memset(used + defined, Junk, (inVector ? 16 : 8) - defined);
    } else {
        uint8_t* word = reinterpret_cast<uint8_t*>(&layout.stack[position - 4]);
        memset(word + defined, Junk, 8 - defined);
    }
}

template <class... A>
void AddJunk(Layout& layout, size_t first)
{
    size_t position = first;
    (AddJunkAt<A>(layout, position++), ...);
    // Positions that carry nothing.
    for (; position < 4; ++position) {
        memset(&layout.integer[position], Junk, 8);
        memset(layout.vector[position], Junk, 16);
    }
}

struct Replayed {
    Probe64Call call;
    std::vector<std::vector<uint8_t>> received;
    alignas(32) uint8_t result[32];  // the caller's result memory, for a hidden address,
                                     // as aligned as any record result
};

Replayed Replay(const Layout& layout, const void* target)
{
    Replayed replayed{};
    memset(replayed.result, 0xEE, sizeof replayed.result);
    Probe64Call& call = replayed.call;
    call.target = target;
    memcpy(call.integerArguments, layout.integer, sizeof layout.integer);
    memcpy(call.vectorArguments, layout.vector, sizeof layout.vector);
    memcpy(call.stackArguments, layout.stack, sizeof layout.stack);
    if (layout.resultInMemory)
        call.integerArguments[0] = reinterpret_cast<uintptr_t>(replayed.result);
    g_received.clear();
    RunProbe64Call(&call);
    replayed.received = g_received;
    return replayed;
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
        const Replayed replayed = Replay(guess, reference);
        bool filled = false;
        for (size_t i = 0; i < sizeof(R); ++i)
            filled = filled || replayed.result[i] != 0xEE;
        return filled && replayed.call.rax == reinterpret_cast<uintptr_t>(replayed.result);
    }
}

template <class R>
std::vector<uint8_t> ResultOf(const Replayed& replayed, bool inMemory)
{
    const Probe64Call& call = replayed.call;
    if constexpr (std::is_void_v<R>) {
        return {};
    } else {
        if (inMemory)
            return std::vector<uint8_t>(replayed.result, replayed.result + MeaningfulBytes<R>);
        if (PassedAs<R>() == Passed::Vector)
            return std::vector<uint8_t>(call.xmm0, call.xmm0 + sizeof(R));
        const uint8_t* rax = reinterpret_cast<const uint8_t*>(&call.rax);
        constexpr size_t bytes = MeaningfulBytes<R>;
        return std::vector<uint8_t>(rax, rax + (bytes < 8 ? bytes : 8));
    }
}

template <class R, class... A>
void CheckRow()
{
    using Function = R(A...);
    Function* reference = &Reference<R, A...>;
    Thunk::Callback<Function> callback(
        [](A... arguments) { return Compute<R, A...>(arguments...); });
    const std::tuple<A...> arguments = ArgumentsFor<A...>(std::index_sequence_for<A...>());
    const auto expected = Expected(arguments);

    CheckCompiledCalls<Function, R>(reference, callback.get(), arguments, expected);

    // The same call, replayed by the probe with junk in every undefined bit.
    Layout layout = Capture<Function, R>(reference, arguments, std::index_sequence_for<A...>());
    const void* referenceCode = reinterpret_cast<const void*>(reference);
    layout.resultInMemory = ResultInMemory<R>(layout, referenceCode);
    AddJunk<A...>(layout, layout.resultInMemory ? 1 : 0);
    const Replayed direct = Replay(layout, referenceCode);
    const Replayed through = Replay(layout, reinterpret_cast<const void*>(callback.get()));
    const Probe64Call& call = through.call;

    EXPECT_EQ(call.rspAfter, call.rspAtCall) << "RSP after the call";
    EXPECT_EQ(memcmp(call.nonvolatile, g_probe64Markers, sizeof call.nonvolatile), 0)
        << "RBX, RBP, RDI, RSI, R12 to R15";
    EXPECT_EQ(memcmp(call.xmmNonvolatile, g_probe64VectorMarkers, sizeof call.xmmNonvolatile), 0)
        << "XMM6 to XMM15";
    if (layout.resultInMemory) {
        EXPECT_EQ(call.rax, reinterpret_cast<uintptr_t>(through.result))
            << "RAX holds the hidden address";
    }
    const bool inMemory = layout.resultInMemory;
    EXPECT_EQ(ResultOf<R>(through, inMemory), ResultOf<R>(direct, inMemory)) << "the result";
    EXPECT_EQ(through.received, expected) << "what the target received";
    EXPECT_EQ(direct.received, expected) << "what the reference received";
    EXPECT_EQ(g_alignedLocal % 16, 0u);
}

// ---- The table.

template <class Signature>
struct Row;

template <class R, class... A>
struct Row<R(A...)> {
    static void Check() { CheckRow<R, A...>(); }
};

template <class Signature>
class CallbackAbi : public ::testing::Test {};

// A signature a line.
// clang-format off
using Signatures = ::testing::Types<
    void(),
    int(int),
    bool(bool, unsigned char, short),            // narrow arguments with junk above them
    double(double, float),
    int(int, int, int),                          // the most that the register handoff serves
    int(int, int, int, int),                     // the fourth argument in R9
    double(int, int, int, double),               // a double fourth argument
    float(float, float, float, float, float, float),  // floats on the stack
    long long(char, short, int, long long, char, short, int, long long),  // stack widths
    int(int, int, int, int, int, int, int, int, int, int, int, int),
    void*(void*, const char*, void*),
    int(int&, const double&),
    int(Bytes<1>, Bytes<3>, Bytes<8>, Bytes<12>, Bytes<16>, FloatInt, IntDouble),  // by value
                                                                                  // and by address
    long double(long double, int),
    int(Aligned<4, 8>, int, Aligned<4, 16>, Aligned<12, 8>),  // records declared over-aligned
    double(Aligned<24, 8>, double, Aligned<20, 32>, AlignedMember<4>, NestedAligned<4, 8>, int),
    Bytes<1>(int),                               // records returned
    Bytes<2>(char),
    Bytes<4>(int, int),
    Bytes<8>(double),
    Bytes<3>(int),
    Bytes<12>(int, int),
    Bytes<16>(double, char),
    Bytes<24>(char, long long, int, int),        // the hidden address shifts the fourth
    FloatInt(float),
    IntDouble(int),
    Aligned<4, 8>(int),                          // over-aligned records returned
    Aligned<12, 16>(int, int),
    Aligned<20, 32>(double),
    AlignedMember<4>(int)>;
// clang-format on
TYPED_TEST_SUITE(CallbackAbi, Signatures, RowNames);

TYPED_TEST(CallbackAbi, BehavesLikeADirectCall)
{
    Row<TypeParam>::Check();
}

}  // namespace
