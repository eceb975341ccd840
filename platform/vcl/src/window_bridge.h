// Between the controls and the Win32 stand-in's windows, and the UI
// thread's timer pump. Internal to the form library.
#pragma once

#include "vcl/controls.h"
#include "win32/clock.h"

namespace vcl::detail {

// Starts the Qt application of the process (once) on the calling thread,
// which becomes the UI thread.
void EnsureQt();
// Hands the UI thread's Win32 messages to their windows from the Qt loop.
void StartMessagePump();

// The window behind a windowed control: messages to it reach the
// control's WindowProc.
HWND CreateControlWindow(TWinControl* control);
void DestroyControlWindow(HWND window, QWidget* widget = nullptr);
// The control whose window this is, or none (a window of no control).
TWinControl* ControlOfWindow(HWND window);
// The window's drawing surface, painted on the control's widget (a video
// renderer given the window shows its frames there); taken away again
// before the window goes.
void GiveWindowSurface(HWND window, QWidget* widget);
void TakeWindowSurface(HWND window, QWidget* widget);
// The control's geometry and visibility, given to its window.
void MirrorBounds(TWinControl* control, HWND window);
void MirrorVisible(HWND window, bool visible);
// What a control does with a message its WindowProc passes on.
void DefaultWindowProc(TWinControl* control, TMessage& message);

// Where the UI thread's timers are delivered: due timers run from the Qt
// event loop.
win32::TimerPump& UiTimerPump();

}  // namespace vcl::detail
