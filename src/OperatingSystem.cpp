// The one module that calls Windows.
//
// The functions that memory for code goes through are reached through the namespace Windows:
// the system's own, or, in a build of the library for its tests (THUNK_WINDOWS_STAND_INS),
// stand-ins that the test program defines (WindowsStandIns.h), so that a test sees every flag
// and offset that the library asks for and can make any step fail. A build for the app
// partition (WINAPI_FAMILY_APP, as for a UWP app or an app container) makes memory with the
// *FromApp forms, which are the ones allowed there.
#include "OperatingSystem.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <windows.h>
#include <winternl.h>

#if THUNK_WINDOWS_STAND_INS
#include "WindowsStandIns.h"
#endif

// The image that this code is linked into; provided by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

#if !WINAPI_FAMILY_PARTITION(WINAPI_PARTITION_DESKTOP)
#define THUNK_APP_PARTITION 1
#else
#define THUNK_APP_PARTITION 0
#endif

// What the headers of some SDKs lack for the app partition (Wine's, MinGW's): functions that
// kernel32 has for every program, which those headers leave to the desktop. The declarations
// are Microsoft's.
#if THUNK_APP_PARTITION
extern "C" {
#if !THUNK_WINDOWS_STAND_INS
WINBASEAPI BOOL WINAPI VirtualProtectFromApp(PVOID, SIZE_T, ULONG, PULONG);
WINBASEAPI PVOID WINAPI VirtualAllocFromApp(PVOID, SIZE_T, ULONG, ULONG);
WINBASEAPI HMODULE WINAPI GetModuleHandleA(LPCSTR);
#endif
WINBASEAPI HANDLE WINAPI GetStdHandle(DWORD);
}
#endif

