// What a C++ exception that escapes a bound member does, for each thunk class. Built twice,
// with and without frame pointers in the callers (the members are compiled both ways in each
// program), since MinGW's table-driven unwinder finds each caller's frame from the unwind
// information of the frame below it and the stack it leaves.
//
// A case is called by the assembly probe, so that the registers and ESP that the catching frame
// gives back to its own caller are seen as they are; the catching frame checks its own ESP and
// the values that it keeps in callee-saved registers across the call; and the members clobber
// every callee-saved register (saved first, as the convention asks) before they throw.
#include <windows.h>

#include <unwind.h>

#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Thunks.h>

#include "ExceptionTargets.h"
#include "Probe.h"

// libgcc's lookup of the frame description that covers a code address.
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;  // the start of the range that the description covers
};
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

namespace {

using Cdecl = int(__cdecl*)(int, int);
using Stdcall = int(__stdcall*)(int, int);

uint32_t AddressOf(const void* pointer)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pointer));
}

// ---- The thunks: every class with every member convention that it serves.

enum class Binding { OstrelCdecl, OstrelStdcall, Pimbrel, Kelvane, Varrow };

bool IsCallerCleanup(Binding binding)
{
    return binding != Binding::Kelvane && binding != Binding::Varrow;
}

size_t SizeOf(Binding binding)
{
    switch (binding) {
    case Binding::Kelvane:
        return sizeof(Thunk::Kelvane);
    case Binding::Varrow:
        return sizeof(Thunk::Varrow);
    default:
        return sizeof(Thunk::Ostrel);
    }
}

const void* MemberOf(Binding binding, bool framePointer)
{
    switch (binding) {
    case Binding::OstrelCdecl:
        return framePointer ? Thunk::MethodEntry(&Target::CdeclWithFramePointer)
                            : Thunk::MethodEntry(&Target::CdeclWithoutFramePointer);
    case Binding::OstrelStdcall:
    case Binding::Varrow:
        return framePointer ? Thunk::MethodEntry(&Target::StdcallWithFramePointer)
                            : Thunk::MethodEntry(&Target::StdcallWithoutFramePointer);
    default:
        return framePointer ? Thunk::MethodEntry(&Target::ThiscallWithFramePointer)
                            : Thunk::MethodEntry(&Target::ThiscallWithoutFramePointer);
    }
}

// Calls `each` with the thunk at `address` as the class that `binding` names.
template <class Each>
void AsThunk(Binding binding, void* address, Each each)
{
    switch (binding) {
    case Binding::OstrelCdecl:
    case Binding::OstrelStdcall:
        return each(*static_cast<Thunk::Ostrel*>(address));
    case Binding::Pimbrel:
        return each(*static_cast<Thunk::Pimbrel*>(address));
    case Binding::Kelvane:
        return each(*static_cast<Thunk::Kelvane*>(address));
    case Binding::Varrow:
        return each(*static_cast<Thunk::Varrow*>(address));
    }
}

// Constructs a thunk at `address` and binds it to `target`; or, given `original`, makes it a
// copy of that with operator=.
void* MakeThunk(Binding binding, void* address, Target& target, bool framePointer,
                const void* original = nullptr)
{
    AsThunk(binding, address, [&](auto& thunk) {
        using Class = std::remove_reference_t<decltype(thunk)>;
        new (address) Class;
        if (original != nullptr) {
            thunk = *static_cast<const Class*>(original);
        } else {
            thunk.SetObject(&target);
            thunk.SetMethod(MemberOf(binding, framePointer));
        }
    });
    if (IsCallerCleanup(binding))
        target.thunk = address;
    return address;
}

// ---- The callers, compiled with or without frame pointers as the program is.

struct Scenario;
using CallingFunction = void (*)(Scenario&);

struct Scenario {
    void* thunk;
    CallingFunction calling;  // the frame that calls through the thunk
    bool callingCatches;      // ... catches, else the frame above it does
    int a, b;
    uint32_t kept[3];  // held in EBX, ESI and EDI by the frame that the probe calls
    // Out
    bool caught;
    Thrown thrown;
    int destroyed;  // locals of the calling frame that were destroyed
    bool returned;  // the call through the thunk came back (it must not)
    uint32_t keptAfter[3];
    uint32_t espInTry, espInCatch;  // of the frame that catches
};

