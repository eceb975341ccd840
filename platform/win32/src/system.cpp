// The recorder, sounds, the Windows version and the user's date and time
// formats.
#include "win32/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "machine.h"
#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace win32 {

namespace {

// Sound requests do not reach a device here: they are appended to a log shared between processes
// and to an in-memory list that callers can read back and clear. The Windows version comes from
// machine settings with built-in defaults, and the date and time formats come from the user's
// registry key with a fixed fallback table. The process-wide state is the call list and the shell
// mode, each behind its own mutex; the rest is read afresh from settings or the registry on each
// request.
constexpr off_t kLogLimit = 1 << 20;

struct Recorder {
    std::mutex mu;
    std::vector<RecordedCall> calls;  // guarded by mu
};

// The object is never destroyed, so a call recorded while the process is exiting still finds a
// live mutex and list.
Recorder& Calls()
{
    static Recorder* recorder = new Recorder;
    return *recorder;
}

std::string Hex(DWORD v)
{
    // The longest result is "0xFFFFFFFF", 10 characters and a terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// One line per call, appended under a lock so that the programs' lines never
// interleave.
void AppendToLog(const RecordedCall& call)
{
    std::string line = call.call;
    for (const std::string& arg : call.args) {
        line += '\t';
        // Tabs separate the fields and a newline ends the record, so either one inside an argument
        // becomes a space: "a\tb" is logged as "a b".
        for (char c : arg) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    std::filesystem::path path = MachineRoot() / "system-calls.log";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    // A log that cannot be opened loses this line silently; the in-memory record is still kept by
    // the caller.
    if (fd < 0) return;
    flock(fd, LOCK_EX);
    struct stat st {};
    // The size is tested before the append, so a log of exactly 1,048,576 bytes still takes this
    // line and a later call moves it aside.
    if (fstat(fd, &st) == 0 && st.st_size > kLogLimit) {
        std::filesystem::path old = path;
        old += ".old";
        rename(path.c_str(), old.c_str());
        // The open descriptor follows the renamed file, so a second open is needed to start a new
        // log. If that fails, fd still points at the old file and the line goes there.
        int fresh = open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        if (fresh >= 0) {
            close(fd);  // the lock on the old file goes with it
            fd = fresh;
            flock(fd, LOCK_EX);
        }
    }
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

// The system's sound aliases.
bool KnownAlias(std::string_view name)
{
    for (const char* alias : {".Default", "SystemDefault", "SystemHand", "SystemAsterisk", "SystemExclamation",
                              "SystemQuestion", "SystemStart", "SystemExit", "MailBeep"})
        if (EqualsNoCase(name, alias)) return true;
    return false;
}

const char kInternational[] = "Control Panel\\International";

struct LocaleValue {
    LCTYPE type;
    const char* value;     // the registry value
    const char* fallback;  // English (United States)
};
constexpr LocaleValue kLocaleValues[] = {
    {LOCALE_SSHORTDATE, "sShortDate", "M/d/yyyy"},
    {LOCALE_SLONGDATE, "sLongDate", "dddd, MMMM dd, yyyy"},
    {LOCALE_STIMEFORMAT, "sTimeFormat", "h:mm:ss tt"},
    {LOCALE_SDATE, "sDate", "/"},
    {LOCALE_STIME, "sTime", ":"},
};

// Returns a pointer into the static table, so it stays valid, or null for a type the table does
// not hold.
const LocaleValue* FindLocaleValue(LCTYPE type)
{
    for (const LocaleValue& v : kLocaleValues)
        if (v.type == type) return &v;
    return nullptr;
}

std::string UserLocaleValue(const LocaleValue& v)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kInternational, 0, KEY_READ, &key) != ERROR_SUCCESS) return v.fallback;
    char text[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
    // stored value has no terminator.
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, v.value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    // A missing value, one longer than 255 bytes or one of another registry type counts as not
    // set.
    if (rc != ERROR_SUCCESS || type != REG_SZ) return v.fallback;
    return text;
}

struct ShellSetting {
    std::mutex mu;
    bool set = false;  // guarded by mu
    // Also accessed under mu; it has no effect until set is true.
    ShellMode mode = ShellMode::Record;
};

ShellSetting& Shell()
{
    static ShellSetting* setting = new ShellSetting;
    return *setting;
}

}  // namespace

void RecordCall(std::string call, std::vector<std::string> args)
{
    RecordedCall record{std::move(call), std::move(args)};
    // Logged before the move below empties the record, and outside the mutex, so file access does
    // not hold up readers of the list.
    AppendToLog(record);
    Recorder& r = Calls();
    std::lock_guard<std::mutex> guard(r.mu);
    r.calls.push_back(std::move(record));
}

std::vector<RecordedCall> RecordedCalls()
{
    Recorder& r = Calls();
    std::lock_guard<std::mutex> guard(r.mu);
    // The copy is made while the guard is still held, so the caller can walk it without a lock.
    return r.calls;
}

void ClearRecordedCalls()
{
    Recorder& r = Calls();
    std::lock_guard<std::mutex> guard(r.mu);
    r.calls.clear();
}

void SetShellMode(ShellMode mode)
{
    ShellSetting& s = Shell();
    std::lock_guard<std::mutex> guard(s.mu);
    s.set = true;
    s.mode = mode;
}

// The first source that gives an answer wins: SetShellMode, then CAMWARD_SHELL_EXECUTE, then the
// presence of CAMWARD_TEST_ROOT. An unrecognised value such as "off" falls through to the last
// test, where even an empty CAMWARD_TEST_ROOT selects Record.
ShellMode CurrentShellMode()
{
    ShellSetting& s = Shell();
    {
        std::lock_guard<std::mutex> guard(s.mu);
        if (s.set) return s.mode;
    }
    if (const char* env = std::getenv("CAMWARD_SHELL_EXECUTE")) {
        if (EqualsNoCase(env, "run")) return ShellMode::Run;
        if (EqualsNoCase(env, "record")) return ShellMode::Record;
    }
    return std::getenv("CAMWARD_TEST_ROOT") != nullptr ? ShellMode::Record : ShellMode::Run;
}

bool SetWindowsVersion(DWORD major, DWORD minor, DWORD build, WORD servicePack, const std::string& csdVersion)
{
    // szCSDVersion holds 128 bytes with its terminator, so 127 characters is the longest text that
    // FillVersion can return whole.
    if (csdVersion.size() >= 128) return false;
    return detail::SetMachineSetting("Version", "Major", std::to_string(major)) &&
           detail::SetMachineSetting("Version", "Minor", std::to_string(minor)) &&
           detail::SetMachineSetting("Version", "Build", std::to_string(build)) &&
           detail::SetMachineSetting("Version", "ServicePack", std::to_string(servicePack)) &&
           detail::SetMachineSetting("Version", "CSDVersion", csdVersion);
}

}  // namespace win32

