// The compiler- and processor-specific forms that the library needs, chosen here once for
// MSVC-compatible compilers and once for GCC and Clang. Nothing else in the library tests the
// compiler.
//
// Packing needs no entry here: every compiler in use accepts #pragma pack(push, 1).
// The calling-convention keywords __stdcall, __thiscall, __fastcall and __cdecl are native to
// MSVC and predefined by MinGW's GCC and Clang; on x64 they all name the one x64 convention.
#pragma once

// ---- The processor: 32-bit x86 (IA-32), x64 or ARM64. (ARM64EC, which defines _M_X64 for ARM64
// code of an x64-compatible ABI, is not served.)

#if defined(_M_IX86) || defined(__i386__)
#define THUNK_X86 1
#define THUNK_X64 0
#define THUNK_ARM64 0
#elif (defined(_M_X64) || defined(__x86_64__)) && !defined(_M_ARM64EC)
#define THUNK_X86 0
#define THUNK_X64 1
#define THUNK_ARM64 0
#elif defined(_M_ARM64) || defined(__aarch64__)
#define THUNK_X86 0
#define THUNK_X64 0
#define THUNK_ARM64 1
#else
#error "unsupported processor: the library serves 32-bit x86, x64 and ARM64 Windows"
#endif

// THUNK_EXCEPTIONS is 1 when the code being compiled may throw.
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
#define THUNK_EXCEPTIONS 1
#else
#define THUNK_EXCEPTIONS 0
#endif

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

// Places a constant in the image's code, for the fixed pool of callback trampolines: in a section
// of its own, which the linker merges into ".text" (read+execute). Constants in a section of
// ".text$..." would keep the attributes of data, and land in pages of their own that are not
// executable.
#define THUNK_CODE_SECTION_NAME ".thkcode"
#pragma section(THUNK_CODE_SECTION_NAME, read, execute)
#pragma comment(linker, "/MERGE:.thkcode=.text")
#define THUNK_IN_CODE_SECTION __declspec(allocate(THUNK_CODE_SECTION_NAME))
#define THUNK_DECLARE_CODE_SECTION

// MSVC assumes no more than the 4-byte stack alignment that Windows promises on x86, and aligns
// what needs more itself.
#define THUNK_ALIGNS_STACK

// MSVC cannot name ECX as a parameter of a function whose caller removes the arguments, so
// such a function reads its caller's arguments itself: from the word above its return address.
#define THUNK_ECX_IN_CALLER_CLEANUP_FUNCTIONS 0
#include <intrin.h>
#define THUNK_STACK_ARGUMENTS() \
    (static_cast<const unsigned char*>(_AddressOfReturnAddress()) + sizeof(void*))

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

// Places a constant in the image's code, for the fixed pool of callback trampolines: the linker
// sorts ".text$..." sections into ".text" (read+execute). GCC's section keeps the attributes of
// code for GNU ld; Clang gives a constant's section the attributes of data, which LLD keeps
// apart from ".text" in pages that are not executable, unless the file declared the section as
// code first (THUNK_DECLARE_CODE_SECTION, at file scope ahead of the constants).
#define THUNK_CODE_SECTION_NAME ".text$thunk"
#define THUNK_IN_CODE_SECTION __attribute__((section(THUNK_CODE_SECTION_NAME)))
#if defined(__clang__)
#define THUNK_DECLARE_CODE_SECTION \
    __asm__(".section " THUNK_CODE_SECTION_NAME ",\"xr\"\n.text\n");
#else
#define THUNK_DECLARE_CODE_SECTION
#endif

// MinGW's GCC assumes a 16-byte aligned stack at every function entry, where Windows promises
// 4 bytes on x86: a function entered from a Windows caller realigns before anything it calls
// relies on it. (x64 callers keep 16 bytes themselves.)
#if THUNK_X86
#define THUNK_ALIGNS_STACK __attribute__((force_align_arg_pointer))
#else
#define THUNK_ALIGNS_STACK
#endif

// With regparm(3), a __cdecl function takes its first three parameters in EAX, EDX and ECX, and
// the rest from the stack, which its caller cleans.
#define THUNK_ECX_IN_CALLER_CLEANUP_FUNCTIONS 1
#define THUNK_EAX_EDX_ECX_PARAMETERS __attribute__((regparm(3)))

#else
#error "unsupported compiler: the library needs MSVC-style or GCC-style extensions"
#endif

// ---- ARM64: the word at a byte offset in the thread's environment block (TEB), which x18 holds
// at all times. MSVC has an intrinsic for it; Clang (clang-cl too) and GCC read it with one
// instruction of their assembly.

#if THUNK_ARM64
#if defined(_MSC_VER) && !defined(__clang__)
#define THUNK_READ_X18_WORD(offset) __readx18qword(offset)
#else
namespace Thunk {
namespace detail {
inline unsigned long long ReadX18Word(unsigned long long offset)
{
    unsigned long long word;
    __asm__ volatile("ldr %0, [x18, %1]" : "=r"(word) : "r"(offset));
    return word;
}
}  // namespace detail
}  // namespace Thunk
#define THUNK_READ_X18_WORD(offset) ::Thunk::detail::ReadX18Word(offset)
#endif
#endif
