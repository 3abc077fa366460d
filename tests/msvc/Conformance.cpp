// The thunks against members compiled by the Microsoft ABI (built with clang-cl, the MSVC
// driver): every class with every member convention it serves, called from plain function
// pointers both by compiled code and by a probe in assembly that records ESP and EAX.
//
// Freestanding: no C++ standard library and no C runtime. It writes through the Windows API,
// prints one line for each check that fails and a summary, and exits with 1 if any failed.
#include <stddef.h>
#include <stdint.h>

#include "../Record.h"
#include <Thunk/Thunks.h>

// ---- The little of the platform that a program without a runtime needs.

extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* buffer, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) int __stdcall VirtualProtect(void* address, size_t size,
                                                   unsigned long protection,
                                                   unsigned long* previous);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned status);

// The compiler's own references: floating point is in use, and struct copies may call these.
int _fltused = 0;
void* memset(void* destination, int value, size_t size)
{
    unsigned char* to = static_cast<unsigned char*>(destination);
    while (size--)
        *to++ = static_cast<unsigned char>(value);
    return destination;
}
void* memcpy(void* destination, const void* source, size_t size)
{
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    while (size--)
        *to++ = *from++;
    return destination;
}
}

inline void* operator new(size_t, void* place) noexcept
{
    return place;
}

