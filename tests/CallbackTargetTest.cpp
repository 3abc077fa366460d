// What a callback does with its target and with the arguments on their way to it: where it keeps
// the target, how often it copies, moves and destroys it, what a target whose copy or move throws
// leaves behind, and how often a by-value parameter of class type is copied, moved and destroyed
// on each call. Counted as LLVM's function tests count, through both handoffs.
#include <stdint.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "Number.h"
#include "TrampolineBytes.h"

namespace {

// ---- Counting what happens to objects.

struct Counts {
    int constructed = 0;
    int copied = 0;
    int moved = 0;
    int destroyed = 0;

    int Alive() const { return constructed + copied + moved - destroyed; }
    bool operator==(const Counts& other) const
    {
        return constructed == other.constructed && copied == other.copied && moved == other.moved &&
               destroyed == other.destroyed;
    }
};

std::ostream& operator<<(std::ostream& out, const Counts& counts)
{
    return out << "{constructed " << counts.constructed << ", copied " << counts.copied
               << ", moved " << counts.moved << ", destroyed " << counts.destroyed << "}";
}

Counts g_counts;

struct Counted {
    explicit Counted(int value) : value(value) { ++g_counts.constructed; }
    Counted(const Counted& other) : value(other.value) { ++g_counts.copied; }
    Counted(Counted&& other) noexcept : value(other.value) { ++g_counts.moved; }
    Counted& operator=(const Counted&) = delete;
    ~Counted() { ++g_counts.destroyed; }
    int value;
};

// Counts from now on.
Counts& Recount()
{
    return g_counts = Counts();
}

// ---- The two handoffs: one signature of each, both taking and giving an int.

int ValueOf(int value)
{
    return value;
}

int ValueOf(Number number)
{
    return number.value;
}

template <class Signature>
constexpr Handoff HandoffOf()
{
    using Traits = Thunk::detail::SignatureTraits<Signature>;
    return Thunk::detail::HandoffFor<Traits::CallingConvention, typename Traits::Result,
                                     typename Traits::Parameters>;
}

struct RegisterHandoff {
    using Signature = int __cdecl(int);
};

struct ThreadHandoff {
    using Signature = Number __cdecl(Number);
};

static_assert(HandoffOf<RegisterHandoff::Signature>() == Handoff::Register);
static_assert(HandoffOf<ThreadHandoff::Signature>() == Handoff::Thread);

struct HandoffNames {
    template <class Case>
    static std::string GetName(int)
    {
        return std::is_same_v<Case, RegisterHandoff> ? "RegisterHandoff" : "ThreadHandoff";
    }
};

template <class Case>
class CallbackTarget : public ::testing::Test {};

using Handoffs = ::testing::Types<RegisterHandoff, ThreadHandoff>;
TYPED_TEST_SUITE(CallbackTarget, Handoffs, HandoffNames);

// ---- Targets of every kind. Each keeps a Counted, adds its value to the argument and records
// where it ran.

const void* g_targetAt;

template <size_t Padding, size_t Alignment = alignof(Counted)>
struct alignas(Alignment) Target {
    int operator()(int a)
    {
        g_targetAt = this;
        return a + counted.value;
    }
    Counted counted;
    char padding[Padding] = {};
};

using FitsInTheSlot = Target<1>;
using OnTheHeap = Target<40>;
using OverAligned = Target<1, 64>;
static_assert(Thunk::detail::FitsInSlot<FitsInTheSlot>);
static_assert(!Thunk::detail::FitsInSlot<OnTheHeap>);
static_assert(!Thunk::detail::FitsInSlot<OverAligned> && sizeof(OverAligned) == 64);

// Calls each kind of target with `check`.
template <class Check>
void ForEachKind(Check check)
{
    check(FitsInTheSlot{Counted(7)}, "fits in the slot");
    check(OnTheHeap{Counted(7)}, "on the heap");
    check(OverAligned{Counted(7)}, "over-aligned");
}

// Where the callback keeps its target: a target that fits lies in the slot's storage, at the
// place where the adapter looks without a load; any other lies on the heap, aligned as its type
// asks, with its address in the storage.
TYPED_TEST(CallbackTarget, KeepsATargetThatFitsInItsSlotAndAnyOtherOnTheHeap)
{
    using Signature = typename TypeParam::Signature;
    ForEachKind([](auto target, const char* kind) {
        SCOPED_TRACE(kind);
        using Kind = decltype(target);
        Thunk::Callback<Signature> callback(target);
        EXPECT_EQ(ValueOf(callback.get()(1)), 8);
        const CallbackSlot* slot = SlotOf(callback);
        const void* storage = slot->storage;
        if (Thunk::detail::FitsInSlot<Kind>) {
            EXPECT_EQ(g_targetAt, storage);
        } else {
            EXPECT_EQ(g_targetAt, *static_cast<const void* const*>(storage));
            EXPECT_TRUE(g_targetAt < slot || g_targetAt >= slot + 1);
        }
        EXPECT_EQ(reinterpret_cast<uintptr_t>(g_targetAt) % alignof(Kind), 0u);
    });
}

// Copied in from an lvalue, moved in from an rvalue, never copied or moved again: not by a call,
// not by moving the callback. Destroyed exactly once: with the callback, or when a move assigns
// another callback over it.
TYPED_TEST(CallbackTarget, CopiesOrMovesItsTargetInOnceAndDestroysItOnce)
{
    using Signature = typename TypeParam::Signature;
    ForEachKind([](auto target, const char* kind) {
        SCOPED_TRACE(kind);
        using Kind = decltype(target);
        {
            Recount();
            Thunk::Callback<Signature> copied(target);
            EXPECT_EQ(g_counts, (Counts{0, 1, 0, 0})) << "from an lvalue";
            Thunk::Callback<Signature> moved(Kind{Counted(7)});
            EXPECT_EQ(g_counts, (Counts{1, 1, 1, 1})) << "from an rvalue";

            Recount();
            EXPECT_EQ(ValueOf(copied.get()(1)), 8);
            Thunk::Callback<Signature> handedOn(std::move(copied));
            EXPECT_EQ(ValueOf(handedOn.get()(2)), 9);
            EXPECT_EQ(g_counts, Counts()) << "by calls and by moving the callback";

            handedOn = std::move(moved);
            EXPECT_EQ(g_counts, (Counts{0, 0, 0, 1})) << "by a move assignment over it";
            EXPECT_EQ(ValueOf(handedOn.get()(3)), 10);
        }
        EXPECT_EQ(g_counts, (Counts{0, 0, 0, 2})) << "by the end of the callbacks";
    });
}

// A target whose copy or move throws: the exception reaches the code that creates the callback,
// nothing is left alive, and the next callback works.
template <size_t Padding>
struct Unmovable : Target<Padding> {
    explicit Unmovable(int value) : Target<Padding>{Counted(value)} {}
    Unmovable(const Unmovable& other) : Target<Padding>(other) { throw std::runtime_error("copy"); }
    Unmovable(Unmovable&& other) : Target<Padding>(std::move(other))
    {
        throw std::runtime_error("move");
    }
};

TYPED_TEST(CallbackTarget, LeavesNothingBehindWhenTheTargetsCopyOrMoveThrows)
{
    using Signature = typename TypeParam::Signature;
    auto check = [](auto target, const char* kind) {
        SCOPED_TRACE(kind);
        using Kind = decltype(target);
        Recount();
        EXPECT_THROW(Thunk::Callback<Signature>{target}, std::runtime_error);
        EXPECT_THROW(Thunk::Callback<Signature>{Kind(7)}, std::runtime_error);
        EXPECT_EQ(g_counts.Alive(), 0);
        Thunk::Callback<Signature> next(FitsInTheSlot{Counted(1)});
        EXPECT_EQ(ValueOf(next.get()(1)), 2);
    };
    static_assert(Thunk::detail::FitsInSlot<Unmovable<1>>);
    static_assert(!Thunk::detail::FitsInSlot<Unmovable<40>>);
    check(Unmovable<1>(7), "fits in the slot");
    check(Unmovable<40>(7), "on the heap");
}

// ---- By-value parameters of class type, on each call.

struct Receiver {
    int ByValue(Counted counted) { return counted.value + 1; }
    int __fastcall ByValueAndMore(Counted counted, int, int, int) { return counted.value + 1; }
    int __stdcall Text(std::string text, int more) { return int(text.size()) + more; }
};

// Through every kind of target: a lambda taking the parameter by value, one taking it by
// reference, Thunk::Method and a member pointer chosen at run time. The caller constructs the
// argument; the adapter hands its own parameter on as an rvalue, so a target that takes it by
// value moves it once, and one that takes a reference never copies or moves it.
template <class Signature, auto Member, class... More>
void CountsParametersOnTheirWayToTheTarget(More... more)
{
    Receiver receiver;
    const auto byValue = [](Counted counted, auto...) { return counted.value + 1; };
    const auto byReference = [](const Counted& counted, auto...) { return counted.value + 1; };
    struct Row {
        const char* target;
        Thunk::Callback<Signature> callback;
        Counts perCall;
    };
    Row rows[] = {
        {"lambda, by value", Thunk::Callback<Signature>(byValue), {1, 0, 1, 2}},
        {"lambda, by reference", Thunk::Callback<Signature>(byReference), {1, 0, 0, 1}},
        {"Thunk::Method",
         Thunk::Callback<Signature>(&receiver, Thunk::Method<Member>),
         {1, 0, 1, 2}},
        {"member pointer", Thunk::Callback<Signature>(&receiver, Member), {1, 0, 1, 2}},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.target);
        Recount();
        EXPECT_EQ(row.callback.get()(Counted(41), more...), 42);
        EXPECT_EQ(g_counts, row.perCall);
    }
}

TEST(CallbackParameters, CopiesNoArgumentAndMovesItOnceForATargetThatTakesItByValue)
{
    CountsParametersOnTheirWayToTheTarget<int __cdecl(Counted), &Receiver::ByValue>();
    // Four parameters: the thread handoff on x64 too.
    CountsParametersOnTheirWayToTheTarget<int __stdcall(Counted, int, int, int),
                                          &Receiver::ByValueAndMore>(1, 2, 3);
}

TEST(CallbackParameters, HandsStringsByValueToTheTarget)
{
    Receiver receiver;
    const std::string shortText = "short";
    const std::string longText(1000, 'x');  // on the heap, where the short one is not
    Thunk::Callback<int __cdecl(std::string, int)> lambda(
        [](std::string text, int more) { return int(text.size()) + more; });
    Thunk::Callback<int __stdcall(std::string, int)> member(&receiver, &Receiver::Text);
    for (const std::string& text : {shortText, longText}) {
        EXPECT_EQ(lambda.get()(text, 1), int(text.size()) + 1);
        EXPECT_EQ(member.get()(text, 2), int(text.size()) + 2);
    }
}

}  // namespace
