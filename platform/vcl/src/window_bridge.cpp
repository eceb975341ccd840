#include "window_bridge.h"

#include <QCoreApplication>

#include "vcl/forms.h"
#include "win32/message.h"
#include "win32/window.h"

namespace vcl::detail {

namespace {

constexpr const char* kWindowClass = "TVclWindow";
// The application window's user data: it has no control.
constexpr LONG_PTR kApplicationWindow = 1;

// Set while the library itself moves a window, so the move does not come
// back as a change from outside.
int g_mirroring = 0;

LRESULT CALLBACK VclWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    LONG_PTR data = GetWindowLongPtrA(hwnd, GWLP_USERDATA);
    TMessage m{message, wParam, lParam, 0};
    try {
        if (data == kApplicationWindow && Application) {
            if (Application->DispatchAppMessage(m)) return m.Result;
            return DefWindowProcA(hwnd, message, wParam, lParam);
        }
        auto* control = reinterpret_cast<TWinControl*>(data);
        if (data == 0 || control->Dying()) return DefWindowProcA(hwnd, message, wParam, lParam);
        if (control->WindowProc) control->WindowProc(m);
    } catch (const std::exception& e) {
        if (Application) Application->HandleException(e);
    }
    return m.Result;
}

void RegisterWindowClass()
{
    static bool registered = false;
    if (registered) return;
    WNDCLASSA wc{};
    wc.lpfnWndProc = VclWindowProc;
    wc.lpszClassName = kWindowClass;
    registered = RegisterClassA(&wc) != 0;
}

}  // namespace

HWND CreateControlWindow(TWinControl* control)
{
    RegisterWindowClass();
    HWND window = nullptr;
    if (control == nullptr) {
        // The application's own window: hidden, top-level, so broadcasts
        // reach its hooks.
        window = CreateWindowExA(WS_EX_TOOLWINDOW, kWindowClass, Application ? Application->Title.c_str() : "",
                                 WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        if (window) SetWindowLongPtrA(window, GWLP_USERDATA, kApplicationWindow);
        return window;
    }
    TWinControl* parent = control->Parent();
    // A control of the library, or a window outside it, to be a child of.
    HWND parentWindow = parent != nullptr ? parent->Handle() : control->ParentWindow();
    const bool child = parentWindow != nullptr;
    DWORD style = child ? WS_CHILD : WS_OVERLAPPEDWINDOW;
    if (control->Visible() && (parent != nullptr || control->Widget()->isVisible())) style |= WS_VISIBLE;
    ++g_mirroring;
    window = CreateWindowExA(0, kWindowClass, control->Caption().c_str(), style, control->Left(), control->Top(),
                             control->Width(), control->Height(), parentWindow, nullptr, nullptr, nullptr);
    --g_mirroring;
    if (window) {
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(control));
        GiveWindowSurface(window, control->Widget());
    }
    return window;
}

TWinControl* ControlOfWindow(HWND window)
{
    if (window == nullptr || !IsWindow(window)) return nullptr;
    char name[32] = {};
    if (GetClassNameA(window, name, sizeof name) == 0 || std::string(name) != kWindowClass) return nullptr;
    const LONG_PTR data = GetWindowLongPtrA(window, GWLP_USERDATA);
    if (data == 0 || data == kApplicationWindow) return nullptr;
    return reinterpret_cast<TWinControl*>(data);
}

void DestroyControlWindow(HWND window, QWidget* widget)
{
    TakeWindowSurface(window, widget);
    if (!IsWindow(window)) return;
    // Its control is going: nothing more reaches it.
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
}

void MirrorBounds(TWinControl* control, HWND window)
{
    if (!window || !IsWindow(window)) return;
    ++g_mirroring;
    SetWindowPos(window, nullptr, control->Left(), control->Top(), control->Width(), control->Height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
    --g_mirroring;
}

void MirrorVisible(HWND window, bool visible)
{
    if (!window || !IsWindow(window)) return;
    ++g_mirroring;
    ShowWindow(window, visible ? SW_SHOWNA : SW_HIDE);
    --g_mirroring;
}

void DefaultWindowProc(TWinControl* control, TMessage& message)
{
    HWND window = control->HandleAllocated() ? control->Handle() : nullptr;
    auto* form = dynamic_cast<TForm*>(control);
    switch (message.Msg) {
    case WM_CLOSE:
        // A form decides for itself whether and how it closes.
        if (form) {
            form->Close();
            return;
        }
        break;
    case WM_SYSCOMMAND:
        // A form's minimise is Qt's; the window follows the form, not the
        // other way round.
        if (form && (message.WParam & 0xFFF0) == SC_MINIMIZE) {
            form->MinimizeFromSystem();
            message.Result = 0;
            return;
        }
        break;
    case WM_WINDOWPOSCHANGED:
        // Moved or sized from outside (SetWindowPos on the handle): the form
        // follows, and so does its top-most state.
        if (form && g_mirroring == 0 && message.LParam) {
            const auto* pos = reinterpret_cast<const WINDOWPOS*>(message.LParam);
            RECT r;
            GetWindowRect(window, &r);
            if (!(pos->flags & SWP_NOMOVE) || !(pos->flags & SWP_NOSIZE))
                form->SetBounds(r.left, r.top, r.right - r.left, r.bottom - r.top);
            form->SetTopMost((GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
            if ((pos->flags & SWP_SHOWWINDOW) && !form->Visible()) form->Show();
            if ((pos->flags & SWP_HIDEWINDOW) && form->Visible()) form->Hide();
        }
        break;
    default:
        break;
    }
    if (window) message.Result = DefWindowProcA(window, message.Msg, message.WParam, message.LParam);
}

void StartMessagePump()
{
    // Posted messages and sends to the UI thread's windows are handled from
    // the Qt event loop as they arrive.
    win32::SetMessageWakeHook([] {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [] {
                    bool quit = false;
                    win32::DispatchPendingMessages(&quit);
                    if (quit && Application) Application->Terminate();
                },
                Qt::QueuedConnection);
    });
}

win32::TimerPump& UiTimerPump()
{
    static win32::TimerPump* pump = new win32::TimerPump([] {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] { UiTimerPump().RunDue(); }, Qt::QueuedConnection);
    });
    return *pump;
}

}  // namespace vcl::detail
