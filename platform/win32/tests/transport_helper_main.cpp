// The other processes of the transport tests. Starts the message transport,
// makes one top-level window and prints "ready <window id> <slot>". Every
// message from WM_USER up that reaches the window is printed as
// "got <message> <wParam> <lParam> <ui>", <ui> being 1 when it ran on the
// thread that made the window. A message 0x8001 (WM_APP + 1) is answered
// from the window's thread: 0x8002 is posted to the window in its wParam,
// with its lParam.
//
// Commands on stdin, one a line (numbers in decimal):
//   post HWND MSG W L        posts; prints "posted <result> <last error>"
//   broadcast MSG W L        posts to HWND_BROADCAST; prints "broadcast <result>"
//   iswindow HWND            prints "iswindow <result>"
//   peer-user UID            accepts only that user's processes; prints "peer-user"
//   wait-refused N           prints "refused N" once N connections were refused
//   counters D X R M         waits until the receiver has delivered D, dropped X,
//                            refused R and found M malformed (what it saw before an
//                            answer may still be counting); prints
//                            "counters <delivered> <dropped> <refused> <malformed>"
//   destroy                  destroys the window; prints "destroyed"
//   exit                     ends the message loop (end of input does too)
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "win32/errors.h"
#include "win32/message.h"
#include "win32/transport.h"
#include "win32/window.h"

namespace {

constexpr UINT kEcho = 0x8001;
constexpr UINT kEchoReply = 0x8002;
constexpr UINT kDestroy = WM_APP + 77;

std::mutex g_out;
DWORD g_uiThread = 0;

void Say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

DWORD ThisThread() { return static_cast<DWORD>(syscall(SYS_gettid)); }

LRESULT CALLBACK HelperProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= WM_USER) {
        std::ostringstream line;
        line << "got " << message << " " << wParam << " " << lParam << " " << (ThisThread() == g_uiThread ? 1 : 0);
        Say(line.str());
        if (message == kEcho) PostMessageA(HandleFromId<HWND>(static_cast<std::uint32_t>(wParam)), kEchoReply, 0, lParam);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

HWND Window(unsigned long long id) { return HandleFromId<HWND>(static_cast<std::uint32_t>(id)); }

void ReadCommands(DWORD uiThread)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "post") {
            unsigned long long hwnd = 0, msg = 0, w = 0;
            long long l = 0;
            in >> hwnd >> msg >> w >> l;
            SetLastError(0);
            BOOL ok = PostMessageA(Window(hwnd), static_cast<UINT>(msg), static_cast<WPARAM>(w), static_cast<LPARAM>(l));
            Say("posted " + std::to_string(ok) + " " + std::to_string(GetLastError()));
        } else if (command == "broadcast") {
            unsigned long long msg = 0, w = 0;
            long long l = 0;
            in >> msg >> w >> l;
            BOOL ok = PostMessageA(HWND_BROADCAST, static_cast<UINT>(msg), static_cast<WPARAM>(w), static_cast<LPARAM>(l));
            Say("broadcast " + std::to_string(ok));
        } else if (command == "iswindow") {
            unsigned long long hwnd = 0;
            in >> hwnd;
            Say("iswindow " + std::to_string(IsWindow(Window(hwnd))));
        } else if (command == "peer-user") {
            unsigned long long uid = 0;
            in >> uid;
            win32::SetMessagePeerUser(static_cast<uid_t>(uid));
            Say("peer-user");
        } else if (command == "wait-refused") {
            unsigned long long n = 0;
            in >> n;
            if (win32::WaitForMessageTransport([&](const win32::TransportCounters& c) { return c.refused >= n; }, 30000))
                Say("refused " + std::to_string(n));
            else
                Say("timeout");
        } else if (command == "counters") {
            std::uint64_t d = 0, x = 0, r = 0, m = 0;
            in >> d >> x >> r >> m;
            win32::WaitForMessageTransport(
                [&](const win32::TransportCounters& c) {
                    return c.delivered == d && c.dropped == x && c.refused == r && c.malformed == m;
                },
                20000);
            win32::TransportCounters c = win32::MessageTransportCounters();
            Say("counters " + std::to_string(c.delivered) + " " + std::to_string(c.dropped) + " " +
                std::to_string(c.refused) + " " + std::to_string(c.malformed));
        } else if (command == "destroy") {
            PostThreadMessageA(uiThread, kDestroy, 0, 0);
        } else if (command == "exit") {
            break;
        }
    }
    PostThreadMessageA(uiThread, WM_QUIT, 0, 0);
}

}  // namespace

int main()
{
    g_uiThread = ThisThread();
    if (!win32::StartMessageTransport()) {
        Say("failed transport " + std::to_string(GetLastError()));
        return 1;
    }
    WNDCLASSA wc{};
    wc.lpfnWndProc = HelperProc;
    wc.lpszClassName = "TransportHelper";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, "TransportHelper", "helper", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
    if (window == nullptr) {
        Say("failed window");
        return 1;
    }
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before commands post to it
    Say("ready " + std::to_string(HandleToId(window)) + " " + std::to_string(win32::ProcessSlot()));
    std::thread reader(ReadCommands, g_uiThread);
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == nullptr && msg.message == kDestroy) {
            DestroyWindow(window);
            Say("destroyed");
            continue;
        }
        DispatchMessageA(&msg);
    }
    reader.join();
    win32::StopMessageTransport();
    return 0;
}
