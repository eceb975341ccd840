#include "win32/window.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "window_fixture.h"
#include "win32/display.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/registry.h"

namespace {

using win32_test::MakeWindow;
using win32_test::Received;
using win32_test::Recorder;

std::vector<UINT> Ids(const std::vector<Received>& received)
{
    std::vector<UINT> out;
    for (const Received& r : received) out.push_back(r.message);
    return out;
}

// ---- creation and destruction ----

// A window hears of its creation in Windows' order, and one that refuses
// (WM_CREATE answering -1) is never handed out; bad requests say why.
TEST(CreateWindow, MessagesInOrderAndRefusals)
{
    Recorder recorder;
    HWND window = MakeWindow(recorder, WS_POPUP | WS_VISIBLE, nullptr, 10, 20, 300, 200);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Ids(recorder.Take()), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SHOWWINDOW, WM_SIZE, WM_MOVE}));
    RECT r;
    ASSERT_TRUE(GetWindowRect(window, &r));
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.bottom, 220);
    DestroyWindow(window);

    Recorder refusing;
    refusing.handler = [](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_CREATE) return -1;
        return std::nullopt;
    };
    EXPECT_EQ(MakeWindow(refusing), nullptr);
    std::vector<Received> seen = refusing.Take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().message, WM_NCDESTROY);
    EXPECT_FALSE(IsWindow(seen.back().hwnd));

    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    Recorder orphan;
    EXPECT_EQ(MakeWindow(orphan, WS_CHILD), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TLW_WITH_WSCHILD));

    WNDCLASSA again{};
    again.lpfnWndProc = DefWindowProcA;
    again.lpszClassName = "camwardtestwindow";  // the same name in another case
    EXPECT_EQ(RegisterClassA(&again), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
}

// The capture control's notify window: a hidden "STATIC" child of the
// desktop with control id 0xFFFF, whose procedure the control replaces.
TEST(CreateWindow, StaticChildOfTheDesktop)
{
    HWND notify = CreateWindowExA(0, "STATIC", "", WS_CHILD, 0, 0, 0, 0, GetDesktopWindow(),
                                  reinterpret_cast<HMENU>(0xFFFF), nullptr, nullptr);
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(GetDlgCtrlID(notify), 0xFFFF);
    EXPECT_EQ(GetParent(notify), GetDesktopWindow());
    EXPECT_FALSE(IsWindowVisible(notify));
    char name[32];
    EXPECT_EQ(GetClassNameA(notify, name, sizeof name), 6);
    EXPECT_STREQ(name, "STATIC");
    EXPECT_LT(HandleToId(notify), 0x80000000u) << "does not fit a positive 32-bit long";
    EXPECT_TRUE(DestroyWindow(notify));
}

// Destruction reaches the whole tree in Windows' order - WM_DESTROY from the
// top down, WM_NCDESTROY from the bottom up - leaves no handle alive, and
// only the owning thread may do it.
TEST(DestroyWindow, WholeTreeInOrderOnlyByItsThread)
{
    Recorder log;
    HWND parent = MakeWindow(log);
    HWND child = MakeWindow(log, WS_CHILD, parent);
    HWND grandchild = MakeWindow(log, WS_CHILD, child);
    HWND owned = MakeWindow(log, WS_POPUP, parent);
    ASSERT_TRUE(parent && child && grandchild && owned);

    BOOL fromOther = TRUE;
    DWORD error = 0;
    std::thread([&] {
        fromOther = DestroyWindow(parent);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(fromOther);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(parent));

    log.Take();
    std::vector<std::pair<HWND, UINT>> order;
    log.handler = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_DESTROY && w == parent) {
            // While the parent hears of it, everything below still exists.
            EXPECT_TRUE(IsWindow(grandchild) && IsWindow(owned));
        }
        if (m == WM_DESTROY || m == WM_NCDESTROY) order.emplace_back(w, m);
        return std::nullopt;
    };
    ASSERT_TRUE(DestroyWindow(parent));
    std::vector<std::pair<HWND, UINT>> expected = {
        {parent, WM_DESTROY},        {child, WM_DESTROY},    {grandchild, WM_DESTROY},
        {grandchild, WM_NCDESTROY},  {child, WM_NCDESTROY},  {owned, WM_DESTROY},
        {owned, WM_NCDESTROY},       {parent, WM_NCDESTROY},
    };
    EXPECT_EQ(order, expected);
    for (HWND w : {parent, child, grandchild, owned}) EXPECT_FALSE(IsWindow(w));
}

