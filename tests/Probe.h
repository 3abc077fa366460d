// A caller written in assembly, so that tests can see what a call through a thunk does to the
// machine: ESP before and after, the registers that must survive, the result registers, the
// argument slots, and what the method entry sees. Shared by Probe.S and the tests; the offsets
// are macros because the assembly uses them too, and the tests check them against the structs.
#pragma once

// Values that the probe loads into every general register just before its CALL.
#define PROBE_EAX 0xA0A0A0A0
#define PROBE_ECX 0xC1C1C1C1
#define PROBE_EDX 0xD2D2D2D2
#define PROBE_EBX 0xB3B3B3B3
#define PROBE_ESI 0x51515151
#define PROBE_EDI 0xD1D1D1D1
#define PROBE_EBP 0xB9B9B9B9

// Room for the arguments of any row of the ABI tables: 14 records of 40 bytes and the hidden
// address.
#define PROBE_MAX_ARGUMENT_WORDS 160
#define PROBE_ENTRY_STACK_WORDS 160

// ProbeCall offsets
#define PROBE_TARGET 0
#define PROBE_ARGUMENT_BYTES 4
#define PROBE_ARGUMENTS 8
#define PROBE_CALL_SITE 12
#define PROBE_MISALIGNMENT 16
#define PROBE_RESULT_IN_ST0 20
#define PROBE_ARGUMENTS_AT 24
#define PROBE_RETURN_ADDRESS 28
#define PROBE_ESP_AFTER 32
#define PROBE_EAX_AFTER 36
#define PROBE_EDX_AFTER 40
#define PROBE_EBX_AFTER 44
#define PROBE_ESI_AFTER 48
#define PROBE_EDI_AFTER 52
#define PROBE_EBP_AFTER 56
#define PROBE_ST0_AFTER 64  // aligned for the double
#define PROBE_ARGUMENTS_AFTER 72
#define PROBE_REGISTER_ARGUMENTS (PROBE_ARGUMENTS_AFTER + 4 * PROBE_MAX_ARGUMENT_WORDS)
#define PROBE_ECX_IN (PROBE_REGISTER_ARGUMENTS + 4)
#define PROBE_EDX_IN (PROBE_REGISTER_ARGUMENTS + 8)
#define PROBE_FPU_STATUS (PROBE_REGISTER_ARGUMENTS + 12)
#define PROBE_ST0_EXTENDED (PROBE_REGISTER_ARGUMENTS + 16)

// ProbeEntry offsets
#define PROBE_ENTRY_EAX 0
#define PROBE_ENTRY_ECX 4
#define PROBE_ENTRY_EDX 8
#define PROBE_ENTRY_EBX 12
#define PROBE_ENTRY_ESI 16
#define PROBE_ENTRY_EDI 20
#define PROBE_ENTRY_EBP 24
#define PROBE_ENTRY_ESP 28
#define PROBE_ENTRY_STACK 32

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

// One call: the probe pushes `arguments` (lowest address first) below a 16-byte boundary less
// `misalignment`, loads the PROBE_ register values (ECX and EDX from `ecxIn` and `edxIn` when
// `registerArguments` is set), calls `target` from one of two call sites and records what it
// finds when control is back.
struct ProbeCall {
    // In
    const void* target;
    uint32_t argumentBytes;  // a multiple of 4, at most 4 * PROBE_MAX_ARGUMENT_WORDS
    const uint32_t* arguments;
    uint32_t callSite;      // 0 or 1
    uint32_t misalignment;  // 0, 4, 8 or 12
    uint32_t resultInSt0;   // 1 when the target returns its result in ST0
    // Out
    uint32_t argumentsAt;    // A: ESP just before the CALL
    uint32_t returnAddress;  // R: the address after the CALL
    uint32_t espAfter;
    uint32_t eax, edx, ebx, esi, edi, ebp;
    double st0;
    uint32_t argumentsAfter[PROBE_MAX_ARGUMENT_WORDS];  // the slots from A up, after the call
    // In
    uint32_t registerArguments;  // 1: ECX and EDX carry arguments
    uint32_t ecxIn, edxIn;
    // Out
    uint16_t fpuStatus;  // the x87 status word after the call: TOP tells the stack depth
    uint16_t padding;
    unsigned char st0Extended[10];  // ST0 as the 80-bit register held it, when resultInSt0
};