namespace Thunk {
namespace {

// The flags and the record of Control Flow Guard's memory functions (winnt.h of newer SDKs).
constexpr DWORD PageTargetsInvalid = 0x40000000;   // PAGE_TARGETS_INVALID, for VirtualAlloc
constexpr DWORD PageTargetsNoUpdate = 0x40000000;  // PAGE_TARGETS_NO_UPDATE, for VirtualProtect
constexpr ULONG_PTR CallTargetValid = 0x1;         // CFG_CALL_TARGET_VALID

struct CallTargetInfo {  // CFG_CALL_TARGET_INFO
    ULONG_PTR Offset;
    ULONG_PTR Flags;
};

using SetProcessValidCallTargetsFunction = BOOL(WINAPI*)(HANDLE, PVOID, SIZE_T, ULONG,
                                                         CallTargetInfo*);
using GetProcessMitigationPolicyFunction = BOOL(WINAPI*)(HANDLE, PROCESS_MITIGATION_POLICY, PVOID,
                                                         SIZE_T);

}  // namespace

#if THUNK_WINDOWS_STAND_INS
namespace Windows = WindowsStandIns;
#else
namespace Windows {
namespace {

#if THUNK_APP_PARTITION
LPVOID VirtualAllocFromApp(LPVOID address, SIZE_T bytes, DWORD type, DWORD protection)
{
    return ::VirtualAllocFromApp(address, bytes, type, protection);
}
BOOL VirtualProtectFromApp(LPVOID address, SIZE_T bytes, DWORD protection, DWORD* previous)
{
    return ::VirtualProtectFromApp(address, bytes, protection, previous);
}
#else
using ::VirtualAlloc;
using ::VirtualProtect;
#endif
using ::FlushInstructionCache;
using ::VirtualFree;

// A function of the system's that older versions of Windows lack.
FARPROC FindFunction(const char* name)
{
    HMODULE module = GetModuleHandleA("kernelbase.dll");
    FARPROC function = module != nullptr ? GetProcAddress(module, name) : nullptr;
    if (function == nullptr && (module = GetModuleHandleA("kernel32.dll")) != nullptr)
        function = GetProcAddress(module, name);
    return function;
}

}  // namespace
}  // namespace Windows
#endif

namespace {

LPVOID AllocateMemory(LPVOID address, SIZE_T bytes, DWORD type, DWORD protection)
{
#if THUNK_APP_PARTITION
    return Windows::VirtualAllocFromApp(address, bytes, type, protection);
#else
    return Windows::VirtualAlloc(address, bytes, type, protection);
#endif
}

BOOL ProtectMemory(LPVOID address, SIZE_T bytes, DWORD protection)
{
    DWORD previous;
#if THUNK_APP_PARTITION
    return Windows::VirtualProtectFromApp(address, bytes, protection, &previous);
#else
    return Windows::VirtualProtect(address, bytes, protection, &previous);
#endif
}

// Whether the process has Control Flow Guard, asked when the first reservation is made (with the
// pool's lock held, as every call of Reserve and Seal is): the function that marks call targets
// valid, or null when the process has no CFG or Windows cannot mark single targets.
bool g_askedForControlFlowGuard;
SetProcessValidCallTargetsFunction g_markCallTargets;

SetProcessValidCallTargetsFunction MarkCallTargets()
{
    if (!g_askedForControlFlowGuard) {
        g_askedForControlFlowGuard = true;
        const auto query = reinterpret_cast<GetProcessMitigationPolicyFunction>(
            reinterpret_cast<void*>(Windows::FindFunction("GetProcessMitigationPolicy")));
        const auto mark = reinterpret_cast<SetProcessValidCallTargetsFunction>(
            reinterpret_cast<void*>(Windows::FindFunction("SetProcessValidCallTargets")));
        DWORD flags = 0;  // PROCESS_MITIGATION_CONTROL_FLOW_GUARD_POLICY; bit 0: CFG is on
        if (query != nullptr && mark != nullptr &&
            query(GetCurrentProcess(), ProcessControlFlowGuardPolicy, &flags, sizeof flags) &&
            (flags & 1) != 0)
            g_markCallTargets = mark;
    }
    return g_markCallTargets;
}

System::Failure FailedAt(System::Failure::Step step)
{
    return {step, uint32_t(GetLastError())};
}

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

void (*g_threadEnded)(void*);

void NTAPI ThreadEnded(void* value)
{
    if (value != nullptr)
        g_threadEnded(value);
}

}  // namespace

namespace System {

void* Reserve(size_t bytes, Failure& failure)
{
    // Under CFG the whole reservation starts with no valid call target, and the seal keeps it
    // so (see Seal). The protection given at reservation is only the pages' initial one: they
    // are committed read+write.
    const DWORD protection =
        MarkCallTargets() != nullptr ? PAGE_EXECUTE_READ | PageTargetsInvalid : PAGE_NOACCESS;
    void* pages = AllocateMemory(nullptr, bytes, MEM_RESERVE, protection);
    if (pages == nullptr)
        failure = FailedAt(Failure::Reserve);
    return pages;
}

bool Commit(void* pages, size_t bytes, Failure& failure)
{
    if (AllocateMemory(pages, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr)
        return true;
    failure = FailedAt(Failure::Commit);
    return false;
}

void Unreserve(void* pages)
{
    Windows::VirtualFree(pages, 0, MEM_RELEASE);
}

bool Seal(void* pages, size_t bytes, size_t stride, size_t entries, Failure& failure)
{
    const SetProcessValidCallTargetsFunction mark = MarkCallTargets();
    const DWORD protection = PAGE_EXECUTE_READ | (mark != nullptr ? PageTargetsNoUpdate : 0);
    if (!ProtectMemory(pages, bytes, protection)) {
        failure = FailedAt(Failure::Seal);
        return false;
    }
    if (mark != nullptr) {
        // In batches, so that the records take little stack: a call may cover many pages.
        constexpr size_t Batch = 128;
        CallTargetInfo targets[Batch];
        for (size_t first = 0; first < entries; first += Batch) {
            const size_t count = entries - first < Batch ? entries - first : Batch;
            for (size_t i = 0; i < count; ++i)
                targets[i] = {(first + i) * stride, CallTargetValid};
            if (!mark(GetCurrentProcess(), pages, bytes, ULONG(count), targets)) {
                failure = FailedAt(Failure::MarkCallTargets);
                return false;
            }
        }
    }
    // x86 and x64 keep instruction fetch coherent with stores, but Windows asks for this all
    // the same. ARM64 does not: this cleans the data cache to the point where instruction
    // fetches see it and invalidates the instruction cache, for every processor, and waits
    // until both are done. No processor needs more: none can have fetched these instructions
    // before, since the pages were never executable until now (no fetch, not even a
    // speculative one, comes from a page that is not) and sealed pages are never written again;
    // and a trampoline is handed out only after this returns, under the pool's lock.
    Windows::FlushInstructionCache(GetCurrentProcess(), pages, bytes);
    return true;
}

void* AllocateData(size_t bytes)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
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
// them there. Higher indexes live in a table that a thread allocates on first use, which no
// single instruction can reach.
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

void SetThreadWord(uint32_t offset, void* value)
{
    TlsSetValue(DWORD((offset - offsetof(TEB, TlsSlots)) / sizeof(void*)), value);
}

// Fiber-local storage: the one notice of a thread's end that needs neither a C runtime nor the
// image's TLS directory.
bool WatchThreadEnds(void (*ended)(void*), uint32_t& notice)
{
    g_threadEnded = ended;
    const DWORD index = FlsAlloc(&ThreadEnded);
    if (index == FLS_OUT_OF_INDEXES)
        return false;
    notice = index;
    return true;
}

void NoticeEnd(uint32_t notice, void* value)
{
    FlsSetValue(notice, value);
}

void StopWatchingThreadEnds(uint32_t notice)
{
    FlsFree(notice);
}

uint32_t CurrentThread()
{
    return GetCurrentThreadId();
}

void EndProgram(const char* message, uint32_t exitCode)
{
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    WriteFile(errors, message, DWORD(strlen(message)), &written, nullptr);
    WriteFile(errors, "\n", 1, &written, nullptr);
    TerminateProcess(GetCurrentProcess(), exitCode);
    for (;;)  // not reached: TerminateProcess does not return for the calling process
        Sleep(INFINITE);
}

bool FindImageSection(const char* name, void*& start, size_t& size)
{
    const uintptr_t image = reinterpret_cast<uintptr_t>(&__ImageBase);
    const IMAGE_SECTION_HEADER* section = FindSection(image, name);
    if (section == nullptr)
        return false;
    start = reinterpret_cast<void*>(image + section->VirtualAddress);
    size = section->Misc.VirtualSize;
    return true;
}

bool MakeWritableCode(void* pages, size_t bytes)
{
    return ProtectMemory(pages, bytes, PAGE_EXECUTE_READWRITE) != FALSE;
}

void* AllocateWritableCode(size_t bytes)
{
    return AllocateMemory(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
}

void FreeWritableCode(void* pages)
{
    const DWORD error = GetLastError();
    Windows::VirtualFree(pages, 0, MEM_RELEASE);
    ::SetLastError(error);
}

void SetLastError(uint32_t error)
{
    ::SetLastError(DWORD(error));
}

}  // namespace System
}  // namespace Thunk
