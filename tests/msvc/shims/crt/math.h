// Wine's <math.h> lacks the C99 long double functions (and two float ones) that libc++'s
// <cmath> names in its overloads. Declarations only: the MSVC long double is a double, so these
// are the functions' real types. Found after libc++'s headers and before Wine's.
#pragma once
#include_next <math.h>

#ifdef __cplusplus
extern "C" {
#endif
// Gives the compiler prototypes for the long double math calls, so that overloads which name them
// can be parsed. C linkage keeps each name undecorated, and a call made through one is resolved
// only at link time. The types must agree with any declaration already read from the next
// <math.h>, since C functions cannot be overloaded.
_ACRTIMP long double __cdecl acosl(long double);
_ACRTIMP long double __cdecl acoshl(long double);
_ACRTIMP long double __cdecl asinl(long double);
_ACRTIMP long double __cdecl asinhl(long double);
_ACRTIMP long double __cdecl atanl(long double);
_ACRTIMP long double __cdecl atanhl(long double);
_ACRTIMP long double __cdecl atan2l(long double, long double);
_ACRTIMP long double __cdecl cbrtl(long double);
_ACRTIMP long double __cdecl ceill(long double);
_ACRTIMP long double __cdecl cosl(long double);
_ACRTIMP long double __cdecl coshl(long double);
_ACRTIMP long double __cdecl erfl(long double);
_ACRTIMP long double __cdecl erfcl(long double);
// Float in and out, unlike its neighbours.
_ACRTIMP float __cdecl erfcf(float);
_ACRTIMP long double __cdecl expl(long double);
_ACRTIMP long double __cdecl exp2l(long double);
_ACRTIMP long double __cdecl expm1l(long double);
_ACRTIMP long double __cdecl fabsl(long double);
_ACRTIMP long double __cdecl fdiml(long double, long double);
_ACRTIMP long double __cdecl floorl(long double);
_ACRTIMP long double __cdecl fmaxl(long double, long double);
_ACRTIMP long double __cdecl fminl(long double, long double);
_ACRTIMP long double __cdecl fmodl(long double, long double);
// Returns the fraction and stores the exponent through the pointer: 8.0 gives 0.5 and 4.
_ACRTIMP long double __cdecl frexpl(long double, int*);
_ACRTIMP long double __cdecl hypotl(long double, long double);
_ACRTIMP int __cdecl ilogbl(long double);
_ACRTIMP long double __cdecl ldexpl(long double, int);
_ACRTIMP long double __cdecl lgammal(long double);
_ACRTIMP long double __cdecl logl(long double);
_ACRTIMP long double __cdecl log10l(long double);
_ACRTIMP long double __cdecl log1pl(long double);
_ACRTIMP long double __cdecl log2l(long double);
_ACRTIMP long double __cdecl logbl(long double);
// The whole part goes through a long double*. A double* does not convert to it, although both
// types have the same size here.
_ACRTIMP long double __cdecl modfl(long double, long double*);
_ACRTIMP long double __cdecl nearbyintl(long double);
_ACRTIMP long double __cdecl nextafterl(long double, long double);
// Only the direction is long double; the step is one float, so 1.0f towards 2.0 gives 1 + 2^-23.
_ACRTIMP float __cdecl nexttowardf(float, long double);
_ACRTIMP long double __cdecl nexttowardl(long double, long double);
_ACRTIMP long double __cdecl powl(long double, long double);
// Rounds the quotient to nearest where fmodl truncates it: for 5 and 3 this gives -1, fmodl 2.
_ACRTIMP long double __cdecl remainderl(long double, long double);
_ACRTIMP long double __cdecl remquol(long double, long double, int*);
// The exponent type comes from the headers included above, so this line must stay after them.
_ACRTIMP long double __cdecl scalblnl(long double, __msvcrt_long);
_ACRTIMP long double __cdecl scalbnl(long double, int);
_ACRTIMP long double __cdecl sinl(long double);
_ACRTIMP long double __cdecl sinhl(long double);
_ACRTIMP long double __cdecl sqrtl(long double);
_ACRTIMP long double __cdecl tanl(long double);
_ACRTIMP long double __cdecl tanhl(long double);
_ACRTIMP long double __cdecl tgammal(long double);
#ifdef __cplusplus
}
#endif
