// Small system services: sounds, the shell's "open", the Windows version and
// the user's date and time formats. None of them reaches the host's own
// settings.
//
// Every sound request and every shell request is recorded, so a test can
// read what was asked: in this process (RecordedCalls) and, for tests that
// run the programs as processes, as a line in <root>/system-calls.log
// (tab-separated: the call, then its arguments; the file is started afresh
// beyond 1 MB, the previous one kept as system-calls.log.old).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

// ---- sounds (recorded; nothing is played) ----

inline constexpr DWORD SND_SYNC = 0x00000000;
inline constexpr DWORD SND_ASYNC = 0x00000001;
inline constexpr DWORD SND_NODEFAULT = 0x00000002;
inline constexpr DWORD SND_MEMORY = 0x00000004;
inline constexpr DWORD SND_LOOP = 0x00000008;
inline constexpr DWORD SND_NOSTOP = 0x00000010;
inline constexpr DWORD SND_NOWAIT = 0x00002000;
inline constexpr DWORD SND_PURGE = 0x00000040;
inline constexpr DWORD SND_APPLICATION = 0x00000080;
inline constexpr DWORD SND_ALIAS = 0x00010000;
inline constexpr DWORD SND_FILENAME = 0x00020000;

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_ICONHAND = 0x00000010;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
inline constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
inline constexpr UINT MB_ICONASTERISK = 0x00000040;

// A system sound alias ("SystemHand", "SystemAsterisk", ...) or a sound
// file. An unknown alias or a missing file plays the default sound (TRUE)
// unless SND_NODEFAULT (FALSE). A null sound stops the current one.
BOOL PlaySoundA(LPCSTR sound, HMODULE module, DWORD flags);
BOOL MessageBeep(UINT type);
// Frequencies 37-32767 Hz. Returns at once: nothing sounds, so nothing
// is waited for.
BOOL Beep(DWORD frequency, DWORD duration);

// ---- the shell ----

inline constexpr int SE_ERR_FNF = 2;
inline constexpr int SE_ERR_PNF = 3;
inline constexpr int SE_ERR_ACCESSDENIED = 5;
inline constexpr int SE_ERR_NOASSOC = 31;

// "open" (or null): a program (an executable file; "X.exe" also finds the
// program "X" of this host) is started with `parameters` split as Windows
// splits a command line and passed as a list, never through a shell; a
// folder, a document or a URL goes to xdg-open, and the call waits up to
// two seconds of the process's clock for it to fail (it ends at once,
// unsuccessfully, when nothing can open the document). Runs in the folder
// `directory` when given. Returns a value above 32 on success, a different
// one for each call, else SE_ERR_FNF (2) when the file does not exist,
// SE_ERR_NOASSOC (31) when nothing can open it (no xdg-open, or it failed)
// or the operation is not "open". In record mode (see SetShellMode) nothing
// is started, but the answer is the same.
//
// An opener still at work when the call returns (showing the document, or
// slow to find that it cannot) is watched: when it then fails, the
// registered message named win32::kShellOpenFailedMessage is posted to
// `window` (when given), with the value the call returned as wParam and
// SE_ERR_NOASSOC as lParam, so the caller can still report it.
HINSTANCE ShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        INT showCommand);

namespace win32 {
inline constexpr const char* kShellOpenFailedMessage = "Shell open failed";
}  // namespace win32

// ---- the Windows version ----

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;

// The version set in <root>/machine.ini [Version] (Major, Minor, Build,
// ServicePack, CSDVersion); by default Windows XP (5.1.2600) with Service
// Pack 2. dwOSVersionInfoSize must be the size of one of the two records.
BOOL GetVersionExA(OSVERSIONINFOA* info);
BOOL GetVersionExA(OSVERSIONINFOEXA* info);
DWORD GetVersion();

// ---- the user's date and time formats ----

using LCID = DWORD;
using LCTYPE = DWORD;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCTYPE LOCALE_NOUSEROVERRIDE = 0x80000000;
inline constexpr LCTYPE LOCALE_SDATE = 0x0000001D;
inline constexpr LCTYPE LOCALE_STIME = 0x0000001E;
inline constexpr LCTYPE LOCALE_SSHORTDATE = 0x0000001F;
inline constexpr LCTYPE LOCALE_SLONGDATE = 0x00000020;
inline constexpr LCTYPE LOCALE_STIMEFORMAT = 0x00001003;

// The user's settings are HKCU\Control Panel\International (sShortDate,
// sLongDate, sTimeFormat, sDate, sTime) in the registry store of the machine
// root; unset ones, and LOCALE_NOUSEROVERRIDE, give the English (United
// States) formats. Either locale id means the user's settings, as on
// Windows. Size 0 asks for the size needed (with the zero).
int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int size);
BOOL SetLocaleInfoA(LCID locale, LCTYPE type, LPCSTR data);
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();

namespace win32 {

struct RecordedCall {
    std::string call;               // "PlaySound", "MessageBeep", "Beep", "ShellExecute", ...
    std::vector<std::string> args;  // as text: names as given, numbers in decimal, flags in 0x hex
};
std::vector<RecordedCall> RecordedCalls();
void ClearRecordedCalls();
// Records a call of another stand-in the same way.
void RecordCall(std::string call, std::vector<std::string> args);

// Record: the shell starts nothing (the default while CAMWARD_TEST_ROOT is
// set, as it is in every test). Run: it starts programs and opens documents
// (the default otherwise). CAMWARD_SHELL_EXECUTE=run or =record in the
// environment overrides the default; SetShellMode overrides both for this
// process.
enum class ShellMode { Record, Run };
void SetShellMode(ShellMode mode);
ShellMode CurrentShellMode();

// A command line split as Windows splits one: blanks separate, double
// quotes group (a doubled quote inside quotes is a quote), backslashes are
// literal unless they precede a quote (2n backslashes and a quote are n
// backslashes and a quote that groups; 2n+1 are n and a literal quote).
std::vector<std::string> SplitCommandLine(std::string_view parameters);

// Describes the machine's Windows version in machine.ini.
bool SetWindowsVersion(DWORD major, DWORD minor, DWORD build, WORD servicePack, const std::string& csdVersion);

}  // namespace win32
