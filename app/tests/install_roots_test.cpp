// Two machine roots, each set up by the installer as a PC is: each has
// CamWard and CamWardMate in a program folder of its own, and CamWard
// started from there keeps its ini file and its default recording folder
// in that folder, never beside the build's program or in the other root.
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "app_fixture.h"
#include "camward/program.h"
#include "win32/ini.h"

namespace camward_test {
namespace {

fs::path ProgramFolder(const fs::path& root) { return root / "drive_c" / "Program Files" / "CamWard"; }

std::string Install(const fs::path& root)
{
    std::string out;
    const int rc =
        RunProgram("'" + BuildDir() + "/bin/camward-install' --directshow-devices --root '" + root.string() +
                       "' --build '" + BuildDir() + "'",
                   &out);
    return rc == 0 ? std::string() : "the installer failed (" + std::to_string(rc) + "):\n" + out;
}

// Where the program folder's CamWard put its recordings by default, once it
// has; waits on the real clock (a start-up on a loaded machine is slow).
std::optional<std::string> DefaultRecordFolder(const fs::path& folder, camward_testing::ProgramProcess& program)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline && program.Ended() < 0) {
        if (std::optional<std::string> value = win32::IniFile::Load(folder / "Cam_Ward.ini").Get("RecordDir", "0"))
            return value;
        poll(nullptr, 0, 100);
    }
    return std::nullopt;
}

// The same file or folder, however the two paths spell it.
bool Same(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

TEST(Installation, EachMachineRootHasItsOwnProgramFolder)
{
    const fs::path first = win32::MachineRoot();
    const fs::path second = first.parent_path() / (first.filename().string() + "-second");
    struct Cleanup {
        fs::path root;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{second};

    for (const fs::path& root : {first, second}) {
        SCOPED_TRACE(root.string());
        ASSERT_EQ(Install(root), "");
        for (const char* file : {"CamWard", "CamWardMate", "TrayIcon.bmp", "Frame/Close.bmp", "Help/Index.htm"})
            EXPECT_TRUE(fs::is_regular_file(ProgramFolder(root) / file)) << file;
        EXPECT_FALSE(Same(ProgramFolder(root) / "CamWard", fs::path(BuildDir()) / "bin" / "CamWard"));
        // The build's program files only: nothing a program wrote beside the
        // build's CamWard comes along.
        EXPECT_FALSE(fs::exists(ProgramFolder(root) / "Cam_Ward.ini"));
        EXPECT_FALSE(fs::exists(ProgramFolder(root) / "Record"));
    }

    // Each root's CamWard, started as the run command starts it, in its own
    // root.
    for (const fs::path& root : {first, second}) {
        SCOPED_TRACE(root.string());
        const std::string own = std::getenv("CAMWARD_ROOT");
        setenv("CAMWARD_ROOT", root.c_str(), 1);
        camward_testing::ProgramProcess program(ProgramFolder(root) / "CamWard", root / "camward.out",
                                                camward_testing::ProgramProcess::Output::kTruncate);
        setenv("CAMWARD_ROOT", own.c_str(), 1);
        const std::optional<std::string> record = DefaultRecordFolder(ProgramFolder(root), program);
        ASSERT_TRUE(record) << "CamWard wrote no recording folder (ended " << program.Ended() << ")";
        EXPECT_TRUE(Same(*record, ProgramFolder(root) / "Record")) << *record;
        EXPECT_TRUE(fs::is_directory(ProgramFolder(root) / "Record"));
    }
    EXPECT_FALSE(Same(ProgramFolder(first) / "Record", ProgramFolder(second) / "Record"));

    // Installing again replaces the programs and keeps what CamWard wrote.
    const std::string ini = ProgramFolder(second) / "Cam_Ward.ini";
    const std::optional<std::string> before = win32::IniFile::Load(ini).Get("RecordDir", "0");
    ASSERT_EQ(Install(second), "");
    EXPECT_EQ(win32::IniFile::Load(ini).Get("RecordDir", "0"), before);
    EXPECT_TRUE(fs::is_directory(ProgramFolder(second) / "Record"));
}

}  // namespace
}  // namespace camward_test
