// The conformance program: the library compiled in MSVC mode, with members and callers
// compiled by the Microsoft ABI. It prints one line for each check that fails and a summary,
// and exits with 1 if any failed.
#include <windows.h>

#include "Freestanding.h"

// The guard's checks go first: they take every trampoline of the fixed pool.
#if THUNK_X86
void CheckAll()
{
    CheckGuard();
    CheckThunks();
    CheckExceptions();
    CheckCallbacks();
    CheckUnwinding();
    CheckAbi();
}
#else
void CheckAll()
{
    CheckGuard();
    CheckCallbacks();
    CheckUnwinding();
    CheckAbi();
}
#endif

extern "C" void __cdecl ConformanceMain()
{
    CheckAll();
    Print("conformance: ");
    PrintNumber(ChecksPassed());
    Print(" passed, ");
    PrintNumber(ChecksFailed());
    Print(" failed\n");
    ExitProcess(ChecksFailed() == 0 ? 0 : 1);
}
