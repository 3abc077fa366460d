// The compiler-specific forms that the library needs, chosen here once for MSVC-compatible
// compilers and once for GCC and Clang. Nothing else in the library tests the compiler.
//
// Packing needs no entry here: every compiler in use accepts #pragma pack(push, 1).
// The calling-convention keywords __stdcall, __thiscall and __cdecl are native to MSVC and
// predefined by MinGW's GCC and Clang.
#pragma once

// The section that gathers the thunks with static storage duration (see ExecutableMemory.h).
#define THUNK_SECTION_NAME ".thunks"

#if defined(_MSC_VER)

// A function that is nothing but its assembly: no prologue, no epilogue, no return.
#define THUNK_NAKED __declspec(naked)

// Inline assembly in Intel syntax. THUNK_ASM(...) is one instruction; THUNK_ASM_BYTES2 places
// two bytes where the encoding matters more than the mnemonic.
#define THUNK_ASM_BEGIN
#define THUNK_ASM(...) __asm __VA_ARGS__
#define THUNK_ASM_BYTES2(first, second) __asm _emit first __asm _emit second
#define THUNK_ASM_END

// Places a variable with static storage duration in THUNK_SECTION_NAME, declared first.
#pragma section(THUNK_SECTION_NAME, read, write)
#define THUNK_EXECUTABLE __declspec(allocate(THUNK_SECTION_NAME))

#elif defined(__GNUC__)

#define THUNK_NAKED __attribute__((naked))

// The arguments are macro-expanded before they are turned into text, so shared constants can
// stand in the operands.
#define THUNK_ASM_TEXT(...) #__VA_ARGS__ "\n"
#define THUNK_ASM_BEGIN __asm__ volatile(".intel_syntax noprefix\n"
#define THUNK_ASM(...) THUNK_ASM_TEXT(__VA_ARGS__)
#define THUNK_ASM_BYTES2(first, second) THUNK_ASM_TEXT(.byte first, second)
#define THUNK_ASM_END ".att_syntax prefix\n");

#define THUNK_EXECUTABLE __attribute__((section(THUNK_SECTION_NAME)))

#else
#error "unsupported compiler: the thunks need MSVC-style or GCC-style inline assembly"
#endif
