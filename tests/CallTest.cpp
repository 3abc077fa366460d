// Calls through every thunk class, made by the assembly probe, checked at the machine level.
#include <string.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Cases.h"
#include "PerCallFields.h"

namespace {

using Thunk::MethodEntry;

// The alias gives these tests a suite name of their own over the shared fixture, so each group can
// run over a different list of cases.
template <class Case>
using ThunkCall = ThunkTest<Case>;
TYPED_TEST_SUITE(ThunkCall, AllCases, CaseNames);

// Two doubleword stack slots of a double, low half first.
void SplitDouble(double value, uint32_t& low, uint32_t& high)
{
    // Copying the bytes avoids reading a double through an integer pointer. x86 stores the low
    // half first: 2.25 gives low 0 and high 0x40020000.
    uint32_t words[2];
    memcpy(words, &value, sizeof words);
    low = words[0];
    high = words[1];
}

TYPED_TEST(ThunkCall, EntersTheMemberWithThisWhereItsConventionPutsIt)
{
    // The thunk is bound to the recorder, which captures the registers and stack at entry and then
    // continues to the method set here. It must be set before the call; the result 123 below shows
    // that Sum3 still ran.
    g_probeEntryNext = MethodEntry(&TestFixture::TargetType::Sum3);
    const ProbeCall call =
        this->Call(reinterpret_cast<const void*>(&ProbeEntryRecorder), {1, 2, 3});

    // The expectation can be built only after the call, because it depends on the return address
    // that the probe reports.
    const ExpectedEntry expected =
        TypeParam::Entry(this->Address(), call.returnAddress, AddressOf(&this->target));
    EXPECT_EQ(g_probeEntry.esp, call.argumentsAt - expected.espBelowArguments);
    EXPECT_EQ(g_probeEntry.stack[0], expected.returnAddress);
    EXPECT_EQ(g_probeEntry.eax, expected.eax);
    EXPECT_EQ(g_probeEntry.ecx, expected.ecx);
    // Slot 0 holds the return address. If this travels on the stack it takes slot 1 and moves the
    // arguments to slot 2.
    const uint32_t* arguments = &g_probeEntry.stack[expected.thisOnStack ? 2 : 1];
    if (expected.thisOnStack) {
        EXPECT_EQ(g_probeEntry.stack[1], AddressOf(&this->target));
    }
    EXPECT_EQ(arguments[0], 1u);
    EXPECT_EQ(arguments[1], 2u);
    EXPECT_EQ(arguments[2], 3u);
    // Nothing else is touched on the way in.
    EXPECT_EQ(g_probeEntry.edx, uint32_t(PROBE_EDX));
    EXPECT_EQ(g_probeEntry.ebx, uint32_t(PROBE_EBX));
    EXPECT_EQ(g_probeEntry.esi, uint32_t(PROBE_ESI));
    EXPECT_EQ(g_probeEntry.edi, uint32_t(PROBE_EDI));
    EXPECT_EQ(g_probeEntry.ebp, uint32_t(PROBE_EBP));

    EXPECT_EQ(call.eax, 123u);
    EXPECT_EQ(call.espAfter, TestFixture::ExpectedEspAfter(call));
}

TYPED_TEST(ThunkCall, ReturnsWithTheStackAndRegistersAsTheCallerExpects)
{
    using T = typename TestFixture::TargetType;
    struct Row {
        const char* shape;
        const void* method;
        std::initializer_list<uint32_t> arguments;
        uint32_t result;
    };
    // The sums place each argument in its own decimal digit, 7, 8, 9 giving 789, so swapped
    // arguments would change the result.
    const Row rows[] = {
        {"no arguments", MethodEntry(&T::None), {}, 0x600D},
        {"two arguments", MethodEntry(&T::Sum2), {4, 5}, 45},
        {"three arguments", MethodEntry(&T::Sum3), {7, 8, 9}, 789},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shape);
        // A fresh target discards what the previous row recorded, so stale values cannot satisfy
        // the checks below.
        this->target = T();
        const ProbeCall call = this->Call(row.method, row.arguments);

        EXPECT_EQ(call.espAfter, TestFixture::ExpectedEspAfter(call));
        TestFixture::ExpectCalleeSavedRegistersKept(call);
        EXPECT_EQ(call.eax, row.result);
        EXPECT_EQ(this->target.seenThis, &this->target);
        const ExpectedEntry expected =
            TypeParam::Entry(this->Address(), call.returnAddress, AddressOf(&this->target));
        // Which return address the member sees depends on the case, so Entry works it out from the
        // thunk's address and the caller's.
        EXPECT_EQ(AddressOf(this->target.seenReturnAddress), expected.returnAddress);
        // The arguments arrived in order and nothing on the way wrote over them.
        uint32_t i = 0;
        for (uint32_t argument : row.arguments) {
            EXPECT_EQ(this->target.seen[i], int(argument));
            EXPECT_EQ(call.argumentsAfter[i], argument);
            ++i;
        }
    }
}

