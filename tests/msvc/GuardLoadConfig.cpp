// What a C runtime gives a program linked with /guard:cf, for the conformance program that has
// none: the load configuration `_load_config_used`, whose guard fields the linker's own symbols
// fill, and the function pointers that code compiled with /guard:cf calls before (x86, ARM64) or
// for (x64) every indirect call. Until a loader that enforces the guard points them at its own
// check, they check nothing: Wine's loader leaves them as they are.
#include <stdint.h>

#include "LoadConfig.h"

extern "C" {

// Takes the target in ECX (x86) or x15 (ARM64) and may change no register that holds an
// argument: it does nothing but return.
void __fastcall GuardCheckNothing(uintptr_t) {}

#if defined(_M_X64)
// Takes the target in RAX and goes on to it with every argument register as it was.
void GuardDispatchUnchecked();
__asm__(
    ".text\n"
    ".globl GuardDispatchUnchecked\n"
    "GuardDispatchUnchecked:\n"
    "jmp *%rax\n");
#endif

// The compiler's names for the two pointers. The loader writes them through the load
// configuration's fields; the C runtime keeps them in a section of their own, as here.
#pragma section(".00cfg", read)
extern __declspec(allocate(".00cfg")) const
    void* const __guard_check_icall_fptr = reinterpret_cast<const void*>(&GuardCheckNothing);
#if defined(_M_X64)
extern __declspec(allocate(".00cfg")) const void* const __guard_dispatch_icall_fptr =
    reinterpret_cast<const void*>(&GuardDispatchUnchecked);
#endif
}

// The load configuration is written in assembly: its GuardFlags is a 32-bit field that holds a
// symbol's value (as its count fields do), which on a 64-bit processor no constant of C++ can
// give. LoadConfig.h has the layout, and the guard's checks read the table through it
// (GuardConformance.cpp). Every symbol but the pointers above is the linker's own.
#if defined(_M_IX86)
#define LOAD_CONFIG_NAME(name) "_" name
#define LOAD_CONFIG_POINTER ".long "
#define LOAD_CONFIG_SIZE "120"
#define LOAD_CONFIG_BEFORE_GUARD "68"            // 0x48 - 4
#define LOAD_CONFIG_CODE_INTEGRITY_AND_IAT "20"  // 12 + 2 * 4
#else
#define LOAD_CONFIG_NAME(name) name
#define LOAD_CONFIG_POINTER ".quad "
#define LOAD_CONFIG_SIZE "192"
#define LOAD_CONFIG_BEFORE_GUARD "108"           // 0x70 - 4
#define LOAD_CONFIG_CODE_INTEGRITY_AND_IAT "28"  // 12 + 2 * 8
#endif
#if defined(_M_X64)
#define LOAD_CONFIG_DISPATCH "__guard_dispatch_icall_fptr"
#else
#define LOAD_CONFIG_DISPATCH "0"
#endif
static_assert(sizeof(LoadConfig) == (sizeof(void*) == 4 ? 120 : 192), "LOAD_CONFIG_SIZE");
static_assert(offsetof(LoadConfig, guardCheckFunctionPointer) == (sizeof(void*) == 4 ? 72 : 112),
              "LOAD_CONFIG_BEFORE_GUARD");
static_assert(offsetof(LoadConfig, guardLongJumpTargetTable) - offsetof(LoadConfig, guardFlags) -
                      sizeof(DWORD) ==
                  (sizeof(void*) == 4 ? 20 : 28),
              "LOAD_CONFIG_CODE_INTEGRITY_AND_IAT");

// clang-format off
__asm__(".section .rdata,\"dr\"\n"
        ".globl " LOAD_CONFIG_NAME("_load_config_used") "\n"
        ".p2align 3\n"
        LOAD_CONFIG_NAME("_load_config_used") ":\n"
        ".long " LOAD_CONFIG_SIZE "\n"
        ".skip " LOAD_CONFIG_BEFORE_GUARD "\n"  // the time stamp to the SEH handlers: none
        LOAD_CONFIG_POINTER LOAD_CONFIG_NAME("__guard_check_icall_fptr") "\n"
        LOAD_CONFIG_POINTER LOAD_CONFIG_DISPATCH "\n"
        LOAD_CONFIG_POINTER LOAD_CONFIG_NAME("__guard_fids_table") "\n"
        LOAD_CONFIG_POINTER LOAD_CONFIG_NAME("__guard_fids_count") "\n"
        ".long " LOAD_CONFIG_NAME("__guard_flags") "\n"
        ".skip " LOAD_CONFIG_CODE_INTEGRITY_AND_IAT "\n"  // code integrity, address-taken imports
        LOAD_CONFIG_POINTER LOAD_CONFIG_NAME("__guard_longjmp_table") "\n"
        LOAD_CONFIG_POINTER LOAD_CONFIG_NAME("__guard_longjmp_count") "\n"
        ".text\n");
// clang-format on
