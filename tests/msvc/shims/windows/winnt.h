// Wine's <winnt.h>, in MSVC mode, defines inline fallbacks under names that Clang already knows
// as builtins (the 64-bit interlocked functions on x86, a 128-bit one on x64), which Clang
// rejects. They are renamed while the real header is read; afterwards the public names
// (InterlockedIncrement64 and so on) reach Clang's builtins, which <intrin.h> declares. Found
// before Wine's headers.
#ifndef THUNK_WINNT_SHIM_H
#define THUNK_WINNT_SHIM_H

#include <intrin.h>

#if defined(__i386__)
#define _InterlockedAnd64 wine_fallback_InterlockedAnd64
#define _InterlockedCompareExchangePointer wine_fallback_InterlockedCompareExchangePointer
#define _InterlockedExchangeAdd64 wine_fallback_InterlockedExchangeAdd64
#define _InterlockedExchangePointer wine_fallback_InterlockedExchangePointer
#define _InterlockedIncrement64 wine_fallback_InterlockedIncrement64
#define _InterlockedDecrement64 wine_fallback_InterlockedDecrement64
#define _InterlockedOr64 wine_fallback_InterlockedOr64
#define _InterlockedXor64 wine_fallback_InterlockedXor64
#include_next <winnt.h>
#undef _InterlockedAnd64
#undef _InterlockedCompareExchangePointer
#undef _InterlockedExchangeAdd64
#undef _InterlockedExchangePointer
#undef _InterlockedIncrement64
#undef _InterlockedDecrement64
#undef _InterlockedOr64
#undef _InterlockedXor64
#else
#define _InterlockedCompareExchange128 wine_fallback_InterlockedCompareExchange128
#include_next <winnt.h>
#undef _InterlockedCompareExchange128
#endif

#endif