struct Local {
    explicit Local(Scenario& scenario) : scenario(scenario) {}
    ~Local() { ++scenario.destroyed; }
    Scenario& scenario;
};

#define READ_ESP(into) __asm__ volatile("movl %%esp, %0" : "=r"(into))

// The calling frames, one for each kind of function pointer: a function that calls through
// both a __stdcall and a __cdecl pointer has two stack depths after the call, and GCC gives it
// a frame pointer, whatever the flags.
template <class Function>
__attribute__((always_inline)) inline void Call(Scenario& scenario)
{
    reinterpret_cast<Function>(scenario.thunk)(scenario.a, scenario.b);
    scenario.returned = true;
}

template <class Function>
__attribute__((noinline)) void CallThroughThunk(Scenario& scenario)
{
    Call<Function>(scenario);
}

// The same in a frame that keeps a frame pointer, in either program.
template <class Function>
__attribute__((noinline, optimize("no-omit-frame-pointer"))) void
CallThroughThunkKeepingAFramePointer(Scenario& scenario)
{
    Call<Function>(scenario);
}

template <class Function>
__attribute__((noinline)) void CallThroughThunkWithALocal(Scenario& scenario)
{
    Local local(scenario);
    Call<Function>(scenario);
}

template <class Function>
__attribute__((noinline)) void CallThroughThunkAndCatch(Scenario& scenario)
{
    try {
        READ_ESP(scenario.espInTry);
        Local local(scenario);
        Call<Function>(scenario);
    } catch (const Thrown& thrown) {
        READ_ESP(scenario.espInCatch);
        scenario.caught = true;
        scenario.thrown = thrown;
    }
}

// What the frame that calls through the thunk does about the exception.
enum class CallingFrame {
    Catches,                // catches it
    DestroysALocal,         // has a local with a destructor; the frame above catches
    Plain,                  // has neither (no landing pad of its own); the frame above catches
    PlainWithFramePointer,  // the same, and it keeps a frame pointer, whatever the program's flags
};

template <class Function>
CallingFunction CallingFunctionOf(CallingFrame calling)
{
    switch (calling) {
    case CallingFrame::Catches:
        return &CallThroughThunkAndCatch<Function>;
    case CallingFrame::DestroysALocal:
        return &CallThroughThunkWithALocal<Function>;
    case CallingFrame::PlainWithFramePointer:
        return &CallThroughThunkKeepingAFramePointer<Function>;
    default:
        return &CallThroughThunk<Function>;
    }
}

// Called by the probe: __cdecl, with the scenario as its one argument. It keeps three values in
// EBX, ESI and EDI across the call; a frame that the unwinder restored wrongly shows in them and
// in what the probe finds when this frame returns.
int __cdecl CatchingFrame(Scenario* scenario)
{
    uint32_t ebx = scenario->kept[0], esi = scenario->kept[1], edi = scenario->kept[2];
    __asm__ volatile("" : "+b"(ebx), "+S"(esi), "+D"(edi));
    if (scenario->callingCatches) {
        scenario->calling(*scenario);
    } else {
        try {
            READ_ESP(scenario->espInTry);
            scenario->calling(*scenario);
        } catch (const Thrown& thrown) {
            READ_ESP(scenario->espInCatch);
            scenario->caught = true;
            scenario->thrown = thrown;
        }
    }
    __asm__ volatile("" : "+b"(ebx), "+S"(esi), "+D"(edi));
    scenario->keptAfter[0] = ebx;
    scenario->keptAfter[1] = esi;
    scenario->keptAfter[2] = edi;
    return scenario->caught;
}

// A scenario in which the frame that the probe calls, or the one below it, calls through
// `thunk` with (a, b).
Scenario ScenarioFor(void* thunk, Binding binding, CallingFrame calling, int a, int b)
{
    Scenario scenario = {};
    scenario.thunk = thunk;
    scenario.calling = IsCallerCleanup(binding) ? CallingFunctionOf<Cdecl>(calling)
                                                : CallingFunctionOf<Stdcall>(calling);
    scenario.callingCatches = calling == CallingFrame::Catches;
    scenario.a = a;
    scenario.b = b;
    return scenario;
}

