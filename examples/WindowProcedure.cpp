// A member function as the window procedure of a window class.
//
// RegisterClassEx takes a plain LRESULT (CALLBACK*)(HWND, UINT, WPARAM, LPARAM). A Callback of
// exactly that type, bound to an object and its member, gives one that enters the member on that
// object from the very first message (WM_NCCREATE, inside CreateWindowEx): no GWLP_USERDATA, no
// lookup from HWND to object.
//
// What to know:
//  - The pointer lives as long as the Callback. Here the Callback is a member of the object that
//    registers the class, declared first, so it outlives the window and the registration.
//  - The Callback holds the object by its address, so the object must stay where it is; Adder
//    cannot be copied or moved.
//  - user32 stands between SendMessage and the member: no exception may leave the member.
//  - CALLBACK is __stdcall on x86; on x64 and ARM64 it names the processor's one convention, and
//    the code is the same.
#include <windows.h>

#include <cstdio>

#include <Thunk/Callback.h>

// Adds up the numbers sent to it; answers with the total.
class Adder {
public:
    static constexpr UINT Add = WM_APP;
    static constexpr UINT Total = WM_APP + 1;

    Adder() : m_procedure(this, Thunk::Method<&Adder::OnMessage>)
    {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = m_procedure.get();
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = ClassName;
        m_registered = RegisterClassExW(&windowClass) != 0;
        // Headless systems have no desktop for top-level windows; a message-only one needs none.
        if (m_registered)
            m_window = CreateWindowExW(0, ClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       windowClass.hInstance, nullptr);
    }

    ~Adder()
    {
        if (m_window != nullptr)
            DestroyWindow(m_window);
        if (m_registered)
            UnregisterClassW(ClassName, GetModuleHandleW(nullptr));
    }

    HWND Window() const { return m_window; }

private:
    static constexpr const wchar_t* ClassName = L"Thunk.Example.Adder";

    LRESULT OnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept
    {
        switch (message) {
        case WM_CREATE:
            std::printf("WM_CREATE: the member runs before CreateWindowEx returns\n");
            return 0;
        case Add:
            m_total += static_cast<long>(wParam);
            std::printf("Add %ld: total %ld\n", static_cast<long>(wParam), m_total);
            return 0;
        case Total:
            return m_total;
        case WM_DESTROY:
            std::printf("WM_DESTROY: total was %ld\n", m_total);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    Thunk::Callback<LRESULT CALLBACK(HWND, UINT, WPARAM, LPARAM)> m_procedure;
    bool m_registered = false;
    HWND m_window = nullptr;
    long m_total = 0;
};

int main()
{
    Adder adder;
    if (adder.Window() == nullptr) {
        std::printf("no window: error %lu\n", GetLastError());
        return 1;
    }
    SendMessageW(adder.Window(), Adder::Add, 2, 0);
    SendMessageW(adder.Window(), Adder::Add, 40, 0);
    const LRESULT total = SendMessageW(adder.Window(), Adder::Total, 0, 0);
    std::printf("Total answers %ld\n", static_cast<long>(total));
    return 0;
}
