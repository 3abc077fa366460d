// The little that the conformance program needs without a C++ runtime: output and a tally of
// checks. Its callers in assembly are the GoogleTest suites' probes (Probe.S, Probe64.S,
// ProbeArm64.S).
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

// The checks of each part of the library.
void CheckThunks();      // x86: the four exact classes
void CheckExceptions();  // x86: exceptions that leave a member bound through them
void CheckCallbacks();   // Thunk::Callback
void CheckAbi();         // Thunk::Callback's ABI tables, hand-written and generated
void CheckUnwinding();   // walks and structured exceptions through a callback
void CheckGuard();       // Control Flow Guard: the guard table against the trampolines
