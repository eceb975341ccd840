#include "win32/paths.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

fs::path ProgramFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The test main gives every test process its own root.
TEST(Paths, MachineRootIsTheTestsOwnAndExists)
{
    fs::path root = win32::MachineRoot();
    EXPECT_EQ(root, fs::path(std::getenv("CAMWARD_ROOT")));
    EXPECT_TRUE(fs::is_directory(root));
}

// Drive letters map under the root; '\' becomes '/'; ".." never leaves the
// drive (a stored path cannot reach files outside the machine root).
TEST(Paths, WindowsPathsMapUnderTheRoot)
{
    fs::path root = win32::MachineRoot();
    struct Case {
        std::string windows;
        fs::path host;
    } cases[] = {
        {"C:\\dslog.log", root / "drive_c/dslog.log"},
        {"c:\\Program Files\\CamWard\\config.ini", root / "drive_c/Program Files/CamWard/config.ini"},
        {"D:/Records/Camera1.avi", root / "drive_d/Records/Camera1.avi"},
        {"C:", root / "drive_c"},
        {"C:\\", root / "drive_c"},
        {"C:\\a\\.\\b\\..\\c", root / "drive_c/a/c"},
        {"C:\\..\\..\\etc\\passwd", root / "drive_c/etc/passwd"},
        {"\\Windows\\win.ini", root / "drive_c/Windows/win.ini"},
        {(root / "CamWard/config.ini").string(), root / "CamWard/config.ini"},
        {(root / "CamWard/Help\\Index.htm").string(), root / "CamWard/Help/Index.htm"},
        {(ProgramFolder() / "config.ini").string(), ProgramFolder() / "config.ini"},
    };
    for (const Case& c : cases) {
        std::optional<fs::path> mapped = win32::MapPath(c.windows);
        ASSERT_TRUE(mapped.has_value()) << c.windows;
        EXPECT_EQ(*mapped, c.host) << c.windows;
    }
}

// A host path is taken only inside the machine root or the program's own
// folder: a name read from an ini file, the database or a journal cannot
// make the suite read, write or delete the rest of the host. ".." is taken
// out before the test, so it cannot climb out either; nor can a relative
// path from a current folder outside.
TEST(Paths, HostPathsOutsideTheMachineAreRefused)
{
    const fs::path root = win32::MachineRoot();
    const std::string outside[] = {
        "/etc/passwd",
        "/opt/camward/bin/config.ini",
        (root / "../elsewhere/x.avi").string(),
        (root / "drive_c/../../x.avi").string(),
        root.string() + "-twin/x.avi",  // a folder whose name only begins like the root's
        (ProgramFolder() / "../x.so").string(),
    };
    for (const std::string& path : outside) EXPECT_FALSE(win32::MapPath(path).has_value()) << path;

    const fs::path saved = fs::current_path();
    fs::current_path(root);
    EXPECT_EQ(win32::MapPath("Logo\\logo1.bmp"), fs::path("Logo/logo1.bmp")) << "inside the root";
    EXPECT_FALSE(win32::MapPath("..\\..\\..\\etc\\passwd").has_value());
    fs::current_path("/");
    EXPECT_FALSE(win32::MapPath("etc\\passwd").has_value()) << "from a current folder outside";
    fs::current_path(saved);
}

TEST(Paths, NetworkAndEmptyPathsAreRefused)
{
    for (const char* path : {"\\\\server\\share\\x", "\\\\?\\C:\\x", "\\\\.\\pipe\\p", "\\/x", ""})
        EXPECT_FALSE(win32::MapPath(path).has_value()) << path;
}

TEST(Paths, UnmapGivesTheWindowsPathBack)
{
    fs::path root = win32::MachineRoot();
    EXPECT_EQ(win32::UnmapPath(root / "drive_c/Records/a.avi"), "C:\\Records\\a.avi");
    EXPECT_EQ(win32::UnmapPath(root / "drive_e"), "E:\\");
    EXPECT_EQ(win32::UnmapPath(*win32::MapPath("D:\\x\\y")), "D:\\x\\y");
    EXPECT_EQ(win32::UnmapPath("/opt/other"), "/opt/other");
    EXPECT_EQ(win32::UnmapPath(root / "objects/x"), (root / "objects/x").string());
}

}  // namespace
