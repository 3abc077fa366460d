// What the library asks of Windows for memory for code, seen through stand-ins for the few
// functions that it goes through (src/WindowsStandIns.h): this program links a build of the
// library that calls them in place of the system's. The stand-ins record every call and pass it
// on to the system, but for what a test makes them do: play a process that runs with Control
// Flow Guard, whose SetProcessValidCallTargets Wine lacks, or refuse a step with an error. The
// library asks once per process whether CFG is on, so each test needs a process of its own, as
// CTest runs it.
//
// Built twice: for the desktop, and for the app partition (APP_PARTITION), where memory is made
// with the *FromApp functions.
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>
#include <Thunk/ExecutableMemory.h>

#include "../src/WindowsStandIns.h"
#include "Number.h"

namespace {

constexpr DWORD PageTargetsInvalid = 0x40000000;   // PAGE_TARGETS_INVALID
constexpr DWORD PageTargetsNoUpdate = 0x40000000;  // PAGE_TARGETS_NO_UPDATE
constexpr DWORD DynamicCodeBlocked = 1655;         // ERROR_DYNAMIC_CODE_BLOCKED

#if APP_PARTITION
const char* const Allocate = "VirtualAllocFromApp";
const char* const Protect = "VirtualProtectFromApp";
#else
const char* const Allocate = "VirtualAlloc";
const char* const Protect = "VirtualProtect";
#endif

// What the process is, as the stand-ins play it.
struct Process {
    bool controlFlowGuard = false;
    bool hasMitigationQuery = true;
    bool hasCallTargetMarking = true;
    DWORD failAllocationWith = 0;
    DWORD failProtectionWith = 0;
    DWORD failMarkingWith = 0;
} g_process;

struct Call {
    std::string function;
    uintptr_t address;
    size_t bytes;
    DWORD type;  // VirtualAlloc's allocation type, VirtualFree's free type
    DWORD protection;
    std::vector<uintptr_t> offsets;  // SetProcessValidCallTargets's
};

std::vector<Call> g_calls;

template <class Each>
size_t CountCalls(const char* function, Each each)
{
    size_t count = 0;
    for (const Call& call : g_calls) {
        if (call.function == function) {
            each(call);
            ++count;
        }
    }
    return count;
}

struct CallTargetInfo {  // CFG_CALL_TARGET_INFO
    ULONG_PTR Offset;
    ULONG_PTR Flags;
};

BOOL WINAPI MarkCallTargets(HANDLE, PVOID address, SIZE_T bytes, ULONG count,
                            CallTargetInfo* targets)
{
    Call call{"SetProcessValidCallTargets", uintptr_t(address), bytes, 0, 0, {}};
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(targets[i].Flags, ULONG_PTR(1)) << "CFG_CALL_TARGET_VALID";
        call.offsets.push_back(targets[i].Offset);
    }
    g_calls.push_back(call);
    if (g_process.failMarkingWith != 0) {
        SetLastError(g_process.failMarkingWith);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI QueryMitigationPolicy(HANDLE, PROCESS_MITIGATION_POLICY policy, PVOID buffer,
                                  SIZE_T bytes)
{
    g_calls.push_back({"GetProcessMitigationPolicy", 0, bytes, DWORD(policy), 0, {}});
    if (policy != ProcessControlFlowGuardPolicy || bytes != sizeof(DWORD))
        return FALSE;
    const DWORD flags = g_process.controlFlowGuard ? 1 : 0;  // EnableControlFlowGuard
    memcpy(buffer, &flags, sizeof flags);
    return TRUE;
}

LPVOID AllocateAsAsked(const char* function, LPVOID address, SIZE_T bytes, DWORD type,
                       DWORD protection)
{
    g_calls.push_back({function, uintptr_t(address), bytes, type, protection, {}});
    if (g_process.failAllocationWith != 0) {
        SetLastError(g_process.failAllocationWith);
        return nullptr;
    }
    // Wine knows no CFG flags.
    return ::VirtualAlloc(address, bytes, type, protection & ~PageTargetsInvalid);
}

BOOL ProtectAsAsked(const char* function, LPVOID address, SIZE_T bytes, DWORD protection,
                    DWORD* previous)
{
    g_calls.push_back({function, uintptr_t(address), bytes, 0, protection, {}});
    if (g_process.failProtectionWith != 0) {
        SetLastError(g_process.failProtectionWith);
        return FALSE;
    }
    return ::VirtualProtect(address, bytes, protection & ~PageTargetsNoUpdate, previous);
}

}  // namespace

namespace Thunk {
namespace WindowsStandIns {

LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD type, DWORD protection)
{
    return AllocateAsAsked("VirtualAlloc", address, bytes, type, protection);
}

LPVOID VirtualAllocFromApp(LPVOID address, SIZE_T bytes, DWORD type, DWORD protection)
{
    return AllocateAsAsked("VirtualAllocFromApp", address, bytes, type, protection);
}

BOOL VirtualProtect(LPVOID address, SIZE_T bytes, DWORD protection, DWORD* previous)
{
    return ProtectAsAsked("VirtualProtect", address, bytes, protection, previous);
}

BOOL VirtualProtectFromApp(LPVOID address, SIZE_T bytes, DWORD protection, DWORD* previous)
{
    return ProtectAsAsked("VirtualProtectFromApp", address, bytes, protection, previous);
}

BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD type)
{
    g_calls.push_back({"VirtualFree", uintptr_t(address), bytes, type, 0, {}});
    return ::VirtualFree(address, bytes, type);
}

BOOL FlushInstructionCache(HANDLE process, LPCVOID address, SIZE_T bytes)
{
    g_calls.push_back({"FlushInstructionCache", uintptr_t(address), bytes, 0, 0, {}});
    return ::FlushInstructionCache(process, address, bytes);
}

FARPROC FindFunction(const char* name)
{
    if (strcmp(name, "GetProcessMitigationPolicy") == 0 && g_process.hasMitigationQuery)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&QueryMitigationPolicy));
    if (strcmp(name, "SetProcessValidCallTargets") == 0 && g_process.hasCallTargetMarking)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&MarkCallTargets));
    return nullptr;
}

}  // namespace WindowsStandIns
}  // namespace Thunk

