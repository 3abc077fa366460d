// Wine's <time.h> has no struct timespec, which libc++'s thread support names (reached from
// <atomic>, <memory> and most containers). The type alone, laid out as the UCRT's; nothing
// header-only uses it. Found after libc++'s headers and before Wine's.
#pragma once
#include_next <time.h>
#ifndef _TIMESPEC_DEFINED
#define _TIMESPEC_DEFINED
struct timespec {
    time_t tv_sec;
    long tv_nsec;
};
#endif
