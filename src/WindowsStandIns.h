// The functions of Windows that memory for code goes through, as a build of the library for its
// tests (THUNK_WINDOWS_STAND_INS) calls them: a test program defines them, records what it is
// asked and answers as it likes, calling the system's own where it wants the real effect.
// FindFunction stands in for the run-time lookup of GetProcessMitigationPolicy and
// SetProcessValidCallTargets, which gives null for a function that Windows lacks.
#pragma once

#include <windows.h>

namespace Thunk {
namespace WindowsStandIns {

LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD type, DWORD protection);
LPVOID VirtualAllocFromApp(LPVOID address, SIZE_T bytes, DWORD type, DWORD protection);
BOOL VirtualProtect(LPVOID address, SIZE_T bytes, DWORD protection, DWORD* previous);
BOOL VirtualProtectFromApp(LPVOID address, SIZE_T bytes, DWORD protection, DWORD* previous);
BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD type);
BOOL FlushInstructionCache(HANDLE process, LPCVOID address, SIZE_T bytes);
FARPROC FindFunction(const char* name);

}  // namespace WindowsStandIns
}  // namespace Thunk
