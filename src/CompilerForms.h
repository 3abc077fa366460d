// The compiler-specific forms that only the library's own sources use, chosen by THUNK_MSVC from
// Compiler.h: naked functions and inline assembly for the exact classes' entry stubs, constants
// placed in the image's code for the fixed pool of callback trampolines and listed as targets of
// Control Flow Guard, and whether the exact classes' trailers must be described to a table-driven
// unwinder. None of it reaches a user's translation unit.
#pragma once

#include <Thunk/Compiler.h>

#if THUNK_MSVC

// A function that is nothing but its assembly: no prologue, no epilogue, no return.
#define THUNK_NAKED __declspec(naked)

// Inline assembly in Intel syntax. THUNK_ASM(...) is one instruction; THUNK_ASM_BYTES2 places
// two bytes where the encoding matters more than the mnemonic.
#define THUNK_ASM_BEGIN
#define THUNK_ASM(...) __asm __VA_ARGS__
#define THUNK_ASM_BYTES2(first, second) __asm _emit first __asm _emit second
#define THUNK_ASM_END

// Places a constant in the image's code: in a section of its own, which the linker merges into
// ".text" (read+execute). Constants in a section of ".text$..." would keep the attributes of
// data, and land in pages of their own that are not executable. The linker directive goes only
// into the library's own objects.
#define THUNK_CODE_SECTION_NAME ".thkcode"
#pragma section(THUNK_CODE_SECTION_NAME, read, execute)
#pragma comment(linker, "/MERGE:.thkcode=.text")
#define THUNK_IN_CODE_SECTION __declspec(allocate(THUNK_CODE_SECTION_NAME))
#define THUNK_DECLARE_CODE_SECTION

// Exceptions travel along the chain of registration records at fs:[0] (x86) or by the image's
// own unwind tables (x64, ARM64); no frame description of the library's is needed.
#define THUNK_DWARF_UNWINDER 0

#else

#define THUNK_NAKED __attribute__((naked))

// The arguments are macro-expanded before they are turned into text, so shared constants can
// stand in the operands.
#define THUNK_ASM_TEXT(...) #__VA_ARGS__ "\n"
#define THUNK_ASM_BEGIN __asm__ volatile(".intel_syntax noprefix\n"
#define THUNK_ASM(...) THUNK_ASM_TEXT(__VA_ARGS__)
#define THUNK_ASM_BYTES2(first, second) THUNK_ASM_TEXT(.byte first, second)
#define THUNK_ASM_END ".att_syntax prefix\n");

// Places a constant in the image's code: the linker sorts ".text$..." sections into ".text"
// (read+execute). GCC's section keeps the attributes of code for GNU ld; Clang gives a
// constant's section the attributes of data, which LLD keeps apart from ".text" in pages that
// are not executable, unless the file declared the section as code first
// (THUNK_DECLARE_CODE_SECTION, at file scope ahead of the constants).
#define THUNK_CODE_SECTION_NAME ".text$thunk"
#define THUNK_IN_CODE_SECTION __attribute__((section(THUNK_CODE_SECTION_NAME)))
#if defined(__clang__)
#define THUNK_DECLARE_CODE_SECTION __asm__(".section " THUNK_CODE_SECTION_NAME ",\"xr\"\n.text\n");
#else
#define THUNK_DECLARE_CODE_SECTION
#endif

// MinGW's GCC on x86 throws with DWARF-2 exceptions by default: libgcc's unwinder steps from
// frame to frame by call-frame tables, and code that no compiled function covers must be
// described to it at run time (UnwindInfo.h). Its SJLJ variant, and the SEH of x64 and ARM64,
// need no tables of ours.
#if THUNK_X86 && !defined(__USING_SJLJ_EXCEPTIONS__) && !defined(__SEH__)
#define THUNK_DWARF_UNWINDER 1
#else
#define THUNK_DWARF_UNWINDER 0
#endif

#endif

// ---- Control Flow Guard. In a program linked with /guard:cf (or --guard-cf), an indirect call
// reaches only an address of the image's guard function table; any other ends the process. The
// linker builds the table from each object's ".gfids$y" section, the symbol-table indices of the
// object's valid targets, where the compiler lists every function whose address is taken. The
// trampolines of the fixed pool are constants, not functions, so the library lists their entries
// itself: THUNK_GUARD_CALL_TARGETS(array, count, stride) defines a function symbol at each of
// `count` entries `stride` bytes apart from the assembler's symbol `array` (a variable named by
// THUNK_ASM_NAME), called `array`_0, `array`_1 and so on, and lists each one in .gfids$y. Every
// operand is text, as the assembler reads it.
//
// The linker reads .gfids$y only in objects compiled for Control Flow Guard (/guard:cf, or Clang's
// -mguard=cf); LLD and link.exe drop it from a program linked without the guard, whose image
// does not change. (GNU ld, which has no guard, would keep it as data, 4 bytes an entry.) Only
// Clang's assembler is given the entries: GNU as has no .symidx (and GCC no Control Flow Guard),
// and MSVC's compiler has no inline assembly on x64 and ARM64.
#if defined(__clang__)
#define THUNK_ASM_NAME(name) __asm__(name)
// .altmacro turns the running index into the text of each symbol's name (%index).
// clang-format off
#define THUNK_GUARD_CALL_TARGETS(array, count, stride)                    \
    __asm__(".altmacro\n"                                                 \
            ".macro thunk_guard_call_target index\n"                      \
            ".def " array "_\\index\n"                                    \
            ".scl 3\n"                                                    \
            ".type 32\n"                                                  \
            ".endef\n"                                                    \
            array "_\\index = " array " + \\index * " stride "\n"          \
            ".section .gfids$y,\"dr\"\n"                                  \
            ".symidx " array "_\\index\n"                                 \
            ".endm\n"                                                     \
            ".set .Lthunk_guard_index, 0\n"                               \
            ".rept " count "\n"                                           \
            "thunk_guard_call_target %.Lthunk_guard_index\n"              \
            ".set .Lthunk_guard_index, .Lthunk_guard_index + 1\n"         \
            ".endr\n"                                                     \
            ".purgem thunk_guard_call_target\n"                           \
            ".noaltmacro\n"                                               \
            ".text\n");
// clang-format on
#else
#define THUNK_ASM_NAME(name)
#define THUNK_GUARD_CALL_TARGETS(array, count, stride)
#endif