// ---- window longs ----

LRESULT CALLBACK Replacement(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_USER + 7) return 77;
    auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hwnd, 0));
    return CallWindowProcA(previous, hwnd, message, wParam, lParam);
}

// Replacing the window procedure: the new one sees every message, handles
// its own and hands the rest to the previous one, which keeps working;
// putting the old one back undoes it. User data and extra bytes keep their
// values; bad indexes fail.
TEST(WindowLongs, ProcedureReplacementUserDataAndExtraBytes)
{
    Recorder recorder;
    HWND window = MakeWindow(recorder);
    LONG_PTR original = SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Replacement));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(original, 0);
    SetWindowLongPtrA(window, 0, original);  // the previous procedure, kept in the window's extra bytes

    recorder.Take();
    EXPECT_EQ(SendMessageA(window, WM_USER + 7, 0, 0), 77);
    EXPECT_TRUE(recorder.Take().empty()) << "the replaced procedure saw a message the new one handled";
    PostMessageA(window, WM_USER + 8, 1, 2);
    win32::DispatchPendingMessages();
    EXPECT_EQ(recorder.Only({WM_USER + 8}).size(), 1u);

    EXPECT_EQ(SetWindowLongPtrA(window, GWLP_WNDPROC, original), reinterpret_cast<LONG_PTR>(&Replacement));
    EXPECT_EQ(SendMessageA(window, WM_USER + 7, 0, 0), 0);

    // The fixture keeps its recorder in the user data.
    EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&recorder));
    EXPECT_EQ(SetWindowLongA(window, 8, 0x1234), 0);
    EXPECT_EQ(GetWindowLongA(window, 8), 0x1234);
    EXPECT_EQ(GetWindowLongPtrA(window, 16), 0);  // past the 16 extra bytes
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    EXPECT_EQ(GetWindowLongA(window, GWLP_WNDPROC), 0) << "a pointer through the 32-bit call";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    EXPECT_EQ(GetWindowLongA(window, GWL_STYLE), static_cast<LONG>(WS_POPUP));
    DestroyWindow(window);
}

// ---- geometry and visibility ----

// Rectangles: a child lies in its parent's client area, its window rectangle
// is on the screen; a move or resize tells the window exactly what changed.
TEST(Geometry, ChildRectanglesAndMoveNotifications)
{
    Recorder top, child;
    HWND frame = MakeWindow(top, WS_POPUP | WS_VISIBLE, nullptr, 100, 50, 400, 300);
    HWND panel = MakeWindow(child, WS_CHILD | WS_VISIBLE, frame, 10, 20, 160, 120, 3);
    RECT r;
    ASSERT_TRUE(GetWindowRect(panel, &r));
    EXPECT_EQ(r.left, 110);
    EXPECT_EQ(r.top, 70);
    EXPECT_EQ(r.right, 270);
    EXPECT_EQ(r.bottom, 190);
    ASSERT_TRUE(GetClientRect(panel, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.right, 160);
    EXPECT_EQ(r.bottom, 120);

    child.Take();
    ASSERT_TRUE(MoveWindow(panel, 10, 20, 320, 240, TRUE));  // size only
    std::vector<Received> seen = child.Only({WM_MOVE, WM_SIZE});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, WM_SIZE);
    EXPECT_EQ(seen[0].lParam, MAKELPARAM(320, 240));
    child.Take();
    ASSERT_TRUE(SetWindowPos(panel, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER));  // position only
    seen = child.Only({WM_MOVE, WM_SIZE});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, WM_MOVE);
    child.Take();
    ASSERT_TRUE(MoveWindow(panel, 0, 0, 320, 240, TRUE));  // nothing changes
    EXPECT_TRUE(child.Only({WM_MOVE, WM_SIZE, WM_WINDOWPOSCHANGED}).empty());

    // Moving the parent moves the child on the screen.
    MoveWindow(frame, 0, 0, 400, 300, TRUE);
    GetWindowRect(panel, &r);
    EXPECT_EQ(r.left, 0);
    // A new parent: the child follows it.
    Recorder other;
    HWND frame2 = MakeWindow(other, WS_POPUP | WS_VISIBLE, nullptr, 500, 500, 100, 100);
    EXPECT_EQ(SetParent(panel, frame2), frame);
    GetWindowRect(panel, &r);
    EXPECT_EQ(r.left, 500);
    EXPECT_TRUE(IsChild(frame2, panel));
    EXPECT_FALSE(IsChild(frame, panel));
    EXPECT_EQ(SetParent(frame2, panel), nullptr) << "a window went below its own child";
    DestroyWindow(frame);
    EXPECT_TRUE(IsWindow(panel)) << "destroyed with its former parent";
    DestroyWindow(frame2);
    EXPECT_FALSE(IsWindow(panel));
}

