// Exceptions that leave a member bound through each exact class, under the Microsoft ABI. On x86
// Windows an exception travels along the chain of registration records at fs:[0], which every
// frame with a handler links in on entry and out on exit, and the handler that takes it sets
// ESP and EBP back from its own frame: return addresses play no part, so neither the word that
// Varrow puts under the caller's return address nor a caller-cleanup trailer that the member
// never reaches matters. Both kinds are raised: a structured exception (RaiseException, caught
// with __try/__except) and a C++ exception (caught with catch; this file alone is compiled with
// /EHsc, and its C++ runtime is Wine's msvcrt.dll, see CMakeLists.txt).
//
// Every case is called by the probe, which sees the ESP and callee-saved registers that the
// catching frame gives back; the member clobbers EBX, ESI and EDI before it throws. Then the
// same thunk is called again by the probe and must work, with its per-call fields rewritten.
#define USE_COMPILER_EXCEPTIONS  // GetExceptionCode in <excpt.h>
#include <windows.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include <Thunk/Thunks.h>

#include "../PerCallFields.h"
#include "../Probe.h"
#include "Freestanding.h"

// The compiler's type descriptors of thrown types point to type_info's virtual function table,
// which msvcrt.dll does not export; the runtime only compares the descriptors' names.
extern "C" const void* const g_typeInfoTable[1] = {nullptr};
#pragma comment(linker, "/alternatename:??_7type_info@@6B@=_g_typeInfoTable")

namespace {

constexpr DWORD MemberException = 0xE0C0DE00;  // plus the member's id

struct Thrown {
    int id;
    int a, b;
};

int Returned(int id, int a, int b)
{
    return 1000 * id + 10 * a + b;
}

enum class Raise { Structured, Cxx };

struct Member {
    int id;
    bool throws;
    Raise raise;
    const void* thunk;  // the caller-cleanup thunk that the member is bound through, if any
    PerCallFields fieldsAtEntry;

    int Run(int a, int b)
    {
        if (thunk != nullptr)
            fieldsAtEntry = ReadPerCallFields(thunk);
        if (!throws)
            return Returned(id, a, b);
        __asm {
            mov     ebx, 0BAD0BAD0h
            mov     esi, ebx
            mov     edi, ebx
        }
        if (raise == Raise::Structured) RaiseException(MemberException + DWORD(id), 0, 0, nullptr);
        else throw Thrown{id, a, b};
        return 0;
    }

