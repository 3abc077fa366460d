// Each thunk class with each member convention that it serves, and what a call through it must
// look like at the member's entry. Typed tests run one body for every case.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "Probe.h"
#include "Targets.h"
#include <Thunk/Thunks.h>

// The machine state that the member finds on entry, for a thunk at T called from R with `self`
// bound, given that the caller loaded the PROBE_ register values.
struct ExpectedEntry {
    uint32_t espBelowArguments;  // A - ESP
    uint32_t eax;
    uint32_t ecx;
    uint32_t returnAddress;  // [esp]
    bool thisOnStack;        // [esp+4] = this, arguments from [esp+8]
};

struct VarrowCase {
    using ThunkType = Thunk::Varrow;
    using TargetType = StdcallTarget;
    static constexpr bool CallerCleanup = false;
    static ExpectedEntry Entry(uint32_t, uint32_t r, uint32_t)
    {
        return {8, r, PROBE_ECX, r, true};  // pop eax / push this / push eax
    }
};

struct KelvaneCase {
    using ThunkType = Thunk::Kelvane;
    using TargetType = ThiscallTarget;
    static constexpr bool CallerCleanup = false;
    static ExpectedEntry Entry(uint32_t, uint32_t r, uint32_t self)
    {
        return {4, PROBE_EAX, self, r, false};  // mov ecx, this
    }
};

struct OstrelCdeclCase {
    using ThunkType = Thunk::Ostrel;
    using TargetType = CdeclTarget;
    static constexpr bool CallerCleanup = true;
    static ExpectedEntry Entry(uint32_t t, uint32_t, uint32_t)
    {
        return {8, t + 5, t + 13, t + 13, true};
    }
};

struct OstrelStdcallCase : OstrelCdeclCase {
    using TargetType = StdcallTarget;
};

struct PimbrelCase {
    using ThunkType = Thunk::Pimbrel;
    using TargetType = ThiscallTarget;
    static constexpr bool CallerCleanup = true;
    static ExpectedEntry Entry(uint32_t t, uint32_t, uint32_t self)
    {
        return {4, t + 5, self, t + 13, false};
    }
};

struct CaseNames {
    template <class Case>
    static std::string GetName(int)
    {
        if (std::is_same<Case, VarrowCase>::value)
            return "VarrowWithStdcallMembers";
        if (std::is_same<Case, KelvaneCase>::value)
            return "KelvaneWithThiscallMembers";
        if (std::is_same<Case, OstrelCdeclCase>::value)
            return "OstrelWithCdeclMembers";
        if (std::is_same<Case, OstrelStdcallCase>::value)
            return "OstrelWithStdcallMembers";
        if (std::is_same<Case, PimbrelCase>::value)
            return "PimbrelWithThiscallMembers";
        return "Unknown";
    }
};

using AllCases =
    ::testing::Types<VarrowCase, KelvaneCase, OstrelCdeclCase, OstrelStdcallCase, PimbrelCase>;
using CalleeCleanupCases = ::testing::Types<VarrowCase, KelvaneCase>;
using CallerCleanupCases = ::testing::Types<OstrelCdeclCase, OstrelStdcallCase, PimbrelCase>;

using Thunk::AddressOf;

// A thunk of the case's class, constructed in executable pages of its own, bound to a target of
// the case's member convention.
template <class Case>
class ThunkTest : public ::testing::Test {
protected:
    using ThunkType = typename Case::ThunkType;
    using TargetType = typename Case::TargetType;

    ThunkTest()
        : m_memory(Thunk::AllocateExecutable(2 * sizeof(ThunkType))),
          thunk(*new (m_memory) ThunkType), copy(*new (&thunk + 1) ThunkType)
    {
        thunk.SetObject(&target);
    }
    ~ThunkTest() override { Thunk::FreeExecutable(m_memory); }

    uint32_t Address() const { return AddressOf(&thunk); }

    // Binds `method` to `thunk` and calls it by the probe with the given argument words.
    ProbeCall Call(const void* method, std::initializer_list<uint32_t> arguments)
    {
        thunk.SetMethod(method);
        return CallBound(thunk, arguments);
    }

    ProbeCall CallBound(ThunkType& called, std::initializer_list<uint32_t> arguments,
                        uint32_t callSite = 0, uint32_t misalignment = 0, bool resultInSt0 = false)
    {
        m_arguments.assign(arguments);
        ProbeCall call{};
        call.target = &called;
        call.argumentBytes = uint32_t(4 * m_arguments.size());
        call.arguments = m_arguments.data();
        call.callSite = callSite;
        call.misalignment = misalignment;
        call.resultInSt0 = resultInSt0;
        RunProbeCall(&call);
        return call;
    }

    // Where ESP must be once control is back: a caller-cleanup thunk restores A whatever the
    // member removed; a callee-cleanup member removes the caller's arguments itself.
    static uint32_t ExpectedEspAfter(const ProbeCall& call)
    {
        return call.argumentsAt + (Case::CallerCleanup ? 0 : call.argumentBytes);
    }

    // The callee-saved registers that the probe loaded survive the call.
    static void ExpectCalleeSavedRegistersKept(const ProbeCall& call)
    {
        EXPECT_EQ(call.ebx, uint32_t(PROBE_EBX));
        EXPECT_EQ(call.esi, uint32_t(PROBE_ESI));
        EXPECT_EQ(call.edi, uint32_t(PROBE_EDI));
        EXPECT_EQ(call.ebp, uint32_t(PROBE_EBP));
    }

    TargetType target;

private:
    void* m_memory;  // executable pages for `thunk` and `copy`

protected:
    ThunkType& thunk;
    ThunkType& copy;  // a second thunk right behind `thunk`, fresh

private:
    std::vector<uint32_t> m_arguments;
};
