// A callback as the TIMERPROC of SetTimer, called by DispatchMessage for the timer's WM_TIMER:
// a thread timer, and a timer of a message-only window.
#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

namespace {

constexpr size_t CallsWanted = 3;

// Generous: only so that a timer that never fires fails the test instead of hanging it.
constexpr UINT HangTimeoutMilliseconds = 60000;

struct TimerCall {
    HWND window;
    UINT message;
    UINT_PTR timerId;
    DWORD threadId;
};

struct TimerCase {
    const char* name;
    bool ofWindow;
};

void PrintTo(const TimerCase& timerCase, std::ostream* out)
{
    *out << timerCase.name;
}

class Timer : public testing::TestWithParam<TimerCase> {
protected:
    void SetUp() override
    {
        if (GetParam().ofWindow) {
            m_window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       GetModuleHandleW(nullptr), nullptr);
            ASSERT_NE(m_window, nullptr) << GetLastError();
        }
    }

    void TearDown() override
    {
        if (m_window != nullptr)
            DestroyWindow(m_window);
    }

    HWND m_window = nullptr;
};

TEST_P(Timer, CallsItsProcedureFromDispatchMessageEachTimeItFires)
{
    std::vector<TimerCall> calls;
    // DispatchMessage is below this target: it must not throw.
    Thunk::Callback<void __stdcall(HWND, UINT, UINT_PTR, DWORD)> onTimer(
        [&calls](HWND window, UINT message, UINT_PTR timerId, DWORD) noexcept {
            calls.push_back({window, message, timerId, GetCurrentThreadId()});
        });

    // A window's timer keeps the id given; a thread timer gets one from SetTimer.
    const UINT_PTR givenId = m_window != nullptr ? 0x7E57 : 0;
    const UINT_PTR timer = SetTimer(m_window, givenId, USER_TIMER_MINIMUM, onTimer.get());
    ASSERT_NE(timer, 0u) << GetLastError();
    const UINT_PTR timerId = m_window != nullptr ? givenId : timer;

    // A timer without a procedure, posted as a plain WM_TIMER, ends the loop should the other
    // never fire: the test then fails instead of hanging.
    const UINT_PTR guard = SetTimer(nullptr, 0, HangTimeoutMilliseconds, nullptr);
    ASSERT_NE(guard, 0u);
    bool guardFired = false;
    MSG message;
    while (calls.size() < CallsWanted && GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == guard &&
            message.lParam == 0) {
            guardFired = true;
            break;
        }
        DispatchMessageW(&message);
    }
    EXPECT_TRUE(KillTimer(m_window, timerId));
    KillTimer(nullptr, guard);

    EXPECT_FALSE(guardFired);
    ASSERT_EQ(calls.size(), CallsWanted);
    for (const TimerCall& call : calls) {
        EXPECT_EQ(call.window, m_window);
        EXPECT_EQ(call.message, static_cast<UINT>(WM_TIMER));
        EXPECT_EQ(call.timerId, timerId);
        // Timer procedures run on the thread that dispatches, which is the timer's.
        EXPECT_EQ(call.threadId, GetCurrentThreadId());
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadOrWindow, Timer,
                         testing::Values(TimerCase{"OfThread", false},
                                         TimerCase{"OfMessageOnlyWindow", true}),
                         [](const testing::TestParamInfo<TimerCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
