// The adapters of the processor being compiled for.
#pragma once

#include "../Compiler.h"

#if THUNK_X86
#include "AdaptersX86.h"
#else
#include "AdaptersX64.h"
#endif
