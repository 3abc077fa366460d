// The adapters of the processor being compiled for.
#pragma once

#include "../Compiler.h"

#if THUNK_X86
#include "AdaptersX86.h"
#elif THUNK_X64
#include "AdaptersX64.h"
#else
#include "AdaptersArm64.h"
#endif
