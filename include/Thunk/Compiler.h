// The compiler- and processor-specific forms that the library needs, chosen here once for
// MSVC-compatible compilers and once for GCC and Clang. Nothing else in the library tests the
// compiler: the forms that only the library's own sources use (naked functions, inline assembly,
// constants placed in the code section) are in src/CompilerForms.h, chosen by THUNK_MSVC.
//
// Packing needs no entry here: every compiler in use accepts #pragma pack(push, 1).
// The calling-convention keywords __stdcall, __thiscall, __fastcall and __cdecl are native to
// MSVC and predefined by MinGW's GCC and Clang; on x64 and ARM64 they all name the processor's
// one convention.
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

// MSVC and compilers that take its extensions (clang-cl).
#define THUNK_MSVC 1

// Places a variable with static storage duration in THUNK_SECTION_NAME, declared first.
#pragma section(THUNK_SECTION_NAME, read, write)
#define THUNK_EXECUTABLE __declspec(allocate(THUNK_SECTION_NAME))

// MSVC assumes no more than the 4-byte stack alignment that Windows promises on x86, and aligns
// what needs more itself.
#define THUNK_ALIGNS_STACK

// MSVC cannot name ECX as a parameter of a function whose caller removes the arguments, so
// such a function reads its caller's arguments itself: from the word above its return address.
#define THUNK_ECX_IN_CALLER_CLEANUP_FUNCTIONS 0
#define THUNK_STACK_ARGUMENTS() \
    (static_cast<const unsigned char*>(_AddressOfReturnAddress()) + sizeof(void*))

#elif defined(__GNUC__)

#define THUNK_MSVC 0

#define THUNK_EXECUTABLE __attribute__((section(THUNK_SECTION_NAME)))

// MinGW's GCC assumes a 16-byte aligned stack at every function entry, where Windows promises
// 4 bytes on x86: a function entered from a Windows caller realigns before anything it calls
// relies on it. (x64 and ARM64 callers keep 16 bytes themselves.)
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

// ---- ReadThreadWord: the word at a byte offset in the thread's environment block (TEB), where
// the handoff word lies (and the library's own per-thread word): FS addresses the block on x86
// and GS on x64, and x18 holds its address at all times on ARM64. MSVC reads it with an
// intrinsic (clang-cl too, on x86 and x64), declared here as <intrin.h> declares it; GCC and
// Clang read it with one instruction of their inline assembly, written for either assembler
// dialect. <intrin.h> itself declares every intrinsic there is:
// MinGW's takes seven times as long to compile as all else that a file with one callback
// includes. The reads are volatile: a trampoline writes the word behind the compiler's back.
//
// An MSVC-compatible compiler also declares _AddressOfReturnAddress, for THUNK_STACK_ARGUMENTS.

#if THUNK_MSVC
extern "C" void* _AddressOfReturnAddress();
#pragma intrinsic(_AddressOfReturnAddress)
#endif

#if THUNK_MSVC && THUNK_X86
extern "C" unsigned long __readfsdword(unsigned long offset);
#pragma intrinsic(__readfsdword)
#elif THUNK_MSVC && THUNK_X64
extern "C" unsigned long long __readgsqword(unsigned long offset);
#pragma intrinsic(__readgsqword)
#elif THUNK_ARM64 && defined(_MSC_VER) && !defined(__clang__)
extern "C" unsigned long long __readx18qword(unsigned long offset);
#pragma intrinsic(__readx18qword)
#endif

namespace Thunk {
namespace detail {

inline void* ReadThreadWord(unsigned long offset)
{
#if THUNK_MSVC && THUNK_X86
    return reinterpret_cast<void*>(__readfsdword(offset));
#elif THUNK_MSVC && THUNK_X64
    return reinterpret_cast<void*>(__readgsqword(offset));
#elif THUNK_ARM64 && defined(_MSC_VER) && !defined(__clang__)
    return reinterpret_cast<void*>(__readx18qword(offset));
#else
    void* word;
#if THUNK_X86
    __asm__ volatile("mov{l %%fs:(%1), %0| %0, DWORD PTR fs:[%1]}" : "=r"(word) : "r"(offset));
#elif THUNK_X64
    __asm__ volatile("mov{q %%gs:(%1), %0| %0, QWORD PTR gs:[%1]}"
                     : "=r"(word)
                     : "r"(static_cast<unsigned long long>(offset)));
#else
    __asm__ volatile("ldr %0, [x18, %1]"
                     : "=r"(word)
                     : "r"(static_cast<unsigned long long>(offset)));
#endif
    return word;
#endif
}

}  // namespace detail
}  // namespace Thunk
