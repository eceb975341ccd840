// CNotifyWnd: the control's hidden window for the engine's notices. Its
// window procedure hands messages 1135-1140 to the callback with the
// context it was given, and answers them with 0; everything else goes on to
// the static control's own procedure. Each window carries its own context,
// so each reaches the control that made it.
#pragma once

#include "win32/message.h"
#include "win32/window.h"

class CNotifyWnd {
public:
    using Callback = void (*)(void* context, UINT message, WPARAM wParam, LPARAM lParam);

    CNotifyWnd() = default;
    ~CNotifyWnd() { Destroy(); }
    CNotifyWnd(const CNotifyWnd&) = delete;
    CNotifyWnd& operator=(const CNotifyWnd&) = delete;

    // A hidden "STATIC" child (empty rectangle, id 0xFFFF) of `parent`.
    bool Create(HWND parent);
    void SetCallback(Callback callback, void* context);
    void Destroy();
    HWND Handle() const { return m_hWnd; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;
    WNDPROC m_previous = nullptr;
    Callback m_callback = nullptr;
    void* m_context = nullptr;
};