namespace {

const unsigned long StdOutputHandle = static_cast<unsigned long>(-11);
const unsigned long PageExecuteReadWrite = 0x40;

void Print(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    unsigned long written;
    WriteFile(GetStdHandle(StdOutputHandle), text, static_cast<unsigned long>(length), &written,
              nullptr);
}

void PrintNumber(unsigned value)
{
    char digits[12];
    char* end = digits + sizeof digits - 1;
    *end = '\0';
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    Print(end);
}

unsigned g_passed = 0;
unsigned g_failed = 0;

void Check(bool passed, const char* thunk, const char* method, const char* what)
{
    if (passed) {
        ++g_passed;
        return;
    }
    ++g_failed;
    Print("FAIL ");
    Print(thunk);
    Print(" ");
    Print(method);
    Print(": ");
    Print(what);
    Print("\n");
}

// ---- A caller in assembly: pushes the words (the first at the lowest address), calls the
// target, and records ESP just before the call, ESP when control is back, EAX and, for a double
// result, ST0. It restores its own ESP and callee-saved registers whatever the callee did.

struct ProbeCall {
    const void* target;    // +0
    const uint32_t* words; // +4
    uint32_t count;        // +8
    uint32_t popsSt0;      // +12
    uint32_t espBefore;    // +16
    uint32_t espAfter;     // +20
    uint32_t eax;          // +24
    uint32_t padding;      // +28
    double st0;            // +32
};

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
        call    dword ptr [ebx]
        mov     [ebx + 20], esp
        mov     [ebx + 24], eax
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

// ---- The members, compiled in each convention.

#define DEFINE_MEMBERS(Name, CONVENTION)                                                          \
    struct Name {                                                                                 \
        int v;                                                                                    \
        double CONVENTION Fun1(int a, int b) { return v + 2 * a + 3 * b; }                        \
        int CONVENTION Fun2(int a, int b, int c) { return v + a + b + c; }                        \
        void CONVENTION Fun3(int a) { v = a; }                                                    \
        Record CONVENTION Fun4(char c, short s, long l, double d)                                 \
        {                                                                                         \
            Record record = {c, s, v, l, d};                                                      \
            return record;                                                                        \
        }                                                                                         \
        int CONVENTION Fun5(int a) { return v * a; }                                              \
    };

DEFINE_MEMBERS(StdcallMembers, __stdcall)
DEFINE_MEMBERS(ThiscallMembers, __thiscall)
DEFINE_MEMBERS(CdeclMembers, __cdecl)

#define DEFINE_POINTERS(Name, CONVENTION)                                                         \
    struct Name {                                                                                 \
        typedef double(CONVENTION* Fun1)(int, int);                                               \
        typedef int(CONVENTION* Fun2)(int, int, int);                                             \
        typedef void(CONVENTION* Fun3)(int);                                                      \
        typedef Record(CONVENTION* Fun4)(char, short, long, double);                              \
        typedef int(CONVENTION* Fun5)(int);                                                       \
    };

DEFINE_POINTERS(StdcallPointers, __stdcall)
DEFINE_POINTERS(CdeclPointers, __cdecl)

// The thunks live in the image's ".thunks" section, made executable before the first call.
// They are constructed in place: without a runtime, no static constructor would run.
alignas(8) THUNK_EXECUTABLE unsigned char g_thunkStorage[5][32];

template <class Function>
Function Pointer(void* thunk)
{
    return reinterpret_cast<Function>(thunk);
}

bool IsRecord(const Record& record, char c, short s, int i, long l, double d)
{
    return record.c == c && record.s == s && record.i == i && record.l == l && record.d == d;
}

// One thunk class with one member convention: the five shapes, each called by compiled code
// and by the probe.
template <class ThunkType, class Members, class Pointers, bool CallerCleanup>
void RunCase(const char* name, void* storage)
{
    ThunkType* thunk = new (storage) ThunkType;
    Members members;
    members.v = 4;
    thunk->SetObject(&members);

    // ESP after the call: the caller's arguments are still there after a caller-cleanup
    // thunk; a callee-cleanup member removes them.
    ProbeCall call;
    auto probe = [&](const uint32_t* words, uint32_t count, bool popsSt0) {
        call = ProbeCall();
        call.target = thunk;
        call.words = words;
        call.count = count;
        call.popsSt0 = popsSt0;
        RunProbeCall(&call);
        return call.espAfter == call.espBefore + (CallerCleanup ? 0 : 4 * count);
    };

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun1));
    Check(Pointer<typename Pointers::Fun1>(thunk)(2, 3) == 17.0, name, "Fun1", "result");
    const uint32_t fun1[] = {2, 3};
    Check(probe(fun1, 2, true), name, "Fun1", "ESP after the call");
    Check(call.st0 == 17.0, name, "Fun1", "result in ST0");

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun2));
    Check(Pointer<typename Pointers::Fun2>(thunk)(7, 8, 6) == 25, name, "Fun2", "result");
    const uint32_t fun2[] = {7, 8, uint32_t(-6)};
    Check(probe(fun2, 3, false), name, "Fun2", "ESP after the call");
    Check(call.eax == 13, name, "Fun2", "result in EAX");

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun3));
    Pointer<typename Pointers::Fun3>(thunk)(326);
    Check(members.v == 326, name, "Fun3", "state after the call");
    const uint32_t fun3[] = {327};
    Check(probe(fun3, 1, false), name, "Fun3", "ESP after the call");
    Check(members.v == 327, name, "Fun3", "state after the probe's call");
    members.v = 326;

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun4));
    const Record direct = Pointer<typename Pointers::Fun4>(thunk)('i', 1, 2, 2.2);
    Check(IsRecord(direct, 'i', 1, 326, 2, 2.2), name, "Fun4", "record fields");
    // The hidden address of the caller's record goes first, then char, short, long and the two
    // halves of the double: 24 bytes.
    Record record = {};
    double value = -0.5;
    uint32_t halves[2];
    memcpy(halves, &value, sizeof halves);
    const uint32_t fun4[] = {uint32_t(reinterpret_cast<uintptr_t>(&record)), 'x', uint32_t(-7),
                             100000, halves[0], halves[1]};
    Check(probe(fun4, 6, false), name, "Fun4", "ESP after the call");
    Check(call.eax == fun4[0], name, "Fun4", "returned address");
    Check(IsRecord(record, 'x', -7, 326, 100000, -0.5), name, "Fun4", "record fields via probe");

    thunk->SetMethod(Thunk::MethodEntry(&Members::Fun5));
    Check(Pointer<typename Pointers::Fun5>(thunk)(15) == 4890, name, "Fun5", "result");
    const uint32_t fun5[] = {12};
    Check(probe(fun5, 1, false), name, "Fun5", "ESP after the call");
    Check(call.eax == 3912, name, "Fun5", "result in EAX");

    // A copy elsewhere reaches the same member on the same object.
    ThunkType* copy = new (static_cast<unsigned char*>(storage) + sizeof(ThunkType)) ThunkType;
    *copy = *thunk;
    Check(*copy == *thunk, name, "Fun5", "copy compares equal");
    Check(Pointer<typename Pointers::Fun5>(copy)(10) == 3260, name, "Fun5", "result via copy");
}

}  // namespace

extern "C" void __cdecl ConformanceMain()
{
    unsigned long previous;
    if (!VirtualProtect(g_thunkStorage, sizeof g_thunkStorage, PageExecuteReadWrite, &previous)) {
        Print("conformance: cannot make the thunks executable\n");
        ExitProcess(2);
    }

    RunCase<Thunk::Varrow, StdcallMembers, StdcallPointers, false>("Varrow", g_thunkStorage[0]);
    RunCase<Thunk::Kelvane, ThiscallMembers, StdcallPointers, false>("Kelvane", g_thunkStorage[1]);
    RunCase<Thunk::Ostrel, CdeclMembers, CdeclPointers, true>("Ostrel/__cdecl", g_thunkStorage[2]);
    RunCase<Thunk::Ostrel, StdcallMembers, CdeclPointers, true>("Ostrel/__stdcall",
                                                                 g_thunkStorage[3]);
    RunCase<Thunk::Pimbrel, ThiscallMembers, CdeclPointers, true>("Pimbrel", g_thunkStorage[4]);

    Print("conformance: ");
    PrintNumber(g_passed);
    Print(" passed, ");
    PrintNumber(g_failed);
    Print(" failed\n");
    ExitProcess(g_failed == 0 ? 0 : 1);
}
