#include "window_bridge.h"

#include <atomic>

#include <QCoreApplication>

#include "vcl/forms.h"

namespace vcl::detail {

namespace {
constexpr UINT kClose = 0x0010;
std::atomic<std::uint32_t> g_nextWindow{0x100};
}  // namespace

HWND CreateControlWindow(TWinControl*) { return HandleFromId<HWND>(g_nextWindow++); }

void DestroyControlWindow(HWND) {}

void DefaultWindowProc(TWinControl* control, TMessage& message)
{
    if (message.Msg == kClose)
        if (auto* form = dynamic_cast<TForm*>(control)) form->Close();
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
