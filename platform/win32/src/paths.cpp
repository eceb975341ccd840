#include "win32/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace win32 {

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char LowerLetter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/tmp";
}

std::vector<std::string_view> SplitComponents(std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || IsSeparator(path[i])) {
            if (i > start) parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Components below a drive root: "." dropped, ".." stops at the root.
fs::path UnderDrive(char letter, std::string_view rest)
{
    std::vector<std::string_view> kept;
    for (std::string_view part : SplitComponents(rest)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    fs::path out = DriveFolder(letter);
    for (std::string_view part : kept) out /= std::string(part);
    return out;
}

std::string Slashed(std::string_view path)
{
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Whether `path` is `folder` or lies below it (both absolute and lexically
// normal).
bool Within(const fs::path& path, const fs::path& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// The running program's own folder, where it keeps its files when it runs
// from where it was built rather than from the machine root.
const fs::path& ProgramFolder()
{
    static const fs::path* folder = [] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return new fs::path(ec ? fs::path() : exe.parent_path().lexically_normal());
    }();
    return *folder;
}

}  // namespace

fs::path MachineRoot()
{
    fs::path root;
    if (const char* env = std::getenv("CAMWARD_ROOT"); env != nullptr && *env != '\0')
        root = env;
    else
        root = fs::path(HomeFolder()) / ".local/share/camward-suite";
    std::error_code ec;
    root = fs::absolute(root, ec);
    fs::create_directories(root, ec);
    return root;
}

fs::path MachineSettingsPath() { return MachineRoot() / "machine.ini"; }

fs::path DriveFolder(char letter) { return MachineRoot() / (std::string("drive_") + LowerLetter(letter)); }

std::optional<fs::path> MapPath(std::string_view path)
{
    if (path.empty()) return std::nullopt;
    if (path.size() >= 2 && path[0] == '\\' && IsSeparator(path[1])) return std::nullopt;  // UNC or device
    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') return UnderDrive(path[0], path.substr(2));
    if (path[0] == '\\') return UnderDrive('c', path);
    // A path of the host: only inside the machine (or the program's own
    // folder), so no name read from a file, the database or the registry
    // reaches the rest of the host.
    fs::path host(Slashed(path));
    if (!IsOwnHostPath(host)) return std::nullopt;
    return host;
}

bool IsOwnHostPath(const fs::path& hostPath)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(hostPath, ec).lexically_normal();
    if (ec) return false;
    const fs::path root = MachineRoot().lexically_normal();
    if (Within(absolute, root)) return true;
    // The root reached through a link is still the root.
    const fs::path real = fs::weakly_canonical(root, ec);
    if (!ec && real != root && Within(absolute, real)) return true;
    return !ProgramFolder().empty() && Within(absolute, ProgramFolder());
}

std::string UnmapPath(const fs::path& hostPath)
{
    fs::path normal = hostPath.lexically_normal();
    fs::path root = MachineRoot().lexically_normal();
    fs::path rel = normal.lexically_relative(root);
    if (!rel.empty() && rel.begin() != rel.end()) {
        std::string first = rel.begin()->string();
        if (first.size() == 7 && first.compare(0, 6, "drive_") == 0 && first[6] >= 'a' && first[6] <= 'z') {
            std::string out;
            out += static_cast<char>(first[6] - 'a' + 'A');
            out += ":\\";
            bool firstPart = true;
            for (auto it = std::next(rel.begin()); it != rel.end(); ++it) {
                if (it->empty()) continue;
                if (!firstPart) out += '\\';
                out += it->string();
                firstPart = false;
            }
            return out;
        }
    }
    return hostPath.string();
}

}  // namespace win32
