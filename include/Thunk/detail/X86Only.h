// The four exact classes are 32-bit x86 machine code by nature; their headers say so on x64 and
// ARM64.
#pragma once

#include "../Compiler.h"

#if !THUNK_X86
#error "the exact classes are 32-bit x86 code: on x64 and ARM64, use <Thunk/Callback.h>"
#endif
