// RunOnDesktop DESKTOP COMMAND_LINE: runs COMMAND_LINE on the desktop named DESKTOP (made when
// it does not exist yet), with this program's standard handles, and ends with its exit code.
//
// Wine shows a desktop's windows on the display of the process that made it, the first one to
// use it. The tests that run without a display share the default desktop, so a program that
// must show its windows on a display starts on a desktop of its own. (Wine's per-program
// setting for it, AppDefaults\<program>\Explorer, is not read by 64-bit programs in Wine 8.)
//
// This program makes the desktop first, on its own display, and waits until Wine's window for it
// is there: Wine starts that window (an explorer process) when a thread of the desktop first asks
// for it, and under emulation the first start can fail, which would leave the program without a
// desktop to make its windows on. It stays on the desktop until the program ends, so that Wine
// does not close the desktop in between.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

int main()
{
    // The arguments as UTF-16, as CreateProcessW takes them.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 3) {
        std::fprintf(stderr, "usage: RunOnDesktop DESKTOP COMMAND_LINE\n");
        return 2;
    }
    HDESK desktop = CreateDesktopW(argv[1], nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (desktop == nullptr || !SetThreadDesktop(desktop)) {
        std::fprintf(stderr, "RunOnDesktop: cannot make the desktop %ls: error %lu\n", argv[1],
                     GetLastError());
        return 127;
    }
    constexpr int Attempts = 50;
    HWND desktopWindow = nullptr;
    for (int attempt = 0; attempt < Attempts && desktopWindow == nullptr; ++attempt) {
        desktopWindow = GetDesktopWindow();
        if (desktopWindow == nullptr)
            Sleep(200);
    }
    if (desktopWindow == nullptr) {
        std::fprintf(stderr, "RunOnDesktop: Wine started no window for the desktop %ls\n", argv[1]);
        return 127;
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.lpDesktop = argv[1];
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, argv[2], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "RunOnDesktop: cannot start %ls: error %lu\n", argv[2],
                     GetLastError());
        return 127;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 127;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}
