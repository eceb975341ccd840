// camward-selfcheck: exercises the stand-ins on the machine root the way the
// programs will use them, says what it checked, and exits 0 when all is well
// (1 otherwise). It leaves nothing behind.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/ini.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/sync.h"

namespace {

bool Registry(std::string& detail)
{
    const char* path = "Software\\CamWard SelfCheck";
    HKEY key;
    LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return detail = "create failed, error " + std::to_string(rc), false;
    DWORD written = 0x5A17, read = 0, size = sizeof read, type = 0;
    rc = RegSetValueExA(key, "Probe", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written), sizeof written);
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExA(key, "probe", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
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
    bool ok = WritePrivateProfileStringA("Check", "Value", "42", file) &&
              GetPrivateProfileIntA("CHECK", "value", -1, file) == 42 &&
              GetPrivateProfileIntA("Check", "Missing", 7, file) == 7;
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
    HANDLE other = CreateMutexA(nullptr, FALSE, name);
    bool seen = other != nullptr && GetLastError() == static_cast<DWORD>(ERROR_ALREADY_EXISTS) &&
                WaitForSingleObject(other, 0) == WAIT_TIMEOUT;
    return seen ? 0 : 1;
}

// A second process must see the mutex this one holds.
bool Mutex(std::string& detail)
{
    std::string name = "CamWard SelfCheck " + std::to_string(getpid());
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
    if (mutex == nullptr) return detail = "create failed, error " + std::to_string(GetLastError()), false;
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        execl("/proc/self/exe", "camward-selfcheck", "--probe-mutex", name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    detail = ok ? "a second process saw \"" + name + "\" held" : "a second process could take a held mutex";
    return ok;
}

bool Clock(std::string& detail)
{
    win32::ManualClock manual;
    std::vector<DWORD> fired;
    {
        win32::ScopedClock use(manual);
        win32::ClockTimer timer([&] { fired.push_back(GetTickCount()); });
        timer.Start(1000);
        manual.Advance(3000);
    }
    if (fired != std::vector<DWORD>{1000, 2000, 3000}) return detail = "a manual-clock timer fired off time", false;
    DWORD before = GetTickCount();
    Sleep(20);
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--probe-mutex") return ProbeMutex(argv[2]);
    struct Check {
        const char* name;
        std::function<bool(std::string&)> run;
    } checks[] = {
        {"registry", Registry},
        {"ini", Ini},
        {"mutex", Mutex},
        {"clock", Clock},
    };
    std::printf("camward-selfcheck: machine root %s\n", win32::MachineRoot().c_str());
    int failed = 0;
    for (const Check& check : checks) {
        std::string detail;
        bool ok = check.run(detail);
        std::printf("%-6s %-9s %s\n", ok ? "ok" : "FAILED", check.name, detail.c_str());
        std::fflush(stdout);
        if (!ok) ++failed;
    }
    std::printf("camward-selfcheck: %s\n", failed == 0 ? "all checks passed" : "some checks FAILED");
    return failed == 0 ? 0 : 1;
}
