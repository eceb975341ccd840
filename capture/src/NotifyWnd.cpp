/*
 * Subclasses a child window so that a range of messages becomes callback calls. Create stores the
 * object in the window's user data before installing WindowProc, which reads it back for each
 * message. SetCallback may come before or after Create.
 */
#include "NotifyWnd.h"

#include "AuxFunc.h"

bool CNotifyWnd::Create(HWND parent)
{
    Destroy();
    HWND window = CreateWindowExA(0, "STATIC", "", WS_CHILD, 0, 0, 0, 0, parent,
                                  reinterpret_cast<HMENU>(static_cast<UINT_PTR>(0xFFFF)), nullptr, nullptr);
    if (window == nullptr) return false;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CNotifyWnd::WindowProc)));
    m_hWnd = window;
    return true;
}

void CNotifyWnd::SetCallback(Callback callback, void* context)
{
    m_callback = callback;
    m_context = context;
}

void CNotifyWnd::Destroy()
{
    if (m_hWnd == nullptr) return;
    HWND window = m_hWnd;
    m_hWnd = nullptr;
    // Cleared before DestroyWindow, whose messages still reach WindowProc; finding no object, it
    // passes them to DefWindowProcA.
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    m_previous = nullptr;
}

LRESULT CALLBACK CNotifyWnd::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CNotifyWnd*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // Notices are answered here even without a callback, so they don't reach the previous
    // procedure.
    if (message >= WM_ENUM_VIDEO_DEVICE && message <= WM_PLAY_GRAPH_NOTIFY) {
        if (self != nullptr && self->m_callback != nullptr) self->m_callback(self->m_context, message, wParam, lParam);
        return 0;
    }
    if (self != nullptr && self->m_previous != nullptr)
        return CallWindowProcA(self->m_previous, window, message, wParam, lParam);
    return DefWindowProcA(window, message, wParam, lParam);
}
