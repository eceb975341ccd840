// The Run keys' autostart entries: they come and go with the values, carry
// the command quoted so that no blank or shell character changes what runs,
// and never leave a test's machine root.
#include "win32/autostart.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ExecLine(const fs::path& entry)
{
    std::ifstream in(entry);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    return "<none>";
}

std::vector<std::string> Entries()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(win32::AutostartFolder(), ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Autostart : public testing::Test {
protected:
    void SetUp() override
    {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kRun);
        RegDeleteTreeA(HKEY_CURRENT_USER, kRun);
        root_ = win32::MachineRoot().string();
        program_ = win32::MachineRoot() / "Program Files" / "Quentar" / "CamWardMate";
        fs::create_directories(program_.parent_path());
        // Writes its environment's root and its arguments, one a line.
        std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"ROOT=$CAMWARD_ROOT\" \"$@\" > \"$0.ran\"\n";
        chmod(program_.c_str(), 0755);
    }
    void TearDown() override
    {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kRun);
        RegDeleteTreeA(HKEY_CURRENT_USER, kRun);
    }

    static void SetRunValue(HKEY hive, const char* name, const std::string& command)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(hive, kRun, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>(command.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static LONG DeleteRunValue(HKEY hive, const char* name)
    {
        HKEY key;
        if (RegOpenKeyExA(hive, kRun, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
        LONG rc = RegDeleteValueA(key, name);
        RegCloseKey(key);
        return rc;
    }
    // The host program's name as a Windows command would give it: quoted,
    // with ".exe".
    std::string QuotedProgram() const { return "\"" + program_.string() + ".exe\""; }
    std::string ExpectedExec(const std::string& args = "") const
    {
        return "env \"CAMWARD_ROOT=" + root_ + "\" \"" + program_.string() + "\"" + args;
    }

    std::string root_;
    fs::path program_;
};

// Setting a value of either Run key makes its entry, deleting it removes it;
// a path with blanks stays one quoted argument and "X.exe" is the program X.
TEST_F(Autostart, EntryComesAndGoesWithTheValue)
{
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        const fs::path entry = win32::AutostartEntryPath(hive, "CamWardMate");
        EXPECT_EQ(entry.parent_path(), fs::path(root_) / "xdg-config" / "autostart");
        SetRunValue(hive, "CamWardMate", QuotedProgram());
        ASSERT_TRUE(fs::exists(entry));
        EXPECT_EQ(ExecLine(entry), ExpectedExec());
        EXPECT_NE(ReadFile(entry).find("[Desktop Entry]\nType=Application\nName=CamWardMate\n"), std::string::npos);
        // The name compares without case, as the registry's names do.
        EXPECT_EQ(DeleteRunValue(hive, "CAMWARDMATE"), ERROR_SUCCESS);
        EXPECT_FALSE(fs::exists(entry));
    }
    EXPECT_TRUE(Entries().empty());
}

// Deleting the Run key (or a key above it) removes its entries; entries of
// another machine root in the same folder stay.
TEST_F(Autostart, DeletedRunKeyTakesItsEntriesOnly)
{
    SetRunValue(HKEY_LOCAL_MACHINE, "CamWardMate", QuotedProgram());
    SetRunValue(HKEY_LOCAL_MACHINE, "Other", QuotedProgram());
    SetRunValue(HKEY_CURRENT_USER, "CamWardMate", QuotedProgram());
    const fs::path foreign = win32::AutostartFolder() / "camward-00000000-machine-camwardmate.desktop";
    std::ofstream(foreign) << "[Desktop Entry]\n";
    EXPECT_EQ(Entries().size(), 4u);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows"), ERROR_SUCCESS);
    std::vector<std::string> kept = {foreign.filename().string(),
                                     win32::AutostartEntryPath(HKEY_CURRENT_USER, "CamWardMate").filename().string()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Entries(), kept);
}

// Values of other keys are no start-up commands: RunOnce, another user's
// Run key, a Run key elsewhere.
TEST_F(Autostart, OnlyTheRunKeysAreMirrored)
{
    HKEY key;
    for (const char* path : {"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                             "Software\\Quentar\\Microsoft\\Windows\\CurrentVersion\\Run"}) {
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "Mate", 0, REG_SZ, reinterpret_cast<const BYTE*>("x.exe"), 6), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    ASSERT_EQ(RegCreateKeyExA(HKEY_USERS, "S-1-5-21-9-9-9-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Mate", 0, REG_SZ, reinterpret_cast<const BYTE*>("x.exe"), 6), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(Entries().empty());
    RegDeleteTreeA(HKEY_USERS, "S-1-5-21-9-9-9-1001");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Quentar");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
}

// Written without quotes, a path with blanks is taken whole when the whole
// of it is the program: never cut at a blank into another program, even
// when one lies there. Other values are split as Windows splits them.
TEST_F(Autostart, UnquotedPathWithBlanksStaysOneProgram)
{
    const fs::path decoy = win32::MachineRoot() / "Program";
    std::ofstream(decoy) << "#!/bin/sh\n";
    chmod(decoy.c_str(), 0755);
    SetRunValue(HKEY_LOCAL_MACHINE, "CamWardMate", program_.string() + ".exe");
    EXPECT_EQ(ExecLine(win32::AutostartEntryPath(HKEY_LOCAL_MACHINE, "CamWardMate")), ExpectedExec());

    SetRunValue(HKEY_LOCAL_MACHINE, "CamWardMate", QuotedProgram() + " /tray  \"two words\"");
    EXPECT_EQ(ExecLine(win32::AutostartEntryPath(HKEY_LOCAL_MACHINE, "CamWardMate")),
              ExpectedExec(" \"/tray\" \"two words\""));
}

// A value that cannot be one Exec line (a line break would start a key of
// its own) gets no entry, and odd value names make plain file names.
TEST_F(Autostart, UnwritableCommandsAndOddNames)
{
    SetRunValue(HKEY_LOCAL_MACHINE, "Mate", QuotedProgram() + " \"a\nExec=rm -rf /\"");
    EXPECT_FALSE(fs::exists(win32::AutostartEntryPath(HKEY_LOCAL_MACHINE, "Mate")));
    EXPECT_FALSE(win32::SyncAutostart());
    DeleteRunValue(HKEY_LOCAL_MACHINE, "Mate");
    EXPECT_TRUE(win32::SyncAutostart());

    SetRunValue(HKEY_LOCAL_MACHINE, "../Mate 2", QuotedProgram());
    const fs::path entry = win32::AutostartEntryPath(HKEY_LOCAL_MACHINE, "../Mate 2");
    EXPECT_EQ(entry.parent_path(), win32::AutostartFolder());
    EXPECT_NE(entry.filename().string().find("%2E.%2Fmate%202"), std::string::npos) << entry;
    EXPECT_TRUE(fs::exists(entry));
}

// A test machine never writes outside its own root, whatever
// XDG_CONFIG_HOME says.
TEST_F(Autostart, TestMachineStaysInsideItsRoot)
{
    char outsideTemplate[] = "/tmp/camward-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outsideTemplate), nullptr);
    const fs::path outside = outsideTemplate;
    const std::string old = std::getenv("XDG_CONFIG_HOME");
    setenv("XDG_CONFIG_HOME", outside.c_str(), 1);
    SetRunValue(HKEY_LOCAL_MACHINE, "CamWardMate", QuotedProgram());
    EXPECT_FALSE(win32::SyncAutostart());
    EXPECT_TRUE(fs::is_empty(outside));
    setenv("XDG_CONFIG_HOME", old.c_str(), 1);
    fs::remove_all(outside);
}

// Checked from outside: GLib reads the entry and starts it, and the program
// gets the machine root and exactly the arguments of the Run value, blanks,
// quotes, '$', '%', '`' and backslashes untouched.
TEST_F(Autostart, DesktopLauncherRunsExactlyTheCommand)
{
    if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    SetRunValue(HKEY_CURRENT_USER, "CamWardMate",
                QuotedProgram() + R"( "two words" "$HOME" 100% back\slash "q\"uote" tick` ";rm x")");
    const fs::path entry = win32::AutostartEntryPath(HKEY_CURRENT_USER, "CamWardMate");
    const std::string command = "gio launch '" + entry.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(entry);
    // gio starts the program and returns; its output appears when it ran.
    const fs::path ran = program_.string() + ".ran";
    for (int i = 0; i < 200 && ReadFile(ran).find(";rm x") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadFile(ran), "ROOT=" + root_ + "\ntwo words\n$HOME\n100%\nback\\slash\nq\"uote\ntick`\n;rm x\n");
}

}  // namespace