static_assert(offsetof(ProbeCall, target) == PROBE_TARGET, "");
static_assert(offsetof(ProbeCall, argumentBytes) == PROBE_ARGUMENT_BYTES, "");
static_assert(offsetof(ProbeCall, arguments) == PROBE_ARGUMENTS, "");
static_assert(offsetof(ProbeCall, callSite) == PROBE_CALL_SITE, "");
static_assert(offsetof(ProbeCall, misalignment) == PROBE_MISALIGNMENT, "");
static_assert(offsetof(ProbeCall, resultInSt0) == PROBE_RESULT_IN_ST0, "");
static_assert(offsetof(ProbeCall, argumentsAt) == PROBE_ARGUMENTS_AT, "");
static_assert(offsetof(ProbeCall, returnAddress) == PROBE_RETURN_ADDRESS, "");
static_assert(offsetof(ProbeCall, espAfter) == PROBE_ESP_AFTER, "");
static_assert(offsetof(ProbeCall, eax) == PROBE_EAX_AFTER, "");
static_assert(offsetof(ProbeCall, edx) == PROBE_EDX_AFTER, "");
static_assert(offsetof(ProbeCall, ebx) == PROBE_EBX_AFTER, "");
static_assert(offsetof(ProbeCall, esi) == PROBE_ESI_AFTER, "");
static_assert(offsetof(ProbeCall, edi) == PROBE_EDI_AFTER, "");
static_assert(offsetof(ProbeCall, ebp) == PROBE_EBP_AFTER, "");
static_assert(offsetof(ProbeCall, st0) == PROBE_ST0_AFTER, "");
static_assert(offsetof(ProbeCall, argumentsAfter) == PROBE_ARGUMENTS_AFTER, "");
static_assert(offsetof(ProbeCall, registerArguments) == PROBE_REGISTER_ARGUMENTS, "");
static_assert(offsetof(ProbeCall, ecxIn) == PROBE_ECX_IN, "");
static_assert(offsetof(ProbeCall, edxIn) == PROBE_EDX_IN, "");
static_assert(offsetof(ProbeCall, fpuStatus) == PROBE_FPU_STATUS, "");
static_assert(offsetof(ProbeCall, st0Extended) == PROBE_ST0_EXTENDED, "");

// What ProbeEntryRecorder saw when it was entered in place of a method.
struct ProbeEntry {
    uint32_t eax, ecx, edx, ebx, esi, edi, ebp, esp;
    uint32_t stack[PROBE_ENTRY_STACK_WORDS];  // [esp], [esp+4], ...
};

static_assert(offsetof(ProbeEntry, eax) == PROBE_ENTRY_EAX, "");
static_assert(offsetof(ProbeEntry, ecx) == PROBE_ENTRY_ECX, "");
static_assert(offsetof(ProbeEntry, edx) == PROBE_ENTRY_EDX, "");
static_assert(offsetof(ProbeEntry, ebx) == PROBE_ENTRY_EBX, "");
static_assert(offsetof(ProbeEntry, esi) == PROBE_ENTRY_ESI, "");
static_assert(offsetof(ProbeEntry, edi) == PROBE_ENTRY_EDI, "");
static_assert(offsetof(ProbeEntry, ebp) == PROBE_ENTRY_EBP, "");
static_assert(offsetof(ProbeEntry, esp) == PROBE_ENTRY_ESP, "");
static_assert(offsetof(ProbeEntry, stack) == PROBE_ENTRY_STACK, "");

extern "C" {
// Makes the call that `call` describes and fills in its results. Not reentrant.
void RunProbeCall(ProbeCall* call);

// A stand-in method entry: records the registers and the top of the stack into
// g_probeEntry, calls g_probeEntryHook if it is set, restores every register and jumps to
// g_probeEntryNext. Bind it as the method and set g_probeEntryNext to the real one. The hook
// runs inside the recorded call, while everything that its arguments point to is alive; it may
// call RunProbeCall, but not the recorder.
void ProbeEntryRecorder();
extern ProbeEntry g_probeEntry;
extern const void* g_probeEntryNext;
extern void (*g_probeEntryHook)();
}

#endif
