// The process token's shutdown privilege and ExitWindowsEx over a power
// control: on a test machine one that never powers anything off, elsewhere
// the system's login manager.
#include "win32/power.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/strings.h"
#include "win32/sync.h"
#include "win32/system.h"

extern char** environ;

namespace win32 {

namespace {

constexpr LUID kShutdownPrivilege = {19, 0};

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

class Token : public KernelObject {
public:
    explicit Token(DWORD access) : access(access) {}
    // Not a waitable object.
    bool CanTake() override { return false; }
    const DWORD access;
};

// The privileges belong to the process, not to a handle of its token.
std::atomic<bool> shutdownEnabled{false};

// Runs a program found on PATH with `args`, its output to `output` (when
// given); its exit status, or -1 when it could not be run.
int RunProgram(const std::vector<std::string>& args, std::string* output)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return -1;
    }
    std::string out;
    char buffer[256];
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A machine root made for tests: the request is answered as a machine that
// allows it would answer, and nothing happens.
class TestMachinePower : public PowerControl {
public:
    bool MayShutDown() override { return true; }
    bool ShutDown(PowerAction, bool) override { return true; }
};

// The host: root may always; anyone else as the login manager says. The
// request goes to systemctl, which refuses rather than ask for a password.
class SystemPower : public PowerControl {
public:
    bool MayShutDown() override
    {
        if (geteuid() == 0) return true;
        std::string answer;
        if (RunProgram({"busctl", "--system", "--timeout=5", "call", "org.freedesktop.login1",
                        "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "CanPowerOff"},
                       &answer) != 0)
            return false;
        // The reply reads: s "yes"
        return answer.find("\"yes\"") != std::string::npos || answer.find("\"challenge\"") != std::string::npos;
    }
    bool ShutDown(PowerAction action, bool force) override
    {
        std::vector<std::string> args = {"systemctl", "--no-ask-password"};
        if (force) args.push_back("--check-inhibitors=no");
        args.push_back(action == PowerAction::Reboot ? "reboot" : "poweroff");
        return RunProgram(args, nullptr) == 0;
    }
};

struct Installed {
    std::mutex mu;
    PowerControl* control = nullptr;  // guarded by mu
};

Installed& Current()
{
    static Installed* installed = new Installed;
    return *installed;
}

// The control for this call. The test machine is asked every time, so a
// root made for tests never reaches the system's.
PowerControl& Control()
{
    static TestMachinePower* testMachine = new TestMachinePower;
    static SystemPower* system = new SystemPower;
    Installed& installed = Current();
    {
        std::lock_guard<std::mutex> guard(installed.mu);
        if (installed.control != nullptr) return *installed.control;
    }
    if (IsTestMachine()) return *testMachine;
    return *system;
}

std::string Hex(UINT value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace

PowerControl* SetPowerControl(PowerControl* control)
{
    Installed& installed = Current();
    std::lock_guard<std::mutex> guard(installed.mu);
    PowerControl* previous = installed.control;
    installed.control = control;
    return previous;
}

}  // namespace win32

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token)
{
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    // Only this process's own token.
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *token = win32::AddKernelObject(std::make_shared<win32::Token>(desiredAccess));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID* luid)
{
    if (luid == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (systemName != nullptr && *systemName != '\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!win32::EqualsNoCase(name, SE_SHUTDOWN_NAME)) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    *luid = win32::kShutdownPrivilege;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength)
{
    auto handle = std::dynamic_pointer_cast<win32::Token>(win32::FindKernelObject(token));
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(handle->access & TOKEN_ADJUST_PRIVILEGES) || (previousState != nullptr && !(handle->access & TOKEN_QUERY))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!disableAllPrivileges && newState == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // What each entry asks: enable (true) or disable the shutdown privilege;
    // entries of other privileges cannot be assigned.
    bool wantShutdown = win32::shutdownEnabled;
    bool touchesShutdown = false;
    bool notAll = false;
    if (disableAllPrivileges) {
        touchesShutdown = true;
        wantShutdown = false;
    } else {
        for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
            if (!win32::SameLuid(entry.Luid, win32::kShutdownPrivilege)) {
                notAll = true;
                continue;
            }
            touchesShutdown = true;
            wantShutdown = (entry.Attributes & SE_PRIVILEGE_ENABLED) && !(entry.Attributes & SE_PRIVILEGE_REMOVED);
        }
    }
    const bool was = win32::shutdownEnabled;
    const bool changes = touchesShutdown && wantShutdown != was;
    if (previousState != nullptr) {
        const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_PRIVILEGES));
        if (returnLength != nullptr) *returnLength = needed;
        if (bufferLength < needed) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
    }
    if (changes && wantShutdown && !win32::Control().MayShutDown()) {
        notAll = true;
    } else if (changes) {
        win32::shutdownEnabled = wantShutdown;
    }
    if (previousState != nullptr) {
        const bool changed = win32::shutdownEnabled != was;
        previousState->PrivilegeCount = changed ? 1 : 0;
        previousState->Privileges[0] = LUID_AND_ATTRIBUTES{win32::kShutdownPrivilege, was ? SE_PRIVILEGE_ENABLED : 0u};
    }
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason)
{
    win32::RecordCall("ExitWindowsEx", {win32::Hex(flags), win32::Hex(reason)});
    if (!(flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF))) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!win32::shutdownEnabled) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    const win32::PowerAction action = (flags & EWX_REBOOT) ? win32::PowerAction::Reboot : win32::PowerAction::PowerOff;
    if (!win32::Control().ShutDown(action, (flags & (EWX_FORCE | EWX_FORCEIFHUNG)) != 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
