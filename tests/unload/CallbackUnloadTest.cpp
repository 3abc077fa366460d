// A DLL that links the library may be unloaded once its callbacks are gone, while threads that
// made callbacks through it still run: when they end later, nothing of the library's runs.
// (Windows tells the library of every thread that ends after it made a callback; the library
// stops that before its DLL goes.)
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

using Make = int(__cdecl*)(int);

// What the thread below shares with the test.
struct Shared {
    Make make;
    HANDLE made;
    HANDLE unloaded;
    int result;
};

// Makes a callback through the DLL, and ends only once the DLL is gone.
DWORD WINAPI MakeThenWaitForTheUnload(void* parameter)
{
    auto* shared = static_cast<Shared*>(parameter);
    shared->result = shared->make(21);
    SetEvent(shared->made);
    WaitForSingleObject(shared->unloaded, INFINITE);
    return 0;
}

// A fault anywhere in the process: what a thread that called into the unloaded DLL as it ended
// would raise. It ends the test at once, where Wine would otherwise wait for a debugger.
LONG WINAPI EndOnAFault(EXCEPTION_POINTERS* exception)
{
    char message[96] = "a fault at 0x";
    char* end = message + strlen(message);
    const uintptr_t address =
        reinterpret_cast<uintptr_t>(exception->ExceptionRecord->ExceptionAddress);
    for (int shift = int(2 * sizeof address) - 4; shift >= 0; shift -= 4)
        *end++ = "0123456789ABCDEF"[(address >> shift) & 0xF];
    strcpy(end, ", after the DLL was unloaded\n");
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, DWORD(strlen(message)), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(CallbackUnload, ThreadsThatMadeCallbacksEndSafelyAfterTheirDllIsUnloaded)
{
    SetUnhandledExceptionFilter(&EndOnAFault);
    HMODULE library = LoadLibraryA("callback_library.dll");
    ASSERT_NE(library, nullptr) << GetLastError();
    std::fprintf(stderr, "the DLL lies at %p\n", static_cast<void*>(library));
    const auto make = reinterpret_cast<Make>(
        reinterpret_cast<void*>(GetProcAddress(library, "MakeAndDestroyACallback")));
    ASSERT_NE(make, nullptr);

    Shared shared{make, CreateEventA(nullptr, TRUE, FALSE, nullptr),
                  CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
    HANDLE thread = CreateThread(nullptr, 0, &MakeThenWaitForTheUnload, &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(shared.made, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(shared.result, 42);
    EXPECT_EQ(make(5), 10) << "and on this thread too";

    ASSERT_TRUE(FreeLibrary(library));
    SetEvent(shared.unloaded);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    GetExitCodeThread(thread, &exitCode);
    EXPECT_EQ(exitCode, 0u) << "the thread ended as it returned";
    CloseHandle(thread);
}

}  // namespace
