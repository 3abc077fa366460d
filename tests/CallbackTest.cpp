// What Callback promises beyond the bits of a call: what it can bind, the lifetime of its
// pointer, calls from several threads and from inside the target, and the protection of the
// memory behind the pointer.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "NullTargets.h"
#include "Number.h"
#include "Regions.h"
#include "TrampolineBytes.h"

namespace {

// ---- Binding: objects with members of every convention and kind of class.

struct Base {
    virtual ~Base() = default;
    virtual int __stdcall Virtual(int a) { return a + 1; }
    int base = 1;
};

// As the second base of `Derived`, this subobject does not start where the `Derived` object does.
// A call that passed the unadjusted address as `this` would not read `other` here, so the expected
// 302 would not come out.
struct Other {
    virtual ~Other() = default;
    int other = 2;
    int __thiscall OtherMember(int a) { return a * 100 + other; }
};

// Multiple bases: a member of the second base needs `this` adjusted.
struct Derived : Base, Other {
    int __stdcall Virtual(int a) override { return a + 1000; }
    // The four members with a named convention add 0, 1, 2 and 3 to `a * 10 + b`, so the result
    // tells which one ran: with 4 and 2 they give 42, 43, 44 and 45. Storing it in `seen` also
    // shows which object it ran on.
    int __cdecl Cdecl(int a, int b) { return seen = a * 10 + b; }
    int __stdcall Stdcall(int a, int b) { return seen = a * 10 + b + 1; }
    int __thiscall Thiscall(int a, int b) { return seen = a * 10 + b + 2; }
    int __fastcall Fastcall(int a, int b) { return seen = a * 10 + b + 3; }
    // Adds `seen` so that the result depends on the state of the bound object, not just on the
    // arguments. It stores nothing, being const.
    int Const(int a, int b) const { return a * 10 + b + 4 + seen; }
    int seen = 0;
};

struct VirtualBase {
    int value = 7;
    int __thiscall Get(int a) const { return value + a; }
};

// A virtual base has no fixed offset known from its own type: the conversion from the derived
// pointer finds it through the object. `padding` adds data of the derived class, which a wrongly
// adjusted `this` could read in place of `value`.
struct WithVirtualBase : virtual VirtualBase {
    int padding[3] = {};
};

using BinaryCdecl = int __cdecl(int, int);
using BinaryStdcall = int __stdcall(int, int);

// The signature is given by the caller and the member type is deduced. The temporary callback
// lives until the end of the full expression, so its pointer is still valid while the call with 4
// and 2 runs.
template <class Signature, class Member>
int CallMember(Derived& object, Member member)
{
    return Thunk::Callback<Signature>(&object, member).get()(4, 2);
}

TEST(CallbackBinding, CallsAMemberOfAnyConventionOnItsObject)
{
    struct Row {
        const char* member;
        // Lambdas without captures convert to this plain function pointer, which lets rows with
        // different signatures and member types share one table.
        int (*call)(Derived&);
        int expected;
    };
    // Each row calls through a pointer whose convention differs from the member's, for example a
    // __stdcall pointer for the __cdecl member. Arguments passed on without translation would show
    // on x86, where these conventions differ.
    const Row rows[] = {
        {"__cdecl", [](Derived& o) { return CallMember<BinaryStdcall>(o, &Derived::Cdecl); }, 42},
        {"__stdcall", [](Derived& o) { return CallMember<BinaryCdecl>(o, &Derived::Stdcall); }, 43},
        {"__thiscall", [](Derived& o) { return CallMember<BinaryCdecl>(o, &Derived::Thiscall); },
         44},
        {"__fastcall", [](Derived& o) { return CallMember<BinaryStdcall>(o, &Derived::Fastcall); },
         45},
        {"fixed at compile time",
         [](Derived& o) { return CallMember<BinaryCdecl>(o, Thunk::Method<&Derived::Thiscall>); },
         44},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.member);
        // A new object for each row starts with `seen` at 0, so a value left by an earlier row
        // cannot satisfy the check.
        Derived object;
        EXPECT_EQ(row.call(object), row.expected);
        EXPECT_EQ(object.seen, row.expected) << "the member ran on the bound object";
    }
}