// Storage for static thunks, so that the image has the section that MakeStaticThunksExecutable
// makes executable. (Not in an unnamed namespace: unused there, it would be left out.)
THUNK_EXECUTABLE unsigned char g_staticThunkStorage[16];

namespace {

using RegisterSignature = int __cdecl(int);      // the register handoff on every processor
using ThreadSignature = Number __cdecl(Number);  // the thread handoff on every processor

// The trampolines' page of a callback, and the size of one trampoline there.
struct CodePage {
    uintptr_t start;
    size_t stride;
};

template <class Signature>
CodePage PageOf(const Thunk::Callback<Signature>& callback)
{
    const uintptr_t code = reinterpret_cast<uintptr_t>(callback.get());
    return {code & ~uintptr_t(4095), std::is_same_v<Signature, RegisterSignature> ? 16u : 32u};
}

template <class Signature>
void ExpectExactlyTheEntriesMarked()
{
    g_calls.clear();
    Thunk::Callback<Signature> callback([](int a) { return a + 1; });
    EXPECT_EQ(int(callback.get()(1)), 2);
    const CodePage page = PageOf(callback);

    size_t reserved = CountCalls(Allocate, [&](const Call& call) {
        if (call.type == MEM_RESERVE)
            EXPECT_EQ(call.protection, DWORD(PAGE_EXECUTE_READ | PageTargetsInvalid))
                << "reserved with no valid call target";
        else
            EXPECT_EQ(call.protection, DWORD(PAGE_READWRITE)) << "committed, never executable";
    });
    EXPECT_GE(reserved, 2u);
    size_t sealed = CountCalls(Protect, [&](const Call& call) {
        EXPECT_EQ(call.protection, DWORD(PAGE_EXECUTE_READ | PageTargetsNoUpdate))
            << "sealed without making every position valid";
        EXPECT_EQ(call.address, page.start);
        EXPECT_EQ(call.bytes, 4096u);
    });
    EXPECT_EQ(sealed, 1u);
    std::vector<uintptr_t> expected;
    for (uintptr_t offset = 0; offset < 4096; offset += page.stride)
        expected.push_back(offset);
    size_t marked = CountCalls("SetProcessValidCallTargets", [&](const Call& call) {
        EXPECT_EQ(call.address, page.start);
        EXPECT_EQ(call.bytes, 4096u);
    });
    std::vector<uintptr_t> offsets;
    CountCalls("SetProcessValidCallTargets", [&](const Call& call) {
        offsets.insert(offsets.end(), call.offsets.begin(), call.offsets.end());
    });
    EXPECT_GE(marked, 1u);
    EXPECT_EQ(offsets, expected) << "every trampoline's entry, and nothing else";
    const uintptr_t entry = reinterpret_cast<uintptr_t>(callback.get()) - page.start;
    EXPECT_NE(std::find(offsets.begin(), offsets.end(), entry), offsets.end());
}

TEST(ControlFlowGuard, MarksExactlyTheTrampolinesEntriesValidBeforeHandingOneOut)
{
    g_process.controlFlowGuard = true;
    ExpectExactlyTheEntriesMarked<RegisterSignature>();
    ExpectExactlyTheEntriesMarked<ThreadSignature>();
}

// A whole chunk, batch after batch: each trampoline's entry is marked once, and none of the spare
// room after the last one, whatever the pages that were sealed together.
TEST(ControlFlowGuard, MarksEveryEntryOfAChunkOnceAndNothingElse)
{
    g_process.controlFlowGuard = true;
    std::vector<Thunk::Callback<RegisterSignature>> callbacks;
    callbacks.emplace_back([](int a) { return a; });
    const auto reservation = [](const void* code) {
        MEMORY_BASIC_INFORMATION info;
        EXPECT_EQ(VirtualQuery(code, &info, sizeof info), sizeof info);
        return reinterpret_cast<uintptr_t>(info.AllocationBase);
    };
    const uintptr_t chunk = reservation(reinterpret_cast<const void*>(callbacks[0].get()));
    std::vector<uintptr_t> entries;
    while (reservation(reinterpret_cast<const void*>(callbacks.back().get())) == chunk) {
        entries.push_back(reinterpret_cast<uintptr_t>(callbacks.back().get()));
        callbacks.emplace_back([](int a) { return a; });
        ASSERT_LT(callbacks.size(), 100000u) << "no second chunk";
    }
    std::vector<uintptr_t> marked;
    CountCalls("SetProcessValidCallTargets", [&](const Call& call) {
        if (reservation(reinterpret_cast<const void*>(call.address)) == chunk) {
            for (uintptr_t offset : call.offsets)
                marked.push_back(call.address + offset);
        }
    });
    std::sort(entries.begin(), entries.end());
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(marked, entries) << entries.size() << " trampolines in the first chunk";
}

TEST(ControlFlowGuard, SealsAsPlainReadAndExecuteWhereTheProcessHasNoCfg)
{
    struct Row {
        const char* what;
        bool controlFlowGuard;
        bool hasMitigationQuery;
        bool hasCallTargetMarking;
    };
    const Row rows[] = {
        {"CFG off", false, true, true},
        {"no GetProcessMitigationPolicy", true, false, true},
        {"no SetProcessValidCallTargets (Windows 8, Wine)", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EXIT(
            {
                g_process = {};
                g_process.controlFlowGuard = row.controlFlowGuard;
                g_process.hasMitigationQuery = row.hasMitigationQuery;
                g_process.hasCallTargetMarking = row.hasCallTargetMarking;
                Thunk::Callback<RegisterSignature> callback([](int a) { return a; });
                bool asToday = callback.get()(7) == 7;
                CountCalls(Allocate, [&](const Call& call) {
                    asToday &= call.protection ==
                               DWORD(call.type == MEM_RESERVE ? PAGE_NOACCESS : PAGE_READWRITE);
                });
                CountCalls(Protect, [&](const Call& call) {
                    asToday &= call.protection == DWORD(PAGE_EXECUTE_READ);
                });
                asToday &= CountCalls("SetProcessValidCallTargets", [](const Call&) {}) == 0;
                asToday &= CountCalls("FlushInstructionCache", [](const Call&) {}) == 1;
                exit(asToday ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(ControlFlowGuard, RefusesACallbackWhenTheEntriesCannotBeMarkedAndLeavesNothingBehind)
{
    g_process.controlFlowGuard = true;
    g_process.failMarkingWith = ERROR_INVALID_PARAMETER;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Thunk::Callback<RegisterSignature> callback([](int a) { return a; });
            ADD_FAILURE() << "constructed";
        } catch (const Thunk::CallbackError& error) {
            EXPECT_STREQ(error.what(),
                         "Thunk::Callback: Windows did not make the trampolines valid call "
                         "targets for Control Flow Guard (SetProcessValidCallTargets) (error 87)");
        }
        const Thunk::HandoffStatistics handoff = Thunk::GetCallbackStatistics().registerHandoff;
        EXPECT_EQ(handoff.live, 0u);
        EXPECT_EQ(handoff.quarantined, 0u);
    }
    // Once Windows marks them, the same page serves, marked as before: no trampoline of it was
    // handed out unmarked.
    g_calls.clear();
    g_process.failMarkingWith = 0;
    Thunk::Callback<RegisterSignature> callback([](int a) { return a * 2; });
    EXPECT_EQ(callback.get()(4), 8);
    EXPECT_EQ(
        CountCalls("SetProcessValidCallTargets",
                   [&](const Call& call) { EXPECT_EQ(call.address, PageOf(callback).start); }),
        2u);  // two batches of 128 entries
    EXPECT_EQ(CountCalls(Allocate, [](const Call&) {}), 0u) << "nothing new was committed";
}

TEST(DynamicCode, ABlockedAllocationOrSealIsAnErrorThatNamesTheFixedPool)
{
    const char* const message =
        "Thunk::Callback: this process forbids code made at run time "
        "(ERROR_DYNAMIC_CODE_BLOCKED); build the library with THUNK_FIXED_POOL, whose "
        "trampolines are part of its image";
    g_process.failProtectionWith = DynamicCodeBlocked;
    try {
        Thunk::Callback<ThreadSignature> callback([](int a) { return a; });
        ADD_FAILURE() << "constructed";
    } catch (const Thunk::CallbackError& error) {
        EXPECT_STREQ(error.what(), message);
    }
    EXPECT_EXIT(
        {
            g_process = {};
            g_process.failAllocationWith = DynamicCodeBlocked;
            try {
                Thunk::Callback<RegisterSignature> callback([](int a) { return a; });
            } catch (const Thunk::CallbackError& error) {
                exit(strcmp(error.what(), message) == 0 ? 0 : 1);
            }
            exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DynamicCode, AnAllocationThatFailsOtherwiseSaysThatThereIsNoMemory)
{
    g_process.failAllocationWith = ERROR_NOT_ENOUGH_MEMORY;
    try {
        Thunk::Callback<RegisterSignature> callback([](int a) { return a; });
        ADD_FAILURE() << "constructed";
    } catch (const Thunk::CallbackError& error) {
        EXPECT_STREQ(error.what(), "Thunk::Callback: no memory for more trampolines (error 8)");
    }
}

// The exact classes' memory must stay writable, which such a process forbids: their functions
// fail and leave the cause for the caller.
TEST(DynamicCode, TheExactClassesMemoryFailsWithTheCauseInGetLastError)
{
    g_process.failProtectionWith = DynamicCodeBlocked;
    g_process.failAllocationWith = DynamicCodeBlocked;
    SetLastError(0);
    EXPECT_FALSE(Thunk::MakeStaticThunksExecutable());
    EXPECT_EQ(GetLastError(), DynamicCodeBlocked);
    SetLastError(0);
    EXPECT_EQ(Thunk::AllocateExecutable(4096), nullptr);
    EXPECT_EQ(GetLastError(), DynamicCodeBlocked);
    EXPECT_EQ(CountCalls(Protect,
                         [](const Call& call) {
                             EXPECT_EQ(call.protection, DWORD(PAGE_EXECUTE_READWRITE));
                         }),
              1u);
}

}  // namespace