ProbeCall Probe(const void* target, std::initializer_list<uint32_t> arguments, uint32_t callSite,
                uint32_t misalignment)
{
    static uint32_t words[PROBE_MAX_ARGUMENT_WORDS];
    std::copy(arguments.begin(), arguments.end(), words);
    ProbeCall call = {};
    call.target = target;
    call.argumentBytes = uint32_t(4 * arguments.size());
    call.arguments = words;
    call.callSite = callSite;
    call.misalignment = misalignment;
    RunProbeCall(&call);
    return call;
}

// What a call from the probe straight into a caller-cleanup thunk writes into it.
PerCallFields FieldsOf(const ProbeCall& call, const void* thunk)
{
    return {call.argumentsAt, call.returnAddress - (AddressOf(thunk) + 23)};
}

// ---- Where the thunks lie.

// Executable pages of their own, described to the unwinder while they live.
struct Region {
    static constexpr size_t Size = 100;
    Region() : memory(static_cast<unsigned char*>(Thunk::AllocateExecutable(Size))) {}
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    ~Region() { Thunk::FreeExecutable(memory); }
    unsigned char* memory;
};

// Static storage in the ".thunks" section; the cases place thunks in it at odd offsets.
alignas(16) THUNK_EXECUTABLE unsigned char g_staticThunks[2][48];

enum class Place {
    RegionStart,  // at the first byte of a region
    RegionEnd,    // ending at the region's last byte
    Static,       // in g_staticThunks
    Copy,         // a copy in a region, made with operator= from a thunk in g_staticThunks
};

struct Case {
    const char* name;
    Binding binding;
    bool memberFramePointer;
    Place place;
    CallingFrame calling;
    bool nested;  // the member calls through a second thunk, whose member throws
    Binding inner = Binding::OstrelCdecl;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// The thunks of one case, constructed and bound where the case says. The inner thunk's member
// has the other kind of frame.
struct Thunks {
    explicit Thunks(const Case& c)
    {
        outer.id = 1;
        inner.id = 2;
        unsigned char* at = nullptr;
        unsigned char* innerAt = region.memory + 64;
        switch (c.place) {
        case Place::RegionStart:
            at = region.memory;
            break;
        case Place::RegionEnd:
            at = region.memory + Region::Size - SizeOf(c.binding);
            innerAt = region.memory;
            break;
        case Place::Static:
            at = g_staticThunks[0] + 3;
            innerAt = g_staticThunks[1] + 1;
            break;
        case Place::Copy:
            original = MakeThunk(c.binding, g_staticThunks[0] + 5, outer, c.memberFramePointer);
            at = region.memory + 41;
            break;
        }
        outerThunk = MakeThunk(c.binding, at, outer, c.memberFramePointer, original);
        if (c.nested) {
            innerThunk = MakeThunk(c.inner, innerAt, inner, !c.memberFramePointer);
            outer.inner = reinterpret_cast<Cdecl>(innerThunk);
        }
        Thrower().throws = true;
    }

    Target& Thrower() { return innerThunk != nullptr ? inner : outer; }

    Region region;
    Target outer, inner;
    const void* original = nullptr;
    void* outerThunk = nullptr;
    void* innerThunk = nullptr;
};

// The throwing call of a case: the probe calls CatchingFrame, which calls through the thunk,
// or has the frame below it do so.
struct Thrower {
    Thrower(const Case& c, Thunks& thunks)
        : scenario(ScenarioFor(thunks.outerThunk, c.binding, c.calling, 2, 3))
    {
        scenario.kept[0] = 0x0EB0EB0E;
        scenario.kept[1] = 0x051051E5;
        scenario.kept[2] = 0x0ED10ED1;
        call = Probe(reinterpret_cast<const void*>(&CatchingFrame), {AddressOf(&scenario)}, 0, 12);
    }

    Scenario scenario;
    ProbeCall call;
};

constexpr bool FP = true;
constexpr bool NoFP = false;
constexpr auto Catches = CallingFrame::Catches;
constexpr auto WithLocal = CallingFrame::DestroysALocal;
constexpr auto Plain = CallingFrame::Plain;
constexpr auto PlainWithFP = CallingFrame::PlainWithFramePointer;

class ThrowThroughThunk : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Thunk::MakeStaticThunksExecutable()); }
};

