// camward-selfcheck: exercises the stand-ins on the machine root the way the
// programs will use them, says what it checked, and exits 0 when all is well
// (1 otherwise). It leaves nothing behind but what any program leaves: the
// registered message name and the lock file of its window slot.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <cstring>

#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/ini.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/section.h"
#include "win32/sync.h"
#include "win32/window.h"

namespace {

// Runs eight checks in turn, each of which tries one area of the Win32 layer, writes a sentence
// into its detail argument and returns whether it passed. Checks that need a second process start
// this executable again with a --probe argument, which main handles before it runs any check. The
// probe answers by exit status, and for messages also by a printed line. Parent and probe have to
// agree on names, on the fill pattern and on the argument spelling. Main prints a result per check
// and carries on after a failure.
bool Registry(std::string& detail)
{
    const char* path = "Software\\CamWard SelfCheck";
    HKEY key;
    LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // The comma operator assigns the text first and then yields false as the return value. The
    // other checks use the same form.
    if (rc != ERROR_SUCCESS) return detail = "create failed, error " + std::to_string(rc), false;
    // RegQueryValueExA takes the buffer's capacity in size and stores the number of bytes there,
    // so it must be set before the call.
    DWORD written = 0x5A17, read = 0, size = sizeof read, type = 0;
    rc = RegSetValueExA(key, "Probe", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written), sizeof written);
    // The name is read back in lower case because registry value names ignore case. The query runs
    // only after a successful write, so rc keeps the first error.
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExA(key, "probe", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
    // Closing and deleting come before the result is examined, so a failed write or read leaves no
    // test key either.
    RegCloseKey(key);
    RegDeleteTreeA(HKEY_CURRENT_USER, path);
    if (rc != ERROR_SUCCESS) return detail = "write/read failed, error " + std::to_string(rc), false;
    if (type != REG_DWORD || read != written) return detail = "read back a different value", false;
    detail = "wrote and read back HKCU\\" + std::string(path) + " in " + win32::RegistryStorePath().string();
    return true;
}

bool Ini(std::string& detail)
{
    const char* file = "C:\\camward-selfcheck.ini";
    // The reads change the case of the section and key names, which must not matter. Their
    // defaults tell the outcomes apart: -1 would mean that the stored 42 was not found, while 7
    // must come back for the missing key.
    bool ok = WritePrivateProfileStringA("Check", "Value", "42", file) &&
              GetPrivateProfileIntA("CHECK", "value", -1, file) == 42 &&
              GetPrivateProfileIntA("Check", "Missing", 7, file) == 7;
    // The file is removed whether or not the check passed. The error_code overload keeps a failed
    // removal from throwing.
    std::error_code ec;
    std::filesystem::remove(*win32::MapPath(file), ec);
    detail = ok ? "wrote and read back C:\\camward-selfcheck.ini"
                : "cannot write and read back C:\\camward-selfcheck.ini (has camward-install set up this root?)";
    return ok;
}

// The second process of the mutex check: exits 0 when it sees the mutex
// exist and cannot take it.
int ProbeMutex(const char* name)
{
    // CreateMutexA opens an existing mutex of that name and reports this through the last error,
    // which must be read before the wait can change it. A wait of 0 returns at once, with
    // WAIT_TIMEOUT while another process owns the mutex. If the name were not shared, this call
    // would create a new mutex and the probe would exit 1.
    HANDLE other = CreateMutexA(nullptr, FALSE, name);
    bool seen = other != nullptr && GetLastError() == static_cast<DWORD>(ERROR_ALREADY_EXISTS) &&
                WaitForSingleObject(other, 0) == WAIT_TIMEOUT;
    return seen ? 0 : 1;
}

// A second process must see the mutex this one holds.
bool Mutex(std::string& detail)
{
    // The process id in the name keeps two runs at the same time from meeting in one mutex.
    std::string name = "CamWard SelfCheck " + std::to_string(getpid());
    // TRUE makes this thread the owner from the start, so the mutex is held before the child
    // exists.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
    if (mutex == nullptr) return detail = "create failed, error " + std::to_string(GetLastError()), false;
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        execl("/proc/self/exe", "camward-selfcheck", "--probe-mutex", name.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 makes the check fail.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The mutex is released only after the child has ended; any earlier and the probe could take
    // it.
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    // A child killed by a signal has no exit status, so a normal exit is required as well as
    // status 0.
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    detail = ok ? "a second process saw \"" + name + "\" held" : "a second process could take a held mutex";
    return ok;
}

// Tests repeating timers on a clock moved by hand, then the real tick count against a real sleep.
bool Clock(std::string& detail)
{
    win32::ManualClock manual;
    std::vector<DWORD> fired;
    {
        win32::ScopedClock use(manual);
        // While the scoped clock is in force, GetTickCount reads the manual clock, so the callback
        // records simulated times. One advance of 3000 must fire the timer three times, with the
        // clock standing at each due time.
        win32::ClockTimer timer([&] { fired.push_back(GetTickCount()); });
        timer.Start(1000);
        manual.Advance(3000);
    }
    // Comparing the whole list catches missing, extra and late firings alike.
    if (fired != std::vector<DWORD>{1000, 2000, 3000}) return detail = "a manual-clock timer fired off time", false;
    DWORD before = GetTickCount();
    Sleep(20);
    // Unsigned subtraction stays right when the count wraps: from 0xFFFFFFF6 to 10 it gives 20.
    // Only a lower bound is checked, since a busy machine may sleep longer.
    DWORD elapsed = GetTickCount() - before;
    if (elapsed < 20) return detail = "the tick count moved " + std::to_string(elapsed) + " ms in a 20 ms sleep", false;
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[64];
    std::snprintf(text, sizeof text, "timers on time; local time %04u-%02u-%02u %02u:%02u:%02u", now.wYear,
                  now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    detail = text;
    return true;
}

// Runs this program again with `args` and returns its exit status (-1 when
// it did not exit normally); its first output line goes to `line`.
int RunSelf(const std::vector<std::string>& args, std::string* line = nullptr)
{
    int out[2];
    if (pipe(out) != 0) return -1;
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        // The child's standard output becomes the pipe. The original descriptors are then no
        // longer needed and are closed.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // execv takes pointers to writable characters, so the arguments are copied. The pointers
        // refer into self and copy, which must stay unchanged until the call.
        std::vector<char*> argv;
        std::string self = "camward-selfcheck";
        argv.push_back(self.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    // The parent must close its own write end, or the read loop would never see the end of the
    // output.
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Waiting comes after reading to the end: a child that filled the pipe would block, and both
    // processes would wait for each other.
    waitpid(child, &status, 0);
    // Without a newline, find returns npos and substr takes the whole text.
    if (line != nullptr) *line = text.substr(0, text.find('\n'));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Windows and messages as the programs use them: a streaming thread posts
// and sends to a window of this thread, which pumps; a timer fires on time.
bool Windows(std::string& detail)
{
    // A window procedure is a plain function pointer, so the lambda cannot capture and uses
    // statics instead. They are reset below because they would keep their values from an earlier
    // call.
    static int received = 0;
    static bool inOrder = true;
    received = 0;
    inOrder = true;
    WNDCLASSA wc{};
    wc.lpszClassName = "CamWardSelfCheck";
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_USER) {
            // Each post carries its index, which must equal the number received so far: after
            // three posts the next must carry 3.
            if (static_cast<int>(wParam) != received) inOrder = false;
            ++received;
            return 0;
        }
        // The reply is twice the argument, so the 21 sent below must come back as 42.
        if (message == WM_USER + 1) return static_cast<LRESULT>(wParam) * 2;
        return DefWindowProcA(hwnd, message, wParam, lParam);
    };
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, "CamWardSelfCheck", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) return detail = "cannot create a window, error " + std::to_string(GetLastError()), false;
    constexpr int kPosts = 200;
    LRESULT sent = 0;
    std::thread streaming([&] {
        for (int i = 0; i < kPosts; ++i) PostMessageA(window, WM_USER, static_cast<WPARAM>(i), 0);
        // SendMessageA blocks until the window's thread has handled the message. The result is
        // read only after the join, so it needs no lock.
        sent = SendMessageA(window, WM_USER + 1, 21, 0);
        // GetMessageA returns 0 for WM_QUIT, which ends the loop below. It is posted last so that
        // the posts and the send are handled first.
        PostMessageA(window, WM_QUIT, 0, 0);
    });
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    // Joining before the loop would deadlock, as the send needs this thread to pump.
    streaming.join();

    win32::ManualClock clock;
    std::int64_t firedAt = -1;
    {
        win32::ScopedClock use(clock);
        SetTimer(window, 1, 1000, nullptr);
        // The timer is due at 1000. At 999 nothing may be waiting, and one more millisecond must
        // make it fire. A message found early leaves firedAt at -1, which fails the check.
        clock.Advance(999);
        bool early = PeekMessageA(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE) != 0;
        clock.Advance(1);
        if (!early && PeekMessageA(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) firedAt = clock.NowMs();
        KillTimer(window, 1);
    }
    // The window goes before its class, because a class still in use cannot be unregistered. Both
    // are removed before the results are judged, so a failure cleans up too.
    DestroyWindow(window);
    UnregisterClassA("CamWardSelfCheck", nullptr);
    if (received != kPosts || !inOrder) return detail = "posts from another thread were lost or reordered", false;
    if (sent != 42) return detail = "a send from another thread got a wrong answer", false;
    if (firedAt != 1000) return detail = "a timer did not fire when due", false;
    detail = std::to_string(kPosts) + " posts and a send from another thread arrived in order; timer on time";
    return true;
}

// The companion's registered message gets the same id in another process.
bool Messages(std::string& detail)
{
    const char* name = "CamWard has been launched!";
    UINT id = RegisterWindowMessageA(name);
    std::string other;
    // An id of 0 means that registration failed, and then no child is started. Otherwise the child
    // prints its own id, and its first line arrives in other.
    if (id == 0 || RunSelf({"--probe-message", name}, &other) != 0)
        return detail = "cannot register window messages in " + (win32::MachineRoot() / "objects").string(), false;
    if (other != std::to_string(id)) return detail = "another process got id " + other + " for id " + std::to_string(id), false;
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\" is 0x%04X in two processes", name, id);
    detail = text;
    return true;
}

// A second process reads what this one wrote into a named section.
bool Section(std::string& detail)
{
    std::string name = "CamWard SelfCheck " + std::to_string(getpid());
    // INVALID_HANDLE_VALUE asks for shared memory with no file of the caller's behind it.
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, name.c_str());
    if (section == nullptr) return detail = "cannot create a shared section, error " + std::to_string(GetLastError()), false;
    // A length of 0 maps the section to its end.
    auto* view = static_cast<unsigned char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    // The values wrap at 256, so view[37] holds 259 - 256 = 3. ProbeSection repeats this formula,
    // and the two must change together.
    if (view != nullptr)
        for (int i = 0; i < 65536; ++i) view[i] = static_cast<unsigned char>(i * 7);
    // The handle and the view stay open until the child has finished, since a named section can
    // vanish once nothing refers to it.
    int status = RunSelf({"--probe-section", name});
    UnmapViewOfFile(view);
    CloseHandle(section);
    if (status != 0) return detail = "a second process could not read the shared section", false;
    detail = "a second process read 64 KB from \"" + name + "\"";
    return true;
}

// Opens the section without creating it, so a name that is not shared fails here. The result
// becomes the exit status: 0 for a full match, 1 otherwise.
int ProbeSection(const char* name)
{
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (section == nullptr) return 1;
    auto* view = static_cast<const unsigned char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 65536));
    if (view == nullptr) return 1;
    for (int i = 0; i < 65536; ++i)
        if (view[i] != static_cast<unsigned char>(i * 7)) return 1;
    return 0;
}

