// Prints the machine's screen as a program on the display it runs on sees
// it: the screen's size, the task bar ("none" without one) and the work
// area, one line each. The tests run it on a display of their own.
#include <cstdio>

#include "vcl/forms.h"
#include "win32/display.h"
#include "win32/window.h"

int main(int argc, char** argv)
{
    vcl::SetCommandLine(argc, argv);
    Application->Initialize();
    std::printf("screen %dx%d\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    RECT bar{};
    HWND taskbar = FindWindowA("Shell_TrayWnd", nullptr);
    if (taskbar != nullptr && GetWindowRect(taskbar, &bar))
        std::printf("taskbar %ld,%ld,%ld,%ld\n", static_cast<long>(bar.left), static_cast<long>(bar.top),
                    static_cast<long>(bar.right), static_cast<long>(bar.bottom));
    else
        std::printf("taskbar none\n");
    const RECT area = win32::WorkArea();
    std::printf("work %ld,%ld,%ld,%ld\n", static_cast<long>(area.left), static_cast<long>(area.top),
                static_cast<long>(area.right), static_cast<long>(area.bottom));
    vcl::ResetApplication();
    return 0;
}