// The exception reaches the catch, the frames between are unwound with their locals, the
// catching frame has its registers and ESP, and the next call through the same thunk, from
// elsewhere on the stack, works and writes its own per-call fields.
TEST_P(ThrowThroughThunk, ReachesTheCatchAndTheThunkStaysUsable)
{
    const Case& c = GetParam();
    Thunks thunks(c);
    ASSERT_NE(thunks.region.memory, nullptr);
    const Thrower thrower(c, thunks);
    const Scenario& scenario = thrower.scenario;

    // Caught where it should be, thrown by the member it should be.
    EXPECT_EQ(thrower.call.eax, 1u);
    EXPECT_TRUE(scenario.caught);
    EXPECT_FALSE(scenario.returned);
    EXPECT_EQ(scenario.thrown.target, c.nested ? 2 : 1);
    EXPECT_EQ(scenario.thrown.a, c.nested ? 3 : 2);
    EXPECT_EQ(scenario.thrown.b, c.nested ? 4 : 3);
    EXPECT_EQ(scenario.destroyed, c.calling == Catches || c.calling == WithLocal ? 1 : 0);
    // The catching frames: their stack pointer and values in callee-saved registers, and what
    // the one that the probe called gives back to it.
    EXPECT_EQ(scenario.espInCatch, scenario.espInTry);
    EXPECT_EQ(scenario.keptAfter[0], scenario.kept[0]);
    EXPECT_EQ(scenario.keptAfter[1], scenario.kept[1]);
    EXPECT_EQ(scenario.keptAfter[2], scenario.kept[2]);
    EXPECT_EQ(thrower.call.espAfter, thrower.call.argumentsAt);
    EXPECT_EQ(thrower.call.ebx, uint32_t(PROBE_EBX));
    EXPECT_EQ(thrower.call.esi, uint32_t(PROBE_ESI));
    EXPECT_EQ(thrower.call.edi, uint32_t(PROBE_EDI));
    EXPECT_EQ(thrower.call.ebp, uint32_t(PROBE_EBP));
    // The members never reached a trailer: the per-call fields are still the throwing call's.
    for (const Target* target : {&thunks.outer, &thunks.inner}) {
        if (target->thunk != nullptr) {
            EXPECT_EQ(ReadPerCallFields(target->thunk), target->fieldsAtEntry);
        }
    }

    // The next call, from another call site with another stack pointer, overwrites them.
    thunks.Thrower().throws = false;
    const PerCallFields stale = ReadPerCallFields(thunks.outerThunk);
    const ProbeCall next = Probe(thunks.outerThunk, {4, 5}, 1, 4);
    EXPECT_EQ(next.eax, uint32_t(c.nested ? Returned(2, 5, 6) + 1 : Returned(1, 4, 5)));
    EXPECT_EQ(next.espAfter, next.argumentsAt + (IsCallerCleanup(c.binding) ? 0 : 8));
    EXPECT_EQ(next.ebx, uint32_t(PROBE_EBX));
    EXPECT_EQ(next.esi, uint32_t(PROBE_ESI));
    EXPECT_EQ(next.edi, uint32_t(PROBE_EDI));
    EXPECT_EQ(next.ebp, uint32_t(PROBE_EBP));
    if (IsCallerCleanup(c.binding)) {
        EXPECT_EQ(ReadPerCallFields(thunks.outerThunk), FieldsOf(next, thunks.outerThunk));
        EXPECT_FALSE(ReadPerCallFields(thunks.outerThunk) == stale);
    }
}

