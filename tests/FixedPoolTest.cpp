// Callbacks from the fixed pool: trampolines that are part of the image, so that the process
// never makes memory executable for them, and a clear error when all of them are in use.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "Number.h"
#include "Regions.h"

namespace {

constexpr int Trampolines = FIXED_POOL_TRAMPOLINES;

// Executable regions that the process allocated, as opposed to images that it loaded.
int ExecutablePrivateRegions()
{
    int regions = 0;
    ForEachRegion([&](const MEMORY_BASIC_INFORMATION& info) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE && IsExecutable(info.Protect))
            ++regions;
    });
    return regions;
}

TEST(FixedPool, HandsOutTrampolinesOfTheImageAndMakesNoMemoryExecutable)
{
    const int before = ExecutablePrivateRegions();
    Thunk::Callback<int __stdcall(int)> inRegister([](int a) { return a + 1; });
    Thunk::Callback<Number __fastcall(Number)> throughThreadWord([](int a) { return a + 2; });
    EXPECT_EQ(inRegister.get()(1), 2);
    EXPECT_EQ(throughThreadWord.get()(1), 3);
    EXPECT_EQ(ExecutablePrivateRegions(), before);

    for (const void* code : {reinterpret_cast<const void*>(inRegister.get()),
                             reinterpret_cast<const void*>(throughThreadWord.get())}) {
        HMODULE module = nullptr;
        ASSERT_TRUE(GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(code), &module));
        EXPECT_EQ(module, GetModuleHandleW(nullptr));
        MEMORY_BASIC_INFORMATION info;
        ASSERT_EQ(VirtualQuery(code, &info, sizeof info), sizeof info);
        EXPECT_EQ(info.Type, DWORD(MEM_IMAGE));
        EXPECT_EQ(info.Protect, DWORD(PAGE_EXECUTE_READ));
    }
}

template <class Signature>
void RunOutOfTrampolines()
{
    std::vector<Thunk::Callback<Signature>> callbacks;
    for (int i = 0; i < Trampolines; ++i)
        callbacks.emplace_back([i](int a) { return a + i; });
    try {
        Thunk::Callback<Signature> oneTooMany([](int a) { return a; });
        FAIL() << "no error when every trampoline is in use";
    } catch (const Thunk::CallbackError& error) {
        EXPECT_EQ(std::string(error.what()), "Thunk::Callback: all " + std::to_string(Trampolines) +
                                                 " trampolines of the fixed pool are in use");
    }
    // Every callback still works, and a freed trampoline serves again.
    for (int i = 0; i < Trampolines; ++i)
        EXPECT_EQ(callbacks[i].get()(1), 1 + i);
    auto* freed = callbacks.back().get();
    callbacks.pop_back();
    Thunk::Callback<Signature> again([](int a) { return -a; });
    EXPECT_EQ(again.get(), freed);
    EXPECT_EQ(again.get()(5), -5);
}

TEST(FixedPool, ThrowsACallbackErrorWhenEveryTrampolineIsInUse)
{
    RunOutOfTrampolines<int __cdecl(int)>();
    RunOutOfTrampolines<Number __fastcall(Number)>();
}

