// Walks of the stack as a debugger, a profiler or the system's exception dispatch takes them,
// for the tests of unwinding through a callback (the GoogleTest suite and the MSVC-mode
// program): the system's own walker, and on x64 and ARM64 the unwinder's steps one by one.
//
// A callback's trampoline only jumps: it changes neither the stack pointer nor the return
// address (x86, x64) or the link register (ARM64), so it is never on the stack, and the adapter
// that it jumps to is entered as if the caller had called it. Code that no unwind data covers,
// as the trampolines, is taken as a leaf function by the unwinder: its return address lies where
// the call put it. So even from inside a trampoline one step reaches the caller.
#pragma once

#include <stddef.h>

#include <windows.h>

#include <Thunk/Compiler.h>

#if !defined(__MINGW32__)
// Wine's headers, which the MSVC-mode build reads, do not declare it.
extern "C" __declspec(dllimport) USHORT WINAPI
    RtlCaptureStackBackTrace(ULONG, ULONG, PVOID*, PULONG);
#endif

namespace StackWalk {

// Deeper than any walk of the tests (a walk that stops at the limit has lost the outer frames by
// which walks are compared), and below the limit of 63 that RtlCaptureStackBackTrace has had.
constexpr size_t MaxFrames = 62;

// Program counters from the innermost frame up. The first is in the function that walked, or
// (Wine's walker on x86) in its caller.
struct Frames {
    const void* pc[MaxFrames];
    size_t count;
};

// The system's walker (the frame-pointer chain on x86, the unwind data on x64 and ARM64).
__attribute__((noinline)) inline void Backtrace(Frames& frames)
{
    PVOID pcs[MaxFrames];
    frames.count = RtlCaptureStackBackTrace(0, MaxFrames, pcs, nullptr);
    for (size_t i = 0; i < frames.count; ++i)
        frames.pc[i] = pcs[i];
}

// Where a walk from deeper on the same stack (`inner`, from inside the target) reaches the
// caller, found against the caller's own walk by the same walker (`caller`, taken by a function
// that the caller called): both walks end in the same frames, those above the caller, and the
// frame below those is the caller's, at another of its calls in each walk. Nothing is found for
// a walk that stopped at MaxFrames.
struct CallerFrames {
    size_t inner;   // the index of the caller's frame in the inner walk
    size_t caller;  // and in the caller's own walk
    size_t above;   // how many frames above the caller's both walks have
};

inline CallerFrames FindTheCaller(const Frames& inner, const Frames& caller)
{
    if (inner.count >= MaxFrames || caller.count >= MaxFrames)
        return {MaxFrames, MaxFrames, 0};
    size_t above = 0;
    while (above < inner.count && above < caller.count &&
           inner.pc[inner.count - 1 - above] == caller.pc[caller.count - 1 - above])
        ++above;
    if (above == inner.count || above == caller.count)
        return {MaxFrames, MaxFrames, above};
    return {inner.count - 1 - above, caller.count - 1 - above, above};
}

#if THUNK_X64 || THUNK_ARM64

inline DWORD64& ProgramCounter(CONTEXT& context)
{
#if THUNK_X64
    return context.Rip;
#else
    return context.Pc;
#endif
}

// The first address of the function whose unwind data covers `pc`, or null for code that none
// covers.
inline const void* FunctionOf(const void* pc)
{
    DWORD64 imageBase = 0;
    const PRUNTIME_FUNCTION function =
        RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(pc), &imageBase, nullptr);
    if (function == nullptr)
        return nullptr;
    return reinterpret_cast<const void*>(imageBase + function->BeginAddress);
}

// One frame up: by the function's unwind data, or for code without any by the rule of a leaf,
// which keeps its return address where the call put it and its stack pointer as it was.
inline void StepUp(CONTEXT& context)
{
    const DWORD64 pc = ProgramCounter(context);
    DWORD64 imageBase = 0;
    const PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(pc, &imageBase, nullptr);
    if (function == nullptr) {
#if THUNK_X64
        context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
        context.Rsp += 8;
#else
        context.Pc = context.Lr;
#endif
        return;
    }
    PVOID handlerData = nullptr;
    DWORD64 establisherFrame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, pc, function, &context, &handlerData,
                     &establisherFrame, nullptr);
}

// At most `limit` frames from `context` up, step by step.
inline void UnwindFrom(CONTEXT context, Frames& frames, size_t limit)
{
    frames.count = 0;
    while (frames.count < limit && frames.count < MaxFrames && ProgramCounter(context) != 0) {
        frames.pc[frames.count++] = reinterpret_cast<const void*>(ProgramCounter(context));
        StepUp(context);
    }
}

// The same walk from here.
__attribute__((noinline)) inline void Unwind(Frames& frames, size_t limit)
{
    CONTEXT context;
    RtlCaptureContext(&context);
    UnwindFrom(context, frames, limit);
}

#endif

}  // namespace StackWalk
