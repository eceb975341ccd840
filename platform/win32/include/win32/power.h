// Shutting the machine down: the process token with its shutdown privilege,
// and ExitWindowsEx.
//
// What the machine does is a PowerControl's business. On a machine root made
// for tests (IsTestMachine) the default control only answers "done": nothing
// is ever powered off, whatever the test does. Anywhere else the default asks
// the system: the privilege can be enabled when the user is root or the login
// manager allows this user to power off (`busctl ... CanPowerOff` answers
// "yes" or "challenge"); ExitWindowsEx then runs `systemctl poweroff` (or
// `reboot`) without asking for a password and reports failure when the system
// refuses. A test installs a recording fake with SetPowerControl.
//
// Every ExitWindowsEx is recorded ("ExitWindowsEx", flags, reason) in
// RecordedCalls and <root>/system-calls.log.
#pragma once

#include "win32/types.h"

inline constexpr LONG ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr LONG ERROR_NO_SUCH_PRIVILEGE = 1313;

inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";

inline constexpr UINT EWX_LOGOFF = 0x00000000;
inline constexpr UINT EWX_SHUTDOWN = 0x00000001;
inline constexpr UINT EWX_REBOOT = 0x00000002;
inline constexpr UINT EWX_FORCE = 0x00000004;
inline constexpr UINT EWX_POWEROFF = 0x00000008;
inline constexpr UINT EWX_FORCEIFHUNG = 0x00000010;

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
// One privilege inline; more follow it in a larger buffer, as on Windows.
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};

// A pseudo handle for the calling process; closing it does nothing.
HANDLE GetCurrentProcess();
// The process's token; its privileges are the process's, shared by every
// handle to it. Close it with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// Only the local machine (a null or empty system name) and only the
// privileges the suite uses: SeShutdownPrivilege. Others give
// ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID* luid);
// As on Windows: TRUE even when a privilege could not be enabled, with
// GetLastError ERROR_NOT_ALL_ASSIGNED (ERROR_SUCCESS when all were). Needs
// TOKEN_ADJUST_PRIVILEGES, and TOKEN_QUERY for `previousState`.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);
// EWX_SHUTDOWN, EWX_POWEROFF (power off) and EWX_REBOOT need the shutdown
// privilege enabled (else ERROR_PRIVILEGE_NOT_HELD); logging off is not
// offered (ERROR_NOT_SUPPORTED). TRUE once the system has accepted the
// request.
BOOL ExitWindowsEx(UINT flags, DWORD reason);

namespace win32 {

enum class PowerAction { PowerOff, Reboot };

class PowerControl {
public:
    virtual ~PowerControl() = default;
    // The privilege step: whether this user may shut the machine down.
    virtual bool MayShutDown() = 0;
    // Asks for the shutdown; `force`: without waiting for programs to end.
    // False when the system refused.
    virtual bool ShutDown(PowerAction action, bool force) = 0;
};

// Installs `control` for this process (null restores the default); returns
// the previous one. The caller keeps ownership.
PowerControl* SetPowerControl(PowerControl* control);

}  // namespace win32
