// Memory in which thunks can run. A thunk executes where it lies, binding writes into it, and a
// caller-cleanup thunk writes into itself on every call, so its storage must be readable,
// writable and executable at once. Everything else in the program stays non-executable.
//
// Thunks with static storage duration: declare them THUNK_EXECUTABLE and call
// MakeStaticThunksExecutable() once before the first call through one of them:
//
//     THUNK_EXECUTABLE Thunk::Ostrel g_callback;
//     ...
//     Thunk::MakeStaticThunksExecutable();
//
// They are gathered in a section of their own, ".thunks", and the loader maps every section on
// pages of its own, so no other data shares their pages.
//
// Thunks that a program allocates: take whole pages from AllocateExecutable and construct the
// thunks in them with placement new; FreeExecutable gives the pages back.
//
// With MinGW's GCC on x86, whose unwinder finds frames by DWARF tables, the static thunk
// section and every allocated region carry a frame description, registered with libgcc when the
// memory is made executable or allocated and taken back by FreeExecutable: through it a C++
// exception leaves the member of a caller-cleanup thunk (Ostrel, Pimbrel) that lies anywhere in
// the memory. A frame that returns into the memory anywhere but at such a thunk's trailer ends
// the unwinder's walk, as code without unwind information does; do not register descriptions
// of your own for code placed there.
#pragma once

#include <stddef.h>

#include "Compiler.h"  // THUNK_EXECUTABLE

namespace Thunk {

// A process whose policy forbids code made at run time (Arbitrary Code Guard, the dynamic code
// policy of SetProcessMitigationPolicy, as hardened processes set it) refuses memory that is
// writable and executable at once: there the two functions below fail, and GetLastError gives
// ERROR_DYNAMIC_CODE_BLOCKED. The exact classes cannot be used in such a process at all; use
// Thunk::Callback from a library built with THUNK_FIXED_POOL, whose trampolines are part of its
// image. (In a build for the app partition, the memory is asked for with the FromApp functions,
// which an app container without the codeGeneration capability refuses alike.)

// Makes the ".thunks" section of the module that this library is linked into readable,
// writable and executable, and describes it to the unwinder (see above). True when it is so,
// or when the module has no such section; false when Windows refuses, with GetLastError saying
// why.
[[nodiscard]] bool MakeStaticThunksExecutable();

// Fresh readable, writable and executable pages for at least `size` bytes, filled with zeros,
// described to the unwinder (see above); nullptr when the system has none to give, with
// GetLastError saying why.
[[nodiscard]] void* AllocateExecutable(size_t size);

// Releases pages that AllocateExecutable returned; nullptr is ignored.
void FreeExecutable(void* memory);

}  // namespace Thunk
