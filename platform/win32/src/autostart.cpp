// The Run keys mirrored as XDG autostart entries.
#include "win32/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/strings.h"
#include "win32/system.h"

namespace win32 {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct Hive {
    HKEY key;
    const char* name;  // in the entry's file name
    const char* title;
};
const Hive kHives[] = {{HKEY_LOCAL_MACHINE, "machine", "HKEY_LOCAL_MACHINE"},
                       {HKEY_CURRENT_USER, "user", "HKEY_CURRENT_USER"}};

// Eight hex digits naming the machine root (FNV-1a of its path).
std::string RootTag()
{
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : MachineRoot().string()) {
        hash ^= c;
        hash *= 16777619u;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", hash);
    return text;
}

std::string Prefix() { return "camward-" + RootTag() + "-"; }

// A value name as a file name: letters, digits, '-', '_' and '.' stay (in
// lower case, as names compare without case), anything else is %XX.
std::string FileNamePart(std::string_view name)
{
    std::string folded = FoldCase(name);
    std::string out;
    for (size_t i = 0; i < folded.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(folded[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

const char* HiveName(HKEY hive)
{
    for (const Hive& h : kHives)
        if (h.key == hive) return h.name;
    return nullptr;
}

bool IsFile(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The program of a command, as the shell finds it: the path itself, or for
// "X.exe" the program "X" beside it.
std::string ProgramPath(std::string_view windowsPath)
{
    std::optional<fs::path> path = MapPath(windowsPath);
    if (!path) return std::string(windowsPath);
    if (IsFile(*path)) return path->string();
    std::string name = path->filename().string();
    if (name.size() > 4 && EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".exe")) {
        fs::path program = path->parent_path() / name.substr(0, name.size() - 4);
        if (IsFile(program)) return program.string();
    }
    return path->string();
}

bool ProgramExists(std::string_view windowsPath)
{
    std::optional<fs::path> path = MapPath(windowsPath);
    return path && IsFile(ProgramPath(windowsPath));
}

// The command line of a Run value as a list: program first.
std::vector<std::string> CommandOf(const std::string& value)
{
    // A path with blanks written without quotes names one program when the
    // whole of it does; it is never cut at a blank into another program.
    if (value.find('"') == std::string::npos) {
        std::string whole = value;
        while (!whole.empty() && (whole.back() == ' ' || whole.back() == '\t')) whole.pop_back();
        size_t start = whole.find_first_not_of(" \t");
        if (start != std::string::npos) whole = whole.substr(start);
        if (whole.find_first_of(" \t") != std::string::npos && ProgramExists(whole)) return {ProgramPath(whole)};
    }
    std::vector<std::string> args = SplitCommandLine(value);
    if (!args.empty()) args[0] = ProgramPath(args[0]);
    return args;
}

bool HasControl(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// One argument of an Exec line: quoted, with '"', '`', '$' and '\' escaped
// inside the quotes; then the key file's own escapes ('\' doubled) and '%'
// doubled so it is no field code.
std::string ExecArgument(std::string_view arg)
{
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

// A text of the key file (Name=, Comment=): backslashes escaped, line
// breaks and other control characters made blanks.
std::string EntryText(std::string_view text)
{
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') out += "\\\\";
        else if (u < 0x20 || u == 0x7F) out += ' ';
        else out += c;
    }
    return out;
}

// The entry of one Run value; nullopt when its command cannot be written as
// an Exec line (empty, or with line breaks and other control characters).
std::optional<std::string> EntryFor(const std::string& name, const std::string& value, const Hive& hive)
{
    std::vector<std::string> command = CommandOf(value);
    if (command.empty() || command[0].empty()) return std::nullopt;
    const std::string root = MachineRoot().string();
    if (HasControl(root)) return std::nullopt;
    std::string exec = "env " + ExecArgument("CAMWARD_ROOT=" + root);
    for (const std::string& arg : command) {
        if (HasControl(arg)) return std::nullopt;
        exec += ' ' + ExecArgument(arg);
    }
    std::string entry = "[Desktop Entry]\nType=Application\n";
    entry += "Name=" + EntryText(name) + "\n";
    entry += "Comment=" + EntryText(std::string("Run value of ") + hive.title + " on the machine root " + root) + "\n";
    entry += "Exec=" + exec + "\n";
    entry += "Terminal=false\n";
    return entry;
}

// The string values of a Run key, by name.
std::map<std::string, std::string> RunValues(HKEY hive)
{
    std::map<std::string, std::string> values;
    HKEY key;
    if (RegOpenKeyExA(hive, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return values;
    for (DWORD index = 0;; ++index) {
        std::string name(16384, '\0');
        std::string data(4096, '\0');
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size());
        DWORD type = 0;
        LONG rc = RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type,
                                reinterpret_cast<BYTE*>(data.data()), &dataSize);
        if (rc == ERROR_MORE_DATA) {
            data.assign(dataSize, '\0');
            nameSize = static_cast<DWORD>(name.size());
            rc = RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                               &dataSize);
        }
        if (rc != ERROR_SUCCESS) break;
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        name.resize(nameSize);
        data.resize(dataSize);
        if (size_t zero = data.find('\0'); zero != std::string::npos) data.resize(zero);
        values[name] = data;
    }
    RegCloseKey(key);
    return values;
}

bool WriteEntry(const fs::path& path, const std::string& text)
{
    std::error_code ec;
    if (IsFile(path)) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (in != nullptr) {
            std::string old;
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) old.append(buffer, n);
            std::fclose(in);
            if (old == text) return true;
        }
    }
    fs::create_directories(path.parent_path(), ec);
    fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(getpid()));
    int fd = open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// A test machine writes only inside its own root.
bool MayWrite(const fs::path& folder)
{
    if (!IsTestMachine()) return true;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(MachineRoot(), ec);
    fs::path target = fs::weakly_canonical(folder, ec);
    fs::path rel = target.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

fs::path AutostartFolder()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return fs::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : "/") / ".config" / "autostart";
}

fs::path AutostartEntryPath(HKEY hive, std::string_view valueName)
{
    const char* name = HiveName(hive);
    if (name == nullptr) return {};
    return AutostartFolder() / (Prefix() + name + "-" + FileNamePart(valueName) + ".desktop");
}

bool SyncAutostart()
{
    static std::mutex mu;
    std::lock_guard<std::mutex> guard(mu);
    const fs::path folder = AutostartFolder();
    if (!MayWrite(folder)) return false;
    bool ok = true;
    std::map<fs::path, std::string> wanted;
    for (const Hive& hive : kHives) {
        for (const auto& [name, value] : RunValues(hive.key)) {
            std::optional<std::string> entry = EntryFor(name, value, hive);
            if (!entry) {
                ok = false;
                continue;
            }
            wanted[AutostartEntryPath(hive.key, name)] = *entry;
        }
    }
    std::error_code ec;
    const std::string prefix = Prefix();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file.compare(0, prefix.size(), prefix) != 0 || wanted.count(it->path()) != 0) continue;
        std::error_code removeError;
        if (!fs::remove(it->path(), removeError) && removeError) ok = false;
    }
    for (const auto& [path, text] : wanted) ok = WriteEntry(path, text) && ok;
    return ok;
}

}  // namespace win32
