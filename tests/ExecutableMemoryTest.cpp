// Thunks run only where the library made memory executable; everything else keeps DEP's
// protection.
#include <windows.h>

#include <new>

#include <gtest/gtest.h>

#include "Targets.h"
#include <Thunk/Thunks.h>

namespace {

THUNK_EXECUTABLE Thunk::Kelvane g_staticThunk;
int g_plainData[4];

DWORD ProtectionOf(const void* address)
{
    MEMORY_BASIC_INFORMATION info;
    EXPECT_EQ(VirtualQuery(address, &info, sizeof info), sizeof info);
    return info.Protect;
}

// Image pages stay copy-on-write until they are first written, so either form may show.
bool IsExecutableAndWritable(DWORD protection)
{
    return protection == PAGE_EXECUTE_READWRITE || protection == PAGE_EXECUTE_WRITECOPY;
}

bool IsExecutable(DWORD protection)
{
    return (protection & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                          PAGE_EXECUTE_WRITECOPY)) != 0;
}

TEST(ExecutableMemory, MakesTheStaticThunksCallableAndNothingAroundThem)
{
    ASSERT_TRUE(Thunk::MakeStaticThunksExecutable());
    EXPECT_TRUE(IsExecutableAndWritable(ProtectionOf(&g_staticThunk)));
    EXPECT_FALSE(IsExecutable(ProtectionOf(g_plainData)));

    ThiscallTarget target;
    g_staticThunk.SetObject(&target);
    g_staticThunk.SetMethod(Thunk::MethodEntry(&ThiscallTarget::Sum2));
    auto sum = reinterpret_cast<int(__stdcall*)(int, int)>(&g_staticThunk);
    EXPECT_EQ(sum(6, 7), 67);
    EXPECT_EQ(target.seenThis, &target);
}

TEST(ExecutableMemory, AllocatesZeroedExecutablePagesOfTheirOwn)
{
    void* memory = Thunk::AllocateExecutable(100);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(ProtectionOf(memory), DWORD(PAGE_EXECUTE_READWRITE));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 4096, 0u);
    EXPECT_EQ(static_cast<unsigned char*>(memory)[99], 0);

    CdeclTarget target;
    auto* thunk = new (memory) Thunk::Ostrel;
    thunk->SetObject(&target);
    thunk->SetMethod(Thunk::MethodEntry(&CdeclTarget::Sum3));
    EXPECT_EQ(reinterpret_cast<int(__cdecl*)(int, int, int)>(thunk)(1, 2, 3), 123);
    Thunk::FreeExecutable(memory);
}

// DEP is on: a thunk in ordinary data faults when it is called. (Not a Kelvane: its
// mov ecx, imm32 / jmp rel32 is the ATL thunk, which Wine, like Windows for older images,
// emulates on a DEP fault instead of ending the program.)
TEST(ExecutableMemoryDeathTest, AThunkInPlainDataCannotRun)
{
    static Thunk::Varrow calleeCleanup;
    static Thunk::Ostrel callerCleanup;
    StdcallTarget target;
    calleeCleanup.SetObject(&target);
    calleeCleanup.SetMethod(Thunk::MethodEntry(&StdcallTarget::Sum2));
    callerCleanup = Thunk::Ostrel();
    callerCleanup.SetObject(&target);
    callerCleanup.SetMethod(Thunk::MethodEntry(&StdcallTarget::Sum2));
    // No crash dialog or debugger in the child: the fault just ends it.
    EXPECT_DEATH((SetErrorMode(SEM_NOGPFAULTERRORBOX),
                  reinterpret_cast<int(__stdcall*)(int, int)>(&calleeCleanup)(1, 2)),
                 "");
    EXPECT_DEATH((SetErrorMode(SEM_NOGPFAULTERRORBOX),
                  reinterpret_cast<int(__cdecl*)(int, int)>(&callerCleanup)(1, 2)),
                 "");
}

}  // namespace
