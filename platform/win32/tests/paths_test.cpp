#include "win32/paths.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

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
        const char* windows;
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
        {"Logo\\logo1.bmp", "Logo/logo1.bmp"},
        {"/opt/camward/bin/config.ini", "/opt/camward/bin/config.ini"},
        {"/opt/camward/bin/Help\\Index.htm", "/opt/camward/bin/Help/Index.htm"},
    };
    for (const Case& c : cases) {
        std::optional<fs::path> mapped = win32::MapPath(c.windows);
        ASSERT_TRUE(mapped.has_value()) << c.windows;
        EXPECT_EQ(*mapped, c.host) << c.windows;
    }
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