TEST(CallbackBinding, DispatchesVirtualMembersAndAdjustsThisForEveryBase)
{
    Derived derived;
    Base& base = derived;
    // Both the pointer and the member name `Base`, yet the object is a `Derived`. A call without
    // virtual dispatch would give 5 + 1 = 6 instead of 5 + 1000 = 1005.
    Thunk::Callback<int __cdecl(int)> viaBase(&base, &Base::Virtual);
    EXPECT_EQ(viaBase.get()(5), 1005) << "the override runs";

    // `&Derived::OtherMember` has the type of a member of `Other`, where it is declared, while the
    // object is given as a `Derived*`. The pointer therefore has to be converted to the second
    // base before the call: 3 * 100 + 2 = 302.
    Thunk::Callback<int __stdcall(int)> secondBase(&derived, &Derived::OtherMember);
    EXPECT_EQ(secondBase.get()(3), 302);

    const Derived& constant = derived;
    // A nonzero `seen` makes the result depend on the object: 1 * 10 + 2 + 4 + 10 = 26.
    derived.seen = 10;
    Thunk::Callback<int __cdecl(int, int)> constMember(&constant, &Derived::Const);
    EXPECT_EQ(constMember.get()(1, 2), 26);

    WithVirtualBase withVirtualBase;
    Thunk::Callback<int __stdcall(int)> virtualBase(&withVirtualBase, &WithVirtualBase::Get);
    EXPECT_EQ(virtualBase.get()(1), 8);
}

// Counts the targets alive, to show that a callback owns its target.
struct Tracked {
    static inline int alive = 0;
    Tracked() { ++alive; }
    // Declaring the copy constructor leaves the class without a move constructor, so moving a
    // `Tracked` copies it and is counted too. A moved-from lambda still holds its own counted
    // instance.
    Tracked(const Tracked&) { ++alive; }
    ~Tracked() { --alive; }
};

TEST(CallbackBinding, OwnsItsTargetWhetherItFitsTheSlotOrNot)
{
    {
        Tracked tracked;
        // The `unique_ptr` makes this lambda move-only, so it can be bound only by moving it in.
        // `big` below is copyable and is passed as an lvalue, which covers the other way in.
        auto small = [tracked, unique = std::make_unique<int>(5)](int a) { return *unique + a; };
        std::string large(100, 'x');
        auto big = [tracked, large, padding = std::vector<double>(3)](int a) {
            return int(large.size()) + a + int(padding.size());
        };
        static_assert(sizeof(big) > 24, "this target does not fit a slot");
        Thunk::Callback<int __cdecl(int)> first(std::move(small));
        Thunk::Callback<int __stdcall(int)> second(big);
        // The five are `tracked`, the ones in `small` and `big`, and those in the targets held by
        // `first` and `second`. `small` counts although it was moved from.
        EXPECT_EQ(Tracked::alive, 5);  // `tracked`, a copy in each lambda and in each callback
        EXPECT_EQ(first.get()(1), 6);
        EXPECT_EQ(second.get()(1), 104);
    }
    EXPECT_EQ(Tracked::alive, 0);
}

int __cdecl Twice(int a)
{
    return 2 * a;
}

TEST(CallbackBinding, TakesAPlainFunctionAsATarget)
{
    Thunk::Callback<int __stdcall(int)> callback(&Twice);
    EXPECT_EQ(callback.get()(21), 42);
    // By name the function arrives as a reference, which is never null.
    Thunk::Callback<int __cdecl(int)> byName(Twice);
    EXPECT_EQ(byName.get()(21), 42);
}

TEST(CallbackBinding, GivesAPointerOfExactlyTheSignatureNoexceptIncluded)
{
    Thunk::Callback<int __cdecl(int) noexcept> callback([](int a) noexcept { return a + 1; });
    // Since C++17 noexcept is part of the function type, so this fails to compile if `get()` gives
    // a pointer without it.
    static_assert(std::is_same_v<decltype(callback.get()), int(__cdecl*)(int) noexcept>);
    int(__cdecl * pointer)(int) noexcept = callback.get();
    EXPECT_EQ(pointer(1), 2);
}

// ---- Targets that cannot be served.

