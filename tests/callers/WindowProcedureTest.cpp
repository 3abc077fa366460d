// A member function as the window procedure of a message-only window, called by user32: from
// SendMessage on the window's thread, from SendMessage on another thread while the window's
// thread waits in GetMessage, and from DispatchMessage for posted messages; and handing what it
// does not handle on to DefWindowProc.
#include <windows.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

namespace {

using WindowProcedureSignature = LRESULT __stdcall(HWND, UINT, WPARAM, LPARAM);

// The message that the window answers itself; every other goes to DefWindowProc.
constexpr UINT Answer = WM_APP + 1;

// Generous: only so that a message that is never delivered fails the test instead of hanging it.
constexpr UINT HangTimeoutMilliseconds = 60000;

struct Received {
    const void* self;
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD threadId;
    // From the CREATESTRUCT of WM_NCCREATE and WM_CREATE.
    const void* createParameter;
};

// Headless Wine has no desktop for top-level windows; a message-only window needs none.
class RecordingWindow {
public:
    template <class Binding>
    RecordingWindow(Binding, LRESULT salt)
        : m_salt(salt),
          m_procedure(Binding::Bind(this)),
          m_className(L"ThunkRecordingWindow" + std::to_wstring(++s_classes))
    {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = m_procedure.get();
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = m_className.c_str();
        if (RegisterClassExW(&windowClass) == 0)
            return;
        m_handle = CreateWindowExW(0, m_className.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, windowClass.hInstance, this);
    }

    ~RecordingWindow()
    {
        if (m_handle != nullptr)
            DestroyWindow(m_handle);
        UnregisterClassW(m_className.c_str(), GetModuleHandleW(nullptr));
    }

    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    HWND handle() const { return m_handle; }

    // What the window answers to Answer with these parameters: made of the window's own state, so
    // that a call on another object would answer otherwise.
    LRESULT ExpectedAnswer(WPARAM wParam, LPARAM lParam) const
    {
        return static_cast<LRESULT>(static_cast<WPARAM>(m_salt) ^ wParam ^
                                    static_cast<WPARAM>(lParam));
    }

    // Only the window's own thread calls it, so no lock.
    const std::vector<Received>& received() const { return m_received; }

    std::vector<Received> ReceivedOf(UINT message) const
    {
        std::vector<Received> found;
        for (const Received& call : m_received) {
            if (call.message == message)
                found.push_back(call);
        }
        return found;
    }

    size_t PositionOf(UINT message) const
    {
        const auto found =
            std::find_if(m_received.begin(), m_received.end(),
                         [message](const Received& call) { return call.message == message; });
        return static_cast<size_t>(found - m_received.begin());
    }

    // user32 is below this frame: nothing may leave it as an exception.
    LRESULT OnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept
    {
        const void* createParameter = nullptr;
        if (message == WM_NCCREATE || message == WM_CREATE)
            createParameter = reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams;
        m_received.push_back(
            {this, window, message, wParam, lParam, GetCurrentThreadId(), createParameter});
        if (message == Answer)
            return ExpectedAnswer(wParam, lParam);
        return DefWindowProcW(window, message, wParam, lParam);
    }

private:
    static inline int s_classes = 0;

    LRESULT m_salt;
    Thunk::Callback<WindowProcedureSignature> m_procedure;
    std::wstring m_className;
    HWND m_handle = nullptr;
    std::vector<Received> m_received;
};

}  // namespace

// The two ways of binding a member: its pointer at run time, or fixed at compile time. Outside the
// anonymous namespace, which would otherwise make up most of each test's name.
namespace MemberBinding {

struct ByPointer {
    static Thunk::Callback<WindowProcedureSignature> Bind(RecordingWindow* window)
    {
        return Thunk::Callback<WindowProcedureSignature>(window, &RecordingWindow::OnMessage);
    }
};

struct ByMethod {
    static Thunk::Callback<WindowProcedureSignature> Bind(RecordingWindow* window)
    {
        return Thunk::Callback<WindowProcedureSignature>(
            window, Thunk::Method<&RecordingWindow::OnMessage>);
    }
};

}  // namespace MemberBinding

