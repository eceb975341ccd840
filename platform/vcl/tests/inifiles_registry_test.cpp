/*
 * Exercises ini files and the registry through real files on disk. The ini tests put text under
 * the machine root, read it through TIniFile, then check written values with a second TIniFile or
 * the file itself, so a value held only in memory would not pass. The registry tests write through
 * one TRegistry and read through another, and two of them use the same absolute key. They share
 * one registry store, so a test that changes the store file's permissions has to put them back
 * before the next one writes.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vcl/inifiles.h"
#include "vcl/registry.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;

// Replaces a file of that name if there is one. The stream is a temporary, closed at the end of
// its statement, so the whole text is on disk before the path is returned. Binary mode keeps the
// line ends exactly as given.
fs::path Write(const std::string& name, const std::string& text)
{
    fs::path dir = win32::MachineRoot() / "exe";
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
}

// A missing file, section or key, an empty value or text that is not a
// number all give the caller's default; anything else is read.
TEST(IniFile, ReadsWithTheCallersDefaults)
{
    // Section and key differ in case from the names asked for below, and one key has spaces around
    // its equals sign; the lookup must still give 3. Interval is hexadecimal: 0x20 reads as 32.
    fs::path path = Write("config.ini",
                          "[AudioDevice]\nsupported=2\n[cameraamount]\nCAMERAAMOUNT = 3\n"
                          "[VIDPID]\nVID=abc\nPID=\n[IFrameInterval]\nInterval=0x20\n");
    TIniFile ini(path.string());
    EXPECT_EQ(ini.ReadInteger("AudioDevice", "supported", 0), 2);
    EXPECT_EQ(ini.ReadInteger("CameraAmount", "CameraAmount", 4), 3);
    EXPECT_EQ(ini.ReadInteger("VIDPID", "VID", 77), 77);
    EXPECT_EQ(ini.ReadInteger("VIDPID", "PID", 78), 78);
    EXPECT_EQ(ini.ReadInteger("IFrameInterval", "Interval", 50), 32);
    // Interval exists, but in another section, so the answer is the default 25 and not 32.
    EXPECT_EQ(ini.ReadInteger("RecordFrameRate", "Interval", 25), 25);
    EXPECT_EQ(ini.ReadString("DeviceEncoder", "VideoDevice", "usbqn740 Wireless Camera"), "usbqn740 Wireless Camera");
    EXPECT_TRUE(ini.SectionExists("audiodevice"));
    EXPECT_FALSE(ini.ValueExists("AudioDevice", "Channels"));

    TIniFile missing((win32::MachineRoot() / "exe" / "none.ini").string());
    EXPECT_EQ(missing.ReadInteger("CameraAmount", "CameraAmount", 4), 4);
}

// The second TIniFile is opened while the first is still alive, so the values must reach the disk
// without a flush or a destructor. The leading comment line must survive the rewrite.
TEST(IniFile, WritesGoStraightToTheFile)
{
    fs::path path = Write("Cam_Ward.ini", "; kept\n[RecordDir]\nIndex=0\n");
    TIniFile ini(path.string());
    ini.WriteInteger("RecordDir", "Index", 2);
    ini.WriteString("RecordDir", "2", "D:\\Rec ords");
    TIniFile again(path.string());
    EXPECT_EQ(again.ReadInteger("RecordDir", "Index", 0), 2);
    EXPECT_EQ(again.ReadString("RecordDir", "2", ""), "D:\\Rec ords");
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "; kept");
    // A line break would add keys of its own.
    EXPECT_THROW(ini.WriteString("RecordDir", "3", "a\r\n[Evil]\nx=1"), Exception);
    // The refused write must leave nothing behind, so the file is read afresh after the exception.
    EXPECT_FALSE(TIniFile(path.string()).SectionExists("Evil"));
}

// A folder at the ini file's name (config.ini, Cam_Ward.ini) reads as no
// file, so the program starts on its defaults; a write to it raises an
// exception naming the file instead of the runtime's bare stream error.
TEST(IniFile, FolderAtTheNameGivesDefaultsAndNamedWriteErrors)
{
    const fs::path path = win32::MachineRoot() / "folder-ini" / "config.ini";
    // The folder has something in it, so the check at the end can tell that the failed write
    // neither replaced nor emptied it.
    fs::create_directories(path / "inside");
    TIniFile ini(path.string());
    EXPECT_EQ(ini.ReadInteger("CameraAmount", "CameraAmount", 4), 4);
    EXPECT_EQ(ini.ReadString("DeviceEncoder", "VideoDevice", "dflt"), "dflt");
    EXPECT_FALSE(ini.SectionExists("CameraAmount"));
    EXPECT_FALSE(ini.ValueExists("CameraAmount", "CameraAmount"));
    TStringList keys;
    ini.ReadSection("CameraAmount", keys);
    EXPECT_EQ(keys.Count(), 0);
    try {
        ini.WriteInteger("CameraAmount", "CameraAmount", 2);
        ADD_FAILURE() << "the write went through";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message.find(path.string()), std::string::npos) << e.Message;
    }
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

// A read-only Cam_Ward.ini is read, and a write to it raises an exception
// naming the file instead of replacing it.
TEST(IniFile, ReadOnlyFileIsReadAndItsWriteNamesIt)
{
    const fs::path path = Write("ReadOnly.ini", "[RecordDir]\nIndex=1\n");
    // Takes the write bit from owner, group and others alike, leaving the read bits as they were.
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    TIniFile ini(path.string());
    EXPECT_EQ(ini.ReadInteger("RecordDir", "Index", 0), 1);
    try {
        ini.WriteInteger("RecordDir", "Index", 2);
        ADD_FAILURE() << "the write went through";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message.find(path.string()), std::string::npos) << e.Message;
        EXPECT_NE(e.Message.find("read-only"), std::string::npos) << e.Message;
    }
    EXPECT_EQ(TIniFile(path.string()).ReadInteger("RecordDir", "Index", 0), 1);
}

TEST(IniFile, BareNameLiesInTheWindowsFolder)
{
    TIniFile ini("StillCam.ini");
    // Made after the TIniFile but before the write, which needs the folder to exist.
    fs::create_directories(win32::DriveFolder('c') / "WINDOWS");
    ini.WriteInteger("Cache", "Size", 5);
    EXPECT_TRUE(fs::exists(win32::DriveFolder('c') / "WINDOWS" / "StillCam.ini"));
}

// The leading backslash makes the path start at the root key, whatever key is open.
constexpr const char* kKey = "\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0";

TEST(Registry, OpenCreateAndTypedValues)
{
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    // Both opens need the key to be absent, so they come before the call that creates it. The
    // first also shows that passing false creates nothing, or the second would succeed.
    EXPECT_FALSE(reg.OpenKey(kKey, false));
    EXPECT_FALSE(reg.OpenKeyReadOnly(kKey));
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    reg.WriteInteger("TextOverlay", 5);
    reg.WriteString("ColorMode", "Custom");
    // A date is a count of days, with the time as the fraction: .5 is noon. One half is exact in
    // binary, so the value can be compared for equality later.
    reg.WriteDateTime("DelDate", 45413.5);
    reg.CloseKey();

    TRegistry read;
    read.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(read.OpenKeyReadOnly(kKey));
    EXPECT_TRUE(read.ValueExists("textoverlay"));
    EXPECT_FALSE(read.ValueExists("Quality"));
    EXPECT_EQ(read.ReadInteger("TextOverlay"), 5);
    EXPECT_EQ(read.ReadString("ColorMode"), "Custom");
    EXPECT_EQ(read.ReadDateTime("DelDate"), 45413.5);
    EXPECT_THROW(read.ReadInteger("Quality"), ERegistryException);    // missing
    EXPECT_THROW(read.ReadInteger("ColorMode"), ERegistryException);  // another type
    EXPECT_THROW(read.WriteInteger("Quality", 1), ERegistryException);  // read-only
}

// A settings write refused by a read-only store says which file and what
// to do, instead of only that the value was not set; the settings are
// still read.
TEST(Registry, RefusedWriteNamesTheStore)
{
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    reg.WriteInteger("Quality", 2);
    reg.CloseKey();
    // Closed before the permissions change, so that the next TRegistry opens the store as a
    // read-only file.
    win32::CloseRegistryStore();
    const fs::path store = win32::RegistryStorePath();
    fs::permissions(store, fs::perms::owner_write, fs::perm_options::remove);

    TRegistry again;
    again.RootKey = HKEY_LOCAL_MACHINE;
    // Asking to create is no obstacle here: the key already exists, so opening it needs no write.
    ASSERT_TRUE(again.OpenKey(kKey, true));
    EXPECT_EQ(again.ReadInteger("Quality"), 2);
    try {
        again.WriteInteger("Quality", 3);
        ADD_FAILURE() << "the write went through";
    } catch (const ERegistryException& e) {
        EXPECT_NE(e.Message.find("Quality"), std::string::npos) << e.Message;
        EXPECT_NE(e.Message.find(store.string()), std::string::npos) << e.Message;
        EXPECT_NE(e.Message.find("read-only"), std::string::npos) << e.Message;
    }
    again.CloseKey();
    // Closed again before the write bit returns, so later tests open a store they can write to.
    win32::CloseRegistryStore();
    fs::permissions(store, fs::perms::owner_write, fs::perm_options::add);
}

TEST(Registry, RelativeKeysFollowTheOpenKey)
{
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKey("SOFTWARE\\Quentar Corporation", true));
    // Without a leading backslash the path is added to the key already open, as CurrentPath shows.
    ASSERT_TRUE(reg.OpenKey("Cam_Ward\\1.0", true));
    EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0");
    // Found from the root although a deeper key is open; taken as relative, the path would be
    // looked for beneath that key.
    EXPECT_TRUE(reg.KeyExists(kKey));
}

}  // namespace
