// Unwinding through a callback under the Microsoft ABI, with the unwind data and the structured
// exceptions of clang-cl: from inside the target, the system's walker (and on x64 and ARM64 the
// unwinder's steps) reaches the frame that called through the pointer right above the adapter's
// and goes on as the caller's own walk does; and a structured exception raised by the target is
// taken by __try/__except in that frame, after which the callback still works. The trampoline
// only jumps, so it is never a frame (see ../StackWalk.h; the GoogleTest suite has the same
// walks, and stops inside the trampoline, for the MinGW ABI). On x86 this file keeps frame
// pointers (CMakeLists.txt), which the system's walker follows.
#define USE_COMPILER_EXCEPTIONS  // GetExceptionCode in <excpt.h>
#include <windows.h>

#include <Thunk/Callback.h>

#include "../Handoffs.h"
#include "../Number.h"
#include "../StackWalk.h"
#include "Freestanding.h"

namespace {

using StackWalk::CallerFrames;
using StackWalk::FindTheCaller;
using StackWalk::Frames;
using StackWalk::MaxFrames;
using Thunk::detail::Handoff;

using InRegister = int __cdecl(int);
using ThroughThreadWord = Number __cdecl(Number);
static_assert(HandoffOf<InRegister>() == Handoff::Register, "");
static_assert(HandoffOf<ThroughThreadWord>() == Handoff::Thread, "");

constexpr DWORD TargetException = 0xE0CA11ED;

struct Walks {
    Frames atCaller;
    Frames backtrace;
#if THUNK_X64 || THUNK_ARM64
    Frames atCallerUnwound;
    Frames unwound;
#endif
    bool raise;
};

Walks* g_walks = nullptr;

__attribute__((noinline)) void WalkFromTheTarget()
{
    StackWalk::Backtrace(g_walks->backtrace);
#if THUNK_X64 || THUNK_ARM64
    StackWalk::Unwind(g_walks->unwound, MaxFrames);
#endif
    if (g_walks->raise)
        RaiseException(TargetException, 0, 0, nullptr);
}

template <class Function>
__attribute__((noinline)) int CallThrough(Function* function, int argument)
{
    StackWalk::Backtrace(g_walks->atCaller);
#if THUNK_X64 || THUNK_ARM64
    StackWalk::Unwind(g_walks->atCallerUnwound, MaxFrames);
#endif
    const int result = function(argument);
    return result + 1;
}

// The frame that calls through the pointer takes the exception itself.
template <class Function>
__attribute__((noinline)) bool CallAndTake(Function* function, int argument)
{
    __try {
        function(argument);
    } __except (GetExceptionCode() == TargetException ? EXCEPTION_EXECUTE_HANDLER
                                                      : EXCEPTION_CONTINUE_SEARCH) {
        return true;
    }
    return false;
}

// `inner` reaches the caller, with the adapter's frame right below, and goes on as the caller's
// own walk does.
void CheckReachesTheCaller(const Frames& inner, const Frames& atCaller, const void* adapter,
                           const char* handoff, const char* walk)
{
    const CallerFrames caller = FindTheCaller(inner, atCaller);
    const bool found = caller.inner < MaxFrames && caller.inner >= 2 && caller.above >= 2;
    Check(found, handoff, walk, "reaches the caller and the frames above it");
    if (!found)
        return;
    const void* below = inner.pc[caller.inner - 1];
#if THUNK_X64 || THUNK_ARM64
    Check(StackWalk::FunctionOf(inner.pc[caller.inner]) ==
              StackWalk::FunctionOf(atCaller.pc[caller.caller]),
          handoff, walk, "the caller's frame");
    Check(StackWalk::FunctionOf(below) == adapter, handoff, walk, "the adapter's frame below it");
#else
    const auto* code = static_cast<const unsigned char*>(below);
    Check(code > adapter && code < static_cast<const unsigned char*>(adapter) + 256, handoff, walk,
          "the adapter's frame below it");
#endif
}

template <class Signature>
void CheckUnwindingThrough(const char* handoff)
{
    Walks walks = {};
    g_walks = &walks;
    Thunk::Callback<Signature> callback([](int a) {
        WalkFromTheTarget();
        return a * 2;
    });
    Check(CallThrough(callback.get(), 21) == 43, handoff, "walks", "result");
    // The adapter: where the trampoline jumps, through the slot that it hands over.
    const void* adapter =
        SlotInTrampoline(reinterpret_cast<const void*>(callback.get()), HandoffOf<Signature>())
            ->adapter.load();
    CheckReachesTheCaller(walks.backtrace, walks.atCaller, adapter, handoff, "backtrace");
#if THUNK_X64 || THUNK_ARM64
    CheckReachesTheCaller(walks.unwound, walks.atCallerUnwound, adapter, handoff,
                          "the unwinder's steps");
#endif

    walks.raise = true;
    Check(CallAndTake(callback.get(), 21), handoff, "structured exception",
          "taken by __except in the calling frame");
    walks.raise = false;
    Check(CallThrough(callback.get(), 4) == 9, handoff, "structured exception",
          "the callback after it");
    g_walks = nullptr;
}

}  // namespace

void CheckUnwinding()
{
    CheckUnwindingThrough<InRegister>("register handoff");
    CheckUnwindingThrough<ThroughThreadWord>("thread handoff");
}