BOOL PlaySoundA(LPCSTR sound, HMODULE, DWORD flags)
{
    using namespace win32;
    if (sound == nullptr) {
        RecordCall("PlaySound", {"", Hex(flags)});
        return TRUE;
    }
    // With SND_MEMORY the pointer leads to sound data, not text, so it must not be read as a
    // string; the function also returns before the name lookups below.
    std::string name = (flags & SND_MEMORY) ? std::string("(memory)") : std::string(sound);
    RecordCall("PlaySound", {name, Hex(flags)});
    if (flags & SND_MEMORY) return TRUE;
    bool found;
    if (flags & SND_ALIAS) {
        found = KnownAlias(sound);
    } else if (flags & SND_FILENAME) {
        std::optional<std::filesystem::path> path = MapPath(sound);
        std::error_code ec;
        // The error_code overload makes a failed file check count as not found instead of
        // throwing.
        found = path && std::filesystem::is_regular_file(*path, ec);
    } else {
        // Neither flag: an alias first, then a file.
        std::optional<std::filesystem::path> path = MapPath(sound);
        std::error_code ec;
        found = KnownAlias(sound) || (path && std::filesystem::is_regular_file(*path, ec));
    }
    // Without SND_NODEFAULT an unknown sound still succeeds, as Windows would play the default
    // sound. FALSE needs both the flag and a failed lookup.
    return found || !(flags & SND_NODEFAULT) ? TRUE : FALSE;
}

BOOL MessageBeep(UINT type)
{
    win32::RecordCall("MessageBeep", {win32::Hex(type)});
    return TRUE;
}

BOOL Beep(DWORD frequency, DWORD duration)
{
    // Both ends are accepted, 37 and 32767; a rejected call is not recorded.
    if (frequency < 37 || frequency > 32767) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32::RecordCall("Beep", {std::to_string(frequency), std::to_string(duration)});
    return TRUE;
}

