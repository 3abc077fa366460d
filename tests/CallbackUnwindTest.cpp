// Unwinding through a callback, as a debugger, a sampling profiler and the system's exception
// dispatch do it. The trampoline only jumps, changing neither the stack pointer nor the return
// address (x86, x64) or the link register (ARM64), so it is never a frame of its own:
//
// - from inside the target, the system's walker (and on x64 and ARM64 the unwinder's steps, one
//   by one) reaches the frame that called through the pointer right after the adapter's, and
//   goes on from there exactly as a walk from that frame itself does;
// - a thread stopped at any instruction of the trampoline unwinds to the same caller, by the
//   rule for code that no unwind data covers (a leaf: the return address at [RSP], or in LR; on
//   x86, at [ESP], with EBP the caller's): stopped for real by single steps on x86 and x64, and
//   as the context of such a stop on ARM64, made from inside the target;
// - a structured exception raised by the target reaches a handler above the caller.
#include <windows.h>

#include <excpt.h>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "Number.h"
#include "StackWalk.h"
#include "TrampolineBytes.h"

namespace {

using StackWalk::CallerFrames;
using StackWalk::FindTheCaller;
using StackWalk::Frames;
using StackWalk::MaxFrames;

// A signature of each handoff on every processor (see Number.h).
using InRegister = int __cdecl(int);
using ThroughThreadWord = Number __cdecl(Number);
static_assert(HandoffOf<InRegister>() == Handoff::Register, "");
static_assert(HandoffOf<ThroughThreadWord>() == Handoff::Thread, "");

// The instructions of each trampoline, before its padding or literal words: the places where a
// thread can be stopped inside it.
#if THUNK_X86
constexpr int RegisterInstructions = 2;  // mov ecx; jmp
constexpr int ThreadInstructions = 3;    // mov eax; mov fs:[eax]; jmp
#elif THUNK_X64
constexpr int RegisterInstructions = 2;  // mov r9; jmp
constexpr int ThreadInstructions = 5;    // mov rax; mov r11; mov r11d; mov gs:[r11]; jmp
#else
constexpr int RegisterInstructions = 4;  // adr x7; add x16; ldar x16; br x16
constexpr int ThreadInstructions = 6;    // adr x16; add x17; ldar x17; ldr w9; str; br
#endif
constexpr int MaxStops = 8;

// A thread stopped inside the trampoline.
struct Stop {
    const void* pc;
#if THUNK_X64 || THUNK_ARM64
    bool unwindData;  // some unwind data covers the pc
    Frames frames;    // the unwinder's steps from the stop
#else
    const void* atStackPointer;          // [ESP]
    const void* aboveFramePointer;       // [EBP + 4]
#endif
};

// What one call through a callback's pointer saw, and what it is for.
struct Walks {
    Frames atCaller;   // the caller's own walk, just before it calls through the pointer
    Frames backtrace;  // from inside the target: RtlCaptureStackBackTrace
#if THUNK_X64 || THUNK_ARM64
    Frames atCallerUnwound;  // the same two by the unwinder's steps
    Frames unwound;
#endif
    bool raise = false;  // the target raises TargetException after its walks
    // Stops inside this trampoline: single steps (x86, x64), or contexts made from inside the
    // target (ARM64).
    const unsigned char* trampoline = nullptr;
    int instructions = 0;
    Stop stops[MaxStops];
    int stopCount = 0;
    bool leftTheTrampoline = false;
};

Walks* g_walks = nullptr;

constexpr DWORD TargetException = 0xE0CA11ED;

#if THUNK_ARM64
// The contexts of a thread stopped at each instruction of the trampoline, during the call now
// in progress: the caller's registers as its call left them (its context, unwound from here),
// the pc in the trampoline and LR the caller's return address. The trampoline changes nothing
// else that an unwinder reads.
__attribute__((noinline)) void StopInTheTrampoline(size_t framesBelowTheCaller)
{
    CONTEXT context;
    RtlCaptureContext(&context);
    for (size_t i = 0; i < framesBelowTheCaller; ++i)
        StackWalk::StepUp(context);
    for (int i = 0; i < g_walks->instructions && i < MaxStops; ++i) {
        CONTEXT stopped = context;
        stopped.Lr = context.Pc;
        stopped.Pc = reinterpret_cast<DWORD64>(g_walks->trampoline + 4 * i);
        Stop& stop = g_walks->stops[g_walks->stopCount++];
        stop.pc = reinterpret_cast<const void*>(stopped.Pc);
        stop.unwindData = StackWalk::FunctionOf(stop.pc) != nullptr;
        StackWalk::UnwindFrom(stopped, stop.frames, MaxFrames);
    }
}
#endif

__attribute__((noinline)) void WalkFromTheTarget()
{
    StackWalk::Backtrace(g_walks->backtrace);
#if THUNK_X64 || THUNK_ARM64
    StackWalk::Unwind(g_walks->unwound, MaxFrames);
#endif
#if THUNK_ARM64
    const CallerFrames caller = FindTheCaller(g_walks->unwound, g_walks->atCallerUnwound);
    // The unwinder's first frame is Unwind, one below this function, as StopInTheTrampoline.
    if (g_walks->trampoline != nullptr && caller.inner < MaxFrames)
        StopInTheTrampoline(caller.inner);
#endif
    if (g_walks->raise)
        RaiseException(TargetException, 0, 0, nullptr);
}

#if THUNK_X86 || THUNK_X64
constexpr DWORD TrapFlag = 0x100;

// While a call steps: a stop at each instruction of the trampoline, and no more steps from the
// first instruction after it (the adapter's) on.
LONG CALLBACK OnSingleStep(EXCEPTION_POINTERS* exception)
{
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP || g_walks == nullptr ||
        g_walks->trampoline == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT& context = *exception->ContextRecord;
#if THUNK_X64
    const auto* pc = reinterpret_cast<const unsigned char*>(context.Rip);
#else
    const auto* pc = reinterpret_cast<const unsigned char*>(context.Eip);
#endif
    const bool inside = pc >= g_walks->trampoline && pc < g_walks->trampoline + 32;
    if (inside && g_walks->stopCount < MaxStops) {
        Stop& stop = g_walks->stops[g_walks->stopCount++];
        stop.pc = pc;
#if THUNK_X64
        stop.unwindData = StackWalk::FunctionOf(pc) != nullptr;
        StackWalk::UnwindFrom(context, stop.frames, MaxFrames);
#else
        stop.atStackPointer = *reinterpret_cast<const void* const*>(context.Esp);
        stop.aboveFramePointer = *reinterpret_cast<const void* const*>(context.Ebp + 4);
#endif
    }
    if (!inside && g_walks->stopCount > 0) {
        g_walks->leftTheTrampoline = true;
        context.EFlags &= ~TrapFlag;
    } else {
        context.EFlags |= TrapFlag;
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

// From the next instruction on, the thread stops after each one.
inline void SetTrapFlag()
{
#if THUNK_X64
    __asm__ volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
#else
    __asm__ volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl" ::: "memory", "cc");
#endif
}
#endif

// The frame that calls through the pointer, after it has walked the stack itself.
template <class Function, class Argument>
__attribute__((noinline)) int CallThrough(Function* function, Argument argument)
{
    StackWalk::Backtrace(g_walks->atCaller);
#if THUNK_X64 || THUNK_ARM64
    StackWalk::Unwind(g_walks->atCallerUnwound, MaxFrames);
#endif
#if THUNK_X86 || THUNK_X64
    if (g_walks->trampoline != nullptr)
        SetTrapFlag();
#endif
    const int result = function(argument);
    return result + 1;
}

template <class Signature>
struct Target {
    Target()
        : callback([](int a) {
              WalkFromTheTarget();
              return a * 2;
          })
    {}
    int Call() { return CallThrough(callback.get(), 21); }
    Thunk::Callback<Signature> callback;
};

// `inner` reaches the caller and goes on as `atCaller`, the caller's own walk, does.
CallerFrames ExpectReachesTheCaller(const Frames& inner, const Frames& atCaller, const char* walk)
{
    const CallerFrames caller = FindTheCaller(inner, atCaller);
    EXPECT_LT(caller.inner, MaxFrames) << walk << " does not reach the caller";
    EXPECT_GE(caller.above, 2u) << walk << ": frames above the caller";
#if THUNK_X64 || THUNK_ARM64
    if (caller.inner < MaxFrames) {
        EXPECT_EQ(StackWalk::FunctionOf(inner.pc[caller.inner]),
                  StackWalk::FunctionOf(atCaller.pc[caller.caller]))
            << walk << ": the frame below the caller's callers is not in the caller";
    }
#endif
    return caller;
}

template <class Signature>
void ExpectWalksFromTheTargetReachTheCaller()
{
    Walks walks;
    g_walks = &walks;
    Target<Signature> target;
    ASSERT_EQ(target.Call(), 43);
    g_walks = nullptr;
    const auto* adapter =
        static_cast<const unsigned char*>(SlotOf(target.callback)->adapter.load());

    // Below the caller: the adapter, into which the target is inlined, which called
    // WalkFromTheTarget.
    const CallerFrames caller =
        ExpectReachesTheCaller(walks.backtrace, walks.atCaller, "backtrace");
    ASSERT_LT(caller.inner, MaxFrames);
    ASSERT_GE(caller.inner, 2u);
    const void* belowTheCaller = walks.backtrace.pc[caller.inner - 1];
#if THUNK_X64 || THUNK_ARM64
    EXPECT_EQ(StackWalk::FunctionOf(belowTheCaller), adapter) << "the frame below the caller's";

    // The unwinder's steps, one by one, find the same two frames.
    const CallerFrames unwound =
        ExpectReachesTheCaller(walks.unwound, walks.atCallerUnwound, "the unwinder's steps");
    ASSERT_LT(unwound.inner, MaxFrames);
    EXPECT_EQ(walks.unwound.pc[unwound.inner], walks.backtrace.pc[caller.inner]);
    EXPECT_EQ(walks.unwound.pc[unwound.inner - 1], belowTheCaller);
#else
    // Without unwind data, the adapter is known by its address: the return address lies in its
    // few instructions.
    EXPECT_GT(static_cast<const unsigned char*>(belowTheCaller), adapter);
    EXPECT_LT(static_cast<const unsigned char*>(belowTheCaller), adapter + 256)
        << "the frame below the caller's is the adapter's";
#endif
}

TEST(CallbackUnwind, WalksFromInsideTheTargetReachTheCallerRightAboveTheAdapter)
{
    ExpectWalksFromTheTargetReachTheCaller<InRegister>();
    ExpectWalksFromTheTargetReachTheCaller<ThroughThreadWord>();
}

template <class Signature>
void ExpectEveryStopInTheTrampolineUnwindsToTheCaller(int instructions)
{
    Target<Signature> target;
    // A first call, for the caller's return address.
    Walks first;
    g_walks = &first;
    ASSERT_EQ(target.Call(), 43);
    const CallerFrames caller =
        ExpectReachesTheCaller(first.backtrace, first.atCaller, "backtrace");
    ASSERT_LT(caller.inner, MaxFrames);
    const void* callerReturn = first.backtrace.pc[caller.inner];

    Walks walks;
    walks.trampoline = reinterpret_cast<const unsigned char*>(target.callback.get());
    walks.instructions = instructions;
    g_walks = &walks;
#if THUNK_X86 || THUNK_X64
    void* handler = AddVectoredExceptionHandler(1, OnSingleStep);
    ASSERT_NE(handler, nullptr);
    const int result = target.Call();
    RemoveVectoredExceptionHandler(handler);
    EXPECT_TRUE(walks.leftTheTrampoline);
#else
    const int result = target.Call();
#endif
    g_walks = nullptr;
    EXPECT_EQ(result, 43);

    for (int i = 0; i < walks.stopCount; ++i) {
        const Stop& stop = walks.stops[i];
        SCOPED_TRACE(testing::Message()
                     << "stopped at the trampoline + "
                     << static_cast<const unsigned char*>(stop.pc) - walks.trampoline);
#if THUNK_X64 || THUNK_ARM64
        EXPECT_FALSE(stop.unwindData) << "unwind data covers the trampoline";
        ASSERT_GE(stop.frames.count, 2u);
        EXPECT_EQ(stop.frames.pc[0], stop.pc);
        EXPECT_EQ(stop.frames.pc[1], callerReturn) << "the rule of a leaf gives the caller";
        const CallerFrames fromStop =
            ExpectReachesTheCaller(stop.frames, walks.atCallerUnwound, "the unwinder's steps");
        EXPECT_EQ(fromStop.inner, 1u) << "frames between the stop and the caller";
#else
        EXPECT_EQ(stop.atStackPointer, callerReturn) << "the caller's return address at [ESP]";
        EXPECT_EQ(stop.aboveFramePointer, walks.atCaller.pc[caller.caller + 1])
            << "EBP is the caller's: its chain goes on to the caller's caller";
#endif
    }
    EXPECT_EQ(walks.stopCount, instructions) << "stops inside the trampoline";
}

TEST(CallbackUnwind, FromEveryInstructionOfTheTrampolineTheRuleOfALeafGivesTheCaller)
{
    ExpectEveryStopInTheTrampolineUnwindsToTheCaller<InRegister>(RegisterInstructions);
    ExpectEveryStopInTheTrampolineUnwindsToTheCaller<ThroughThreadWord>(ThreadInstructions);
}

// ---- A structured exception: the frame above the caller has a handler for TargetException,
// by the means that its compiler has. x64 (GCC): a scope of __C_specific_handler in the frame's
// unwind data (MinGW's __try1), to whose end the exception unwinds; ARM64 (Clang): __try and
// __except, the same; x86: a registration record on the chain at fs:[0], whose handler lets the
// target go on (the exception is continuable).

DWORD g_handledCode = 0;

#if THUNK_X86
EXCEPTION_DISPOSITION __cdecl ResumeTheTarget(EXCEPTION_RECORD* record, void*, CONTEXT*, void*)
{
    if (record->ExceptionCode != TargetException)
        return ExceptionContinueSearch;
    g_handledCode = record->ExceptionCode;
    return ExceptionContinueExecution;
}

struct Registration {
    Registration* next;
    decltype(&ResumeTheTarget) handler;
};

__attribute__((noinline)) bool CallWithHandler(int (*call)(void*), void* target)
{
    Registration registration = {reinterpret_cast<Registration*>(__readfsdword(0)),
                                 &ResumeTheTarget};
    __writefsdword(0, reinterpret_cast<DWORD>(&registration));
    const int result = call(target);
    __writefsdword(0, reinterpret_cast<DWORD>(registration.next));
    return result == 43 && g_handledCode == TargetException;
}
#elif THUNK_X64
}  // namespace

// The filter of the scope, named in its unwind data.
extern "C" __attribute__((used)) LONG CallbackUnwindFilter(EXCEPTION_POINTERS* exception, void*)
{
    if (exception->ExceptionRecord->ExceptionCode != TargetException)
        return EXCEPTION_CONTINUE_SEARCH;
    g_handledCode = exception->ExceptionRecord->ExceptionCode;
    return EXCEPTION_EXECUTE_HANDLER;
}

namespace {

// __try1 and __except1 name the scope's labels: one such scope in the file.
__attribute__((noinline)) bool CallWithHandler(int (*call)(void*), void* target)
{
    volatile bool returned = false;
    // clang-format off
    __try1(CallbackUnwindFilter)
    call(target);
    returned = true;
    __except1
        // clang-format on
        return !returned &&
        g_handledCode == TargetException;
}
#else
LONG Filter(DWORD code)
{
    if (code != TargetException)
        return EXCEPTION_CONTINUE_SEARCH;
    g_handledCode = code;
    return EXCEPTION_EXECUTE_HANDLER;
}

__attribute__((noinline)) bool CallWithHandler(int (*call)(void*), void* target)
{
    __try {
        call(target);
    } __except (Filter(GetExceptionCode())) {
        return g_handledCode == TargetException;
    }
    return false;
}
#endif

template <class Signature>
int CallTarget(void* target)
{
    return static_cast<Target<Signature>*>(target)->Call();
}

template <class Signature>
void ExpectTheExceptionReachesTheHandler()
{
    Target<Signature> target;
    Walks walks;
    walks.raise = true;
    g_walks = &walks;
    g_handledCode = 0;
    EXPECT_TRUE(CallWithHandler(&CallTarget<Signature>, &target));
    walks.raise = false;
    EXPECT_EQ(target.Call(), 43) << "the callback after the exception";
    g_walks = nullptr;
}

TEST(CallbackUnwind, AStructuredExceptionFromTheTargetReachesAHandlerAboveTheCaller)
{
    ExpectTheExceptionReachesTheHandler<InRegister>();
    ExpectTheExceptionReachesTheHandler<ThroughThreadWord>();
}

}  // namespace
