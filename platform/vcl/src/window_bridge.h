// Between the controls and the Win32 stand-in's windows, and the UI
// thread's timer pump. Internal to the form library.
#pragma once

#include "vcl/controls.h"
#include "win32/clock.h"

namespace vcl::detail {

// Starts the Qt application of the process (once).
void EnsureQt();

// The window behind a windowed control: messages to it reach the
// control's WindowProc.
HWND CreateControlWindow(TWinControl* control);
void DestroyControlWindow(HWND window);
// What a control does with a message its WindowProc passes on.
void DefaultWindowProc(TWinControl* control, TMessage& message);

// Where the UI thread's timers are delivered: due timers run from the Qt
// event loop.
win32::TimerPump& UiTimerPump();

}  // namespace vcl::detail
