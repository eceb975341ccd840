// Stands in for CamWard in CamWardMate's tests, as the companion sees it:
// one copy at a time (CamWard's instance mutex), a main window, the
// announcement "CamWard has been launched!" to every top-level window, and
// CamWard's side of the companion messages. It runs as a process of its
// own, started through the shell by the mate under test.
//
// What each start does is the first line of <root>/fake-camward.modes
// (taken off the file), "announce" when there is none:
//   announce  announce itself and answer messages until asked to close;
//   silent    answer messages but never announce (a start that hangs);
//   exit      end at once (a start that fails).
// Every event is a line of <root>/fake-camward.log: "<pid> <event> [value]".
// Two messages from the test play CamWard's recording: 0xA001 posts
// "recording stopped" to the mate; 0xA002 ends the process at once, as a
// crash would.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CompanionMessages.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/sync.h"
#include "win32/transport.h"
#include "win32/window.h"

namespace {

constexpr UINT kStopRecording = 0xA001;
constexpr UINT kCrash = 0xA002;

HWND g_window = nullptr;
HWND g_mate = nullptr;
UINT g_mateLaunched = 0;

void Log(const std::string& event, unsigned long long value = 0, bool withValue = false)
{
    std::string line = std::to_string(getpid()) + " " + event;
    if (withValue) line += " " + std::to_string(value);
    line += "\n";
    const std::string path = (win32::MachineRoot() / "fake-camward.log").string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line.data(), line.size()) < 0) {
        // Nothing to do: the test then misses the line and says so.
    }
    close(fd);
}

// Takes the first line of the modes file.
std::string NextMode()
{
    const std::string path = (win32::MachineRoot() / "fake-camward.modes").string();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return "announce";
    flock(fd, LOCK_EX);
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }
    std::string mode = lines.empty() ? "announce" : lines.front();
    if (!lines.empty()) {
        std::ofstream out(path, std::ios::trunc);
        for (size_t i = 1; i < lines.size(); ++i) out << lines[i] << "\n";
    }
    flock(fd, LOCK_UN);
    close(fd);
    return mode;
}

WPARAM Id(HWND window) { return HandleToId(window); }

LRESULT CALLBACK CamWardProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == g_mateLaunched && g_mateLaunched != 0) {
        g_mate = HandleFromId<HWND>(static_cast<std::uint32_t>(wParam));
        Log("mate-announced", wParam, true);
        PostMessageA(g_mate, WM_CAMWARD_HANDLE, Id(g_window), 0);
        return 0;
    }
    switch (message) {
    case WM_MATE_HANDLE:
        g_mate = HandleFromId<HWND>(static_cast<std::uint32_t>(wParam));
        Log("mate", wParam, true);
        return 0;
    case WM_MATE_EXITING:
        Log("mate-exiting");
        g_mate = nullptr;
        return 0;
    case WM_MATE_EXIT:
        Log("mate-exit");
        return 0;
    case WM_CAMWARD_CLOSE:
        Log("close");
        if (g_mate != nullptr) PostMessageA(g_mate, WM_CAMWARD_CLOSING, 0, 0);
        PostQuitMessage(0);
        return 0;
    case kStopRecording:
        Log("stopped");
        if (g_mate != nullptr) PostMessageA(g_mate, WM_CAMWARD_RECORDSTOPPED, 0, 0);
        return 0;
    case kCrash:
        Log("crash");
        _exit(3);
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

}  // namespace

int main()
{
    // Never outlive the test that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string mode = NextMode();
    Log("started " + mode);
    if (mode == "exit") return 1;

    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Lantern Surveillance - Quentar Corporation");
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        Log("second");
        return 0;
    }
    if (!win32::StartMessageTransport()) {
        Log("no-transport");
        return 2;
    }
    g_mateLaunched = RegisterWindowMessageA(kMateLaunchedMessage);
    WNDCLASSA wc{};
    wc.lpfnWndProc = CamWardProc;
    wc.lpszClassName = "FakeCamWard";
    RegisterClassA(&wc);
    g_window = CreateWindowExA(0, "FakeCamWard", "CamWard", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                               nullptr);
    if (g_window == nullptr) {
        Log("no-window");
        return 2;
    }
    if (mode == "announce") {
        PostMessageA(HWND_BROADCAST, RegisterWindowMessageA(kCamWardLaunchedMessage), Id(g_window), 0);
        Log("announced", Id(g_window), true);
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    Log("ended");
    win32::StopMessageTransport();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}