    int __cdecl Cdecl(int a, int b) { return Run(a, b); }
    int __stdcall Stdcall(int a, int b) { return Run(a, b); }
    int __thiscall Thiscall(int a, int b) { return Run(a, b); }
};

using Cdecl = int(__cdecl*)(int, int);
using Stdcall = int(__stdcall*)(int, int);

// ---- The frames between the probe and the thunk.

struct Scenario {
    void* thunk;
    int a, b;
    // Out
    bool caught;
    DWORD code;                          // of a structured exception
    Thrown thrown;                       // a C++ exception
    int destroyed;                       // locals of the calling frame that were destroyed
    bool returned;                       // the call through the thunk came back (it must not)
    uint32_t espInTry, espAfterHandler;  // of the frame that catches
};

struct Local {
    explicit Local(Scenario& scenario) : scenario(scenario) {}
    ~Local() { ++scenario.destroyed; }
    Scenario& scenario;
};

int Filter(DWORD code, Scenario& scenario)
{
    if ((code & ~0xFFu) != MemberException)
        return EXCEPTION_CONTINUE_SEARCH;
    scenario.code = code;
    return EXCEPTION_EXECUTE_HANDLER;
}

#define READ_ESP(into)         \
    {                          \
        uint32_t esp_;         \
        __asm { mov esp_, esp } \
        into = esp_;           \
    }

template <class Function>
__declspec(noinline) void CallThroughThunk(Scenario& scenario)
{
    reinterpret_cast<Function>(scenario.thunk)(scenario.a, scenario.b);
    scenario.returned = true;
}

template <class Function>
__declspec(noinline) void CallThroughThunkWithALocal(Scenario& scenario)
{
    Local local(scenario);
    CallThroughThunk<Function>(scenario);
}

// The catching frames that the probe calls: each calls through the thunk itself, or has the
// frame below it do so. They read ESP where they go on after the handler: a C++ handler runs
// as a funclet that the runtime calls, on a stack of its own.
template <class Function>
int __cdecl StructuredInTheCallingFrame(Scenario* scenario)
{
    __try {
        READ_ESP(scenario->espInTry);
        reinterpret_cast<Function>(scenario->thunk)(scenario->a, scenario->b);
        scenario->returned = true;
    } __except (Filter(GetExceptionCode(), *scenario)) {
        scenario->caught = true;
    }
    READ_ESP(scenario->espAfterHandler);
    return scenario->caught;
}

template <class Function>
int __cdecl StructuredAbove(Scenario* scenario)
{
    __try {
        READ_ESP(scenario->espInTry);
        CallThroughThunk<Function>(*scenario);
    } __except (Filter(GetExceptionCode(), *scenario)) {
        scenario->caught = true;
    }
    READ_ESP(scenario->espAfterHandler);
    return scenario->caught;
}

template <class Function>
int __cdecl CxxInTheCallingFrame(Scenario* scenario)
{
    try {
        READ_ESP(scenario->espInTry);
        Local local(*scenario);
        reinterpret_cast<Function>(scenario->thunk)(scenario->a, scenario->b);
        scenario->returned = true;
    } catch (const Thrown& thrown) {
        scenario->caught = true;
        scenario->thrown = thrown;
    }
    READ_ESP(scenario->espAfterHandler);
    return scenario->caught;
}

template <class Function>
int __cdecl CxxAbove(Scenario* scenario)
{
    try {
        READ_ESP(scenario->espInTry);
        CallThroughThunkWithALocal<Function>(*scenario);
    } catch (const Thrown& thrown) {
        scenario->caught = true;
        scenario->thrown = thrown;
    }
    READ_ESP(scenario->espAfterHandler);
    return scenario->caught;
}

using CatchingFrame = int(__cdecl*)(Scenario*);

// ---- The cases.

enum class Binding { Varrow, Kelvane, OstrelCdecl, OstrelStdcall, Pimbrel };

bool IsCallerCleanup(Binding binding)
{
    return binding != Binding::Varrow && binding != Binding::Kelvane;
}

const char* NameOf(Binding binding)
{
    switch (binding) {
    case Binding::Varrow:
        return "Varrow";
    case Binding::Kelvane:
        return "Kelvane";
    case Binding::OstrelCdecl:
        return "Ostrel/__cdecl";
    case Binding::OstrelStdcall:
        return "Ostrel/__stdcall";
    default:
        return "Pimbrel";
    }
}

// Constructs the thunk at `storage`, bound to `member`; returns its address.
void* MakeThunk(Binding binding, void* storage, Member& member)
{
    switch (binding) {
    case Binding::Varrow: {
        Thunk::Varrow* thunk = new (storage) Thunk::Varrow;
        thunk->SetObject(&member);
        thunk->SetMethod(Thunk::MethodEntry(&Member::Stdcall));
        return thunk;
    }
    case Binding::Kelvane: {
        Thunk::Kelvane* thunk = new (storage) Thunk::Kelvane;
        thunk->SetObject(&member);
        thunk->SetMethod(Thunk::MethodEntry(&Member::Thiscall));
        return thunk;
    }
    case Binding::Pimbrel: {
        Thunk::Pimbrel* thunk = new (storage) Thunk::Pimbrel;
        thunk->SetObject(&member);
        thunk->SetMethod(Thunk::MethodEntry(&Member::Thiscall));
        member.thunk = thunk;
        return thunk;
    }
    default: {
        Thunk::Ostrel* thunk = new (storage) Thunk::Ostrel;
        thunk->SetObject(&member);
        thunk->SetMethod(binding == Binding::OstrelCdecl ? Thunk::MethodEntry(&Member::Cdecl)
                                                         : Thunk::MethodEntry(&Member::Stdcall));
        member.thunk = thunk;
        return thunk;
    }
    }
}

template <class Function>
CatchingFrame CatchingFrameOf(Raise raise, bool inTheCallingFrame)
{
    if (raise == Raise::Structured)
        return inTheCallingFrame ? &StructuredInTheCallingFrame<Function>
                                 : &StructuredAbove<Function>;
    return inTheCallingFrame ? &CxxInTheCallingFrame<Function> : &CxxAbove<Function>;
}

// The callee-saved registers that the probe set before its call are there after it.
bool RegistersKept(const ProbeCall& call)
{
    return call.ebx == uint32_t(PROBE_EBX) && call.esi == uint32_t(PROBE_ESI) &&
           call.edi == uint32_t(PROBE_EDI) && call.ebp == uint32_t(PROBE_EBP);
}

alignas(8) THUNK_EXECUTABLE unsigned char g_exceptionThunks[5][32];

void RunCase(Binding binding, Raise raise, bool inTheCallingFrame, void* storage)
{
    const char* name = NameOf(binding);
    const char* item =
        raise == Raise::Structured
            ? (inTheCallingFrame ? "structured, caught by the caller"
                                 : "structured, caught above the caller")
            : (inTheCallingFrame ? "C++, caught by the caller" : "C++, caught above the caller");
    Member member = {};
    member.id = 1 + int(binding);
    member.throws = true;
    member.raise = raise;
    void* thunk = MakeThunk(binding, storage, member);
    const bool callerCleanup = IsCallerCleanup(binding);

    Scenario scenario = {};
    scenario.thunk = thunk;
    scenario.a = 2;
    scenario.b = 3;
    const CatchingFrame catching = callerCleanup
                                       ? CatchingFrameOf<Cdecl>(raise, inTheCallingFrame)
                                       : CatchingFrameOf<Stdcall>(raise, inTheCallingFrame);
    const uint32_t argument = uint32_t(reinterpret_cast<uintptr_t>(&scenario));
    ProbeCall call = {};
    call.target = reinterpret_cast<const void*>(catching);
    call.arguments = &argument;
    call.argumentBytes = sizeof argument;
    RunProbeCall(&call);

    Check(call.eax == 1 && scenario.caught, name, item, "reaches the handler");
    Check(!scenario.returned, name, item, "the call does not come back");
    if (raise == Raise::Structured) {
        Check(scenario.code == MemberException + DWORD(member.id), name, item, "exception code");
    } else {
        Check(scenario.thrown.id == member.id && scenario.thrown.a == 2 && scenario.thrown.b == 3,
              name, item, "thrown object");
        Check(scenario.destroyed == 1, name, item, "the caller's local is destroyed");
    }
    Check(scenario.espAfterHandler == scenario.espInTry, name, item,
          "ESP where the catching frame goes on");
    Check(call.espAfter == call.argumentsAt, name, item, "ESP after the catching frame");
    Check(RegistersKept(call), name, item, "callee-saved registers after the catching frame");
    if (callerCleanup) {
        Check(ReadPerCallFields(thunk) == member.fieldsAtEntry, name, item,
              "the per-call fields stay as the throwing call wrote them");
    }

    // The next call through the same thunk, from the probe, works and rewrites the fields.
    member.throws = false;
    const PerCallFields stale = ReadPerCallFields(thunk);
    const uint32_t words[] = {4, 5};
    ProbeCall next = {};
    next.target = thunk;
    next.arguments = words;
    next.argumentBytes = sizeof words;
    RunProbeCall(&next);
    Check(next.eax == uint32_t(Returned(member.id, 4, 5)), name, item, "the next call's result");
    Check(next.espAfter == next.argumentsAt + (callerCleanup ? 0 : 8), name, item,
          "ESP after the next call");
    Check(RegistersKept(next), name, item, "callee-saved registers after the next call");
    if (callerCleanup) {
        const PerCallFields fields = ReadPerCallFields(thunk);
        Check(fields.savedStack == next.argumentsAt && !(fields == stale), name, item,
              "the next call rewrites the per-call fields");
    }
}

}  // namespace

void CheckExceptions()
{
    if (!Thunk::MakeStaticThunksExecutable()) {
        Check(false, "exceptions", "storage", "cannot be made executable");
        return;
    }
    const Binding bindings[] = {Binding::Varrow, Binding::Kelvane, Binding::OstrelCdecl,
                                Binding::OstrelStdcall, Binding::Pimbrel};
    for (Binding binding : bindings) {
        for (Raise raise : {Raise::Structured, Raise::Cxx}) {
            for (bool inTheCallingFrame : {true, false})
                RunCase(binding, raise, inTheCallingFrame, g_exceptionThunks[int(binding)]);
        }
    }
}
