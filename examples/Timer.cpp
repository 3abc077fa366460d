// A capturing lambda as the TIMERPROC of SetTimer.
//
// A timer procedure gets no parameter of the program's own, so a plain function would have to
// reach its state through a global. A Callback of exactly the TIMERPROC type carries the lambda,
// with what it captured, behind a plain function pointer.
//
// What to know:
//  - DispatchMessage calls the procedure, on the thread that runs the message loop.
//  - The pointer lives as long as the Callback: KillTimer before the Callback goes.
//  - user32 stands between DispatchMessage and the lambda: no exception may leave it (noexcept
//    says so, and ends the program should one try).
#include <windows.h>

#include <cstdio>

#include <Thunk/Callback.h>

int main()
{
    int ticks = 0;
    Thunk::Callback<void CALLBACK(HWND, UINT, UINT_PTR, DWORD)> onTick(
        [&ticks](HWND, UINT, UINT_PTR, DWORD) noexcept {
            ++ticks;
            std::printf("tick %d\n", ticks);
        });

    // A thread timer (no window): SetTimer chooses its id.
    const UINT_PTR timer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, onTick.get());
    if (timer == 0) {
        std::printf("SetTimer failed: error %lu\n", GetLastError());
        return 1;
    }

    MSG message;
    while (ticks < 3 && GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    KillTimer(nullptr, timer);

    std::printf("ticks counted: %d\n", ticks);
    return 0;
}