TYPED_TEST(ThunkCall, PassesArgumentsOfMixedWidthsAndReturnsADoubleInSt0)
{
    uint32_t low, high;
    SplitDouble(2.25, low, high);
    // char, short and long each take a doubleword slot, the double two.
    this->thunk.SetMethod(MethodEntry(&TestFixture::TargetType::Mixed));
    // The short is passed as 0x0000FFFE, without sign extension, so the member gets -2 only by
    // reading the low 16 bits of its slot.
    const ProbeCall call = this->CallBound(
        this->thunk, {'i', uint32_t(-2) & 0xFFFF, 100000, low, high}, 0, 0, /*resultInSt0=*/true);

    EXPECT_EQ(this->target.seenChar, 'i');
    EXPECT_EQ(this->target.seenShort, -2);
    EXPECT_EQ(this->target.seenLong, 100000);
    EXPECT_EQ(this->target.seenDouble, 2.25);
    // 2.25 and 4.5 are exact in binary, so plain equality is enough.
    EXPECT_EQ(call.st0, 4.5);
    EXPECT_EQ(call.espAfter, TestFixture::ExpectedEspAfter(call));
    TestFixture::ExpectCalleeSavedRegistersKept(call);
}

TYPED_TEST(ThunkCall, ReturnsARecordThroughTheCallersHiddenAddress)
{
    Record record{};
    uint32_t low, high;
    SplitDouble(-0.5, low, high);
    // This value is not passed as an argument; finding it in record.i shows that the member read
    // it through the right object.
    this->target.state = 326;
    // The caller pushes the record's address last, so it lies at A ahead of the declared
    // arguments: 24 bytes in all.
    const ProbeCall call = this->Call(MethodEntry(&TestFixture::TargetType::ReturnRecord),
                                      {AddressOf(&record), 'x', 7, 2, low, high});

    EXPECT_EQ(call.eax, AddressOf(&record));
    EXPECT_EQ(record.c, 'x');
    EXPECT_EQ(record.s, 7);
    EXPECT_EQ(record.i, 326);
    EXPECT_EQ(record.l, 2);
    EXPECT_EQ(record.d, -0.5);
    EXPECT_EQ(call.espAfter, TestFixture::ExpectedEspAfter(call));
    TestFixture::ExpectCalleeSavedRegistersKept(call);
}

TYPED_TEST(ThunkCall, LetsAMemberAlignAnSseLocalWhateverTheCallersStackAlignment)
{
    this->thunk.SetMethod(MethodEntry(&TestFixture::TargetType::Aligned));
    // These are all the doubleword positions of a stack pointer within a 16-byte block.
    for (uint32_t misalignment : {0u, 4u, 8u, 12u}) {
        SCOPED_TRACE(misalignment);
        // 1 is not a multiple of 16, so the check below fails unless this call stores a new
        // address.
        this->target.alignedLocal = 1;
        const ProbeCall call = this->CallBound(this->thunk, {41}, 0, misalignment);
        EXPECT_EQ(call.eax, 41u);
        EXPECT_EQ(this->target.alignedLocal % 16, 0u);
        EXPECT_EQ(call.espAfter, TestFixture::ExpectedEspAfter(call));
    }
}

TYPED_TEST(ThunkCall, ACopyAtAnotherAddressCallsTheSameMemberOnTheSameObject)
{
    this->thunk.SetMethod(MethodEntry(&TestFixture::TargetType::Sum2));
    // Where the code holds displacements relative to its own address, the same bytes elsewhere
    // would aim elsewhere. Assignment therefore has to keep the target, not merely the bytes, and
    // the call through the copy proves it.
    this->copy = this->thunk;
    ASSERT_TRUE(this->copy == this->thunk);

    const ProbeCall call = this->CallBound(this->copy, {3, 4});
    EXPECT_EQ(call.eax, 34u);
    EXPECT_EQ(this->target.seenThis, &this->target);
    EXPECT_EQ(call.espAfter, TestFixture::ExpectedEspAfter(call));
}