std::string NameOf(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// The caller-cleanup thunks, and Kelvane, which is invisible to the unwinder. "MemberFP": the
// member keeps a frame pointer (the callers do as the program does).
const Case CallerCleanupCases[] = {
    {"OstrelCdecl_RegionStart", Binding::OstrelCdecl, NoFP, Place::RegionStart, WithLocal, false},
    {"OstrelCdecl_RegionEnd_MemberFP", Binding::OstrelCdecl, FP, Place::RegionEnd, Plain, false},
    {"OstrelCdecl_Static_CallerCatches", Binding::OstrelCdecl, NoFP, Place::Static, Catches, false},
    {"OstrelCdecl_Copy_MemberFP", Binding::OstrelCdecl, FP, Place::Copy, Catches, false},
    {"OstrelStdcall_RegionStart_CallerCatches", Binding::OstrelStdcall, NoFP, Place::RegionStart,
     Catches, false},
    {"OstrelStdcall_RegionEnd", Binding::OstrelStdcall, NoFP, Place::RegionEnd, WithLocal, false},
    {"OstrelStdcall_Static_MemberFP", Binding::OstrelStdcall, FP, Place::Static, WithLocal, false},
    {"OstrelStdcall_Copy", Binding::OstrelStdcall, NoFP, Place::Copy, Plain, false},
    {"Pimbrel_RegionStart_MemberFP_CallerCatches", Binding::Pimbrel, FP, Place::RegionStart,
     Catches, false},
    {"Pimbrel_RegionEnd_CallerCatches", Binding::Pimbrel, NoFP, Place::RegionEnd, Catches, false},
    {"Pimbrel_Static", Binding::Pimbrel, NoFP, Place::Static, WithLocal, false},
    {"Pimbrel_Copy_MemberFP", Binding::Pimbrel, FP, Place::Copy, WithLocal, false},
    // Through two thunks: the outer member calls through an inner thunk, whose member throws.
    {"Pimbrel_ThroughOstrel", Binding::Pimbrel, NoFP, Place::RegionEnd, WithLocal, true},
    {"OstrelCdecl_ThroughPimbrel_Static_CallerCatches", Binding::OstrelCdecl, FP, Place::Static,
     Catches, true, Binding::Pimbrel},
    {"OstrelStdcall_ThroughOstrelStdcall", Binding::OstrelStdcall, FP, Place::RegionStart, Plain,
     true, Binding::OstrelStdcall},
    {"Kelvane_ThroughPimbrel", Binding::Kelvane, NoFP, Place::RegionStart, WithLocal, true,
     Binding::Pimbrel},
    {"Kelvane_Static_CallerCatches", Binding::Kelvane, NoFP, Place::Static, Catches, false},
    {"Kelvane_Copy_MemberFP", Binding::Kelvane, FP, Place::Copy, WithLocal, false},
};
INSTANTIATE_TEST_SUITE_P(CallerCleanupAndKelvane, ThrowThroughThunk,
                         testing::ValuesIn(CallerCleanupCases), NameOf);

// Varrow puts `this` under the caller's return address, and the member's frame, which the
// unwinder takes the caller's stack pointer from, ends 4 bytes below where the caller's
// begins. A calling frame that finds its frame from EBP does not mind, whatever the frames
// around it do, as long as it has no landing pad of its own (below); a calling frame without a
// frame pointer loses its frame.
const Case VarrowCases[] = {
    {"Varrow_RegionStart", Binding::Varrow, NoFP, Place::RegionStart, PlainWithFP, false},
    {"Varrow_Static_MemberFP", Binding::Varrow, FP, Place::Static, PlainWithFP, false},
    {"Varrow_Copy", Binding::Varrow, NoFP, Place::Copy, PlainWithFP, false},
    {"Varrow_ThroughPimbrel", Binding::Varrow, FP, Place::RegionEnd, PlainWithFP, true,
     Binding::Pimbrel},
};
INSTANTIATE_TEST_SUITE_P(VarrowWithACallingFrameThatKeepsAFramePointer, ThrowThroughThunk,
                         testing::ValuesIn(VarrowCases), NameOf);

#if FRAME_POINTERS
// A landing pad in the frame that called through Varrow (its catch, or the destructors of its
// locals) is entered with ESP 4 bytes below where that frame's code keeps it.
TEST(VarrowException, AHandlerInTheCallingFrameRunsWithItsStackPointer4BytesLow)
{
    const Case c = {"", Binding::Varrow, NoFP, Place::RegionStart, Catches, false};
    Thunks thunks(c);
    const Thrower thrower(c, thunks);
    EXPECT_TRUE(thrower.scenario.caught);
    EXPECT_EQ(thrower.scenario.espInCatch, thrower.scenario.espInTry - 4);
}
#else
TEST(VarrowExceptionDeathTest, EndsTheProgramWhenTheCallingFrameHasNoFramePointer)
{
    // Which way it ends depends on the word that the unwinder takes for a return address: in
    // std::terminate, or in a fault (no crash dialog or debugger in the child).
    const Case c = {"", Binding::Varrow, FP, Place::RegionStart, Plain, false};
    EXPECT_DEATH(
        {
            SetErrorMode(SEM_NOGPFAULTERRORBOX);
            Thunks thunks(c);
            const Thrower thrower(c, thunks);
        },
        "");
}
#endif

// Many throws in a row, from several threads at once, each through a thunk of its own in one
// region: every throw reaches its catch, and every call between them works.
TEST(ExceptionThroughCallerCleanupThunks, ManyThrowsInARowFromSeveralThreads)
{
    constexpr int Threads = 4;
    constexpr int Throws = 500;
    static_assert(Threads * 23 <= int(Region::Size), "");
    const Binding bindings[Threads] = {Binding::OstrelCdecl, Binding::OstrelStdcall,
                                       Binding::Pimbrel, Binding::Pimbrel};
    Region region;
    ASSERT_NE(region.memory, nullptr);
    std::vector<std::thread> threads;
    int caught[Threads] = {};
    int returned[Threads] = {};
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            Target target;
            target.id = t;
            void* thunk = MakeThunk(bindings[t], region.memory + 23 * t, target, t % 2 == 0);
            for (int i = 0; i < Throws; ++i) {
                Scenario scenario =
                    ScenarioFor(thunk, bindings[t],
                                i % 2 == 0 ? CallingFrame::Catches : CallingFrame::Plain, i, t);
                target.throws = true;
                caught[t] += CatchingFrame(&scenario) == 1 && scenario.thrown.a == i;
                target.throws = false;
                returned[t] += reinterpret_cast<Cdecl>(thunk)(i, t) == Returned(t, i, t);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < Threads; ++t) {
        EXPECT_EQ(caught[t], Throws) << t;
        EXPECT_EQ(returned[t], Throws) << t;
    }
}

// ---- What the unwinder sees.

_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* argument)
{
    Walk& walk = *static_cast<Walk*>(argument);
    if (walk.frames == int(sizeof walk.ips / sizeof walk.ips[0]))
        return _URC_NORMAL_STOP;
    // Only the frame above a trailer has its ESP as a value of its own; elsewhere the unwinder
    // keeps none to read.
    if (walk.frames > 0 && walk.ips[walk.frames - 1] == walk.trailer && walk.trailer != 0)
        walk.espAboveTrailer = uint32_t(_Unwind_GetGR(context, 4));
    walk.ips[walk.frames++] = uint32_t(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

}  // namespace

void WalkTheStack(Walk& walk)
{
    walk.reason = _Unwind_Backtrace(&RecordFrame, &walk);
}

namespace {

// From a member called by the probe through a caller-cleanup thunk, the unwinder steps to the
// trailer, then to the probe's return address with the probe's stack pointer, and stops at the
// probe, which has no unwind information.
TEST(ExceptionThroughCallerCleanupThunks, TheUnwinderStepsFromTheTrailerToTheCaller)
{
    ASSERT_TRUE(Thunk::MakeStaticThunksExecutable());
    for (Binding binding : {Binding::OstrelCdecl, Binding::OstrelStdcall, Binding::Pimbrel}) {
        for (Place place : {Place::RegionStart, Place::RegionEnd, Place::Static}) {
            Thunks thunks({"", binding, NoFP, place, Plain, false});
            thunks.outer.throws = false;
            Walk walk;
            walk.trailer = AddressOf(thunks.outerThunk) + 13;
            thunks.outer.walk = &walk;
            const ProbeCall call = Probe(thunks.outerThunk, {4, 5}, 0, 0);
            EXPECT_EQ(call.eax, uint32_t(Returned(1, 4, 5)));
            EXPECT_EQ(walk.reason, _URC_END_OF_STACK);
            ASSERT_GE(walk.frames, 2);
            EXPECT_EQ(walk.ips[walk.frames - 2], walk.trailer);
            EXPECT_EQ(walk.ips[walk.frames - 1], call.returnAddress);
            EXPECT_EQ(walk.espAboveTrailer, call.argumentsAt);
        }
    }
}

// Code of the test's own in a region, which calls `function` from region + 20 and returns:
// its return address, region + 25, is in the range that the region's description covers, but
// it is no trailer.
struct RegionCode {
    static constexpr size_t ReturnOffset = 25;

    explicit RegionCode(void (*function)())
    {
        code = region.memory + ReturnOffset - 5;
        code[0] = Thunk::detail::Opcode::CallRel32;
        const uint32_t displacement =
            AddressOf(reinterpret_cast<const void*>(function)) - AddressOf(code + 5);
        memcpy(code + 1, &displacement, 4);
        code[5] = 0xC3;  // ret
    }
    void Run() const { reinterpret_cast<void (*)()>(code)(); }
    uint32_t ReturnAddress() const { return AddressOf(code + 5); }

    Region region;
    unsigned char* code;
};

Walk g_walk;

void WalkFromRegionCode()
{
    WalkTheStack(g_walk);
}

// The walk ends at code in a region that is no trailer: the frame above it has no return
// address, as the outermost frame of a thread. So it does where the bytes before the return
// address are those of a thunk's CALL, but one that does not reach an entry stub, and where
// they hold the displacement of a CALL to an entry stub, but no CALL.
TEST(ExceptionThroughCallerCleanupThunks, TheWalkEndsAtARegionsCodeThatIsNoTrailer)
{
    enum Bytes { None, CallElsewhere, DisplacementToAStub };
    for (Bytes bytes : {None, CallElsewhere, DisplacementToAStub}) {
        RegionCode regionCode(&WalkFromRegionCode);
        // Where a thunk would lie whose trailer is at the return address.
        unsigned char* thunk = regionCode.region.memory + RegionCode::ReturnOffset - 13;
        if (bytes == CallElsewhere)
            thunk[0] = Thunk::detail::Opcode::CallRel32;  // displacement 0: to thunk + 5
        if (bytes == DisplacementToAStub) {
            const uint32_t displacement =
                AddressOf(reinterpret_cast<const void*>(&Thunk::Ostrel::EntryStub)) -
                AddressOf(thunk + 5);
            memcpy(thunk + 1, &displacement, 4);
        }
        g_walk = Walk();
        regionCode.Run();
        EXPECT_EQ(g_walk.reason, _URC_END_OF_STACK) << bytes;
        ASSERT_GE(g_walk.frames, 2);
        EXPECT_EQ(g_walk.ips[g_walk.frames - 2], regionCode.ReturnAddress()) << bytes;
        EXPECT_EQ(g_walk.ips[g_walk.frames - 1], 0u) << bytes;
    }
}

// Every region that can hold a caller-cleanup thunk is described from its thunk + 12 for the
// first thunk to thunk + 12 for the last, and no further; the description goes with the region.
TEST(ExceptionThroughCallerCleanupThunks, ARegionIsDescribedWhileItLives)
{
    for (size_t size : {size_t(10), size_t(22), size_t(23), size_t(100), size_t(5000)}) {
        unsigned char* memory = static_cast<unsigned char*>(Thunk::AllocateExecutable(size));
        ASSERT_NE(memory, nullptr);
        auto coveredFrom = [&](size_t offset) {
            dwarf_eh_bases bases = {};
            const void* description = _Unwind_Find_FDE(memory + offset, &bases);
            return description == nullptr ? nullptr : static_cast<unsigned char*>(bases.func);
        };
        const bool holdsAThunk = size >= 23;
        EXPECT_EQ(coveredFrom(11), nullptr) << size;
        EXPECT_EQ(coveredFrom(12), holdsAThunk ? memory + 12 : nullptr) << size;
        if (holdsAThunk) {
            EXPECT_EQ(coveredFrom(size - 11), memory + 12) << size;
            EXPECT_EQ(coveredFrom(size - 10), nullptr) << size;
        }
        Thunk::FreeExecutable(memory);
        EXPECT_EQ(coveredFrom(12), nullptr) << size;
    }
}

TEST(ExceptionThroughCallerCleanupThunks, TheStaticThunksAreDescribedOnceTheyAreExecutable)
{
    ASSERT_TRUE(Thunk::MakeStaticThunksExecutable());
    ASSERT_TRUE(Thunk::MakeStaticThunksExecutable());
    for (unsigned char* thunk : {g_staticThunks[0], g_staticThunks[1] + 25}) {
        dwarf_eh_bases bases = {};
        EXPECT_NE(_Unwind_Find_FDE(thunk + 12, &bases), nullptr);
        EXPECT_LE(static_cast<unsigned char*>(bases.func), thunk + 12);
    }
}

}  // namespace
