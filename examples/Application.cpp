// One object behind every procedure of a small window program: the window procedure of its
// class, the subclass procedure of an edit control, the dialog procedure of a dialog built in
// memory, a timer procedure and a message hook.
//
// Win32 hands each of these a plain function pointer and, at best, one word of the program's own
// (GWLP_USERDATA, the lParam of WM_INITDIALOG); a timer procedure and a hook get none. A Callback
// for each, bound to the object and its member, enters that member from the very first message:
// the state they share is just the object's members, with no lookup from HWND to object.
//
// The program: the button counts its clicks, the edit control drops the digits typed into it,
// F1 opens the About box wherever the focus is, and a timer ticks twice a second. The window
// paints all of it, and each event is a line on the standard output (a console program for that;
// a GUI program would have wWinMain and link with -mwindows, and the rest is the same).
//
// What to know:
//  - A pointer that user32 holds must stay valid as long as user32 may call it. The Callbacks
//    are Application's first members, so they are destroyed last: after the hook is removed, the
//    timer killed, the window destroyed and the class unregistered.
//  - Each Callback holds the object by its address, so the object must stay where it is:
//    Application cannot be copied or moved.
//  - user32 stands between the message loop and every member: no exception may leave one (they
//    are noexcept, which ends the program should one try).
//  - The subclass procedure hands on what it does not take to the procedure that it replaced,
//    through CallWindowProc: that pointer may be a handle of user32's rather than code.
//  - The dialog's own modal loop dispatches the thread's messages too: the timer goes on ticking
//    and the hook goes on seeing messages while the dialog is up.
//  - CALLBACK is __stdcall on x86; on x64 and ARM64 it names the processor's one convention, and
//    the code is the same.
#ifndef UNICODE
#define UNICODE  // the resource names of windows.h, such as IDC_ARROW, for the W functions
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include <Thunk/Callback.h>

class Application {
public:
    Application()
        : m_windowProcedure(this, Thunk::Method<&Application::OnMessage>),
          m_editProcedure(this, Thunk::Method<&Application::OnEditMessage>),
          m_dialogProcedure(this, Thunk::Method<&Application::OnDialogMessage>),
          m_timerProcedure(this, Thunk::Method<&Application::OnTick>),
          m_hookProcedure(this, Thunk::Method<&Application::OnGetMessage>),
          m_aboutTemplate(AboutTemplate())
    {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = m_windowProcedure.get();
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        windowClass.lpszClassName = ClassName;
        m_registered = RegisterClassExW(&windowClass) != 0;
        if (!m_registered)
            return;

        const DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
        RECT frame = {0, 0, ClientWidth, ClientHeight};
        AdjustWindowRectEx(&frame, style, FALSE, 0);
        CreateWindowExW(0, ClassName, L"Thunk Application", style, CW_USEDEFAULT, CW_USEDEFAULT,
                        frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                        windowClass.hInstance, nullptr);
        // A thread hook: it sees every message that this thread's loops take from the queue.
        m_hook =
            SetWindowsHookExW(WH_GETMESSAGE, m_hookProcedure.get(), nullptr, GetCurrentThreadId());
    }

    ~Application()
    {
        if (m_hook != nullptr)
            UnhookWindowsHookEx(m_hook);
        if (m_window != nullptr)
            DestroyWindow(m_window);
        if (m_registered)
            UnregisterClassW(ClassName, GetModuleHandleW(nullptr));
    }

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    HWND Window() const { return m_window; }

private:
    static constexpr const wchar_t* ClassName = L"Thunk.Example.Application";
    static constexpr int ClientWidth = 400;
    static constexpr int ClientHeight = 160;
    static constexpr UINT_PTR TimerId = 1;
    static constexpr UINT TickMilliseconds = 500;
    enum : WORD { EditId = 100, ButtonId, AboutCommand, AboutTextId };

