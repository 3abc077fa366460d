// Holds Wine's desktop for a whole test run under emulated ARM64 Wine (see WineArm64.cmake):
// makes a message-only window, which makes this program a user of the desktop, and waits until
// the Wine server ends it.
#include <windows.h>

int main()
{
    if (CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                        nullptr) == nullptr)
        return 1;
    Sleep(INFINITE);
}
