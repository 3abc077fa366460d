// What a table-driven unwinder needs to know about memory that holds caller-cleanup thunks.
//
// The member of an Ostrel or Pimbrel returns into its thunk's trailer, at thunk + 13: code that
// no compiled function covers. libgcc's DWARF unwinder (MinGW's GCC on x86) finds no call-frame
// rules for that return address, stops there, and a C++ exception that leaves the member ends
// the program in std::terminate. So every region that may hold such thunks gets one frame
// description of its own, registered with the unwinder when the region is made executable or
// allocated, and taken back before the region is freed, or else kept until the process is gone;
// a call through a thunk never touches it. Where exceptions do not need such tables (the
// Microsoft ABI, x64 and ARM64, SJLJ exceptions) the functions do nothing.
//
// This module does not call Windows: ExecutableMemory.cpp calls it at those moments.
#pragma once

#include <stddef.h>

#include "CompilerForms.h"

namespace Thunk {
namespace UnwindInfo {

#if THUNK_DWARF_UNWINDER

// Describes to the unwinder how to step out of the trailer of every caller-cleanup thunk that
// lies wholly within [start, start + size), wherever in it the thunk starts. A region that is
// described already stays as it is. False if there is no memory for the description.
[[nodiscard]] bool DescribeRegion(const void* start, size_t size);

// Takes back the description of the region that starts at `start`; nothing if it has none.
void ForgetRegion(const void* start);

#else

[[nodiscard]] inline bool DescribeRegion(const void*, size_t)
{
    return true;
}

inline void ForgetRegion(const void*) {}

#endif

}  // namespace UnwindInfo
}  // namespace Thunk