    // The About box as a resource compiler would lay it out: a DLGTEMPLATE with its menu, class,
    // title and font; then each control on a DWORD boundary, a DLGITEMTEMPLATE with its class,
    // text and creation data. Sizes are in dialog units. (A vector's storage is DWORD-aligned,
    // as the template must be.)
    static std::vector<WORD> AboutTemplate()
    {
        std::vector<WORD> words;
        const auto append = [&words](const void* data, size_t size) {
            const size_t end = words.size();
            words.resize(end + size / sizeof(WORD));
            std::memcpy(words.data() + end, data, size);
        };
        const auto appendText = [&append](const wchar_t* text) {
            append(text, (std::wcslen(text) + 1) * sizeof(wchar_t));
        };
        const auto appendControl = [&](DWORD style, short x, short y, short width, short height,
                                       WORD id, WORD classAtom, const wchar_t* text) {
            if (words.size() % 2 != 0)
                words.push_back(0);
            const DLGITEMTEMPLATE control = {
                WS_CHILD | WS_VISIBLE | style, 0, x, y, width, height, id};
            append(&control, sizeof control);
            words.insert(words.end(), {0xFFFF, classAtom});
            appendText(text);
            words.push_back(0);  // no creation data
        };

        DLGTEMPLATE dialog = {};
        dialog.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
        dialog.cdit = 2;  // the controls that follow
        dialog.cx = 186;
        dialog.cy = 62;
        append(&dialog, sizeof dialog);
        words.insert(words.end(), {0, 0});  // no menu; the standard dialog class
        appendText(L"About Thunk Application");
        words.push_back(8);  // the font's size in points, then its name
        appendText(L"MS Shell Dlg");
        constexpr WORD Button = 0x0080, Static = 0x0082;  // the atoms of the system classes
        appendControl(SS_LEFT, 8, 8, 170, 26, AboutTextId, Static, L"");
        appendControl(BS_DEFPUSHBUTTON | WS_TABSTOP, 128, 40, 50, 14, IDOK, Button, L"OK");
        return words;
    }

    LRESULT OnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept
    {
        switch (message) {
        case WM_CREATE: {
            m_window = window;
            const HINSTANCE instance = GetModuleHandleW(nullptr);
            m_edit = CreateWindowExW(
                WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
                16, 16, 240, 24, window, reinterpret_cast<HMENU>(EditId), instance, nullptr);
            m_button = CreateWindowExW(
                0, L"BUTTON", L"Click me", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 272,
                16, 112, 24, window, reinterpret_cast<HMENU>(ButtonId), instance, nullptr);
            if (m_edit == nullptr || m_button == nullptr)
                return -1;  // CreateWindowEx fails
            for (HWND control : {m_edit, m_button})
                SendMessageW(control, WM_SETFONT,
                             reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
            SendMessageW(m_edit, EM_LIMITTEXT, ARRAYSIZE(m_text) - 1, 0);
            // The subclass: the edit control's messages come to OnEditMessage first.
            m_editDefault = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
                m_edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_editProcedure.get())));
            SetTimer(window, TimerId, TickMilliseconds, m_timerProcedure.get());
            return 0;
        }
        case WM_SETFOCUS:
            SetFocus(m_edit);  // the window's focus is its edit control's
            return 0;
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return 0;
        case WM_PAINT:
            OnPaint();
            return 0;
        case WM_DESTROY:
            KillTimer(window, TimerId);
            std::printf(
                "closed: %d clicks, text \"%ls\", %d digits dropped, %d dialogs, %d ticks\n",
                m_clicks, m_text, m_dropped, m_dialogs, m_ticks);
            m_window = nullptr;
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    void OnCommand(WORD id, WORD notification) noexcept
    {
        if (id == ButtonId && notification == BN_CLICKED) {
            std::printf("click %d\n", ++m_clicks);
        } else if (id == EditId && notification == EN_CHANGE) {
            GetWindowTextW(m_edit, m_text, ARRAYSIZE(m_text));
            std::printf("text \"%ls\"\n", m_text);
        } else if (id == AboutCommand) {
            // A modal loop of the dialog's own runs until EndDialog.
            const INT_PTR result = DialogBoxIndirectParamW(
                GetModuleHandleW(nullptr),
                reinterpret_cast<const DLGTEMPLATE*>(m_aboutTemplate.data()), m_window,
                m_dialogProcedure.get(), 0);
            std::printf("dialog closed: %s\n", result == IDOK ? "OK" : "Cancel");
        }
        InvalidateRect(m_window, nullptr, TRUE);
    }

