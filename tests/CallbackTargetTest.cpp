// What a callback does with its target and with the arguments on their way to it: where it keeps
// the target, how often it copies, moves and destroys it, what a target whose copy, move or
// construction in place throws leaves behind, when assigning nullptr destroys it, and how often a
// by-value parameter of class type is copied, moved and destroyed on each call. Counted as LLVM's
// function tests count, through both handoffs. And that references to arrays and to volatile
// objects reach the caller's own objects, and qualified parameters their values.
#include <stdint.h>

#include <functional>
#include <memory>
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

// ---- Targets built in place.

// A target that can be neither copied nor moved. Its value comes from both arguments, the second
// of which can only be moved: the arguments reach its constructor as they were given.
template <size_t Padding, size_t Alignment = alignof(Counted)>
struct BuiltInPlace : Target<Padding, Alignment> {
    BuiltInPlace(int value, std::unique_ptr<int> more)
        : Target<Padding, Alignment>{Counted(value + *more)}
    {}
    BuiltInPlace(const BuiltInPlace&) = delete;
    BuiltInPlace& operator=(const BuiltInPlace&) = delete;
};

static_assert(!std::is_move_constructible_v<BuiltInPlace<1>>);
static_assert(Thunk::detail::FitsInSlot<BuiltInPlace<1>>);
static_assert(!Thunk::detail::FitsInSlot<BuiltInPlace<40>>);
static_assert(!Thunk::detail::FitsInSlot<BuiltInPlace<1, 64>>);

// The type that a tag names.
template <class Type>
Type TypeOf(std::in_place_type_t<Type>);

// Built once where the callback keeps it, from the arguments; never copied or moved, not by the
// calls and not by moving the callback; destroyed once, with the callback.
TYPED_TEST(CallbackTarget, BuildsATargetInPlaceAndNeverCopiesOrMovesIt)
{
    using Signature = typename TypeParam::Signature;
    auto check = [](auto tag, const char* kind) {
        SCOPED_TRACE(kind);
        using Kind = decltype(TypeOf(tag));
        Recount();
        {
            Thunk::Callback<Signature> callback(tag, 5, std::make_unique<int>(2));
            EXPECT_EQ(g_counts, (Counts{1, 0, 0, 0})) << "by construction";
            EXPECT_EQ(ValueOf(callback.get()(1)), 8);
            const void* storage = SlotOf(callback)->storage;
            EXPECT_EQ(g_targetAt, Thunk::detail::FitsInSlot<Kind>
                                      ? storage
                                      : *static_cast<const void* const*>(storage));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(g_targetAt) % alignof(Kind), 0u);

            Thunk::Callback<Signature> handedOn(std::move(callback));
            EXPECT_EQ(ValueOf(handedOn.get()(2)), 9);
            EXPECT_EQ(g_counts, (Counts{1, 0, 0, 0})) << "by calls and by moving the callback";
        }
        EXPECT_EQ(g_counts, (Counts{1, 0, 0, 1})) << "by the end of the callback";
    };
    check(std::in_place_type<BuiltInPlace<1>>, "fits in the slot");
    check(std::in_place_type<BuiltInPlace<40>>, "on the heap");
    check(std::in_place_type<BuiltInPlace<1, 64>>, "over-aligned");
}

// A target whose constructor throws: the exception reaches the code that creates the callback,
// what the constructor had built is destroyed, and the next callback works. (FixedPoolTest.cpp
// shows that the trampoline is given back.)
template <size_t Padding>
struct ThrowsWhenBuilt : Target<Padding> {
    explicit ThrowsWhenBuilt(int value) : Target<Padding>{Counted(value)}
    {
        throw std::runtime_error("built");
    }
    ThrowsWhenBuilt(const ThrowsWhenBuilt&) = delete;
    ThrowsWhenBuilt& operator=(const ThrowsWhenBuilt&) = delete;
};

