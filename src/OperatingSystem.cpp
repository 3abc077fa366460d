// The one module that calls Windows.
#include "OperatingSystem.h"
#include "UnwindInfo.h"

#include <Thunk/ExecutableMemory.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <windows.h>
#include <winternl.h>

// The image that this code is linked into; provided by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace Thunk {
namespace {

const char StaticThunkSection[IMAGE_SIZEOF_SHORT_NAME] = THUNK_SECTION_NAME;

// The image's headers lie at addresses that the loader gives; the linker's __ImageBase is only
// the first of them, a 64-byte object, so everything beyond it is reached from its address as a
// number rather than by pointer arithmetic on the object.
template <class Header>
const Header* HeaderAt(uintptr_t address)
{
    return reinterpret_cast<const Header*>(address);
}

const IMAGE_SECTION_HEADER* FindSection(uintptr_t image, const char* name)
{
    const uintptr_t ntHeaders = image + uintptr_t(HeaderAt<IMAGE_DOS_HEADER>(image)->e_lfanew);
    const IMAGE_FILE_HEADER& file = HeaderAt<IMAGE_NT_HEADERS>(ntHeaders)->FileHeader;
    const uintptr_t sections =
        ntHeaders + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + file.SizeOfOptionalHeader;
    for (WORD i = 0; i < file.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER* section =
            HeaderAt<IMAGE_SECTION_HEADER>(sections + i * sizeof(IMAGE_SECTION_HEADER));
        if (memcmp(section->Name, name, IMAGE_SIZEOF_SHORT_NAME) == 0)
            return section;
    }
    return nullptr;
}

uintptr_t ImageBase()
{
    return reinterpret_cast<uintptr_t>(&__ImageBase);
}

}  // namespace

bool MakeStaticThunksExecutable()
{
    const IMAGE_SECTION_HEADER* section = FindSection(ImageBase(), StaticThunkSection);
    if (section == nullptr)
        return true;
    void* start = reinterpret_cast<void*>(ImageBase() + section->VirtualAddress);
    DWORD previous;
    return VirtualProtect(start, section->Misc.VirtualSize, PAGE_EXECUTE_READWRITE, &previous) !=
               FALSE &&
           UnwindInfo::DescribeRegion(start, section->Misc.VirtualSize);
}

void* AllocateExecutable(size_t size)
{
    void* memory = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (memory != nullptr && !UnwindInfo::DescribeRegion(memory, size)) {
        VirtualFree(memory, 0, MEM_RELEASE);
        return nullptr;
    }
    return memory;
}

void FreeExecutable(void* memory)
{
    if (memory != nullptr) {
        UnwindInfo::ForgetRegion(memory);
        VirtualFree(memory, 0, MEM_RELEASE);
    }
}

namespace System {

void* AllocatePages(size_t bytes)
{
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

bool SealAsCode(void* code, size_t bytes)
{
    DWORD previous;
    if (!VirtualProtect(code, bytes, PAGE_EXECUTE_READ, &previous))
        return false;
    // x86 and x64 keep instruction fetch coherent with stores, but Windows asks for this all
    // the same. ARM64 does not: this cleans the data cache to the point where instruction
    // fetches see it and invalidates the instruction cache, for every processor, and waits
    // until both are done. No processor needs more: none can have fetched these instructions
    // before, since the pages were never executable until now (no fetch, not even a
    // speculative one, comes from a page that is not) and code pages are never freed or
    // rewritten; and a trampoline is handed out only after this returns, under the pool's lock.
    FlushInstructionCache(GetCurrentProcess(), code, bytes);
    return true;
}

void FreePages(void* pages)
{
    if (pages != nullptr)
        VirtualFree(pages, 0, MEM_RELEASE);
}

// SRWLOCK_INIT is all zeros.
static_assert(sizeof(SRWLOCK) == sizeof(void*), "Lock keeps an SRWLOCK");

void Lock::Acquire()
{
    AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&m_state));
}

void Lock::Release()
{
    ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&m_state));
}

// The first TLS_MINIMUM_AVAILABLE indexes keep their values in the TEB's TlsSlots, at a fixed
// offset from the thread's FS (x86) or GS (x64) base, or from x18 (ARM64); TlsGetValue reads
// them there. Higher
// indexes live in a table that a thread allocates on first use, which no single instruction
// can reach.
bool AllocateThreadWord(uint32_t& offset)
{
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
        return false;
    if (index >= TLS_MINIMUM_AVAILABLE) {
        TlsFree(index);
        return false;
    }
    offset = uint32_t(offsetof(TEB, TlsSlots) + index * sizeof(void*));
    return true;
}

void EndProgram(const char* message, uint32_t exitCode)
{
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    WriteFile(errors, message, DWORD(strlen(message)), &written, nullptr);
    WriteFile(errors, "\n", 1, &written, nullptr);
    TerminateProcess(GetCurrentProcess(), exitCode);
    ExitProcess(exitCode);  // not reached: TerminateProcess does not return for this process
}

}  // namespace System
}  // namespace Thunk
