// A caller written in ARM64 assembly, so that tests can see what a call does to the machine: the
// stack pointer, the registers that must survive (x19 to x28, x29, the lower halves d8 to d15
// of v8 to v15, and x18, which belongs to the system), and the result registers; and a recorder
// that captures the argument registers, x8 and the stack words of a call on its way into a
// function, and can hand over to a hook from inside it. Shared by ProbeArm64.S and the tests;
// the offsets are macros because the assembly uses them too, and the header checks them against
// the structs.
#pragma once

#define PROBE_ARM64_STACK_WORDS 80           // arguments beyond the registers
#define PROBE_ARM64_JUNK 0xA5A5A5A5A5A5A5A5  // x9 to x16 at the call: they carry nothing in

// ProbeArm64Call offsets: the stack arguments last, so that every other field is in reach of a
// load or store pair's offset.
#define PROBE_ARM64_TARGET 0
#define PROBE_ARM64_INTEGER_ARGUMENTS 8  // x0 to x7
#define PROBE_ARM64_X8 72
#define PROBE_ARM64_VECTOR_ARGUMENTS 80  // v0 to v7, 16 bytes each
#define PROBE_ARM64_X0_AFTER 208         // x0, x1
#define PROBE_ARM64_V0_AFTER 224         // v0 to v3, 16 bytes each
#define PROBE_ARM64_SP_AT_CALL 288
#define PROBE_ARM64_SP_AFTER 296
#define PROBE_ARM64_X18_AFTER 304
#define PROBE_ARM64_CALLEE_SAVED_AFTER 312    // x19 to x28, x29
#define PROBE_ARM64_D_CALLEE_SAVED_AFTER 400  // d8 to d15
#define PROBE_ARM64_STACK_ARGUMENTS 464

// ProbeArm64Entry offsets
#define PROBE_ARM64_ENTRY_INTEGER 0
#define PROBE_ARM64_ENTRY_X8 64
#define PROBE_ARM64_ENTRY_VECTOR 80
#define PROBE_ARM64_ENTRY_STACK 208

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

// One call: the probe loads x0 to x8, v0 to v7 and the stack words, loads marker values into
// every register that must survive (g_probeArm64Markers), junk into the temporaries, calls
// `target` and records what it finds when control is back.
struct ProbeArm64Call {
    // In
    const void* target;
    uint64_t integerArguments[8];
    uint64_t x8;  // a record result's address, or junk
    uint8_t vectorArguments[8][16];
    // Out
    uint64_t x0x1[2];
    uint8_t v0v3[4][16];
    uint64_t spAtCall;  // just before the BLR
    uint64_t spAfter;
    uint64_t x18After;
    uint64_t calleeSaved[11];
    uint64_t dCalleeSaved[8];
    // In
    uint64_t stackArguments[PROBE_ARM64_STACK_WORDS];
};

static_assert(offsetof(ProbeArm64Call, integerArguments) == PROBE_ARM64_INTEGER_ARGUMENTS, "");
static_assert(offsetof(ProbeArm64Call, x8) == PROBE_ARM64_X8, "");
static_assert(offsetof(ProbeArm64Call, vectorArguments) == PROBE_ARM64_VECTOR_ARGUMENTS, "");
static_assert(offsetof(ProbeArm64Call, x0x1) == PROBE_ARM64_X0_AFTER, "");
static_assert(offsetof(ProbeArm64Call, v0v3) == PROBE_ARM64_V0_AFTER, "");
static_assert(offsetof(ProbeArm64Call, spAtCall) == PROBE_ARM64_SP_AT_CALL, "");
static_assert(offsetof(ProbeArm64Call, spAfter) == PROBE_ARM64_SP_AFTER, "");
static_assert(offsetof(ProbeArm64Call, x18After) == PROBE_ARM64_X18_AFTER, "");
static_assert(offsetof(ProbeArm64Call, calleeSaved) == PROBE_ARM64_CALLEE_SAVED_AFTER, "");
static_assert(offsetof(ProbeArm64Call, dCalleeSaved) == PROBE_ARM64_D_CALLEE_SAVED_AFTER, "");
static_assert(offsetof(ProbeArm64Call, stackArguments) == PROBE_ARM64_STACK_ARGUMENTS, "");

// What the recorder saw on the way into a function.
struct ProbeArm64Entry {
    uint64_t integer[8];
    uint64_t x8;
    uint64_t unused;
    uint8_t vector[8][16];
    uint64_t stack[PROBE_ARM64_STACK_WORDS];
};

static_assert(offsetof(ProbeArm64Entry, x8) == PROBE_ARM64_ENTRY_X8, "");
static_assert(offsetof(ProbeArm64Entry, vector) == PROBE_ARM64_ENTRY_VECTOR, "");
static_assert(offsetof(ProbeArm64Entry, stack) == PROBE_ARM64_ENTRY_STACK, "");

extern "C" {
// Makes the call that `call` describes and fills in its results. Not reentrant.
void RunProbeArm64Call(ProbeArm64Call* call);

// The values that the probe loads into x19 to x28 and x29, then into d8 to d15.
extern const uint64_t g_probeArm64Markers[11];
extern const uint64_t g_probeArm64VectorMarkers[8];

// A stand-in function entry: records x0 to x8, v0 to v7 and the stack words into
// g_probeArm64Entry, calls g_probeArm64EntryHook if it is set, and branches to
// g_probeArm64EntryNext with x0 to x8, v0 to v7, the stack and the link register as it found
// them. The hook runs inside the recorded call, while everything that its arguments point to is
// alive; it may call RunProbeArm64Call, but not the recorder.
void ProbeArm64EntryRecorder();
extern ProbeArm64Entry g_probeArm64Entry;
extern const void* g_probeArm64EntryNext;
extern void (*g_probeArm64EntryHook)();
}

#endif