namespace {

struct Parameters {
    WPARAM wParam;
    LPARAM lParam;
};

std::ostream& operator<<(std::ostream& out, const Parameters& parameters)
{
    return out << "wParam " << parameters.wParam << ", lParam " << parameters.lParam;
}

// Both words at their extremes, so that a word taken from the wrong place or cut shows.
const Parameters ParameterTable[] = {
    {0, 0},
    {1, 2},
    {0xFFFFFFFFu, -1},
    {0x80000000u, 0x7FFFFFFF},
    {0x12345678u, static_cast<LPARAM>(0x9ABCDEF0u)},
};

template <class Binding>
class WindowProcedure : public testing::Test {
protected:
    // A salt unlike any parameter of the table.
    RecordingWindow window{Binding{}, static_cast<LRESULT>(0x5A0FF0A5)};

    void SetUp() override { ASSERT_NE(window.handle(), nullptr) << GetLastError(); }

    // A message for the window that arrived, with what it carried.
    void ExpectAnswerReceived(const Received& call, const Parameters& parameters, DWORD threadId)
    {
        EXPECT_EQ(call.self, &window);
        EXPECT_EQ(call.window, window.handle());
        EXPECT_EQ(call.message, Answer);
        EXPECT_EQ(call.wParam, parameters.wParam);
        EXPECT_EQ(call.lParam, parameters.lParam);
        EXPECT_EQ(call.threadId, threadId);
    }
};

using Bindings = testing::Types<MemberBinding::ByPointer, MemberBinding::ByMethod>;

struct BindingNames {
    template <class Binding>
    static std::string GetName(int)
    {
        return std::is_same_v<Binding, MemberBinding::ByPointer> ? "ByPointer" : "ByMethod";
    }
};
TYPED_TEST_SUITE(WindowProcedure, Bindings, BindingNames);

TYPED_TEST(WindowProcedure, SeesItsCreationAndPassesItToDefWindowProc)
{
    // CreateWindowEx fails unless DefWindowProc, through the member, accepted WM_NCCREATE.
    const std::vector<Received> nonClientCreate = this->window.ReceivedOf(WM_NCCREATE);
    const std::vector<Received> create = this->window.ReceivedOf(WM_CREATE);
    ASSERT_EQ(nonClientCreate.size(), 1u);
    ASSERT_EQ(create.size(), 1u);
    EXPECT_LT(this->window.PositionOf(WM_NCCREATE), this->window.PositionOf(WM_CREATE));
    for (const Received& call : {nonClientCreate.front(), create.front()}) {
        EXPECT_EQ(call.self, &this->window);
        EXPECT_EQ(call.window, this->window.handle());
        EXPECT_EQ(call.createParameter, &this->window);
        EXPECT_EQ(call.threadId, GetCurrentThreadId());
    }
}

TYPED_TEST(WindowProcedure, PassesMessagesItDoesNotHandleToDefWindowProc)
{
    const HWND handle = this->window.handle();
    const wchar_t text[] = L"kept by DefWindowProc";
    EXPECT_EQ(SendMessageW(handle, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)), TRUE);

    wchar_t buffer[64] = {};
    const LRESULT length =
        SendMessageW(handle, WM_GETTEXT, ARRAYSIZE(buffer), reinterpret_cast<LPARAM>(buffer));
    EXPECT_EQ(length, static_cast<LRESULT>(ARRAYSIZE(text) - 1));
    EXPECT_STREQ(buffer, text);