TYPED_TEST(ThunkCall, RebindingFromInsideTheMemberTakesEffectWithTheNextCall)
{
    using T = typename TestFixture::TargetType;
    // Hook runs this while its own call through the thunk is still active, so the rewrite must not
    // disturb the way back. The first call still gives 20 + 1, and only the second reaches Twice
    // and gives 40.
    this->target.during = [this] { this->thunk.SetMethod(MethodEntry(&T::Twice)); };
    const ProbeCall first = this->Call(MethodEntry(&T::Hook), {20});
    EXPECT_EQ(first.eax, 21u);
    EXPECT_EQ(first.espAfter, TestFixture::ExpectedEspAfter(first));

    const ProbeCall second = this->CallBound(this->thunk, {20});
    EXPECT_EQ(second.eax, 40u);
    EXPECT_EQ(second.espAfter, TestFixture::ExpectedEspAfter(second));
}

template <class Case>
using CallerCleanupCall = ThunkTest<Case>;
TYPED_TEST_SUITE(CallerCleanupCall, CallerCleanupCases, CaseNames);

TYPED_TEST(CallerCleanupCall, WritesTheCallersStackAndReturnAddressIntoTheTrailerOnly)
{
    this->thunk.SetMethod(MethodEntry(&TestFixture::TargetType::Sum2));
    unsigned char before[23];
    memcpy(before, &this->thunk, sizeof before);

    const ProbeCall call = this->CallBound(this->thunk, {1, 2});

    const uint32_t t = this->Address();
    const PerCallFields fields = ReadPerCallFields(&this->thunk);
    EXPECT_EQ(fields.savedStack, call.argumentsAt);
    EXPECT_EQ(fields.returnDisplacement, call.returnAddress - (t + 23));
    const unsigned char* after = reinterpret_cast<const unsigned char*>(&this->thunk);
    EXPECT_EQ(memcmp(after, before, 14), 0) << "offsets 0 to 13 changed";
    EXPECT_EQ(after[18], before[18]) << "the trailer's JMP opcode changed";
}

TYPED_TEST(CallerCleanupCall, ReturnsToWhicheverCallSiteCalledIt)
{
    this->thunk.SetMethod(MethodEntry(&TestFixture::TargetType::Sum3));
    const uint32_t t = this->Address();
    for (uint32_t site : {0u, 1u, 0u}) {
        SCOPED_TRACE(site);
        const ProbeCall call = this->CallBound(this->thunk, {1, 2, 3}, site);
        EXPECT_EQ(call.eax, 123u);
        EXPECT_EQ(call.espAfter, call.argumentsAt);
        EXPECT_EQ(ReadPerCallFields(&this->thunk).returnDisplacement,
                  call.returnAddress - (t + 23));
    }
}

template <class Case>
using CalleeCleanupCall = ThunkTest<Case>;
TYPED_TEST_SUITE(CalleeCleanupCall, CalleeCleanupCases, CaseNames);

TYPED_TEST(CalleeCleanupCall, CanBeEnteredAgainFromItsOwnMember)
{
    this->thunk.SetMethod(MethodEntry(&TestFixture::TargetType::Recurse));
    // The member gets the thunk itself as a __stdcall function and calls it from inside. The
    // checks after the outer call show that the inner entries left its stack and saved registers
    // intact.
    this->target.reenter = reinterpret_cast<int(__stdcall*)(int)>(&this->thunk);
    const ProbeCall call = this->CallBound(this->thunk, {5});
    EXPECT_EQ(call.eax, 5u);
    EXPECT_EQ(call.espAfter, TestFixture::ExpectedEspAfter(call));
    TestFixture::ExpectCalleeSavedRegistersKept(call);
}

TYPED_TEST(CalleeCleanupCall, CanBeCalledFromSeveralThreadsAtOnce)
{
    this->thunk.SetMethod(MethodEntry(&TestFixture::TargetType::Product));
    // All threads share this one thunk and its one target object, with no lock around the calls.
    auto product = reinterpret_cast<int(__stdcall*)(int, int)>(&this->thunk);
    constexpr int Threads = 4;
    constexpr int Calls = 20000;
    int wrong[Threads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // t is captured by value because the loop changes it while earlier threads run. Each
        // thread writes its own element of wrong, so the counters need no synchronization.
        threads.emplace_back([&, t] {
            for (int i = 0; i < Calls; ++i) {
                // The largest product is 4 * 19999 = 79996, well within int.
                if (product(t + 1, i) != (t + 1) * i)
                    ++wrong[t];
            }
        });
    }
    // The counters may be read only after every thread has been joined.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
