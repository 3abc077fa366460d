// C++ exceptions through the caller-cleanup classes (Ostrel, Pimbrel) while the program ends:
// from a static destructor and an atexit handler that run after every other static destructor,
// the library's among them, and from a thread that still runs then. MinGW's GCC on x86 steps out
// of such a thunk's member through the frame description that the library registered with
// libgcc for the memory the thunk lies in (src/UnwindInfo.h); those must last as long as the
// process, not only as long as the library's own static objects.
//
// A program of its own, since what it checks happens after main returns: it prints a line for
// each place where it caught what the members threw. An exception that the unwinder cannot take
// out of a member ends the program in std::terminate, before the last line, and with an exit
// status other than 0.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>
#include <new>

#include <Thunk/Thunks.h>

#if !defined(__GNUC__) || defined(__USING_SJLJ_EXCEPTIONS__) || defined(__SEH__)
#error "this program checks the frame descriptions of MinGW GCC's DWARF unwinder on x86"
#endif

namespace {

// Each member throws its argument.
struct Thrower {
    int __cdecl ThrowCdecl(int value) { throw value; }
    int __thiscall ThrowThiscall(int value) { throw value; }
};

Thrower g_thrower;

// One Ostrel in the static thunk section, one Pimbrel in allocated memory: the two kinds of
// region that carry a frame description. The thread has an Ostrel of its own, since a
// caller-cleanup thunk must not be entered by two calls at once.
THUNK_EXECUTABLE Thunk::Ostrel g_ostrel;
THUNK_EXECUTABLE Thunk::Ostrel g_threadOstrel;
Thunk::Pimbrel* g_pimbrel;

using Function = int(__cdecl*)(int);

// Calls through the thunk with `value`; what the member threw, or -1 when nothing was caught.
int CatchThrough(const void* thunk, int value)
{
    try {
        reinterpret_cast<Function>(thunk)(value);
    } catch (int thrown) {
        return thrown;
    }
    return -1;
}

void CatchThroughBoth(const char* where, int first)
{
    const int ostrel = CatchThrough(&g_ostrel, first);
    const int pimbrel = CatchThrough(g_pimbrel, first + 1);
    printf("%s: caught %d through Ostrel, %d through Pimbrel\n", where, ostrel, pimbrel);
    fflush(stdout);
}

// The thread catches once while main runs, so that everything it needs for an exception is set
// up, and once more when the last atexit handler lets it go.
HANDLE g_go;
HANDLE g_done;
int g_caughtByThread = -1;

DWORD WINAPI ThreadThatOutlivesMain(void*)
{
    if (CatchThrough(&g_threadOstrel, 0) != 0)
        return 1;
    WaitForSingleObject(g_go, INFINITE);
    g_caughtByThread = CatchThrough(&g_threadOstrel, 7);
    SetEvent(g_done);
    return 0;
}

void LastAtExitHandler()
{
    CatchThroughBoth("in an atexit handler", 5);
    SetEvent(g_go);
    if (WaitForSingleObject(g_done, 60000) != WAIT_OBJECT_0)
        printf("the thread did not finish\n");
    printf("in a thread while the program ends: caught %d through Ostrel\n", g_caughtByThread);
    fflush(stdout);
}

// Constructed ahead of every object of the default priority, the library's among them, so
// destroyed after all of them; the handler that it registers first runs later still, just
// before libgcc takes back the program's own frame descriptions.
struct LastToEnd {
    LastToEnd() { atexit(LastAtExitHandler); }
    ~LastToEnd() { CatchThroughBoth("in a static destructor", 3); }
};

__attribute__((init_priority(101))) LastToEnd g_lastToEnd;

}  // namespace

int main()
{
    if (!Thunk::MakeStaticThunksExecutable()) {
        printf("the static thunks cannot be made executable\n");
        return 1;
    }
    void* memory = Thunk::AllocateExecutable(4096);
    g_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (memory == nullptr || g_go == nullptr || g_done == nullptr) {
        printf("no memory or no events\n");
        return 1;
    }
    // Never freed: its description must last until the program is gone.
    g_pimbrel = new (memory) Thunk::Pimbrel;
    g_pimbrel->SetObject(&g_thrower);
    g_pimbrel->SetMethod(Thunk::MethodEntry(&Thrower::ThrowThiscall));
    for (Thunk::Ostrel* ostrel : {&g_ostrel, &g_threadOstrel}) {
        ostrel->SetObject(&g_thrower);
        ostrel->SetMethod(Thunk::MethodEntry(&Thrower::ThrowCdecl));
    }

    HANDLE thread = CreateThread(nullptr, 0, ThreadThatOutlivesMain, nullptr, 0, nullptr);
    if (thread == nullptr) {
        printf("no thread\n");
        return 1;
    }
    CloseHandle(thread);
    CatchThroughBoth("in main", 1);
    return 0;
}