bool Drives(std::string& detail)
{
    char drives[128];
    DWORD length = GetLogicalDriveStringsA(sizeof drives, drives);
    // The length leaves out the final null, and a value as large as the buffer or larger means
    // that the list did not fit.
    if (length == 0 || length >= sizeof drives) return detail = "no drives (has camward-install set up this root?)", false;
    ULARGE_INTEGER free, total;
    if (!GetDiskFreeSpaceExA("C:\\", &free, &total, nullptr))
        return detail = "cannot measure the free space of C:, error " + std::to_string(GetLastError()), false;
    std::string list;
    // The list is a run of null-terminated strings ended by an empty one. For "C:\" the pointer
    // moves 4 places, 3 characters and the null.
    for (const char* d = drives; *d != '\0'; d += std::strlen(d) + 1) list += std::string(list.empty() ? "" : " ") + d;
    char text[160];
    // Sizes are divided by 2 to the 30th, so 1610612736 bytes print as 1.5 GB. A drive type other
    // than fixed is reported but does not fail the check.
    std::snprintf(text, sizeof text, "%s; C: %s, %.1f GB free of %.1f GB", list.c_str(),
                  GetDriveTypeA("C:\\") == DRIVE_FIXED ? "fixed" : "not fixed", free.QuadPart / 1073741824.0,
                  total.QuadPart / 1073741824.0);
    detail = text;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // The probe modes come first, so a child answers its one question and never runs the checks,
    // which would start further children.
    if (argc == 3 && std::string(argv[1]) == "--probe-mutex") return ProbeMutex(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--probe-section") return ProbeSection(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--probe-message") {
        // RunSelf reads this line from the pipe and Messages compares it as text, so the format
        // must stay a plain decimal number.
        std::printf("%u\n", RegisterWindowMessageA(argv[2]));
        return 0;
    }
    struct Check {
        const char* name;
        std::function<bool(std::string&)> run;
    } checks[] = {
        {"registry", Registry},
        {"ini", Ini},
        {"mutex", Mutex},
        {"clock", Clock},
        {"windows", Windows},
        {"messages", Messages},
        {"section", Section},
        {"drives", Drives},
    };
    std::printf("camward-selfcheck: machine root %s\n", win32::MachineRoot().c_str());
    int failed = 0;
    for (const Check& check : checks) {
        std::string detail;
        bool ok = check.run(detail);
        std::printf("%-6s %-9s %s\n", ok ? "ok" : "FAILED", check.name, detail.c_str());
        // Flushing after each result keeps it visible even if a later check hangs or crashes.
        std::fflush(stdout);
        if (!ok) ++failed;
    }
    std::printf("camward-selfcheck: %s\n", failed == 0 ? "all checks passed" : "some checks FAILED");
    return failed == 0 ? 0 : 1;
}