namespace {

// The size field, not the pointer's type, decides how much is filled in, because callers may pass
// the larger structure through a pointer to the smaller one. OSVERSIONINFOA has the same layout as
// the start of OSVERSIONINFOEXA, so the common fields are written through base in both cases.
template <typename Info>
BOOL FillVersion(Info* info)
{
    using win32::detail::MachineSettingInt;
    if (info == nullptr ||
        (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    DWORD size = info->dwOSVersionInfoSize;
    auto* base = reinterpret_cast<OSVERSIONINFOA*>(info);
    base->dwMajorVersion = static_cast<DWORD>(MachineSettingInt("Version", "Major", 5));
    base->dwMinorVersion = static_cast<DWORD>(MachineSettingInt("Version", "Minor", 1));
    base->dwBuildNumber = static_cast<DWORD>(MachineSettingInt("Version", "Build", 2600));
    base->dwPlatformId = VER_PLATFORM_WIN32_NT;
    WORD servicePack = static_cast<WORD>(MachineSettingInt("Version", "ServicePack", 2));
    // Without a stored text it is built from the service pack number: 2 gives "Service Pack 2", 0
    // gives an empty string.
    std::string csd = win32::detail::MachineSetting("Version", "CSDVersion")
                          .value_or(servicePack > 0 ? "Service Pack " + std::to_string(servicePack) : "");
    std::memset(base->szCSDVersion, 0, sizeof base->szCSDVersion);
    // Copies at most 127 bytes, so the zero fill above leaves a terminator.
    std::memcpy(base->szCSDVersion, csd.data(), std::min(csd.size(), sizeof base->szCSDVersion - 1));
    if (size == sizeof(OSVERSIONINFOEXA)) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
        ex->wServicePackMajor = servicePack;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return TRUE;
}

}  // namespace

BOOL GetVersionExA(OSVERSIONINFOA* info) { return FillVersion(info); }
BOOL GetVersionExA(OSVERSIONINFOEXA* info) { return FillVersion(info); }

DWORD GetVersion()
{
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    GetVersionExA(&info);
    // Major goes in the low byte, minor in the next and the build in the high word. The defaults
    // 5, 1 and 2600 (0xA28) give 0x0A280105. The 15-bit mask keeps the top bit clear, which marks
    // an NT system.
    return (info.dwMajorVersion & 0xFF) | ((info.dwMinorVersion & 0xFF) << 8) | ((info.dwBuildNumber & 0x7FFF) << 16);
}

int GetLocaleInfoA(LCID, LCTYPE type, LPSTR data, int size)
{
    // The override flag is stripped for the lookup, then tested again below to choose the fallback
    // over the user's value.
    const win32::LocaleValue* v = win32::FindLocaleValue(type & ~LOCALE_NOUSEROVERRIDE);
    if (v == nullptr || size < 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    std::string value = (type & LOCALE_NOUSEROVERRIDE) ? std::string(v->fallback) : win32::UserLocaleValue(*v);
    int needed = static_cast<int>(value.size() + 1);
    // Size 0 asks only for the length, terminator included, and data may be null: "M/d/yyyy" gives
    // 9.
    if (size == 0) return needed;
    if (data == nullptr || size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(data, value.c_str(), value.size() + 1);
    return needed;
}

BOOL SetLocaleInfoA(LCID, LCTYPE type, LPCSTR data)
{
    // The type is matched as given, so one combined with LOCALE_NOUSEROVERRIDE is refused here,
    // unlike in GetLocaleInfoA.
    const win32::LocaleValue* v = win32::FindLocaleValue(type);
    if (v == nullptr) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    // The null test must come first, since strlen and strpbrk read the text. Up to 79 characters
    // pass, which fits the read buffer in UserLocaleValue; an empty string is accepted.
    if (data == nullptr || std::strlen(data) > 79 || std::strpbrk(data, "\r\n") != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HKEY key;
    // Creates the key if it is absent, so the first change works for a user who has none yet.
    LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, win32::kInternational, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExA(key, v->value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                            static_cast<DWORD>(std::strlen(data) + 1));
        RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    return TRUE;
}

// 0x0409 is English (United States), the same locale as the fallback formats.
LCID GetUserDefaultLCID() { return 0x0409; }
LCID GetSystemDefaultLCID() { return 0x0409; }