// The one trampoline left serves after any number of targets whose copy threw, and a null target
// is refused as such, before a trampoline is looked for.
TEST(FixedPool, GivesTheTrampolineBackWhenATargetsCopyThrows)
{
    using Signature = int __cdecl(int);
    std::vector<Thunk::Callback<Signature>> callbacks;
    for (int i = 0; i < Trampolines - 1; ++i)
        callbacks.emplace_back([i](int a) { return a + i; });
    struct ThrowsWhenCopied {
        ThrowsWhenCopied() = default;
        ThrowsWhenCopied(const ThrowsWhenCopied&) { throw std::runtime_error("copy"); }
        int operator()(int a) const { return a; }
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(Thunk::Callback<Signature>{ThrowsWhenCopied()}, std::runtime_error);
    Thunk::Callback<Signature> last([](int a) { return -a; });
    EXPECT_EQ(last.get()(4), -4);

    try {
        Thunk::Callback<Signature> null(static_cast<int(__cdecl*)(int)>(nullptr));
        ADD_FAILURE() << "constructed";
    } catch (const Thunk::CallbackError& error) {
        EXPECT_STREQ(error.what(), "Thunk::Callback: the function pointer is null");
    }
}

// The same for targets built in place: one whose constructor throws, in the slot or on the heap,
// and one that says that it is empty once it is built.
TEST(FixedPool, GivesTheTrampolineBackWhenATargetBuiltInPlaceThrowsOrIsEmpty)
{
    using Signature = int __cdecl(int);
    std::vector<Thunk::Callback<Signature>> callbacks;
    for (int i = 0; i < Trampolines - 1; ++i)
        callbacks.emplace_back([i](int a) { return a + i; });
    struct ThrowsWhenBuilt {
        ThrowsWhenBuilt() { throw std::runtime_error("built"); }
        ThrowsWhenBuilt(const ThrowsWhenBuilt&) = delete;
        int operator()(int a) const { return a; }
    };
    struct ThrowsWhenBuiltOnTheHeap : ThrowsWhenBuilt {
        char bytes[64] = {};
    };
    struct EmptyWhenBuilt {
        EmptyWhenBuilt() = default;
        EmptyWhenBuilt(const EmptyWhenBuilt&) = delete;
        int operator()(int a) const { return a; }
        explicit operator bool() const { return false; }
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(Thunk::Callback<Signature>{std::in_place_type<ThrowsWhenBuilt>},
                     std::runtime_error);
        EXPECT_THROW(Thunk::Callback<Signature>{std::in_place_type<ThrowsWhenBuiltOnTheHeap>},
                     std::runtime_error);
        EXPECT_THROW(Thunk::Callback<Signature>{std::in_place_type<EmptyWhenBuilt>},
                     Thunk::CallbackError);
    }
    Thunk::Callback<Signature> last([](int a) { return -a; });
    EXPECT_EQ(last.get()(4), -4);
}

// Threads keep trampolines in caches of their own, ready to hand out or in quarantine. When the
// pool has handed out every trampoline once, a callback takes a free one from any cache, of a
// thread that runs or of one that ended: the pool is full only when all of them are in use.
TEST(FixedPool, HandsOutEveryTrampolineThatIsNotInUseWhateverThreadHoldsItInItsCache)
{
    using Signature = int __cdecl(int);
    // One thread makes and destroys a few callbacks and ends; another makes one and waits, with
    // the rest of its batch ready in its cache.
    std::thread([] {
        for (int i = 0; i < 10; ++i)
            Thunk::Callback<Signature> callback([i](int a) { return a + i; });
    }).join();
    std::mutex lock;
    std::condition_variable changed;
    bool made = false;
    bool done = false;
    std::thread holder([&] {
        Thunk::Callback<Signature> callback([](int a) { return -a; });
        std::unique_lock<std::mutex> held(lock);
        made = true;
        changed.notify_all();
        changed.wait(held, [&] { return done; });
        EXPECT_EQ(callback.get()(3), -3);
    });
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return made; });
    }
    std::vector<Thunk::Callback<Signature>> callbacks;
    for (int i = 0; i < Trampolines - 1; ++i)
        callbacks.emplace_back([i](int a) { return a + i; });
    for (int i = 0; i < Trampolines - 1; ++i)
        EXPECT_EQ(callbacks[i].get()(1), 1 + i);
    EXPECT_THROW(Thunk::Callback<Signature>([](int a) { return a; }), Thunk::CallbackError);
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
        changed.notify_all();
    }
    holder.join();
}

TEST(FixedPoolDeathTest, TrapsACallThroughAFreedTrampoline)
{
    auto* freed = Thunk::Callback<int __cdecl(int)>([](int a) { return a; }).get();
    EXPECT_EXIT(freed(1), ::testing::ExitedWithCode(int(Thunk::StaleCallExitCode)),
                "called through the pointer 0x\\w+ of a destroyed callback");
}

}  // namespace
