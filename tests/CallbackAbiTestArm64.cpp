// Calls through Callback on ARM64, bit for bit against direct calls of functions of the same
// signature: one table of signatures.
//
// For each row, a reference function of exactly the signature and a callback whose target does
// the same work are called twice: once by compiled code, and once by the assembly probe, which
// replays the argument registers and stack words that the compiler passes for such a call
// (captured on the way into the reference), with junk in every bit that the convention leaves
// undefined: the upper part of a narrow argument, of a float or double in its v register and of
// a record's last register or stack word; every register and stack word that carries nothing;
// x8 unless it carries the result's address; and x9 to x16. Both must leave the machine alike:
// SP, x18, x19 to x29, d8 to d15, the result in x0 and x1, in v0 to v3 or in the caller's memory
// at x8, and the arguments that the target received.
//
// Where each argument lies is the table's own model of the convention (Allocate): a model that
// put junk where an argument lies would show as a difference in what the reference received.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "AbiRows.h"
#include "ProbeArm64.h"

namespace {

constexpr uint8_t Junk = 0xA5;
constexpr size_t Registers = 8;  // x0 to x7, and v0 to v7

template <class R, class... A>
R Reference(A... arguments)
{
    return Compute<R, A...>(arguments...);
}

// Homogeneous floating-point aggregates: one to four members of one floating-point type, passed
// and returned one member to a v register.
template <class Member, size_t Count>
struct Floats {
    Member m[Count];
};

using Float2 = Floats<float, 2>;
using Float3 = Floats<float, 3>;
using Float4 = Floats<float, 4>;
using Double2 = Floats<double, 2>;
using Double4 = Floats<double, 4>;  // 32 bytes, and still in registers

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

// ---- Where the convention puts an argument.

enum class Where { X, V, Stack };

struct Piece {
    Where where;
    size_t index;  // the register, or the byte offset in the stack words
    size_t bytes;  // those that carry the argument; the rest of the register or word is undefined
    std::vector<uint8_t> copy;  // for a record passed by address: the record that it points to
};

struct Allocation {
    std::vector<Piece> pieces;
    size_t nextX = 0;
    size_t nextV = 0;
    size_t nextStackByte = 0;