TYPED_TEST(CallbackTarget, LeavesNothingBehindWhenATargetBuiltInPlaceThrows)
{
    using Signature = typename TypeParam::Signature;
    static_assert(Thunk::detail::FitsInSlot<ThrowsWhenBuilt<1>>);
    static_assert(!Thunk::detail::FitsInSlot<ThrowsWhenBuilt<40>>);
    Recount();
    EXPECT_THROW(Thunk::Callback<Signature>(std::in_place_type<ThrowsWhenBuilt<1>>, 7),
                 std::runtime_error);
    EXPECT_THROW(Thunk::Callback<Signature>(std::in_place_type<ThrowsWhenBuilt<40>>, 7),
                 std::runtime_error);
    EXPECT_EQ(g_counts, (Counts{2, 0, 0, 2}));
    Thunk::Callback<Signature> next(std::in_place_type<BuiltInPlace<1>>, 1,
                                    std::make_unique<int>(0));
    EXPECT_EQ(ValueOf(next.get()(1)), 2);
}

// Only a target that is built can say whether it is empty: one that says so is refused as the
// same target given by value would be, and destroyed again at once.
template <size_t Padding>
struct EmptyWhenBuilt : Target<Padding> {
    explicit EmptyWhenBuilt(int value) : Target<Padding>{Counted(value)} {}
    EmptyWhenBuilt(const EmptyWhenBuilt&) = delete;
    EmptyWhenBuilt& operator=(const EmptyWhenBuilt&) = delete;
    explicit operator bool() const { return false; }
};

int Negate(int value)
{
    return -value;
}

