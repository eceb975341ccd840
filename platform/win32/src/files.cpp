/*
 * Carries out Win32 file, drive, volume and search calls on a POSIX host. A Windows path is mapped
 * to a host path, system calls do the work, and ErrorFor turns errno into the Windows code that
 * Fail stores as the last error. Drives are folders below MachineRoot, and machine settings can
 * override their type, space, serial number and label. A search reads its folder once in
 * FindFirstFileA, then FindNextFileA steps through that snapshot until FindClose drops it. The
 * test fault hook and the table of open searches are shared by the whole process, each behind its
 * own mutex.
 */
#include "win32/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "machine.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/strings.h"

namespace win32 {

namespace fs = std::filesystem;

namespace {

struct DriveKind {
    const char* name;
    UINT type;
};
// Read in both directions: ConfiguredType looks up a name, SetDriveType a type. DRIVE_NO_ROOT_DIR
// is left out because it stands for a drive that does not exist.
constexpr DriveKind kKinds[] = {
    {"unknown", DRIVE_UNKNOWN}, {"removable", DRIVE_REMOVABLE}, {"fixed", DRIVE_FIXED},
    {"remote", DRIVE_REMOTE},   {"cdrom", DRIVE_CDROM},         {"ramdisk", DRIVE_RAMDISK},
};

// Upper-cases the letter so that 'c' and 'C' share the section "Drive C".
std::string Section(char letter)
{
    std::string s = "Drive ";
    s += static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
    return s;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A drive exists when its folder does. The error_code overload turns a failed check into false
// instead of an exception.
bool DriveExists(char letter)
{
    std::error_code ec;
    return fs::is_directory(DriveFolder(letter), ec);
}

// A known name wins, ignoring case, then a number: "cdrom" and "5" both give DRIVE_CDROM. No
// setting means a fixed disk; a number out of range, or the one for DRIVE_NO_ROOT_DIR, gives
// DRIVE_UNKNOWN.
UINT ConfiguredType(char letter)
{
    std::optional<std::string> text = detail::MachineSetting(Section(letter), "Type");
    if (!text) return DRIVE_FIXED;
    for (const DriveKind& k : kKinds)
        if (EqualsNoCase(*text, k.name)) return k.type;
    std::int64_t n = detail::MachineSettingInt(Section(letter), "Type", DRIVE_FIXED);
    return n >= DRIVE_UNKNOWN && n <= DRIVE_RAMDISK && n != DRIVE_NO_ROOT_DIR ? static_cast<UINT>(n) : DRIVE_UNKNOWN;
}

// The drive letter a Windows path names ('C' for a path without one that
// starts at a root), or 0 for a host or relative path.
char DriveOf(std::string_view path)
{
    if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') return path[0];
    // One leading backslash is the root of C, while two separators start a network name. "\Temp"
    // gives 'C'; "\\server\share" and "/tmp" give 0.
    if (!path.empty() && path[0] == '\\' && (path.size() < 2 || !IsSeparator(path[1]))) return 'C';
    return 0;
}

// The drive whose folder holds a host path (by its text), 0 when none.
char DriveHolding(const fs::path& hostPath)
{
    // Works on the text alone, so the path need not exist and links are not resolved. A path
    // outside the root starts with ".." here and fails the "drive_x" test below.
    const fs::path rel = hostPath.lexically_normal().lexically_relative(MachineRoot().lexically_normal());
    if (rel.empty()) return 0;
    const std::string first = rel.begin()->string();
    return first.size() == 7 && first.compare(0, 6, "drive_") == 0 && first[6] >= 'a' && first[6] <= 'z' ? first[6] : 0;
}

// Whether a host path lies on the file system of its drive's own folder
// (not on another one mounted or linked below it).
bool OnDrivesOwnFileSystem(char letter, const fs::path& hostPath)
{
    struct stat drive {}, here {};
    // stat follows links, so a linked folder counts as being where its target is. If either path
    // cannot be read the answer is false, and callers then leave the drive's settings aside.
    return stat(DriveFolder(letter).c_str(), &drive) == 0 && stat(hostPath.c_str(), &here) == 0 &&
           drive.st_dev == here.st_dev;
}

// A volume's serial number: the one machine.ini gives a drive (a disk of
// its own, for tests), else one per host file system, so two folders share
// a serial exactly when they share a file system.
DWORD VolumeSerial(const fs::path& hostPath)
{
    struct stat st {};
    if (stat(hostPath.c_str(), &st) != 0) return 0;
    if (char letter = DriveHolding(hostPath); letter != 0 && OnDrivesOwnFileSystem(letter, hostPath)) {
        // Since -1 stands for no setting, a configured serial of 0 is still honoured; a negative
        // one is treated as not set.
        constexpr std::int64_t kMissing = -1;
        std::int64_t set = detail::MachineSettingInt(Section(letter), "Serial", kMissing);
        if (set >= 0) return static_cast<DWORD>(set);
    }
    std::uint64_t device = static_cast<std::uint64_t>(st.st_dev);
    // FNV-1a over the eight bytes of the device number, lowest byte first. The unsigned
    // multiplication wraps at 32 bits, as the hash expects.
    std::uint32_t h = 2166136261u;
    for (int i = 0; i < 8; ++i) {
        h ^= static_cast<unsigned char>(device >> (8 * i));
        h *= 16777619u;
    }
    return static_cast<DWORD>(h);
}

// Lets a failing branch set the last error and return in one statement. T is spelled out where the
// literal's own type is not the return type, as in Fail<BOOL>(error, FALSE).
template <typename T>
T Fail(DWORD error, T value)
{
    SetLastError(error);
    return value;
}

// Allocated once and not freed, so it can still be used while static objects are destroyed at
// exit. The local static also makes the first use thread-safe.
std::mutex& FaultLock()
{
    static std::mutex* mu = new std::mutex;
    return *mu;
}

FileFault& Fault()  // guarded by FaultLock()
{
    static FileFault* fault = new FileFault;
    return *fault;
}

// A failure a test asked for, 0 when none.
DWORD InjectedFault(std::string_view operation, LPCSTR path)
{
    // The hook is copied under the lock and called after its release, so a hook that calls
    // SetFileFault itself does not deadlock. A null path reaches it as an empty string.
    FileFault fault;
    {
        std::lock_guard<std::mutex> guard(FaultLock());
        fault = Fault();
    }
    return fault ? fault(operation, path != nullptr ? path : "") : 0;
}

// A Windows path as a host path; fails with the Windows error.
std::optional<fs::path> Map(LPCSTR path)
{
    // The last error is set here for both failures, so a caller that gets nothing back just
    // returns its own failure value.
    if (path == nullptr || *path == '\0') return Fail(ERROR_PATH_NOT_FOUND, std::optional<fs::path>());
    std::optional<fs::path> mapped = MapPath(path);
    if (!mapped) return Fail(ERROR_BAD_NETPATH, std::optional<fs::path>());
    return mapped;
}

// The root of the volume that holds a Windows path, as Windows writes it:
// "C:\", or "C:\Disks\Small\" where another file system is mounted (or
// linked) in a folder. A drive's root is always a volume's; a path outside
// the drives gets the highest folder of the same file system that is still
// the machine's own. Nothing when the path maps nowhere.
std::optional<std::string> GetVolumePathText(const std::string& windowsPath)
{
    std::optional<fs::path> mapped = MapPath(windowsPath);
    if (!mapped) return std::nullopt;
    std::error_code ec;
    fs::path path = fs::absolute(*mapped, ec).lexically_normal();
    if (ec) return std::nullopt;
    // A trailing separator leaves an empty file name, and the first parent_path() would only drop
    // that. Stripping it now, "/a/b/" to "/a/b", makes each later step climb one folder.
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    const char letter = DriveHolding(path);
    // The highest folder the walk may reach. It is empty for a path outside the drives, where
    // IsOwnHostPath sets the limit instead.
    const fs::path top = letter != 0 ? DriveFolder(letter).lexically_normal() : fs::path();
    // From the nearest folder that exists.
    while (path != top && path != path.root_path() && !fs::exists(path, ec)) path = path.parent_path();
    struct stat here {};
    if (stat(path.c_str(), &here) != 0) return std::nullopt;
    // Climbs while the parent is on the same device and stops where the device changes. If Small
    // is a mount inside Disks, the parent's st_dev differs, so the walk ends at Small and the text
    // is "C:\Disks\Small\".
    while (path != top && path != path.root_path()) {
        const fs::path parent = path.parent_path();
        struct stat above {};
        if (top.empty() && !IsOwnHostPath(parent)) break;
        if (stat(parent.c_str(), &above) != 0 || above.st_dev != here.st_dev) break;
        path = parent;
    }
    std::string text = UnmapPath(path);
    // GetVolumeInformationA compares this text with a root that ends in a separator, so the ending
    // must be there.
    if (text.empty() || !IsSeparator(text.back())) text += '\\';
    return text;
}

// ENOENT is "file not found" when the folder exists, else "path not found".
DWORD ErrorFor(int e, const fs::path& path)
{
    // Codes not listed become ERROR_ACCESS_DENIED, EXDEV among them, which is why MoveFileA tests
    // for EXDEV before it comes here.
    switch (e) {
    case ENOENT: {
        std::error_code ec;
        return fs::is_directory(path.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

// Looks at the owner's write bit alone, the bit SetFileAttributesA clears or sets: 0444 is
// read-only, 0644 is not.
bool ReadOnly(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

DWORD Attributes(const struct stat& st)
{
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (ReadOnly(st)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

FILETIME FileTime(const struct timespec& t)
{
    // Seconds are widened to 64 bits before the multiplication; what is left below a millisecond
    // is cut off.
    return FileTimeFromMs(static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

// Copies a file's bytes, mode and modification time to `to` (which must not
// exist); nothing is left at `to` on failure.
DWORD CopyContents(const fs::path& from, const fs::path& to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ErrorFor(errno, from);
    struct stat st {};
    fstat(in, &st);
    // O_EXCL makes an existing destination fail with EEXIST instead of being overwritten. Mode
    // 0600 keeps the contents to the owner until the source's mode is applied at the end.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        DWORD error = ErrorFor(errno, to);
        close(in);
        return error;
    }
    DWORD error = ERROR_SUCCESS;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = ERROR_READ_FAULT;
            break;
        }
        if (n == 0) break;
        // write may take only part of the data, so the loop resumes at done until all n bytes are
        // out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
                break;
            }
            done += w;
        }
        // The break above leaves just the inner loop; this one stops the reading as well.
        if (error != ERROR_SUCCESS) break;
    }
    if (error == ERROR_SUCCESS) {
        // Times are set after the last write, because a write would move the modification time
        // again.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
        fchmod(out, st.st_mode & 07777);
    }
    close(in);
    // close can be the first to report a delayed write error, so it counts as a failed copy. An
    // error found earlier is kept.
    if (close(out) != 0 && error == ERROR_SUCCESS) error = ERROR_WRITE_FAULT;
    if (error != ERROR_SUCCESS) unlink(to.c_str());
    return error;
}

// Renames without replacing what is there.
int RenameNoReplace(const fs::path& from, const fs::path& to)
{
    // The kernel checks and renames in one step, so a file created at the destination by another
    // process is not replaced.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes mean the flag or the call is not supported. Others, such as EEXIST and
    // EXDEV, go back in errno, and the callers read it there.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: check, then rename.
    struct stat st {};
    // lstat also finds a broken link, which occupies the name although stat would report nothing
    // there.
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from.c_str(), to.c_str());
}

// ---- searches ----

struct Found {
    std::string name;
    // Taken with stat when the search starts, so a link shows its target's size, times and
    // attributes.
    struct stat st;
};

struct Search {
    std::vector<Found> entries;
    // Index of the entry FindNextFileA returns next. FindFirstFileA hands out entry 0 and sets
    // this to 1; when it equals the entry count the search is at its end.
    size_t next = 0;
};

struct Searches {
    std::mutex mu;
    std::map<std::uint32_t, Search> open;  // guarded by mu
    std::uint32_t nextId = 0x20000000;     // guarded by mu
};

Searches& AllSearches()
{
    static Searches* searches = new Searches;
    return *searches;
}

// The name must be shorter than MAX_PATH; FindFirstFileA skips longer ones. Clearing the structure
// first is what terminates cFileName, since only the name's own bytes are copied.
void Fill(const Found& f, WIN32_FIND_DATAA* data)
{
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = Attributes(f.st);
    // struct stat has no creation time, so the modification time is given in its place.
    data->ftCreationTime = FileTime(f.st.st_mtim);
    data->ftLastAccessTime = FileTime(f.st.st_atim);
    data->ftLastWriteTime = FileTime(f.st.st_mtim);
    std::uint64_t size = S_ISDIR(f.st.st_mode) ? 0 : static_cast<std::uint64_t>(f.st.st_size);
    // The 64-bit size is split in halves: 5 GiB, 0x140000000, gives high 1 and low 0x40000000.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    std::memcpy(data->cFileName, f.name.data(), f.name.size());
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Compares without regard to ASCII case; '?' takes one character and '*' a run of them, which may
// be empty.
bool MatchesPattern(std::string_view name, std::string_view pattern)
{
    // As on Windows, "*.*" also matches names that have no dot.
    if (pattern == "*.*" || pattern == "*") return true;
    // Iterative match with backtracking to the last '*'.
    size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || Upper(pattern[p]) == Upper(name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first matches nothing. Its place, and the place in the name, are kept for a
            // later retry.
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching resumes behind it.
            // For "a*b" and "acb", 'c' fails against 'b', so the star takes 'c' and 'b' then
            // matches. Earlier stars need no second look, as the last one can absorb the
            // difference.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up, so anything left but stars means no match: "ab?" rejects "ab".
    return p == pattern.size();
}

bool SetDriveType(char letter, UINT type)
{
    if (!IsLetter(letter)) return false;
    // Passes no value for the type and leaves the drive's folder in place.
    if (type == DRIVE_NO_ROOT_DIR) return detail::SetMachineSetting(Section(letter), "Type", std::nullopt);
    const char* name = nullptr;
    for (const DriveKind& k : kKinds)
        if (k.type == type) name = k.name;
    if (name == nullptr) return false;
    std::error_code ec;
    // DriveExists goes by the folder, so it has to be there for the type to show. A folder that
    // already exists is no error.
    fs::create_directories(DriveFolder(letter), ec);
    return !ec && detail::SetMachineSetting(Section(letter), "Type", std::string(name));
}

bool SetDriveSpace(char letter, std::optional<ULONGLONG> freeBytes, std::optional<ULONGLONG> totalBytes)
{
    if (!IsLetter(letter)) return false;
    // An absent amount is handed on as no value rather than 0, because 0 is a real setting: a full
    // disk.
    auto text = [](std::optional<ULONGLONG> v) {
        return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
    };
    return detail::SetMachineSetting(Section(letter), "FreeBytes", text(freeBytes)) &&
           detail::SetMachineSetting(Section(letter), "TotalBytes", text(totalBytes));
}

// Writes a temporary file in the same folder and renames it over the target, so a reader sees the
// old contents or the new, not a part. On failure the temporary file is removed and the old file
// stays as it was.
BOOL WriteWholeFile(std::string_view windowsPath, const void* data, size_t size)
{
    const std::string text(windowsPath);
    if (DWORD fault = InjectedFault("WriteFile", text.c_str())) return Fail<BOOL>(fault, FALSE);
    std::optional<fs::path> path = Map(text.c_str());
    if (!path) return FALSE;
    struct stat existing {};
    // lstat does not follow a link, so a link at this name passes the checks below and is itself
    // replaced, not its target.
    const bool replacing = lstat(path->c_str(), &existing) == 0;
    // Has to be checked by hand: rename needs permission on the folder, not on the file it
    // replaces, and would ignore the read-only mode.
    if (replacing && (S_ISDIR(existing.st_mode) || (S_ISREG(existing.st_mode) && ReadOnly(existing))))
        return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    // A new name of its own beside the file, made exclusively: nothing
    // planted there in advance is opened.
    int out = -1;
    fs::path temporary;
    // Tries another name only after EEXIST; other errors return at once. After 16 taken names it
    // gives up with ERROR_ACCESS_DENIED.
    for (int attempt = 0; out < 0 && attempt < 16; ++attempt) {
        std::uint64_t random = 0;
        // If the random source gives too little, the process id and attempt number are mixed in,
        // so the tries still differ from one another.
        if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            random ^= static_cast<std::uint64_t>(getpid()) << 32 ^ static_cast<std::uint64_t>(attempt);
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random));
        // The same folder keeps both names on one file system, which rename requires.
        temporary = path->parent_path() / ("." + path->filename().string() + suffix);
        // With 0666 the umask decides a new file's permissions.
        out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST) return Fail<BOOL>(ErrorFor(errno, temporary), FALSE);
    }
    if (out < 0) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    // A file written over keeps its permissions.
    if (replacing && S_ISREG(existing.st_mode)) fchmod(out, existing.st_mode & 07777);
    DWORD error = ERROR_SUCCESS;
    const char* bytes = static_cast<const char*>(data);
    // A size of 0 skips the loop, so data is not read and the result is an empty file.
    for (size_t done = 0; done < size;) {
        ssize_t w = write(out, bytes + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (close(out) != 0 && error == ERROR_SUCCESS) error = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
    // The rename replaces whatever entry has the name (a link too) without
    // following it.
    if (error == ERROR_SUCCESS && rename(temporary.c_str(), path->c_str()) != 0) error = ErrorFor(errno, *path);
    if (error != ERROR_SUCCESS) {
        unlink(temporary.c_str());
        return Fail<BOOL>(error, FALSE);
    }
    return TRUE;
}

// The serial is stored as decimal text. Without one, VolumeSerial goes back to the hash of the
// device number.
bool SetDriveSerial(char letter, std::optional<DWORD> serial)
{
    if (!IsLetter(letter)) return false;
    return detail::SetMachineSetting(Section(letter), "Serial",
                                     serial ? std::optional<std::string>(std::to_string(*serial)) : std::nullopt);
}

// An empty hook turns injection off. A call already running its copy of the old hook finishes with
// that one.
void SetFileFault(FileFault fault)
{
    std::lock_guard<std::mutex> guard(FaultLock());
    Fault() = std::move(fault);
}

}  // namespace win32

using namespace win32;

// Bit 0 is drive A, so a machine with C and D gives 0xC.
DWORD GetLogicalDrives()
{
    DWORD mask = 0;
    for (char c = 'a'; c <= 'z'; ++c)
        if (DriveExists(c)) mask |= 1u << (c - 'a');
    return mask;
}

// Builds a list of NUL-ended roots closed by one more NUL. For C and D that is 8 bytes plus the
// last NUL: a null or small buffer returns 9, the size needed, and success returns 8.
DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer)
{
    std::string text;
    DWORD mask = GetLogicalDrives();
    for (int i = 0; i < 26; ++i)
        if (mask & (1u << i)) {
            text += static_cast<char>('A' + i);
            text += ":\\";
            // Appended as a character, because a "\0" literal would count as an empty string and
            // add nothing.
            text += '\0';
        }
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (buffer == nullptr || size < needed) return needed;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<DWORD>(text.size());
}

// Accepts "C:" or "C:\" and takes null as C. A deeper path gives DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeA(LPCSTR root)
{
    char letter = 'C';
    if (root != nullptr) {
        std::string_view r = root;
        bool isRoot = r.size() >= 2 && IsLetter(r[0]) && r[1] == ':' && (r.size() == 2 || (r.size() == 3 && IsSeparator(r[2])));
        if (!isRoot) return DRIVE_NO_ROOT_DIR;
        letter = r[0];
    }
    // Tested before the settings, so a configured type alone does not make a drive appear.
    if (!DriveExists(letter)) return DRIVE_NO_ROOT_DIR;
    return ConfiguredType(letter);
}

BOOL GetDiskFreeSpaceExA(LPCSTR directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* totalBytes,
                         ULARGE_INTEGER* totalFreeBytes)
{
    std::optional<fs::path> path = Map(directory != nullptr ? directory : "C:\\");
    if (!path) return FALSE;
    std::error_code ec;
    if (!fs::is_directory(*path, ec)) return Fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
    struct statvfs vfs {};
    if (statvfs(path->c_str(), &vfs) != 0) return Fail<BOOL>(ERROR_NOT_READY, FALSE);
    // statvfs counts blocks in units of f_frsize; f_bsize steps in where that is reported as 0.
    ULONGLONG unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    ULONGLONG total = static_cast<ULONGLONG>(vfs.f_blocks) * unit;
    // f_bavail leaves out blocks reserved for the superuser and f_bfree includes them, hence two
    // free figures. A configured FreeBytes replaces both.
    ULONGLONG available = static_cast<ULONGLONG>(vfs.f_bavail) * unit;
    ULONGLONG free = static_cast<ULONGLONG>(vfs.f_bfree) * unit;
    // A drive's faked space is its own file system's: a disk mounted in one
    // of its folders reports its own.
    const char letter = DriveOf(directory != nullptr ? directory : "C:\\");
    if (letter != 0 && OnDrivesOwnFileSystem(letter, *path)) {
        constexpr std::int64_t kMissing = -1;
        std::int64_t fakeFree = detail::MachineSettingInt(Section(letter), "FreeBytes", kMissing);
        std::int64_t fakeTotal = detail::MachineSettingInt(Section(letter), "TotalBytes", kMissing);
        if (fakeTotal >= 0) total = static_cast<ULONGLONG>(fakeTotal);
        if (fakeFree >= 0) available = free = static_cast<ULONGLONG>(fakeFree);
        // Keeps the total from falling below the free space: 500 GB configured as free on a 100 GB
        // host disk reports a total of 500 GB.
        total = std::max(total, free);
    }
    if (freeToCaller != nullptr) freeToCaller->QuadPart = available;
    if (totalBytes != nullptr) totalBytes->QuadPart = total;
    if (totalFreeBytes != nullptr) totalFreeBytes->QuadPart = free;
    return TRUE;
}

BOOL GetVolumePathNameA(LPCSTR fileName, LPSTR volumePathName, DWORD bufferLength)
{
    if (fileName == nullptr || *fileName == '\0' || volumePathName == nullptr)
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    std::optional<std::string> volume = GetVolumePathText(fileName);
    // Asks MapPath again to tell the two failures apart: a path that maps nowhere, or one that
    // maps but has no volume found.
    if (!volume) return Fail<BOOL>(MapPath(fileName) ? ERROR_PATH_NOT_FOUND : ERROR_BAD_NETPATH, FALSE);
    if (volume->size() + 1 > bufferLength) return Fail<BOOL>(ERROR_FILENAME_EXCED_RANGE, FALSE);
    std::memcpy(volumePathName, volume->c_str(), volume->size() + 1);
    return TRUE;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maximumComponentLength, DWORD* fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize)
{
    std::string_view r = root != nullptr ? root : "C:\\";
    // A root with its backslash, as Windows wants: a drive's, or a folder
    // where another volume is mounted (as GetVolumePathNameA names it).
    if (r.empty() || !IsSeparator(r.back())) return Fail<BOOL>(ERROR_INVALID_NAME, FALSE);
    // The last character is already known to be a separator, so three characters with a letter and
    // colon are a root like "C:\".
    const bool driveRoot = r.size() == 3 && IsLetter(r[0]) && r[1] == ':';
    char letter = driveRoot ? r[0] : 0;
    if (driveRoot && !DriveExists(letter)) return Fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
    std::optional<fs::path> host = Map(std::string(r).c_str());
    if (!host) return FALSE;
    std::error_code ec;
    if (!fs::is_directory(*host, ec)) return Fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
    if (!driveRoot) {
        char holder = DriveHolding(*host);
        // The folder must be the root of its own volume, compared without case. With no mount
        // there, "C:\Disks\" belongs to "C:\" and is refused.
        std::optional<std::string> volume = GetVolumePathText(std::string(r));
        // A folder that is no volume's root names no volume.
        if (!volume || !EqualsNoCase(*volume, r)) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
        if (holder != 0 && OnDrivesOwnFileSystem(holder, *host)) letter = holder;
    }
    // A volume without a drive letter counts as a fixed disk, so it reports NTFS. The label is
    // read for a drive's own root alone.
    UINT type = letter != 0 ? ConfiguredType(letter) : DRIVE_FIXED;
    std::string label = letter != 0 && driveRoot ? detail::MachineSetting(Section(letter), "Label").value_or("") : "";
    std::string system = type == DRIVE_CDROM ? "CDFS" : type == DRIVE_REMOVABLE ? "FAT32" : "NTFS";
    if (volumeName != nullptr) {
        // A small buffer fails the call before the numeric results are written, though volumeName
        // may be filled by the time fileSystemName proves too small.
        if (volumeNameSize < label.size() + 1) return Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
        std::memcpy(volumeName, label.c_str(), label.size() + 1);
    }
    if (fileSystemName != nullptr) {
        if (fileSystemNameSize < system.size() + 1) return Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
        std::memcpy(fileSystemName, system.c_str(), system.size() + 1);
    }
    if (serialNumber != nullptr) *serialNumber = VolumeSerial(*host);
    if (maximumComponentLength != nullptr) *maximumComponentLength = 255;
    if (fileSystemFlags != nullptr) *fileSystemFlags = 0x00000007;  // case kept, Unicode names, case-sensitive search
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES)
{
    // The hook is asked before the path is mapped or the disk touched, so an injected failure
    // changes nothing. The other calls that take a fault do the same.
    if (DWORD fault = InjectedFault("CreateDirectory", path)) return Fail<BOOL>(fault, FALSE);
    std::optional<fs::path> p = Map(path);
    if (!p) return FALSE;
    // The umask narrows 0777. A name already taken comes back as ERROR_ALREADY_EXISTS.
    if (mkdir(p->c_str(), 0777) != 0) return Fail<BOOL>(ErrorFor(errno, *p), FALSE);
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path)
{
    if (DWORD fault = InjectedFault("RemoveDirectory", path)) return Fail<BOOL>(fault, FALSE);
    std::optional<fs::path> p = Map(path);
    if (!p) return FALSE;
    struct stat st {};
    // rmdir on a file fails with ENOTDIR, which ErrorFor would report as a missing path, so this
    // case gets its own code first.
    if (lstat(p->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Fail<BOOL>(ERROR_DIRECTORY, FALSE);
    if (rmdir(p->c_str()) != 0) return Fail<BOOL>(ErrorFor(errno, *p), FALSE);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR path)
{
    if (DWORD fault = InjectedFault("DeleteFile", path)) return Fail<BOOL>(fault, FALSE);
    std::optional<fs::path> p = Map(path);
    if (!p) return FALSE;
    struct stat st {};
    if (lstat(p->c_str(), &st) != 0) return Fail<BOOL>(ErrorFor(errno, *p), FALSE);
    // unlink asks for permission on the folder and not the file, so the read-only rule is applied
    // here. A link is exempt: lstat sees the link, and it alone is deleted.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && ReadOnly(st))) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    if (unlink(p->c_str()) != 0) return Fail<BOOL>(ErrorFor(errno, *p), FALSE);
    return TRUE;
}

BOOL MoveFileA(LPCSTR existingPath, LPCSTR newPath)
{
    if (DWORD fault = InjectedFault("MoveFile", existingPath)) return Fail<BOOL>(fault, FALSE);
    std::optional<fs::path> from = Map(existingPath);
    if (!from) return FALSE;
    std::optional<fs::path> to = Map(newPath);
    if (!to) return FALSE;
    struct stat st {};
    // Checking the source first means that an ENOENT from the rename points to the destination's
    // folder, so the error is worked out from that path.
    if (lstat(from->c_str(), &st) != 0) return Fail<BOOL>(ErrorFor(errno, *from), FALSE);
    if (RenameNoReplace(*from, *to) == 0) return TRUE;
    if (errno != EXDEV) return Fail<BOOL>(ErrorFor(errno, *to), FALSE);
    // Another file system: a file is copied and the original removed.
    if (S_ISDIR(st.st_mode)) return Fail<BOOL>(ERROR_NOT_SAME_DEVICE, FALSE);
    if (DWORD error = CopyContents(*from, *to)) return Fail<BOOL>(error, FALSE);
    // If the original cannot be removed, the copy is taken away again, so a failed move does not
    // leave the file in two places.
    if (unlink(from->c_str()) != 0) {
        DWORD error = ErrorFor(errno, *from);
        unlink(to->c_str());
        return Fail<BOOL>(error, FALSE);
    }
    return TRUE;
}

BOOL CopyFileA(LPCSTR existingPath, LPCSTR newPath, BOOL failIfExists)
{
    if (DWORD fault = InjectedFault("CopyFile", existingPath)) return Fail<BOOL>(fault, FALSE);
    std::optional<fs::path> from = Map(existingPath);
    if (!from) return FALSE;
    std::optional<fs::path> to = Map(newPath);
    if (!to) return FALSE;
    struct stat st {};
    // stat follows links, so copying a link copies the file it points to.
    if (stat(from->c_str(), &st) != 0) return Fail<BOOL>(ErrorFor(errno, *from), FALSE);
    if (S_ISDIR(st.st_mode)) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    struct stat existing {};
    if (stat(to->c_str(), &existing) == 0) {
        if (failIfExists) return Fail<BOOL>(ERROR_FILE_EXISTS, FALSE);
        if (S_ISDIR(existing.st_mode) || ReadOnly(existing)) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    }
    // Into a temporary name beside the destination, then into place, so a
    // failed copy never leaves half a file under the new name.
    fs::path temporary = to->parent_path() / ("." + to->filename().string() + ".copying-" + std::to_string(getpid()));
    // A leftover from an earlier process with the same id would make the exclusive open in
    // CopyContents fail.
    unlink(temporary.c_str());
    if (DWORD error = CopyContents(*from, temporary)) return Fail<BOOL>(error, FALSE);
    // The destination may have appeared during the copy, so failIfExists is enforced again at the
    // rename.
    int rc = failIfExists ? RenameNoReplace(temporary, *to) : rename(temporary.c_str(), to->c_str());
    if (rc != 0) {
        // ErrorFor turns EEXIST into ERROR_ALREADY_EXISTS, but this call answers
        // ERROR_FILE_EXISTS, as in the check above.
        DWORD error = errno == EEXIST ? static_cast<DWORD>(ERROR_FILE_EXISTS) : ErrorFor(errno, *to);
        unlink(temporary.c_str());
        return Fail<BOOL>(error, FALSE);
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR path)
{
    std::optional<fs::path> p = Map(path);
    if (!p) return INVALID_FILE_ATTRIBUTES;
    struct stat st {};
    // Follows links, so a broken link is reported as a missing file.
    if (stat(p->c_str(), &st) != 0) return Fail<DWORD>(ErrorFor(errno, *p), INVALID_FILE_ATTRIBUTES);
    return Attributes(st);
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes)
{
    std::optional<fs::path> p = Map(path);
    if (!p) return FALSE;
    struct stat st {};
    if (stat(p->c_str(), &st) != 0) return Fail<BOOL>(ErrorFor(errno, *p), FALSE);
    mode_t mode = st.st_mode & 07777;
    // Setting read-only removes write permission for everyone, 0644 to 0444; clearing it gives it
    // back to the owner alone, 0444 to 0644. Other attribute bits are ignored.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    if (chmod(p->c_str(), mode) != 0) return Fail<BOOL>(ErrorFor(errno, *p), FALSE);
    return TRUE;
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data)
{
    if (pattern == nullptr || data == nullptr) return Fail<HANDLE>(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::string_view text = pattern;
    size_t cut = text.find_last_of("\\/");
    std::string folder;
    std::string name;
    if (cut != std::string_view::npos) {
        // The separator stays with the folder, so "C:\*.txt" searches "C:\" and not the bare "C:".
        folder = std::string(text.substr(0, cut + 1));
        name = std::string(text.substr(cut + 1));
    } else if (text.size() >= 2 && IsLetter(text[0]) && text[1] == ':') {
        // A pattern such as "C:*.txt" is searched in the root of the drive.
        folder = std::string(text.substr(0, 2)) + "\\";
        name = std::string(text.substr(2));
    } else {
        folder = ".";
        name = std::string(text);
    }
    // A pattern that ends in a separator names a folder and nothing to look for in it.
    if (name.empty()) return Fail<HANDLE>(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::optional<fs::path> dir = Map(folder.c_str());
    if (!dir) return INVALID_HANDLE_VALUE;
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) return Fail<HANDLE>(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

    Search search;
    char letter = DriveOf(folder);
    // Compares the actual folders, so another spelling of the root is recognised too. As on
    // Windows, a drive's root lists no "." or "..".
    bool driveRoot = letter != 0 && fs::equivalent(*dir, DriveFolder(letter), ec);
    std::vector<Found> dots;
    if (!driveRoot) {
        for (const char* dot : {".", ".."}) {
            Found f{dot, {}};
            if (MatchesPattern(dot, name) && stat((*dir / dot).c_str(), &f.st) == 0) dots.push_back(f);
        }
    }
    for (const auto& entry : fs::directory_iterator(*dir, ec)) {
        std::string entryName = entry.path().filename().string();
        // Names of MAX_PATH bytes or more would not fit cFileName with its terminator; Fill relies
        // on this check.
        if (entryName.size() >= MAX_PATH || !MatchesPattern(entryName, name)) continue;
        Found f{entryName, {}};
        if (stat(entry.path().c_str(), &f.st) != 0) continue;  // gone already, or a broken link
        search.entries.push_back(f);
    }
    // The host lists a folder in no set order. Sorting by folded name, then by exact name, gives a
    // repeatable order even when "a" and "A" both exist.
    std::sort(search.entries.begin(), search.entries.end(), [](const Found& a, const Found& b) {
        std::string fa = FoldCase(a.name), fb = FoldCase(b.name);
        return fa != fb ? fa < fb : a.name < b.name;
    });
    // Put in after the sort so that "." and ".." come first.
    search.entries.insert(search.entries.begin(), dots.begin(), dots.end());
    if (search.entries.empty()) return Fail<HANDLE>(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);

    Fill(search.entries[0], data);
    search.next = 1;
    Searches& all = AllSearches();
    // Locked only now, so that reading a large folder does not hold up other searches.
    std::lock_guard<std::mutex> guard(all.mu);
    std::uint32_t id;
    // Ids rise in steps of 4 and start over near 0x2FFFFFF0. After that an id may still belong to
    // an open search, so those in use are passed over.
    do {
        id = all.nextId;
        all.nextId = all.nextId >= 0x2FFFFFF0 ? 0x20000000 : all.nextId + 4;
    } while (all.open.count(id) != 0);
    all.open[id] = std::move(search);
    return HandleFromId<HANDLE>(id);
}

BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* data)
{
    if (data == nullptr) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    Searches& all = AllSearches();
    // Held to the end because search refers into the map, and a FindClose on another thread could
    // erase it.
    std::lock_guard<std::mutex> guard(all.mu);
    auto it = all.open.find(HandleToId(handle));
    if (it == all.open.end()) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    Search& search = it->second;
    // The handle stays open at the end of the list, and further calls give the same error until
    // FindClose.
    if (search.next >= search.entries.size()) return Fail<BOOL>(ERROR_NO_MORE_FILES, FALSE);
    Fill(search.entries[search.next++], data);
    return TRUE;
}

BOOL FindClose(HANDLE handle)
{
    Searches& all = AllSearches();
    std::lock_guard<std::mutex> guard(all.mu);
    // Erasing nothing means the handle is unknown or already closed, so a second close fails.
    if (all.open.erase(HandleToId(handle)) == 0) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}