    const std::vector<Received> setText = this->window.ReceivedOf(WM_SETTEXT);
    const std::vector<Received> getText = this->window.ReceivedOf(WM_GETTEXT);
    ASSERT_EQ(setText.size(), 1u);
    ASSERT_EQ(getText.size(), 1u);
    EXPECT_EQ(setText.front().self, &this->window);
    EXPECT_EQ(setText.front().window, handle);
    EXPECT_EQ(setText.front().lParam, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(getText.front().self, &this->window);
    EXPECT_EQ(getText.front().window, handle);
    EXPECT_EQ(getText.front().wParam, static_cast<WPARAM>(ARRAYSIZE(buffer)));
    EXPECT_EQ(getText.front().lParam, reinterpret_cast<LPARAM>(buffer));
}

TYPED_TEST(WindowProcedure, ReceivesMessagesSentFromThisThread)
{
    for (const Parameters& parameters : ParameterTable) {
        SCOPED_TRACE(testing::Message() << parameters);
        const LRESULT result =
            SendMessageW(this->window.handle(), Answer, parameters.wParam, parameters.lParam);
        EXPECT_EQ(result, this->window.ExpectedAnswer(parameters.wParam, parameters.lParam));
        ASSERT_FALSE(this->window.received().empty());
        this->ExpectAnswerReceived(this->window.received().back(), parameters,
                                   GetCurrentThreadId());
    }
    EXPECT_EQ(this->window.ReceivedOf(Answer).size(), ARRAYSIZE(ParameterTable));
}

TYPED_TEST(WindowProcedure, ReceivesMessagesSentFromAnotherThread)
{
    const HWND handle = this->window.handle();
    const DWORD windowThread = GetCurrentThreadId();
    std::vector<LRESULT> results(ARRAYSIZE(ParameterTable));
    std::vector<BOOL> delivered(ARRAYSIZE(ParameterTable));
    // The sender blocks in each SendMessage until this thread, waiting in GetMessage, has run
    // the window procedure; then it ends that wait.
    std::thread sender([&] {
        for (size_t i = 0; i < ARRAYSIZE(ParameterTable); ++i) {
            DWORD_PTR result = 0;
            delivered[i] = SendMessageTimeoutW(handle, Answer, ParameterTable[i].wParam,
                                               ParameterTable[i].lParam, SMTO_NORMAL,
                                               HangTimeoutMilliseconds, &result) != 0;
            results[i] = static_cast<LRESULT>(result);
        }
        PostThreadMessageW(windowThread, WM_QUIT, 0, 0);
    });
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    sender.join();

    const std::vector<Received> answers = this->window.ReceivedOf(Answer);
    ASSERT_EQ(answers.size(), ARRAYSIZE(ParameterTable));
    for (size_t i = 0; i < ARRAYSIZE(ParameterTable); ++i) {
        const Parameters& parameters = ParameterTable[i];
        SCOPED_TRACE(testing::Message() << parameters);
        EXPECT_TRUE(delivered[i]);
        EXPECT_EQ(results[i], this->window.ExpectedAnswer(parameters.wParam, parameters.lParam));
        // A window procedure runs on its window's thread, whoever sends.
        this->ExpectAnswerReceived(answers[i], parameters, windowThread);
    }
}

TYPED_TEST(WindowProcedure, ReceivesPostedMessagesThroughDispatchMessage)
{
    const HWND handle = this->window.handle();
    for (const Parameters& parameters : ParameterTable)
        ASSERT_TRUE(PostMessageW(handle, Answer, parameters.wParam, parameters.lParam));
    // Nothing reached the window yet: posted messages wait in the queue.
    EXPECT_TRUE(this->window.ReceivedOf(Answer).empty());

    for (const Parameters& parameters : ParameterTable) {
        SCOPED_TRACE(testing::Message() << parameters);
        MSG message;
        ASSERT_GT(GetMessageW(&message, handle, Answer, Answer), 0);
        const size_t before = this->window.received().size();
        // DispatchMessage hands back what the window procedure returned.
        EXPECT_EQ(DispatchMessageW(&message),
                  this->window.ExpectedAnswer(parameters.wParam, parameters.lParam));
        ASSERT_EQ(this->window.received().size(), before + 1);
        this->ExpectAnswerReceived(this->window.received().back(), parameters,
                                   GetCurrentThreadId());
    }
}

}  // namespace
