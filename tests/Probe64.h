// A caller written in x64 assembly, so that tests can see what a call does to the machine: the
// stack pointer, the registers that must survive (RBX, RBP, RDI, RSI, R12 to R15, XMM6 to
// XMM15), and the result registers; and a recorder that captures the argument registers and
// stack words of a call on its way into a function. Shared by Probe64.S and the tests; the
// offsets are macros because the assembly uses them too, and the header checks them against
// the structs.
#pragma once

#define PROBE64_STACK_WORDS 20  // arguments from the fifth position on (an even number)
#define PROBE64_RAX 0xA0A0A0A0A0A0A0A0

// Probe64Call offsets
#define PROBE64_TARGET 0
#define PROBE64_INTEGER_ARGUMENTS 8  // RCX, RDX, R8, R9
#define PROBE64_VECTOR_ARGUMENTS 40  // XMM0 to XMM3, 16 bytes each
#define PROBE64_STACK_ARGUMENTS 104
#define PROBE64_RAX_AFTER 264
#define PROBE64_XMM0_AFTER 272
#define PROBE64_RSP_AT_CALL 288
#define PROBE64_RSP_AFTER 296
#define PROBE64_NONVOLATILE_AFTER 304      // RBX, RBP, RDI, RSI, R12 to R15
#define PROBE64_XMM_NONVOLATILE_AFTER 368  // XMM6 to XMM15

// Probe64Entry offsets
#define PROBE64_ENTRY_INTEGER 0
#define PROBE64_ENTRY_VECTOR 32
#define PROBE64_ENTRY_STACK 96

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

// One call: the probe loads the argument registers and the stack words above the home area,
// loads marker values into every register that must survive (g_probe64Markers), calls `target`
// and records what it finds when control is back.
struct Probe64Call {
    // In
    const void* target;
    uint64_t integerArguments[4];
    uint8_t vectorArguments[4][16];
    uint64_t stackArguments[PROBE64_STACK_WORDS];
    // Out
    uint64_t rax;
    uint8_t xmm0[16];
    uint64_t rspAtCall;  // just before the CALL
    uint64_t rspAfter;
    uint64_t nonvolatile[8];
    uint8_t xmmNonvolatile[10][16];
};

static_assert(offsetof(Probe64Call, integerArguments) == PROBE64_INTEGER_ARGUMENTS, "");
static_assert(offsetof(Probe64Call, vectorArguments) == PROBE64_VECTOR_ARGUMENTS, "");
static_assert(offsetof(Probe64Call, stackArguments) == PROBE64_STACK_ARGUMENTS, "");
static_assert(offsetof(Probe64Call, rax) == PROBE64_RAX_AFTER, "");
static_assert(offsetof(Probe64Call, xmm0) == PROBE64_XMM0_AFTER, "");
static_assert(offsetof(Probe64Call, rspAtCall) == PROBE64_RSP_AT_CALL, "");
static_assert(offsetof(Probe64Call, rspAfter) == PROBE64_RSP_AFTER, "");
static_assert(offsetof(Probe64Call, nonvolatile) == PROBE64_NONVOLATILE_AFTER, "");
static_assert(offsetof(Probe64Call, xmmNonvolatile) == PROBE64_XMM_NONVOLATILE_AFTER, "");

// What the recorder saw on the way into a function.
struct Probe64Entry {
    uint64_t integer[4];
    uint8_t vector[4][16];
    uint64_t stack[PROBE64_STACK_WORDS];
};

static_assert(offsetof(Probe64Entry, vector) == PROBE64_ENTRY_VECTOR, "");
static_assert(offsetof(Probe64Entry, stack) == PROBE64_ENTRY_STACK, "");

extern "C" {
// Makes the call that `call` describes and fills in its results. Not reentrant.
void RunProbe64Call(Probe64Call* call);

// The values that the probe loads into RBX, RBP, RDI, RSI, R12 to R15, then XMM6 to XMM15.
extern const uint64_t g_probe64Markers[8];
extern const uint8_t g_probe64VectorMarkers[10][16];

// A stand-in function entry: records the argument registers and stack words into
// g_probe64Entry, calls g_probe64EntryHook if it is set, and jumps to g_probe64EntryNext with
// every argument register as it found it. The hook runs inside the recorded call, while
// everything that its arguments point to is alive; it may call RunProbe64Call, but not the
// recorder.
void Probe64EntryRecorder();
extern Probe64Entry g_probe64Entry;
extern const void* g_probe64EntryNext;
extern void (*g_probe64EntryHook)();
}

#endif
