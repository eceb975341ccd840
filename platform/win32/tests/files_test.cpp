#include "win32/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camward/command.h"
#include "win32/errors.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path Host(const char* windowsPath) { return *win32::MapPath(windowsPath); }

// A machine root of its own for a test that counts drives, whatever other
// tests of the same process left in theirs.
class FreshRoot {
public:
    FreshRoot() : previous_(std::getenv("CAMWARD_ROOT"))
    {
        fs::path root = fs::path(previous_) / ("fresh-" + std::to_string(++count_));
        fs::create_directories(root);
        setenv("CAMWARD_ROOT", root.c_str(), 1);
    }
    ~FreshRoot() { setenv("CAMWARD_ROOT", previous_.c_str(), 1); }

private:
    std::string previous_;
    static inline int count_ = 0;
};

// ---- drives ----

// The drive list follows the drive folders of the root; each drive reports
// the kind set for it (every kind the storage page tells apart), and what is
// not a drive root reports no root.
TEST(Drives, LettersAndKinds)
{
    FreshRoot root;
    fs::create_directories(win32::DriveFolder('c'));
    fs::create_directories(win32::DriveFolder('e'));
    ASSERT_TRUE(win32::SetDriveType('D', DRIVE_CDROM));
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));

    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetLogicalDriveStringsA(12, buffer), 13u) << "too small a buffer must ask for the size";
    EXPECT_EQ(buffer[0], 'x') << "wrote into too small a buffer";
    ASSERT_EQ(GetLogicalDriveStringsA(sizeof buffer, buffer), 12u);
    EXPECT_EQ(std::string(buffer, 13), std::string("C:\\\0D:\\\0E:\\\0\0", 13));

    struct Case {
        char letter;
        UINT type;
    } kinds[] = {{'F', DRIVE_REMOVABLE}, {'G', DRIVE_FIXED},   {'H', DRIVE_REMOTE},
                 {'I', DRIVE_CDROM},     {'J', DRIVE_RAMDISK}, {'K', DRIVE_UNKNOWN}};
    for (const Case& c : kinds) {
        ASSERT_TRUE(win32::SetDriveType(c.letter, c.type));
        std::string root = std::string(1, c.letter) + ":\\";
        EXPECT_EQ(GetDriveTypeA(root.c_str()), c.type) << root;
    }
    EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED) << "a drive without a setting is fixed";
    EXPECT_EQ(GetDriveTypeA("c:"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeA(nullptr), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeA("Z:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeA("C:\\WINDOWS\\"), DRIVE_NO_ROOT_DIR);

    char label[32], system[16];
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformationA("I:\\", label, sizeof label, &serial, nullptr, nullptr, system, sizeof system));
    EXPECT_STREQ(system, "CDFS");
    EXPECT_FALSE(GetVolumeInformationA("Z:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
}

// Free space comes from the host's file system for the drive's folder, or
// from the fake a test sets (a nearly full disk), for any folder on the
// drive; a folder that does not exist is an error, not 0 bytes free.
TEST(Drives, FreeSpaceRealAndFaked)
{
    fs::create_directories(Host("C:\\rec"));
    ULARGE_INTEGER available, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\rec\\", &available, &total, &free));
    fs::space_info host = fs::space(win32::DriveFolder('c'));
    EXPECT_EQ(total.QuadPart, host.capacity);
    EXPECT_NEAR(static_cast<double>(available.QuadPart), static_cast<double>(host.available), 64.0 * 1024 * 1024);

    ASSERT_TRUE(win32::SetDriveSpace('C', 49ULL * 1024 * 1024, 80ULL * 1024 * 1024 * 1024));
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\rec\\", &available, &total, &free));
    EXPECT_EQ(available.QuadPart, 49ULL * 1024 * 1024);
    EXPECT_EQ(free.QuadPart, 49ULL * 1024 * 1024);
    EXPECT_EQ(total.QuadPart, 80ULL * 1024 * 1024 * 1024);
    ASSERT_TRUE(GetDiskFreeSpaceExA(nullptr, &available, nullptr, nullptr));
    EXPECT_EQ(available.QuadPart, 49ULL * 1024 * 1024);

    ASSERT_TRUE(win32::SetDriveSpace('C', std::nullopt));
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", nullptr, &total, nullptr));
    EXPECT_EQ(total.QuadPart, host.capacity);

    EXPECT_FALSE(GetDiskFreeSpaceExA("C:\\missing\\", &available, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(GetDiskFreeSpaceExA("Q:\\", &available, nullptr, nullptr));
}

// ---- volumes ----

std::string VolumeOf(const std::string& path)
{
    char volume[MAX_PATH + 1] = {};
    return GetVolumePathNameA(path.c_str(), volume, sizeof volume) ? volume : "-";
}

std::optional<DWORD> SerialOf(const std::string& volume)
{
    DWORD serial = 0;
    if (!GetVolumeInformationA(volume.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return std::nullopt;
    return serial;
}

// Which file system a path lies on: a drive's root is a volume's root and
// every folder below it (and what does not exist yet) is on it; a folder of
// the root outside the drives is on the root's file system, named by the
// highest folder still inside the machine. Two volumes share a serial
// number exactly when they share a host file system, unless machine.ini
// makes a drive a disk of its own; the serial, not the path's text, tells
// whether two folders share a disk.
TEST(Volumes, PathsNameTheirVolumeAndSerial)
{
    fs::create_directories(Host("C:\\Rec\\old"));
    fs::create_directories(Host("E:\\Small"));
    const fs::path root = win32::MachineRoot();
    fs::create_directories(root / "CamWard" / "Record");
    const std::string rootVolume = root.string() + "\\";
    struct Case {
        std::string path, volume;
    } const cases[] = {
        {"C:\\Rec\\old\\x.avi", "C:\\"},
        {"c:\\Rec", "C:\\"},
        {"C:\\", "C:\\"},
        {"C:\\missing\\deeper\\x.avi", "C:\\"},
        {"E:\\Small\\", "E:\\"},
        {(root / "CamWard" / "Record").string(), rootVolume},
        {"/etc/passwd", "-"},
        {"\\\\server\\share\\x", "-"},
    };
    for (const Case& c : cases) EXPECT_EQ(VolumeOf(c.path), c.volume) << c.path;

    ASSERT_TRUE(SerialOf("C:\\") && SerialOf("E:\\") && SerialOf(rootVolume));
    EXPECT_EQ(SerialOf("C:\\"), SerialOf("E:\\")) << "two drives on one host file system";
    EXPECT_EQ(SerialOf("C:\\"), SerialOf(rootVolume));
    ASSERT_TRUE(win32::SetDriveSerial('e', 0x5EC0DD15));
    EXPECT_EQ(SerialOf("E:\\"), std::optional<DWORD>(0x5EC0DD15));
    EXPECT_NE(SerialOf("C:\\"), SerialOf("E:\\"));
    ASSERT_TRUE(win32::SetDriveSerial('e', std::nullopt));
    EXPECT_EQ(SerialOf("C:\\"), SerialOf("E:\\"));

    // Only a volume's root names a volume.
    EXPECT_FALSE(SerialOf("C:\\Rec\\"));
    EXPECT_FALSE(SerialOf("C:\\Rec")) << "without its backslash";
    char tiny[3];
    EXPECT_FALSE(GetVolumePathNameA("C:\\Rec", tiny, sizeof tiny));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// A small disk mounted in a folder of drive C: (a tmpfs in a mount
// namespace of its own, where the machine allows one): the folder is a
// volume of its own with its own serial number, and its free space is its
// own, not the drive's (not even the drive's faked space).
TEST(Volumes, ADiskMountedInAFolderIsAVolumeOfItsOwn)
{
    std::string out;
    if (camward_testing::RunCommand("unshare -m --propagation private true 2>&1", &out) != 0)
        GTEST_SKIP() << "no mount namespace here: " << out;
    const fs::path small = Host("C:\\Disks\\Small");
    fs::create_directories(small);
    ASSERT_TRUE(win32::SetDriveSpace('C', 900ULL * 1024 * 1024 * 1024, 1000ULL * 1024 * 1024 * 1024));
    const std::string helper = std::string(std::getenv("CAMWARD_BUILD_DIR")) + "/bin/win32_test_helper";
    const int rc = camward_testing::RunCommand(
        "unshare -m --propagation private sh -c 'mount -t tmpfs -o size=8m tmpfs \"$1\" 2>&1 || exit 77; exec \"$2\" "
        "volume-of \"C:\\\\\" \"C:\\\\Disks\\\\Small\\\\x.avi\" \"C:\\\\Disks\\\\Small\\\\\"' sh '" +
            small.string() + "' '" + helper + "' 2>&1",
        &out);
    if (rc == 77) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << out;
    ASSERT_EQ(rc, 0) << out;
    std::istringstream lines(out);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> row((std::istream_iterator<std::string>(words)), std::istream_iterator<std::string>());
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 3u) << out;
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"C:\\", "C:\\", rows[0][2], std::to_string(900ULL * 1024 * 1024 * 1024)}));
    EXPECT_EQ(rows[1][1], "C:\\Disks\\Small\\");
    EXPECT_EQ(rows[2][1], "C:\\Disks\\Small\\");
    EXPECT_NE(rows[1][2], rows[0][2]) << "its own serial number";
    EXPECT_EQ(rows[1][2], rows[2][2]);
    EXPECT_EQ(rows[2][3], std::to_string(8ULL * 1024 * 1024)) << "the small disk's free space";
}

// ---- searching ----

TEST(FindFiles, PatternMatching)
{
    struct Case {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"rec_0001.avi", "*.avi", true},    {"REC_0002.AVI", "*.avi", true},   {"rec.avi.part", "*.avi", false},
        {"rec_0001.avi", "rec_000?.avi", true}, {"rec_01.avi", "rec_000?.avi", false}, {"readme", "*.*", true},
        {"readme", "*", true},              {"a.b.c", "*.c", true},            {"abc", "a*c", true},
        {"ac", "a?c", false},               {"Pic.JPG", "pic.jpg", true},      {"x", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(win32::MatchesPattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

std::vector<std::string> FindAll(const char* pattern, DWORD* error = nullptr)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search == INVALID_HANDLE_VALUE) {
        if (error != nullptr) *error = GetLastError();
        return names;
    }
    do {
        names.push_back(data.cFileName);
    } while (FindNextFileA(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(search));
    EXPECT_FALSE(FindClose(search));
    return names;
}

// The recordings folder searched the way the storage code searches it:
// names match without regard to case, in name order, "." and ".." only
// below a drive's root; no match and no folder are told apart.
TEST(FindFiles, SearchesAFolder)
{
    for (const char* name : {"rec_0001.avi", "REC_0002.AVI", "rec_0003.avi.part", "pic.jpg", "readme"})
        Write(Host("C:\\rec") / name, "0123456789");
    fs::create_directories(Host("C:\\rec\\sub"));

    EXPECT_EQ(FindAll("C:\\rec\\*.avi"), (std::vector<std::string>{"rec_0001.avi", "REC_0002.AVI"}));
    EXPECT_EQ(FindAll("C:\\rec\\REC_000?.avi"), (std::vector<std::string>{"rec_0001.avi", "REC_0002.AVI"}));
    EXPECT_EQ(FindAll("C:\\rec\\*.*"), (std::vector<std::string>{".", "..", "pic.jpg", "readme", "rec_0001.avi",
                                                                  "REC_0002.AVI", "rec_0003.avi.part", "sub"}));
    EXPECT_EQ(FindAll("C:\\rec\\PIC.JPG"), (std::vector<std::string>{"pic.jpg"}));
    std::vector<std::string> top = FindAll("C:\\*");
    EXPECT_EQ(std::count(top.begin(), top.end(), "rec"), 1);
    EXPECT_EQ(std::count(top.begin(), top.end(), ".."), 0) << "a drive's root has no parent";

    DWORD error = 0;
    EXPECT_TRUE(FindAll("C:\\rec\\*.bmp", &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(FindAll("C:\\nowhere\\*", &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA("C:\\rec\\s*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    FindClose(search);
    search = FindFirstFileA("C:\\rec\\pic.jpg", &data);
    EXPECT_EQ(data.nFileSizeLow, 10u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    FindClose(search);
}

// ---- operations ----

// Deleting can fail as on Windows - a read-only file, a folder, a missing
// file, or whatever a test injects - and a failed delete leaves the file.
TEST(FileOperations, DeleteFailsCleanly)
{
    Write(Host("C:\\del\\a.avi"), "frames");
    ASSERT_TRUE(SetFileAttributesA("C:\\del\\a.avi", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA("C:\\del\\a.avi"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(DeleteFileA("C:\\del\\a.avi"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fs::exists(Host("C:\\del\\a.avi")));
    ASSERT_TRUE(SetFileAttributesA("C:\\del\\a.avi", FILE_ATTRIBUTE_NORMAL));

    win32::SetFileFault([](std::string_view op, std::string_view path) -> DWORD {
        return op == "DeleteFile" && path == "C:\\del\\a.avi" ? ERROR_SHARING_VIOLATION : 0;
    });
    EXPECT_FALSE(DeleteFileA("C:\\del\\a.avi"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(fs::exists(Host("C:\\del\\a.avi")));
    win32::SetFileFault(nullptr);

    EXPECT_TRUE(DeleteFileA("C:\\del\\a.avi"));
    EXPECT_FALSE(fs::exists(Host("C:\\del\\a.avi")));
    EXPECT_FALSE(DeleteFileA("C:\\del\\a.avi"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA("C:\\gone\\a.avi"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA("C:\\del"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetFileAttributesA("C:\\del"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA("C:\\del\\a.avi"), INVALID_FILE_ATTRIBUTES);
}

// Folders: made one level at a time, removed only when empty.
TEST(FileOperations, Directories)
{
    fs::create_directories(win32::DriveFolder('c'));
    EXPECT_TRUE(CreateDirectoryA("C:\\NewDir", nullptr));
    EXPECT_FALSE(CreateDirectoryA("C:\\NewDir", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryA("C:\\No\\Such", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    Write(Host("C:\\NewDir\\f"), "x");
    EXPECT_FALSE(RemoveDirectoryA("C:\\NewDir"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(RemoveDirectoryA("C:\\NewDir\\f"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    fs::remove(Host("C:\\NewDir\\f"));
    EXPECT_TRUE(RemoveDirectoryA("C:\\NewDir"));
    EXPECT_FALSE(fs::exists(Host("C:\\NewDir")));
}

// Moving and copying never overwrite by surprise and never leave half a
// file: a refused move or copy leaves both files as they were.
TEST(FileOperations, MoveAndCopyKeepBothFilesWhole)
{
    Write(Host("C:\\mv\\old.avi"), "old frames");
    Write(Host("C:\\mv\\new.avi"), "new frames");
    EXPECT_FALSE(MoveFileA("C:\\mv\\old.avi", "C:\\mv\\new.avi"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(Read(Host("C:\\mv\\new.avi")), "new frames");
    EXPECT_TRUE(MoveFileA("C:\\mv\\old.avi", "C:\\mv\\moved.avi"));
    EXPECT_EQ(Read(Host("C:\\mv\\moved.avi")), "old frames");
    EXPECT_FALSE(fs::exists(Host("C:\\mv\\old.avi")));
    EXPECT_FALSE(MoveFileA("C:\\mv\\old.avi", "C:\\mv\\x.avi"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_FALSE(CopyFileA("C:\\mv\\moved.avi", "C:\\mv\\new.avi", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(Read(Host("C:\\mv\\new.avi")), "new frames");
    EXPECT_TRUE(CopyFileA("C:\\mv\\moved.avi", "C:\\mv\\new.avi", FALSE));
    EXPECT_EQ(Read(Host("C:\\mv\\new.avi")), "old frames");
    EXPECT_TRUE(CopyFileA("C:\\mv\\moved.avi", "C:\\mv\\copy.avi", TRUE));
    EXPECT_EQ(Read(Host("C:\\mv\\copy.avi")), "old frames");
    EXPECT_EQ(fs::last_write_time(Host("C:\\mv\\copy.avi")), fs::last_write_time(Host("C:\\mv\\moved.avi")));

    SetFileAttributesA("C:\\mv\\copy.avi", FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(CopyFileA("C:\\mv\\new.avi", "C:\\mv\\copy.avi", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CopyFileA("C:\\mv\\none.avi", "C:\\mv\\z.avi", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CopyFileA("C:\\mv\\new.avi", "C:\\nowhere\\z.avi", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(Host("C:\\mv"))) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"copy.avi", "moved.avi", "new.avi"})) << "a temporary file was left";
}

// A whole file written over a name: what is at the name is replaced, a
// link never written through (the file it points at stays as it was, a
// dangling one makes nothing where it points, a second name of a file
// leaves that file alone); a file written over keeps its permissions; a
// read-only file or a folder is refused, a failed write leaves the earlier
// file, and no temporary file stays behind.
TEST(FileOperations, WholeFileWritesReplaceWhatIsAtTheName)
{
    const fs::path folder = Host("C:\\Program Files\\CamWard");
    const char* const file = "C:\\Program Files\\CamWard\\Camera1.bmp";
    const fs::path name = folder / "Camera1.bmp";
    const fs::path victim = win32::MachineRoot() / "victim.txt";
    const fs::path elsewhere = win32::MachineRoot() / "made-elsewhere.txt";
    auto only = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        return names;
    };
    struct Case {
        const char* what;
        void (*plant)(const fs::path& name, const fs::path& victim, const fs::path& elsewhere);
        fs::perms perms;
    } const cases[] = {
        {"nothing", [](const fs::path&, const fs::path&, const fs::path&) {}, fs::perms::none},
        {"a link to a file", [](const fs::path& n, const fs::path& v, const fs::path&) { fs::create_symlink(v, n); },
         fs::perms::none},
        {"a dangling link", [](const fs::path& n, const fs::path&, const fs::path& e) { fs::create_symlink(e, n); },
         fs::perms::none},
        {"a second name of a file",
         [](const fs::path& n, const fs::path& v, const fs::path&) { fs::create_hard_link(v, n); }, fs::perms::none},
        {"an earlier picture",
         [](const fs::path& n, const fs::path&, const fs::path&) {
             Write(n, "old picture");
             fs::permissions(n, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         },
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        Write(victim, "keep me");
        fs::remove(elsewhere);
        c.plant(name, victim, elsewhere);
        const std::string picture = "BM new picture";
        ASSERT_TRUE(win32::WriteWholeFile(file, picture.data(), picture.size()));
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(Read(name), picture);
        EXPECT_EQ(Read(victim), "keep me");
        EXPECT_FALSE(fs::exists(elsewhere));
        EXPECT_EQ(only(), std::vector<std::string>{"Camera1.bmp"});
        if (c.perms != fs::perms::none) {
            EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, c.perms);
        }
    }

    // Refused or failed: the earlier file as it was, nothing else left.
    const std::string picture = "BM newer";
    fs::permissions(name, fs::perms::owner_read);
    EXPECT_FALSE(win32::WriteWholeFile(file, picture.data(), picture.size()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    fs::permissions(name, fs::perms::owner_read | fs::perms::owner_write);
    win32::SetFileFault([](std::string_view op, std::string_view) -> DWORD {
        return op == "WriteFile" ? ERROR_DISK_FULL : 0;
    });
    EXPECT_FALSE(win32::WriteWholeFile(file, picture.data(), picture.size()));
    win32::SetFileFault(nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(Read(name), "BM new picture");
    EXPECT_EQ(only(), std::vector<std::string>{"Camera1.bmp"});
    fs::create_directories(folder / "Camera2.bmp");
    EXPECT_FALSE(win32::WriteWholeFile("C:\\Program Files\\CamWard\\Camera2.bmp", picture.data(), picture.size()));
    EXPECT_TRUE(fs::is_directory(folder / "Camera2.bmp"));
    EXPECT_FALSE(win32::WriteWholeFile("/etc/camward-never.bmp", picture.data(), picture.size()));
    EXPECT_FALSE(fs::exists("/etc/camward-never.bmp"));
}

// A move to another file system (another disk: drive D: linked to a folder
// of one) copies and removes.
TEST(FileOperations, MoveAcrossFileSystems)
{
    struct stat here {}, there {};
    fs::create_directories(win32::DriveFolder('c'));
    if (stat(win32::DriveFolder('c').c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system to move to";
    const fs::path disk = "/dev/shm/camward-move-" + std::to_string(getpid());
    fs::create_directories(disk);
    fs::remove_all(win32::DriveFolder('d'));
    fs::create_directory_symlink(disk, win32::DriveFolder('d'));
    Write(Host("C:\\far.avi"), "far frames");
    ASSERT_TRUE(MoveFileA("C:\\far.avi", "D:\\away.avi"));
    EXPECT_FALSE(fs::exists(Host("C:\\far.avi")));
    EXPECT_EQ(Read(disk / "away.avi"), "far frames");
    ASSERT_TRUE(MoveFileA("D:\\away.avi", "C:\\back.avi"));
    EXPECT_FALSE(fs::exists(disk / "away.avi"));
    EXPECT_EQ(Read(Host("C:\\back.avi")), "far frames");
    fs::remove(win32::DriveFolder('d'));
    fs::remove_all(disk);
}

}  // namespace