// Visibility: ShowWindow answers the previous state and tells the window; a
// child is visible only while its parent is; top-most placement is a style
// the form library can follow.
TEST(Geometry, VisibilityAndTopMost)
{
    Recorder top, child;
    HWND frame = MakeWindow(top, WS_POPUP);
    HWND panel = MakeWindow(child, WS_CHILD | WS_VISIBLE, frame);
    EXPECT_FALSE(IsWindowVisible(panel)) << "visible inside a hidden parent";
    top.Take();
    EXPECT_FALSE(ShowWindow(frame, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(panel));
    std::vector<Received> shown = top.Only({WM_SHOWWINDOW});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].wParam, static_cast<WPARAM>(TRUE));
    EXPECT_TRUE(ShowWindow(frame, SW_SHOW));
    EXPECT_TRUE(ShowWindow(frame, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(frame));

    top.Take();
    ASSERT_TRUE(SetWindowPos(frame, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW));
    EXPECT_TRUE(GetWindowLongA(frame, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_TRUE(IsWindowVisible(frame));
    std::vector<Received> changed = top.Only({WM_WINDOWPOSCHANGED});
    ASSERT_EQ(changed.size(), 1u);
    ASSERT_TRUE(SetWindowPos(frame, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_FALSE(GetWindowLongA(frame, GWL_EXSTYLE) & WS_EX_TOPMOST);
    DestroyWindow(frame);
}

// Disabling a window is its WS_DISABLED bit, told to it once per change.
TEST(Geometry, EnableWindowTellsTheWindowOncePerChange)
{
    Recorder recorder;
    HWND frame = MakeWindow(recorder, WS_POPUP);
    recorder.Take();
    EXPECT_TRUE(IsWindowEnabled(frame));
    EXPECT_FALSE(EnableWindow(frame, FALSE));
    EXPECT_FALSE(IsWindowEnabled(frame));
    EXPECT_TRUE(EnableWindow(frame, FALSE));
    EXPECT_TRUE(EnableWindow(frame, TRUE));
    EXPECT_TRUE(IsWindowEnabled(frame));
    std::vector<Received> told = recorder.Only({WM_ENABLE});
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].wParam, static_cast<WPARAM>(FALSE));
    EXPECT_EQ(told[1].wParam, static_cast<WPARAM>(TRUE));
    DestroyWindow(frame);
    EXPECT_FALSE(IsWindowEnabled(frame));
}

// The default procedure: the system menu's minimise, maximise (to the work
// area), restore and close, the shutdown query, and the window text.
TEST(Geometry, DefaultProcedureSystemCommandsAndText)
{
    win32::SetScreenSize(1024, 768);
    win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
    Recorder recorder;
    HWND window = MakeWindow(recorder, WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 50, 60, 640, 480);
    recorder.Take();
    SendMessageA(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsIconic(window));
    std::vector<Received> sizes = recorder.Only({WM_SIZE});
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].wParam, SIZE_MINIMIZED);
    SendMessageA(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_FALSE(IsIconic(window));

    SendMessageA(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    EXPECT_TRUE(IsZoomed(window));
    RECT r;
    GetWindowRect(window, &r);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.bottom, 738);
    EXPECT_EQ(r.right, 1024);
    ShowWindow(window, SW_RESTORE);
    GetWindowRect(window, &r);
    EXPECT_EQ(r.left, 50);
    EXPECT_EQ(r.bottom, 540);

    EXPECT_EQ(SendMessageA(window, WM_QUERYENDSESSION, 0, 0), TRUE);
    ASSERT_TRUE(SetWindowTextA(window, "CamWard"));
    char text[16];
    EXPECT_EQ(GetWindowTextA(window, text, sizeof text), 7);
    EXPECT_STREQ(text, "CamWard");
    EXPECT_EQ(GetWindowTextA(window, text, 4), 3);
    EXPECT_STREQ(text, "Cam");
    EXPECT_EQ(FindWindowA("CAMWARDTESTWINDOW", "camward"), window);

    SendMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(FindWindowA("CamWardTestWindow", "CamWard"), nullptr);
}

// ---- the screen, the task bar, system parameters ----

// The work area beside the task bar, wherever a test puts it, and the task
// bar itself as a window of its class; with no task bar, the whole screen.
TEST(Display, TaskbarPlacementAndWorkArea)
{
    ASSERT_TRUE(win32::SetScreenSize(1280, 1024));
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1024);
    struct Case {
        const char* where;
        RECT bar;
        RECT work;
    } cases[] = {
        {"bottom", {0, 994, 1280, 1024}, {0, 0, 1280, 994}},
        {"top", {0, 0, 1280, 30}, {0, 30, 1280, 1024}},
        {"left", {0, 0, 60, 1024}, {60, 0, 1280, 1024}},
        {"right", {1220, 0, 1280, 1024}, {0, 0, 1220, 1024}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(win32::SetTaskbarRect(c.bar));
        RECT work{};
        ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
        EXPECT_EQ(work.left, c.work.left) << c.where;
        EXPECT_EQ(work.top, c.work.top) << c.where;
        EXPECT_EQ(work.right, c.work.right) << c.where;
        EXPECT_EQ(work.bottom, c.work.bottom) << c.where;
        HWND bar = FindWindowA("Shell_TrayWnd", nullptr);
        ASSERT_NE(bar, nullptr) << c.where;
        RECT r{};
        ASSERT_TRUE(GetWindowRect(bar, &r));
        EXPECT_EQ(r.top, c.bar.top) << c.where;
        EXPECT_EQ(r.right, c.bar.right) << c.where;
    }
    ASSERT_TRUE(win32::SetTaskbarRect(std::nullopt));
    EXPECT_EQ(FindWindowA("Shell_TrayWnd", nullptr), nullptr);
    RECT work{};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_EQ(work.bottom, 1024);
}

// The screen-saver switch writes the user's setting on the machine root
// (never the host's), where the other program and the next run see it.
TEST(Display, ScreenSaverFlagIsTheUsersSettingOnTheRoot)
{
    BOOL active = FALSE;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &active, 0));
    EXPECT_TRUE(active) << "Windows' default is on";
    ASSERT_TRUE(SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, FALSE, nullptr, SPIF_SENDWININICHANGE));
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &active, 0));
    EXPECT_FALSE(active);

    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Control Panel\\Desktop", 0, KEY_READ, &key), ERROR_SUCCESS);
    char value[8] = {};
    DWORD size = sizeof value;
    ASSERT_EQ(RegQueryValueExA(key, "ScreenSaveActive", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_STREQ(value, "0");

    ASSERT_TRUE(SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, TRUE, nullptr, SPIF_SENDWININICHANGE));
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &active, 0));
    EXPECT_TRUE(active);
    EXPECT_FALSE(SystemParametersInfoA(0x9999, 0, nullptr, 0));
}

}  // namespace
