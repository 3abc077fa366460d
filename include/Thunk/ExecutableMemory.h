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

// Makes the ".thunks" section of the module that this library is linked into readable,
// writable and executable, and describes it to the unwinder (see above). True when it is so,
// or when the module has no such section.
[[nodiscard]] bool MakeStaticThunksExecutable();

// Fresh readable, writable and executable pages for at least `size` bytes, filled with zeros,
// described to the unwinder (see above); nullptr when the system has none to give.
[[nodiscard]] void* AllocateExecutable(size_t size);

// Releases pages that AllocateExecutable returned; nullptr is ignored.
void FreeExecutable(void* memory);

}  // namespace Thunk