TYPED_TEST(CallbackTarget, RefusesATargetBuiltInPlaceThatIsEmpty)
{
    using Signature = typename TypeParam::Signature;
    const std::string empty = "Thunk::Callback: the target is empty: its operator bool gives false";
    struct Row {
        const char* what;
        void (*construct)();
        std::string message;
        Counts counts;
    };
    const Row rows[] = {
        {"in the slot",
         [] { Thunk::Callback<Signature>(std::in_place_type<EmptyWhenBuilt<1>>, 1); },
         empty,
         {1, 0, 0, 1}},
        {"on the heap",
         [] { Thunk::Callback<Signature>(std::in_place_type<EmptyWhenBuilt<40>>, 1); },
         empty,
         {1, 0, 0, 1}},
        {"std::function from nothing",
         [] { Thunk::Callback<Signature>(std::in_place_type<std::function<int(int)>>); },
         empty,
         {}},
        {"a function pointer from nullptr",
         [] { Thunk::Callback<Signature>(std::in_place_type<int (*)(int)>, nullptr); },
         "Thunk::Callback: the function pointer is null",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recount();
        try {
            row.construct();
            ADD_FAILURE() << "constructed";
        } catch (const Thunk::CallbackError& error) {
            EXPECT_EQ(error.what(), row.message);
        }
        EXPECT_EQ(g_counts, row.counts);
    }
    // Built in place and not empty, either.
    Thunk::Callback<Signature> function(std::in_place_type<std::function<int(int)>>, Negate);
    Thunk::Callback<Signature> pointer(std::in_place_type<int (*)(int)>, &Negate);
    EXPECT_EQ(ValueOf(function.get()(3)), -3);
    EXPECT_EQ(ValueOf(pointer.get()(4)), -4);
}

// ---- Ending a callback early.

// Assigning nullptr destroys the target at once and leaves the callback empty, as a moved-from
// one; the pointer that it gave traps from then on. The callback may be given a target again.
TEST(CallbackEndedEarlyDeathTest, AssigningNullptrDestroysTheTargetAndItsPointerTraps)
{
    Thunk::Callback<RegisterHandoff::Signature> registerHandoff(FitsInTheSlot{Counted(1)});
    Thunk::Callback<ThreadHandoff::Signature> threadHandoff(OnTheHeap{Counted(2)});
    auto* registerPointer = registerHandoff.get();
    auto* threadPointer = threadHandoff.get();

    Recount();
    registerHandoff = nullptr;
    threadHandoff = nullptr;
    EXPECT_EQ(g_counts, (Counts{0, 0, 0, 2}));
    EXPECT_EQ(registerHandoff.get(), nullptr);
    EXPECT_EQ(threadHandoff.get(), nullptr);
    EXPECT_FALSE(registerHandoff);
    threadHandoff = nullptr;
    EXPECT_EQ(g_counts, (Counts{0, 0, 0, 2})) << "by assigning nullptr to an empty callback";

    const char* message =
        "Thunk::Callback: called through the pointer 0x\\w+ of a destroyed callback; ending the "
        "program";
    EXPECT_EXIT(registerPointer(1), ::testing::ExitedWithCode(int(Thunk::StaleCallExitCode)),
                message);
    EXPECT_EXIT(threadPointer(1), ::testing::ExitedWithCode(int(Thunk::StaleCallExitCode)),
                message);

    registerHandoff = Thunk::Callback<RegisterHandoff::Signature>(FitsInTheSlot{Counted(3)});
    EXPECT_EQ(ValueOf(registerHandoff.get()(1)), 4);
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

// ---- Parameters beyond plain values: references to arrays, references and pointers to const
// and volatile objects, and parameters declared const (which C++ drops from the function type:
// the signature may say it or not, and the target may declare it either way), through both
// handoffs. The target must reach the caller's very objects, not copies of them.

static_assert(std::is_same_v<int __cdecl(const int, volatile double), int __cdecl(int, double)>);

// The register handoff on every processor: at most three parameters, each one integer register.
using QualifiedInRegister = int __cdecl(int (&)[4], const int (&)[3], volatile int&);
// The thread handoff on every processor: a record result (x86), more than three parameters
// (x64), a record parameter (ARM64).
using QualifiedThroughThreadWord = Number __cdecl(int (&)[4], const int (&)[3], volatile int&,
                                                  const volatile int*, const Number);
static_assert(HandoffOf<QualifiedInRegister>() == Handoff::Register);
static_assert(HandoffOf<QualifiedThroughThreadWord>() == Handoff::Thread);

// Writes through the references and records what each parameter refers to.
struct QualifiedReceiver {
    int Receive(int (&array)[4], const int (&fixed)[3], volatile int& word)
    {
        received[0] = &array;
        received[1] = &fixed;
        received[2] = const_cast<const int*>(&word);
        array[3] = 40;
        word = 1;
        return array[0] + fixed[2];
    }
    int ReceiveMore(int (&array)[4], const int (&fixed)[3], volatile int& word,
                    const volatile int* pointer, const Number number)
    {
        received[3] = const_cast<const int*>(pointer);
        return Receive(array, fixed, word) + *pointer + number;
    }
    const void* received[4];
};

template <class Signature, auto Member, class... More>
void ExpectTheCallersObjects(int expected, More... more)
{
    QualifiedReceiver receiver;
    const auto lambda = [&receiver](int(&array)[4], const int(&fixed)[3], volatile int& word,
                                    const auto... rest) {
        if constexpr (sizeof...(rest) == 0)
            return receiver.Receive(array, fixed, word);
        else
            return receiver.ReceiveMore(array, fixed, word, rest...);
    };
    struct Row {
        const char* target;
        Thunk::Callback<Signature> callback;
    };
    Row rows[] = {
        {"lambda", Thunk::Callback<Signature>(lambda)},
        {"member pointer", Thunk::Callback<Signature>(&receiver, Member)},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.target);
        int numbers[4] = {1, 2, 3, 4};
        const int constants[3] = {10, 20, 30};
        volatile int flag = 0;
        receiver = QualifiedReceiver();
        EXPECT_EQ(int(row.callback.get()(numbers, constants, flag, more...)), expected);
        EXPECT_EQ(receiver.received[0], &numbers);
        EXPECT_EQ(receiver.received[1], &constants);
        EXPECT_EQ(receiver.received[2], const_cast<const int*>(&flag));
        EXPECT_EQ(numbers[3], 40) << "written through the reference to the array";
        EXPECT_EQ(flag, 1) << "written through the reference to a volatile int";
    }
}

TEST(CallbackParameters, HandsTheCallersOwnArraysAndQualifiedObjectsToTheTarget)
{
    ExpectTheCallersObjects<QualifiedInRegister, &QualifiedReceiver::Receive>(31);
    volatile int watched = 5;
    ExpectTheCallersObjects<QualifiedThroughThreadWord, &QualifiedReceiver::ReceiveMore>(
        31 + 5 + 100, &watched, Number(100));
}

}  // namespace