    void OnStack(size_t bytes, std::vector<uint8_t> copy = {})
    {
        pieces.push_back({Where::Stack, nextStackByte, bytes, std::move(copy)});
        nextStackByte += (bytes + 7) / 8 * 8;  // a word at least; no argument here needs more
    }
};

// One argument, in order: a floating-point value or a homogeneous aggregate takes v registers
// if all of its members fit, and otherwise the stack, closing the v registers; a record of at
// most 16 bytes takes as many x registers if it fits whole, and otherwise the stack, closing the
// x registers; a larger record is passed as the address of a copy; anything else takes one x
// register, or a stack word.
template <class T>
void Allocate(Allocation& allocation, const T& value)
{
    constexpr size_t members = Homogeneous<T>::members;
    if constexpr (members > 0) {
        if (allocation.nextV + members <= Registers) {
            for (size_t i = 0; i < members; ++i)
                allocation.pieces.push_back(
                    {Where::V, allocation.nextV++, Homogeneous<T>::memberBytes, {}});
        } else {
            allocation.nextV = Registers;
            allocation.OnStack(sizeof(T));
        }
    } else if constexpr (std::is_class_v<T> && sizeof(T) <= 16) {
        const size_t registers = (sizeof(T) + 7) / 8;
        if (allocation.nextX + registers <= Registers) {
            for (size_t i = 0; i < registers; ++i)
                allocation.pieces.push_back(
                    {Where::X, allocation.nextX++, std::min<size_t>(8, sizeof(T) - 8 * i), {}});
        } else {
            allocation.nextX = Registers;
            allocation.OnStack(sizeof(T));
        }
    } else {
        std::vector<uint8_t> copy;
        if constexpr (std::is_class_v<T>) {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
            copy.assign(bytes, bytes + sizeof(T));
        }
        constexpr size_t bytes = std::is_class_v<T> ? 8 : sizeof(T);
        if (allocation.nextX < Registers)
            allocation.pieces.push_back({Where::X, allocation.nextX++, bytes, std::move(copy)});
        else
            allocation.OnStack(bytes, std::move(copy));
    }
}

// A reference is passed as an address.
template <class A, class T>
void AllocateArgument(Allocation& allocation, const T& value)
{
    if constexpr (std::is_reference_v<A>)
        Allocate(allocation, static_cast<const void*>(&value));
    else
        Allocate<A>(allocation, value);
}

// ---- Replaying a call.

struct Layout {
    uint64_t integer[Registers];
    uint64_t x8;
    uint8_t vector[Registers][16];
    uint64_t stack[PROBE_ARM64_STACK_WORDS];
    bool resultInMemory = false;
    std::vector<std::vector<uint8_t>> copies;  // what records passed by address point to
};

uint8_t* PlaceOf(Layout& layout, Where where, size_t index)
{
    switch (where) {
    case Where::X:
        return reinterpret_cast<uint8_t*>(&layout.integer[index]);
    case Where::V:
        return layout.vector[index];
    case Where::Stack:
        break;
    }
    return reinterpret_cast<uint8_t*>(layout.stack) + index;
}

const uint8_t* PlaceOf(const ProbeArm64Entry& entry, Where where, size_t index)
{
    switch (where) {
    case Where::X:
        return reinterpret_cast<const uint8_t*>(&entry.integer[index]);
    case Where::V:
        return entry.vector[index];
    case Where::Stack:
        break;
    }
    return reinterpret_cast<const uint8_t*>(entry.stack) + index;
}

// The registers and stack words of a compiled call of the row's signature, with junk in every
// byte that carries no argument.
template <class Function, class... A, size_t... I>
Layout Capture(Function* reference, const std::tuple<A...>& arguments, std::index_sequence<I...>)
{
    g_probeArm64EntryNext = reinterpret_cast<const void*>(reference);
    // Opaque, so that the compiler calls the recorder as a function of the row's signature.
    Function* recorder = reinterpret_cast<Function*>(&ProbeArm64EntryRecorder);
    __asm__ volatile("" : "+r"(recorder));
    static_cast<void>(recorder(std::get<I>(arguments)...));

    Allocation allocation;
    (AllocateArgument<A>(allocation, std::get<I>(arguments)), ...);
    EXPECT_LE(allocation.nextStackByte, sizeof(Layout::stack)) << "the probe passes more words";

    Layout layout;
    memset(layout.integer, Junk, sizeof layout.integer);
    memset(&layout.x8, Junk, sizeof layout.x8);
    memset(layout.vector, Junk, sizeof layout.vector);
    memset(layout.stack, Junk, sizeof layout.stack);
    for (const Piece& piece : allocation.pieces) {
        uint8_t* place = PlaceOf(layout, piece.where, piece.index);
        memcpy(place, PlaceOf(g_probeArm64Entry, piece.where, piece.index), piece.bytes);
        if (!piece.copy.empty()) {
            // The caller's copy is gone with the compiled call; the replay passes one of its own.
            layout.copies.push_back(piece.copy);
            const uint8_t* copy = layout.copies.back().data();
            memcpy(place, &copy, sizeof copy);
        }
    }
    return layout;
}

struct Replayed {
    ProbeArm64Call call;
    std::vector<std::vector<uint8_t>> received;
    uint8_t result[40];  // the caller's memory for a record result, at x8
};

Replayed Replay(const Layout& layout, const void* target)
{
    Replayed replayed{};
    memset(replayed.result, 0xEE, sizeof replayed.result);
    ProbeArm64Call& call = replayed.call;
    call.target = target;
    memcpy(call.integerArguments, layout.integer, sizeof layout.integer);
    memcpy(call.vectorArguments, layout.vector, sizeof layout.vector);
    memcpy(call.stackArguments, layout.stack, sizeof layout.stack);
    call.x8 = layout.resultInMemory ? reinterpret_cast<uintptr_t>(replayed.result) : layout.x8;
    g_received.clear();
    RunProbeArm64Call(&call);
    replayed.received = g_received;
    return replayed;
}

// A record that comes back in memory comes through the address in x8; the reference shows
// whether it does: given our memory there, it fills it.
template <class R>
bool ResultInMemory(const Layout& layout, const void* reference)
{
    if constexpr (std::is_void_v<R>) {
        return false;
    } else {
        Layout guess = layout;
        guess.resultInMemory = true;
        const Replayed replayed = Replay(guess, reference);
        return std::any_of(replayed.result, replayed.result + sizeof(R),
                           [](uint8_t byte) { return byte != 0xEE; });
    }
}

template <class R>
std::vector<uint8_t> ResultOf(const Replayed& replayed, bool inMemory)
{
    if constexpr (std::is_void_v<R>) {
        return {};
    } else {
        if (inMemory)
            return std::vector<uint8_t>(replayed.result, replayed.result + MeaningfulBytes<R>);
        std::vector<uint8_t> result;
        if constexpr (Homogeneous<R>::members > 0) {
            for (size_t i = 0; i < Homogeneous<R>::members; ++i)
                result.insert(result.end(), replayed.call.v0v3[i],
                              replayed.call.v0v3[i] + Homogeneous<R>::memberBytes);
        } else {
            // At most 16 bytes come back in registers; a larger record came back in memory.
            const uint8_t* x0x1 = reinterpret_cast<const uint8_t*>(replayed.call.x0x1);
            result.assign(x0x1, x0x1 + std::min<size_t>(sizeof(R), 16));
        }
        return result;
    }
}

uint64_t ThreadRegister()
{
    uint64_t x18;
    __asm__ volatile("mov %0, x18" : "=r"(x18));
    return x18;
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
    Layout layout = Capture(reference, arguments, std::index_sequence_for<A...>());
    const void* referenceCode = reinterpret_cast<const void*>(reference);
    layout.resultInMemory = ResultInMemory<R>(layout, referenceCode);
    const Replayed direct = Replay(layout, referenceCode);
    const Replayed through = Replay(layout, reinterpret_cast<const void*>(callback.get()));
    const ProbeArm64Call& call = through.call;

    EXPECT_EQ(call.spAfter, call.spAtCall) << "SP after the call";
    EXPECT_EQ(call.x18After, ThreadRegister()) << "x18, the TEB";
    EXPECT_EQ(memcmp(call.calleeSaved, g_probeArm64Markers, sizeof call.calleeSaved), 0)
        << "x19 to x29";
    EXPECT_EQ(memcmp(call.dCalleeSaved, g_probeArm64VectorMarkers, sizeof call.dCalleeSaved), 0)
        << "d8 to d15";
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
    bool(bool, unsigned char, short),                 // narrow arguments with junk above them
    long long(char, short, int, long long, unsigned char, unsigned short, unsigned,
              unsigned long long),                    // every width, x0 to x7
    int(int, int, int, int, int, int, int),           // the most that the register handoff serves
    int(int, int, int, int, int, int, int, int),      // the eighth argument in x7
    int(int, int, int, int, int, int, int, int, int, int, int, int),  // four on the stack
    double(double, float),
    float(float, float, float, float, float, float, float, float, float),  // the ninth on the stack
    double(int, double, int, float, int, double, int, float, int, double, int, int, int),
    void*(void*, const char*, void*),
    int(int&, const double&),
    long double(long double, int),
    // Records by value: in one or two x registers, by address beyond 16 bytes, and on the stack
    // once they no longer fit whole.
    int(Bytes<1>, Bytes<3>, Bytes<8>, Bytes<12>, Bytes<16>, Bytes<24>, FloatInt, IntDouble),
    int(int, int, int, int, int, int, int, Bytes<16>, int),  // closes x7 to the int after it
    // Homogeneous floating-point aggregates, in v registers and, once they do not fit, on the
    // stack.
    float(Float2, Float3, float),
    double(Double4, Double2, Float2),
    double(Double4, Double4, Float2, double),
    // Records returned: in x0 and x1, in v0 to v3, and through x8.
    Bytes<1>(int),
    Bytes<3>(int),
    Bytes<8>(double),
    Bytes<12>(int, int),
    Bytes<16>(double, char),
    FloatInt(float),
    IntDouble(int),
    Float3(float),
    Double4(double),
    Bytes<17>(int),
    Bytes<24>(int, int, int, int, int, int, int),    // x8 beside seven integers: in registers
    Bytes<40>(char, long long, int, int, int, int, int, int, int, Bytes<12>)>;
// clang-format on
TYPED_TEST_SUITE(CallbackAbi, Signatures, RowNames);

TYPED_TEST(CallbackAbi, BehavesLikeADirectCall)
{
    Row<TypeParam>::Check();
}

}  // namespace
