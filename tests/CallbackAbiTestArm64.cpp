// What the ARM64 trampolines take from Windows as given: the platform register x18 holds the
// thread's environment block (TEB) at every instruction of user code, and a thread-local
// storage index below 64 keeps its value in the TEB's TlsSlots, where a single load or store
// through x18 reaches it.
#include <windows.h>
#include <winternl.h>

#include <stddef.h>
#include <stdint.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

const void* ThreadRegister()
{
    const void* x18;
    __asm__ volatile("mov %0, x18" : "=r"(x18));
    return x18;
}

TEST(Arm64Platform, X18HoldsTheThreadEnvironmentBlock)
{
    // The TEB begins with an NT_TIB, whose Self field points at the block itself.
    const auto* block = static_cast<const NT_TIB*>(ThreadRegister());
    EXPECT_EQ(block->Self, block);
    const void* other = nullptr;
    std::thread([&] { other = ThreadRegister(); }).join();
    EXPECT_NE(other, block);
}

TEST(Arm64Platform, TlsSlotsLieInTheThreadEnvironmentBlock)
{
    const DWORD index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    ASSERT_LT(index, DWORD(TLS_MINIMUM_AVAILABLE));
    auto* word = reinterpret_cast<void* const*>(static_cast<const unsigned char*>(
                                                    ThreadRegister()) +
                                                offsetof(TEB, TlsSlots) + index * sizeof(void*));
    int value = 0;
    ASSERT_TRUE(TlsSetValue(index, &value));
    EXPECT_EQ(*word, &value);
    TlsFree(index);
}

}  // namespace
