// The image's load configuration as far as Control Flow Guard reads it: the PE format's layout
// through the long-jump targets (Wine's <winnt.h> stops at the SEH handler table). Pointer-sized
// fields are virtual addresses, which the loader relocates; the counts and flags are values.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <windows.h>

struct LoadConfig {
    DWORD size;
    DWORD timeDateStamp;
    WORD majorVersion;
    WORD minorVersion;
    DWORD globalFlagsClear;
    DWORD globalFlagsSet;
    DWORD criticalSectionDefaultTimeout;
    uintptr_t deCommitFreeBlockThreshold;
    uintptr_t deCommitTotalFreeThreshold;
    uintptr_t lockPrefixTable;
    uintptr_t maximumAllocationSize;
    uintptr_t virtualMemoryThreshold;
#if defined(_M_IX86)
    DWORD processHeapFlags;
    uintptr_t processAffinityMask;
#else
    uintptr_t processAffinityMask;
    DWORD processHeapFlags;
#endif
    WORD csdVersion;
    WORD dependentLoadFlags;
    uintptr_t editList;
    uintptr_t securityCookie;
    uintptr_t seHandlerTable;
    uintptr_t seHandlerCount;
    uintptr_t guardCheckFunctionPointer;     // where the loader puts its check of a target
    uintptr_t guardDispatchFunctionPointer;  // where the loader puts its checking jump (x64)
    uintptr_t guardFunctionTable;            // the valid targets' RVAs, in ascending order
    uintptr_t guardFunctionCount;
    DWORD guardFlags;
    WORD codeIntegrityFlags;
    WORD codeIntegrityCatalog;
    DWORD codeIntegrityCatalogOffset;
    DWORD codeIntegrityReserved;
    uintptr_t guardAddressTakenIatEntryTable;
    uintptr_t guardAddressTakenIatEntryCount;
    uintptr_t guardLongJumpTargetTable;
    uintptr_t guardLongJumpTargetCount;
};

static_assert(offsetof(LoadConfig, guardFlags) == (sizeof(void*) == 4 ? 0x58 : 0x90),
              "the PE format's offset of GuardFlags");
static_assert(sizeof(LoadConfig) == (sizeof(void*) == 4 ? 0x78 : 0xC0),
              "the PE format's size through GuardLongJumpTargetCount");

// GuardFlags.
constexpr DWORD GuardInstrumented = 0x100;          // IMAGE_GUARD_CF_INSTRUMENTED
constexpr DWORD GuardFunctionTablePresent = 0x400;  // IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT
constexpr DWORD GuardEntryExtraBytesShift = 28;     // IMAGE_GUARD_CF_FUNCTION_TABLE_SIZE_SHIFT
constexpr WORD DllCharacteristicsGuard = 0x4000;    // IMAGE_DLLCHARACTERISTICS_GUARD_CF
