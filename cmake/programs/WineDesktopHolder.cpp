// Holds Wine's default desktop for a whole test run (see Wine.cmake): makes a message-only window,
// which makes this program a user of the desktop and has Wine make the desktop's window, says so,
// and waits until the Wine server ends it.
#include <windows.h>

#include <cstdio>

int main()
{
    if (CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                        nullptr) == nullptr ||
        GetDesktopWindow() == nullptr) {
        std::printf("no window on the default desktop: error %lu\n", GetLastError());
        return 1;
    }
    // The fixture waits for this line.
    std::printf("holding the default desktop\n");
    std::fflush(stdout);
    Sleep(INFINITE);
}