    void OnPaint() noexcept
    {
        PAINTSTRUCT paint;
        const HDC dc = BeginPaint(m_window, &paint);
        const HGDIOBJ font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        SetBkMode(dc, TRANSPARENT);
        wchar_t state[256];
        std::swprintf(state, ARRAYSIZE(state),
                      L"Button clicks: %d\nText: %ls\nDigits dropped: %d\nTimer ticks: %d\n\n"
                      L"F1 opens the About box; Alt+F4 ends the program.",
                      m_clicks, m_text, m_dropped, m_ticks);
        RECT area = {16, 56, ClientWidth - 16, ClientHeight - 16};
        DrawTextW(dc, state, -1, &area, DT_LEFT | DT_NOPREFIX);
        SelectObject(dc, font);
        EndPaint(m_window, &paint);
    }

    LRESULT OnEditMessage(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) noexcept
    {
        if (message == WM_CHAR && wParam >= L'0' && wParam <= L'9') {
            std::printf("dropped '%c'\n", static_cast<char>(wParam));
            ++m_dropped;
            InvalidateRect(m_window, nullptr, TRUE);
            return 0;  // the edit control never sees it
        }
        if (message == WM_NCDESTROY)
            SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_editDefault));
        return CallWindowProcW(m_editDefault, edit, message, wParam, lParam);
    }

    INT_PTR OnDialogMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM) noexcept
    {
        switch (message) {
        case WM_INITDIALOG: {
            wchar_t text[128];
            std::swprintf(text, ARRAYSIZE(text),
                          L"Every procedure of this program is a member of one object. "
                          L"So far: %d clicks, %d ticks.",
                          m_clicks, m_ticks);
            SetDlgItemTextW(dialog, AboutTextId, text);
            std::printf("dialog %d opened\n", ++m_dialogs);
            return TRUE;  // the focus goes to the first control that takes it: OK
        }
        case WM_COMMAND:
            // Enter is OK; Escape and the close box are IDCANCEL.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, LOWORD(wParam));
                return TRUE;
            }
            break;
        }
        return FALSE;
    }

    void OnTick(HWND, UINT, UINT_PTR, DWORD) noexcept
    {
        std::printf("tick %d\n", ++m_ticks);
        InvalidateRect(m_window, nullptr, TRUE);
    }

    // F1 opens the About box wherever the focus is in this window: the hook takes the key out of
    // the queue's message before the edit control or the button can have it.
    LRESULT OnGetMessage(int code, WPARAM removal, LPARAM lParam) noexcept
    {
        MSG* message = reinterpret_cast<MSG*>(lParam);
        if (code == HC_ACTION && removal == PM_REMOVE && message->message == WM_KEYDOWN &&
            message->wParam == VK_F1 && m_window != nullptr &&
            GetAncestor(message->hwnd, GA_ROOT) == m_window) {
            message->message = WM_NULL;
            PostMessageW(m_window, WM_COMMAND, AboutCommand, 0);
        }
        return CallNextHookEx(m_hook, code, removal, lParam);
    }

    using WindowProcedure = Thunk::Callback<LRESULT CALLBACK(HWND, UINT, WPARAM, LPARAM)>;
    WindowProcedure m_windowProcedure;
    WindowProcedure m_editProcedure;
    Thunk::Callback<INT_PTR CALLBACK(HWND, UINT, WPARAM, LPARAM)> m_dialogProcedure;
    Thunk::Callback<void CALLBACK(HWND, UINT, UINT_PTR, DWORD)> m_timerProcedure;
    Thunk::Callback<LRESULT CALLBACK(int, WPARAM, LPARAM)> m_hookProcedure;

    std::vector<WORD> m_aboutTemplate;
    bool m_registered = false;
    HWND m_window = nullptr;
    HWND m_edit = nullptr;
    HWND m_button = nullptr;
    WNDPROC m_editDefault = nullptr;
    HHOOK m_hook = nullptr;

    int m_clicks = 0;
    wchar_t m_text[64] = L"";
    int m_dropped = 0;
    int m_dialogs = 0;
    int m_ticks = 0;
};

int main()
{
    // Each line goes out as it happens: a script that drives the window waits for them.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    Application application;
    if (application.Window() == nullptr) {
        std::printf("no window: error %lu\n", GetLastError());
        return 1;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
