// A member function as the window procedure of a message-only window, called by user32: from
// SendMessage on the window's thread, from SendMessage on another thread while the window's
// thread waits in GetMessage, and from DispatchMessage for posted messages; and handing what it
// does not handle on to DefWindowProc. And as the window procedure of a real top-level window on
// a display, from DispatchMessage for the mouse and keyboard input that the display's server
// reports.
#include <windows.h>

#include <algorithm>
#include <optional>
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

// Where a window goes: a message-only window needs no display; a top-level one is shown on it.
enum class Kind { MessageOnly, TopLevel };

// The client area of a top-level window, and where the window goes on the screen.
constexpr int ClientWidth = 300;
constexpr int ClientHeight = 160;
constexpr POINT TopLevelPosition = {40, 40};

class RecordingWindow {
public:
    template <class Binding>
    RecordingWindow(Binding, LRESULT salt, Kind kind = Kind::MessageOnly)
        : m_salt(salt), m_procedure(Binding::Bind(this)),
          m_className(L"ThunkRecordingWindow" + std::to_wstring(++s_classes))
    {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = m_procedure.get();
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = m_className.c_str();
        if (RegisterClassExW(&windowClass) == 0)
            return;
        if (kind == Kind::MessageOnly) {
            m_handle = CreateWindowExW(0, m_className.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                       nullptr, windowClass.hInstance, this);
            return;
        }
        const DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
        RECT frame = {0, 0, ClientWidth, ClientHeight};
        AdjustWindowRectEx(&frame, style, FALSE, 0);
        m_handle =
            CreateWindowExW(0, m_className.c_str(), L"", style, TopLevelPosition.x,
                            TopLevelPosition.y, frame.right - frame.left, frame.bottom - frame.top,
                            nullptr, nullptr, windowClass.hInstance, this);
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

// Generous: only so that input that never comes fails the test instead of hanging it.
constexpr DWORD InputTimeoutMilliseconds = 20000;

// Numbers the requests for input of all the windows, so that no two titles are the same.
int g_inputRequests = 0;

// Real top-level windows, with the input that a person gives through the display's X server.
// Each window asks for its input in its title: tests/gui/drive, which runs these cases on an X
// server of its own and says so in THUNK_INPUT_ROBOT, gives a window titled
// "Thunk input N: ARGUMENTS" the input of `xdotool ARGUMENTS`. Wine's X11 driver turns what the X
// server reports into input messages in the window's queue, which the loop takes from it and
// DispatchMessage hands to the member.
template <class Binding>
class TopLevelWindow : public testing::Test {
protected:
    void SetUp() override
    {
        if (GetEnvironmentVariableW(L"THUNK_INPUT_ROBOT", nullptr, 0) == 0)
            GTEST_SKIP() << "no one to give input: tests/gui/drive runs these cases on a display";
        window.emplace(Binding{}, static_cast<LRESULT>(0x5A0FF0A5), Kind::TopLevel);
        ASSERT_NE(window->handle(), nullptr) << GetLastError();
        ASSERT_TRUE(PumpUntil([this] {
            return !window->ReceivedOf(WM_PAINT).empty() &&
                   GetForegroundWindow() == window->handle();
        })) << "the window was not shown, activated and painted";
    }

    POINT ToScreen(POINT client) const
    {
        ClientToScreen(window->handle(), &client);
        return client;
    }

    static std::string MoveTo(POINT screen)
    {
        return "mousemove " + std::to_string(screen.x) + " " + std::to_string(screen.y);
    }

    void AskFor(const std::string& input)
    {
        const std::string title = "Thunk input " + std::to_string(++g_inputRequests) + ": " + input;
        ASSERT_TRUE(SetWindowTextA(window->handle(), title.c_str()));
    }

    // Takes the messages from the queue and dispatches them until done() or the time limit;
    // keeps the input messages for the window as the queue gave them.
    template <class Done>
    bool PumpUntil(Done done)
    {
        const ULONGLONG end = GetTickCount64() + InputTimeoutMilliseconds;
        while (!done()) {
            const ULONGLONG now = GetTickCount64();
            if (now >= end)
                return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now),
                                      QS_ALLINPUT);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.hwnd == window->handle() && IsInput(message.message))
                    dispatched.push_back(message);
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        return true;
    }

    static bool IsInput(UINT message)
    {
        return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
               (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST);
    }