TEST(CallbackErrors, RefusesANullTargetAtConstructionAndSaysWhatWasNull)
{
    for (const NullTargets::Row& row : NullTargets::Rows) {
        SCOPED_TRACE(row.what);
        try {
            row.construct();
            // ADD_FAILURE does not leave the test, so the remaining rows are still tried after one
            // that constructs.
            ADD_FAILURE() << "constructed";
        } catch (const Thunk::CallbackError& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

TEST(CallbackErrors, TakesTargetsThatAreNotEmpty)
{
    Thunk::Callback<int __cdecl(int)> function(std::function<int(int)>([](int a) { return -a; }));
    EXPECT_EQ(function.get()(3), -3);
    // A lambda without captures converts to bool, through its function pointer, and is never
    // empty.
    Thunk::Callback<int __cdecl(int)> lambda([](int a) { return a + 1; });
    EXPECT_EQ(lambda.get()(3), 4);
}

// ---- Lifetime.

TEST(CallbackLifetime, MovingHandsTheSamePointerOnAndLeavesTheSourceEmpty)
{
    Thunk::Callback<int __cdecl(int)> first([](int a) { return a + 1; });
    auto* pointer = first.get();
    Thunk::Callback<int __cdecl(int)> second(std::move(first));
    EXPECT_EQ(second.get(), pointer);
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_FALSE(first);
    // The pointer was taken before the move, so this call shows that code already holding it keeps
    // working once the callback has changed hands.
    EXPECT_EQ(pointer(1), 2);

    Thunk::Callback<int __cdecl(int)> third;
    EXPECT_EQ(third.get(), nullptr);
    third = std::move(second);
    EXPECT_EQ(third.get(), pointer);
    EXPECT_EQ(pointer(2), 3);

    std::vector<Thunk::Callback<int __cdecl(int)>> many;
    for (int i = 0; i < 100; ++i)
        many.emplace_back([i](int a) { return a + i; });
    // Taken only after the last insertion, because growth of the vector moves its elements. This
    // one captured i = 5, so after the erase it sits at index 4 and still gives 1 + 5 = 6.
    auto* fifth = many[5].get();
    many.erase(many.begin());  // moves every element down
    EXPECT_EQ(many[4].get(), fifth);
    EXPECT_EQ(fifth(1), 6);
}

TEST(CallbackLifetimeDeathTest, ACallThroughTheFreedPointerEndsTheProgramWithAMessage)
{
    // One pointer of each handoff: a register (ECX, R9 or x7), and the thread-local word.
    auto* registerHandoff = Thunk::Callback<int __cdecl(int)>([](int a) { return a; }).get();
    // The temporary callback is destroyed at the end of this statement, as is the one before it,
    // so both variables hold pointers whose callbacks are gone.
    auto* threadHandoff = Thunk::Callback<Number __cdecl(Number)>([](int a) { return a; }).get();
    const char* message =
        "Thunk::Callback: called through the pointer 0x\\w+ of a destroyed callback; ending the "
        "program";
    // EXPECT_EXIT runs the call in a child process and checks its exit code and error output
    // there. The test process survives the first stale call and can go on to the second.
    EXPECT_EXIT(registerHandoff(1), ::testing::ExitedWithCode(int(Thunk::StaleCallExitCode)),
                message);
    EXPECT_EXIT(threadHandoff(1), ::testing::ExitedWithCode(int(Thunk::StaleCallExitCode)),
                message);
}

// ---- Threads and re-entry.

template <class Signature>
void CallFromThreads(Signature* call)
{
    constexpr int Threads = 8;
    constexpr int Calls = 20000;
    // Each thread writes only its own element, and the counts are read after the joins, so plain
    // ints need no lock.
    int wrong[Threads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Calls; ++i) {
                // `i` stays below 100000, so each pair has its own result: t = 3 and i = 7 give
                // 300007. A call that received another thread's arguments would be counted as
                // wrong.
                if (call(t, i) != t * 100000 + i)
                    ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(CallbackConcurrency, ServesCallsFromManyThreadsAtOnce)
{
    auto target = [](int t, int i) { return t * 100000 + i; };
    Thunk::Callback<int __stdcall(int, int)> inRegister(target);
    Thunk::Callback<Number __stdcall(Number, int)> throughThreadWord(target);
    CallFromThreads(inRegister.get());
    CallFromThreads(throughThreadWord.get());
}

TEST(CallbackConcurrency, LetsTheTargetCallItsOwnPointerTenThousandDeep)
{
    // Declared empty first so that the lambda can refer to it, then filled by move assignment.
    // Each level reads the pointer from this variable again and adds 1, so depth 3 gives 1 + 1 + 1
    // + 0 = 3.
    Thunk::Callback<int __cdecl(int)> inRegister;
    inRegister = Thunk::Callback<int __cdecl(int)>(
        [&](int depth) { return depth == 0 ? 0 : 1 + inRegister.get()(depth - 1); });
    Thunk::Callback<Number __cdecl(Number)> throughThreadWord;
    throughThreadWord = Thunk::Callback<Number __cdecl(Number)>(
        [&](int depth) { return depth == 0 ? 0 : 1 + throughThreadWord.get()(depth - 1); });
    EXPECT_EQ(inRegister.get()(10000), 10000);
    EXPECT_EQ(throughThreadWord.get()(10000), 10000);
}

TEST(CallbackConcurrency, IsCreatedAndDestroyedFromManyThreadsAtOnce)
{
    constexpr int Threads = 8;
    constexpr int PerThread = 2000;
    using Callbacks = std::vector<Thunk::Callback<int __stdcall(int)>>;
    // Sized before the threads start, so each one assigns only its own element and the outer
    // vector does not change under them.
    std::vector<Callbacks> kept(Threads);  // the last round of each thread, alive to the end
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // The callbacks of the first three rounds die at the end of their round, while other
            // threads may be creating theirs. That mixes release and reuse with creation.
            for (int round = 0; round < 4; ++round) {
                Callbacks live;
                for (int i = 0; i < PerThread; ++i)
                    live.emplace_back([t, i](int a) { return a + t * 10000 + i; });
                for (int i = 0; i < PerThread; ++i) {
                    // `i` stays below 2000 and `round` below 4, so the result separates the
                    // threads: t = 2, round = 1, i = 5 gives 20006.
                    if (live[i].get()(round) != round + t * 10000 + i)
                        ++wrong;
                }
                if (round == 3)
                    kept[t] = std::move(live);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    std::set<uintptr_t> distinct;
    for (const Callbacks& live : kept) {
        for (const auto& callback : live)
            distinct.insert(reinterpret_cast<uintptr_t>(callback.get()));
    }
    // The kept callbacks are all alive together here, 8 * 2000 = 16000 of them. A pointer shared
    // by two would make the set smaller.
    EXPECT_EQ(distinct.size(), size_t(Threads * PerThread)) << "no live pointer is given out twice";
}

// ---- Memory.

MEMORY_BASIC_INFORMATION RegionOf(const void* address)
{
    MEMORY_BASIC_INFORMATION info;
    // VirtualQuery returns the number of bytes it wrote and 0 on failure, so the full size means
    // that `info` was filled in.
    EXPECT_EQ(VirtualQuery(address, &info, sizeof info), sizeof info);
    return info;
}

TEST(CallbackMemory, KeepsTheCodeReadAndExecuteAndWritesOnlyData)
{
    Thunk::Callback<int __cdecl(int)> inRegister([](int a) { return a + 1; });
    Thunk::Callback<Number __cdecl(Number)> throughThreadWord([](int a) { return a + 2; });
    for (const void* code : {reinterpret_cast<const void*>(inRegister.get()),
                             reinterpret_cast<const void*>(throughThreadWord.get())}) {
        EXPECT_EQ(RegionOf(code).Protect, DWORD(PAGE_EXECUTE_READ));
        EXPECT_EQ(RegionOf(code).Type, DWORD(MEM_PRIVATE));
    }

    for (const CallbackSlot* slot : {SlotOf(inRegister), SlotOf(throughThreadWord)})
        EXPECT_EQ(RegionOf(slot).Protect, DWORD(PAGE_READWRITE)) << "the slot is data";
    const uint8_t* code = reinterpret_cast<const uint8_t*>(inRegister.get());

    // Creating and destroying callbacks changes no byte of code.
    uint8_t before[64];
    // The copy is taken while `inRegister` is alive, and it stays alive past the comparison, so
    // its code remains readable throughout.
    memcpy(before, code, sizeof before);
    for (int i = 0; i < 100; ++i)
        Thunk::Callback<int __cdecl(int)> another([i](int a) { return a * i; });
    EXPECT_EQ(memcmp(before, code, sizeof before), 0);
}

// Every instruction of a trampoline is a move or, last, an indirect jump (TrampolineBytes.h):
// nothing of it is ever on the stack, so it needs no unwind data, and a shadow stack still holds
// the caller's return address when the adapter's RET returns there.
TEST(CallbackTrampoline, OnlyJumpsWithNoCallReturnPushPopOrWriteToTheStackPointer)
{
    Thunk::Callback<int __cdecl(int)> inRegister([](int a) { return a + 1; });
    Thunk::Callback<Number __cdecl(Number)> throughThreadWord([](int a) { return a + 2; });
    // These hold the test to both kinds of trampoline: if a signature came to use the other
    // handoff, the build would stop here instead of checking one kind twice.
    static_assert(HandoffOf<int __cdecl(int)>() == Handoff::Register, "");
    static_assert(HandoffOf<Number __cdecl(Number)>() == Handoff::Thread, "");
    ExpectOnlyJumps(reinterpret_cast<const void*>(inRegister.get()), Handoff::Register);
    ExpectOnlyJumps(reinterpret_cast<const void*>(throughThreadWord.get()), Handoff::Thread);
}

TEST(CallbackMemory, LeavesNoPageInTheProcessWritableAndExecutable)
{
    // The vector keeps the 5000 callbacks alive during the scan, so the pages that serve them are
    // among the regions looked at.
    std::vector<Thunk::Callback<int __stdcall(int)>> callbacks;
    for (int i = 0; i < 5000; ++i)
        callbacks.emplace_back([i](int a) { return a + i; });
    ForEachRegion([](const MEMORY_BASIC_INFORMATION& info) {
        // Only committed pages have a protection to check, and MEM_PRIVATE leaves out images and
        // mapped files.
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            EXPECT_FALSE(IsWritable(info.Protect) && IsExecutable(info.Protect))
                << "region at " << info.BaseAddress << ", protection " << info.Protect;
        }
    });
}

}  // namespace
