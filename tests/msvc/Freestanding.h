// The little that the conformance program needs without a C++ runtime: output, a tally of
// checks, and (on x86) a caller in assembly that records what a call does to ESP.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Thunk/Compiler.h>

// Writes to the standard output.
void Print(const char* text);
void PrintNumber(unsigned value);

// Counts a check; prints a line for one that fails: "FAIL <subject> <item>: <what>".
void Check(bool passed, const char* subject, const char* item, const char* what);
unsigned ChecksPassed();
unsigned ChecksFailed();

#if THUNK_X86
// The caller in assembly: pushes the words (the first at the lowest address), calls the
// target, and records ESP just before the call, ESP when control is back, EAX and, for a double
// result, ST0, and the callee-saved registers, which it sets before the call: ESI and EDI to
// PROBE_ESI and PROBE_EDI, EBX to the ProbeCall's address, EBP to ESP before the pushes. It
// restores its own ESP and callee-saved registers whatever the callee did.
#define PROBE_ESI 0x51515151
#define PROBE_EDI 0xD1D1D1D1

struct ProbeCall {
    const void* target;    // +0
    const uint32_t* words; // +4
    uint32_t count;        // +8
    uint32_t popsSt0;      // +12
    uint32_t espBefore;    // +16
    uint32_t espAfter;     // +20
    uint32_t eax;          // +24
    uint32_t padding;      // +28
    double st0;            // +32
    uint32_t ebx;          // +40
    uint32_t esi;          // +44
    uint32_t edi;          // +48
    uint32_t ebp;          // +52
};

static_assert(offsetof(ProbeCall, st0) == 32 && offsetof(ProbeCall, ebp) == 52,
              "the probe's assembly addresses the fields by these offsets");

void __cdecl RunProbeCall(ProbeCall* call);
#endif

// The checks of each part of the library.
void CheckThunks();     // x86: the four exact classes
void CheckExceptions(); // x86: exceptions that leave a member bound through them
void CheckCallbacks();  // Thunk::Callback