    // The member received exactly the input messages that DispatchMessage was handed, in order,
    // on this object and this thread.
    void ExpectInputDispatchedToTheMember() const
    {
        std::vector<Received> input;
        for (const Received& call : window->received()) {
            if (IsInput(call.message))
                input.push_back(call);
        }
        ASSERT_EQ(input.size(), dispatched.size());
        for (size_t i = 0; i < input.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "input message " << i);
            EXPECT_EQ(input[i].self, &*window);
            EXPECT_EQ(input[i].window, dispatched[i].hwnd);
            EXPECT_EQ(input[i].message, dispatched[i].message);
            EXPECT_EQ(input[i].wParam, dispatched[i].wParam);
            EXPECT_EQ(input[i].lParam, dispatched[i].lParam);
            EXPECT_EQ(input[i].threadId, GetCurrentThreadId());
        }
    }

    std::optional<RecordingWindow> window;
    std::vector<MSG> dispatched;
};

TYPED_TEST_SUITE(TopLevelWindow, Bindings, BindingNames);

TYPED_TEST(TopLevelWindow, ReceivesTheClicksOfTheServerWhereTheyWereMade)
{
    // Near two corners and in the middle of the client area: far enough apart that no two make
    // a double click, and with both words of the position different at each.
    const POINT clicks[] = {
        {3, 4}, {ClientWidth / 2, ClientHeight / 2 + 1}, {ClientWidth - 5, ClientHeight - 2}};
    std::string input;
    for (const POINT& click : clicks)
        input += this->MoveTo(this->ToScreen(click)) + " click 1 ";
    this->AskFor(input);
    constexpr size_t count = ARRAYSIZE(clicks);
    ASSERT_TRUE(this->PumpUntil([this] {
        return this->window->ReceivedOf(WM_LBUTTONUP).size() >= count;
    })) << "no "
        << count << " clicks came";

    const std::vector<Received> downs = this->window->ReceivedOf(WM_LBUTTONDOWN);
    const std::vector<Received> ups = this->window->ReceivedOf(WM_LBUTTONUP);
    ASSERT_EQ(downs.size(), ARRAYSIZE(clicks));
    ASSERT_EQ(ups.size(), ARRAYSIZE(clicks));
    for (size_t i = 0; i < ARRAYSIZE(clicks); ++i) {
        SCOPED_TRACE(testing::Message() << "click at " << clicks[i].x << ", " << clicks[i].y);
        const LPARAM position = MAKELPARAM(clicks[i].x, clicks[i].y);
        EXPECT_EQ(downs[i].lParam, position);
        EXPECT_EQ(downs[i].wParam, static_cast<WPARAM>(MK_LBUTTON));
        EXPECT_EQ(ups[i].lParam, position);
        EXPECT_EQ(ups[i].wParam, 0u);
    }
    this->ExpectInputDispatchedToTheMember();
}

TYPED_TEST(TopLevelWindow, ReceivesTheKeysOfTheServerAndTheCharactersTheyMake)
{
    // Shifted and unshifted keys, letters, digits and punctuation; no space, which would end
    // xdotool's argument.
    const std::string typed = "Thunk-x64!";
    // A click first, as a person gives a window the focus before typing.
    const POINT middle = this->ToScreen({ClientWidth / 2, ClientHeight / 2});
    this->AskFor(this->MoveTo(middle) + " click 1 type --delay 30 " + typed);
    ASSERT_TRUE(this->PumpUntil([this, &typed] {
        return this->window->ReceivedOf(WM_CHAR).size() >= typed.size() &&
               this->window->ReceivedOf(WM_KEYUP).size() >= typed.size();
    })) << "no "
        << typed.size() << " characters came";

    // Each character comes from TranslateMessage, made of the key that went down just before it:
    // its lParam is that key's, and the key is the one that makes it on this keyboard.
    std::string characters;
    const Received* lastKeyDown = nullptr;
    for (const Received& call : this->window->received()) {
        if (call.message == WM_KEYDOWN)
            lastKeyDown = &call;
        if (call.message != WM_CHAR)
            continue;
        characters += static_cast<char>(call.wParam);
        SCOPED_TRACE(testing::Message() << "character " << static_cast<char>(call.wParam));
        ASSERT_NE(lastKeyDown, nullptr);
        EXPECT_EQ(call.lParam, lastKeyDown->lParam);
        EXPECT_EQ(lastKeyDown->wParam,
                  static_cast<WPARAM>(LOBYTE(VkKeyScanW(static_cast<WCHAR>(call.wParam)))));
    }
    EXPECT_EQ(characters, typed);
    // A key that goes up says so: bits 30 (it was down) and 31 (it goes up) of lParam.
    for (const Received& call : this->window->ReceivedOf(WM_KEYUP))
        EXPECT_EQ(static_cast<DWORD>(call.lParam) >> 30, 3u) << "key " << call.wParam;
    this->ExpectInputDispatchedToTheMember();
}

}  // namespace
