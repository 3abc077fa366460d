// See Freestanding.h. Built with no C++ runtime: the program's entry point is ConformanceMain,
// and the heap is the process heap.
#include "Freestanding.h"

#include <stddef.h>

#include <new>

#include <windows.h>

extern "C" {
// The compiler refers to this when floating point is in use.
int _fltused = 0;
}

// The block comes from the process heap with no flags, so its contents are uninitialised, and it
// must go back through HeapFree on that same heap, as each operator delete here does.
void* operator new(size_t size)
{
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void operator delete(void* pointer) noexcept
{
    HeapFree(GetProcessHeap(), 0, pointer);
}

// The size goes unused because the heap keeps track of each block's size itself.
void operator delete(void* pointer, size_t) noexcept
{
    HeapFree(GetProcessHeap(), 0, pointer);
}

void* operator new[](size_t size)
{
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void operator delete[](void* pointer) noexcept
{
    HeapFree(GetProcessHeap(), 0, pointer);
}

void operator delete[](void* pointer, size_t) noexcept
{
    HeapFree(GetProcessHeap(), 0, pointer);
}

namespace {

unsigned g_passed = 0;
unsigned g_failed = 0;

}  // namespace

void Print(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    // WriteFile requires somewhere to store the count when no OVERLAPPED is passed, even though
    // the count is not read here.
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, DWORD(length), &written, nullptr);
}

void PrintNumber(unsigned value)
{
    // The largest 32-bit value, 4294967295, takes ten digits plus the terminator, so 12 bytes
    // suffice.
    char digits[12];
    char* end = digits + sizeof digits - 1;
    *end = '\0';
    // Digits are produced from the last to the first, so 305 stores '5', '0', '3' backwards from
    // the end; testing after the body makes 0 print as "0".
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    Print(end);
}

void Check(bool passed, const char* subject, const char* item, const char* what)
{
    if (passed) {
        ++g_passed;
        return;
    }
    ++g_failed;
    Print("FAIL ");
    Print(subject);
    Print(" ");
    Print(item);
    Print(": ");
    Print(what);
    Print("\n");
}

unsigned ChecksPassed()
{
    return g_passed;
}

unsigned ChecksFailed()
{
    return g_failed;
}

#if THUNK_X86
// Being naked, the function gets no prologue or epilogue: after the four pushes and the return
// address, its argument lies at ESP + 20. The numeric offsets from EBX must match ProbeCall's
// layout. ESP is stored just before and just after the call, so the difference is what the callee
// removed: 8 for a callee that cleans up two words, 0 under caller cleanup. Restoring ESP from EBP
// then drops whatever is left, which needs a callee that preserves EBP. ST0 is popped only when
// the flag at offset 12 is set, since otherwise the x87 stack holds no result.
__declspec(naked) void __cdecl RunProbeCall(ProbeCall* /*call*/)
{
    __asm {
        push    ebp
        push    ebx
        push    esi
        push    edi
        mov     ebx, [esp + 20]         ; the ProbeCall, kept in a callee-saved register
        mov     ebp, esp                ; our own ESP, since the callee may leave ESP anywhere
        mov     ecx, [ebx + 8]
        mov     esi, [ebx + 4]
    push_words:
        test    ecx, ecx
        jz      pushed
        push    dword ptr [esi + 4 * ecx - 4]   ; the last word first
        dec     ecx
        jmp     push_words
    pushed:
        mov     [ebx + 16], esp
        mov     esi, PROBE_ESI
        mov     edi, PROBE_EDI
        call    dword ptr [ebx]
        mov     [ebx + 20], esp
        mov     [ebx + 24], eax
        mov     [ebx + 40], ebx         ; written through EBX: a wrong one faults here
        mov     [ebx + 44], esi
        mov     [ebx + 48], edi
        mov     [ebx + 52], ebp
        cmp     dword ptr [ebx + 12], 0
        je      done
        fstp    qword ptr [ebx + 32]
    done:
        mov     esp, ebp
        pop     edi
        pop     esi
        pop     ebx
        pop     ebp
        ret
    }
}
#endif
