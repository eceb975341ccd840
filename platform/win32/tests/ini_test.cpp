#include "win32/ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "win32/errors.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A config.ini like the one beside the programs (CRLF, as written on Windows).
const char* const kConfig =
    "; CamWard settings\r\n"
    "[Audio]\r\n"
    "Enable=1\r\n"
    "\r\n"
    "[DeviceEncoder]\r\n"
    "  IFrameInterval  =  15  \r\n"
    "Name=\"Wireless Camera \"\r\n"
    "Quoted='single'\r\n"
    "Half=\"open\r\n"
    "Note=a;b ; not a comment\r\n"
    "Count=12abc\r\n"
    "Negative=-5\r\n"
    "Hex=0x1F\r\n"
    "Text=High\r\n"
    "Empty=\r\n"
    "Bare line\r\n"
    "\r\n"
    "[MJPEG_Bitrate]\r\n"
    "High=8192\r\n";

std::string Read(const char* section, const char* key, const char* def, const std::string& file)
{
    char buffer[256];
    DWORD n = GetPrivateProfileStringA(section, key, def, buffer, sizeof buffer, file.c_str());
    return std::string(buffer, n);
}

// What Windows gives for missing files, sections and keys, for other letter
// case, blanks and quotes, and how GetPrivateProfileIntA reads numbers.
TEST(Profile, ReadsAsWindowsDoes)
{
    std::string file = "C:\\CamWard\\config.ini";
    WriteFile(*win32::MapPath(file), kConfig);
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        std::string expected;
    } strings[] = {
        {"Audio", "Enable", "x", "1"},
        {"AUDIO", "enable", "x", "1"},
        {"deviceencoder", "IFRAMEINTERVAL", "x", "15"},
        {"DeviceEncoder", "Name", "x", "Wireless Camera "},
        {"DeviceEncoder", "Quoted", "x", "single"},
        {"DeviceEncoder", "Half", "x", "\"open"},
        {"DeviceEncoder", "Note", "x", "a;b ; not a comment"},
        {"DeviceEncoder", "Empty", "x", ""},
        {"DeviceEncoder", "Bare line", "dflt", "dflt"},
        {"DeviceEncoder", "Missing", "dflt  ", "dflt"},
        {"Nowhere", "Enable", nullptr, ""},
        {"Audio", "High", "x", "x"},
    };
    for (const Case& c : strings) EXPECT_EQ(Read(c.section, c.key, c.def, file), c.expected) << c.section << "/" << c.key;
    EXPECT_EQ(Read("Audio", "Enable", "dflt", "C:\\CamWard\\missing.ini"), "dflt");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    struct IntCase {
        const char* key;
        INT def;
        INT expected;
    } ints[] = {
        {"IFrameInterval", 7, 15}, {"Count", 7, 12},    {"Negative", 7, -5}, {"Hex", 7, 31},
        {"Text", 7, 0},            {"Empty", 7, 7},     {"Missing", 7, 7},   {"Name", 7, 0},
    };
    for (const IntCase& c : ints)
        EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntA("DEVICEENCODER", c.key, c.def, file.c_str())), c.expected)
            << c.key;
    EXPECT_EQ(GetPrivateProfileIntA("MJPEG_Bitrate", "High", 4096, "C:\\CamWard\\missing.ini"), 4096u);
    EXPECT_EQ(GetPrivateProfileIntA("mjpeg_bitrate", "high", 4096, file.c_str()), 8192u);
}

// Something at the file's name that is not a regular file (a folder, a
// pipe nobody writes, a device, a link to either) reads as no file, as
// Windows reads an unreadable one: the defaults, never an exception out of
// the reader and never a wait for a writer. A write refuses it and leaves
// it as it was.
TEST(Profile, UnreadableFileGivesTheDefaults)
{
    const fs::path folder = *win32::MapPath("C:\\Odd");
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"folder.ini", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
        {"pipe.ini", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"device.ini", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"linked-folder.ini", [&](const fs::path& p) { fs::create_directory_symlink(folder / "folder.ini", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path host = folder / c.name;
        c.make(host);
        const std::string file = std::string("C:\\Odd\\") + c.name;
        EXPECT_EQ(Read("S", "Key", "dflt", file), "dflt");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(GetPrivateProfileIntA("S", "Key", 7, file.c_str()), 7u);
        char buffer[16] = "x";
        EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, sizeof buffer, file.c_str()), 0u);
        EXPECT_EQ(GetPrivateProfileSectionA("S", buffer, sizeof buffer, file.c_str()), 0u);

        bool exists = false;
        std::string error;
        EXPECT_FALSE(win32::IniFile::Read(host, &exists, &error).has_value());
        EXPECT_TRUE(exists);
        EXPECT_NE(error.find(host.string()), std::string::npos) << error;
        EXPECT_TRUE(win32::IniFile::Load(host).SectionNames().empty());

        const fs::file_type before = fs::symlink_status(host).type();
        EXPECT_FALSE(WritePrivateProfileStringA("S", "Key", "v", file.c_str()));
        error.clear();
        EXPECT_FALSE(win32::IniFile::Update(host, [](win32::IniFile& ini) { ini.Set("S", "Key", "v"); }, &error));
        EXPECT_NE(error.find(host.string()), std::string::npos) << error;
        EXPECT_EQ(fs::symlink_status(host).type(), before) << "the write replaced what was there";
    }
    EXPECT_TRUE(fs::is_directory(folder / "folder.ini" / "inside"));
}

// A file its owner may not write is read but never replaced: the write is
// refused (ERROR_ACCESS_DENIED, an error naming the file) and the file keeps
// its bytes and its mode.
TEST(Profile, ReadOnlyFileIsReadNotReplaced)
{
    const std::string file = "C:\\CamWard\\ReadOnly.ini";
    const fs::path host = *win32::MapPath(file);
    WriteFile(host, kConfig);
    fs::permissions(host, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(Read("Audio", "Enable", "x", file), "1");
    EXPECT_FALSE(WritePrivateProfileStringA("Audio", "Enable", "0", file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::string error;
    EXPECT_FALSE(win32::IniFile::Update(host, [](win32::IniFile& ini) { ini.Set("Audio", "Enable", "0"); }, &error));
    EXPECT_NE(error.find(host.string()), std::string::npos) << error;
    EXPECT_NE(error.find("read-only"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(host), kConfig);
    EXPECT_EQ(fs::status(host).permissions() & fs::perms::owner_write, fs::perms::none);
    fs::permissions(host, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(WritePrivateProfileStringA("Audio", "Enable", "0", file.c_str()));
    EXPECT_EQ(Read("Audio", "Enable", "x", file), "0");
}

// A link planted in the ini file's folder never redirects a write: not one
// at the temporary names a writer used to take (made anew, exclusively,
// under a name no one can foretell), and not one at the file's own name
// (refused; the link and what it names stay as they were).
TEST(Profile, WritesNeverFollowAPlantedLink)
{
    const fs::path folder = *win32::MapPath("C:\\Planted");
    fs::create_directories(folder);
    const fs::path victim = win32::MachineRoot() / "victim.txt";
    WriteFile(victim, "precious");
    const std::string file = "C:\\Planted\\Cam_Ward.ini";
    for (int i = 0; i < 1000; ++i)
        fs::create_symlink(victim, folder / (".Cam_Ward.ini.tmp-" + std::to_string(getpid()) + "-" + std::to_string(i)));
    for (int round = 0; round < 5; ++round)
        ASSERT_TRUE(WritePrivateProfileStringA("RecordDir", "Index", std::to_string(round).c_str(), file.c_str()));
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(Read("RecordDir", "Index", "", file), "4");
    EXPECT_FALSE(fs::is_symlink(folder / "Cam_Ward.ini"));

    const fs::path linked = folder / "Linked.ini";
    fs::create_symlink(victim, linked);
    EXPECT_FALSE(WritePrivateProfileStringA("RecordDir", "Index", "1", "C:\\Planted\\Linked.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::string error;
    EXPECT_FALSE(win32::IniFile::Update(linked, [](win32::IniFile& ini) { ini.Set("S", "K", "v"); }, &error));
    EXPECT_NE(error.find(linked.string()), std::string::npos) << error;
    EXPECT_NE(error.find("link"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(ReadFile(victim), "precious");
    fs::remove_all(folder);
}

// Lists and short buffers: what fits is copied, always zero-terminated, and
// the counts are the ones Windows returns.
TEST(Profile, ListsAndShortBuffers)
{
    std::string file = "C:\\lists.ini";
    WriteFile(*win32::MapPath(file), kConfig);
    char buffer[64];
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, buffer, sizeof buffer, file.c_str());
    EXPECT_EQ(std::string(buffer, n + 1), std::string("Audio\0DeviceEncoder\0MJPEG_Bitrate\0\0", 35));
    n = GetPrivateProfileSectionNamesA(buffer, 10, file.c_str());
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(buffer, 10), std::string("Audio\0De\0\0", 10));
    n = GetPrivateProfileStringA("Audio", nullptr, nullptr, buffer, sizeof buffer, file.c_str());
    EXPECT_EQ(std::string(buffer, n + 1), std::string("Enable\0\0", 8));
    n = GetPrivateProfileStringA("DeviceEncoder", "Note", nullptr, buffer, 5, file.c_str());
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(buffer, "a;b ");
    n = GetPrivateProfileSectionA("MJPEG_Bitrate", buffer, sizeof buffer, file.c_str());
    EXPECT_EQ(std::string(buffer, n + 1), std::string("High=8192\0\0", 11));
}

// Writes change only what they must: comments, blank lines, order, line
// ends and the other values stay byte for byte.
TEST(Profile, WritesKeepTheRestOfTheFile)
{
    std::string file = "C:\\CamWard\\Cam_Ward.ini";
    fs::path host = *win32::MapPath(file);
    WriteFile(host, kConfig);

    ASSERT_TRUE(WritePrivateProfileStringA("audio", "ENABLE", "0", file.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("Audio", "Volume", "80", file.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("Dirs", "Dir0", "D:\\Records", file.c_str()));
    std::string expected = kConfig;
    expected.replace(expected.find("Enable=1"), 8, "Enable=0\r\nVolume=80");
    expected += "[Dirs]\r\nDir0=D:\\Records\r\n";
    EXPECT_EQ(ReadFile(host), expected);

    ASSERT_TRUE(WritePrivateProfileStringA("DeviceEncoder", "Text", nullptr, file.c_str()));  // delete a key
    ASSERT_TRUE(WritePrivateProfileStringA("MJPEG_Bitrate", nullptr, nullptr, file.c_str()));  // delete a section
    expected.erase(expected.find("Text=High\r\n"), 11);
    expected.erase(expected.find("[MJPEG_Bitrate]\r\n"), 28);
    EXPECT_EQ(ReadFile(host), expected);

    // A new file is made; a missing folder is not.
    ASSERT_TRUE(WritePrivateProfileStringA("A", "k", "v", "C:\\new.ini"));
    EXPECT_EQ(ReadFile(*win32::MapPath("C:\\new.ini")), "[A]\r\nk=v\r\n");
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "v", "C:\\NoSuchFolder\\x.ini"));
    EXPECT_FALSE(fs::exists(*win32::MapPath("C:\\NoSuchFolder")));

    // A value that would put a line of its own into the file is refused.
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "v\r\n[Other]\r\nx=1", "C:\\new.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ReadFile(*win32::MapPath("C:\\new.ini")), "[A]\r\nk=v\r\n");
}

// A file with binary junk and broken text: the readable values around it
// are read, and a write keeps every byte it does not change.
TEST(Profile, GarbageFileKeepsItsReadableValues)
{
    std::string junk("\x00\xff\xfe\x01[\x80\x81=\x00\n", 10);
    std::string bytes = junk + "[Good]\nKey=Value\n" + junk + "Other=2\n\xc3(\xa0\xa1\n[\x00]\n";
    fs::path host = *win32::MapPath("C:\\junk.ini");
    WriteFile(host, bytes);
    EXPECT_EQ(Read("Good", "Key", "d", "C:\\junk.ini"), "Value");
    EXPECT_EQ(Read("good", "other", "d", "C:\\junk.ini"), "2");
    EXPECT_EQ(Read("Good", "Missing", "d", "C:\\junk.ini"), "d");

    ASSERT_TRUE(WritePrivateProfileStringA("Good", "Key", "New", "C:\\junk.ini"));
    std::string expected = bytes;
    expected.replace(expected.find("Key=Value"), 9, "Key=New");
    EXPECT_EQ(ReadFile(host), expected);

    // Text in UTF-16 with its byte-order mark reads as UTF-8 and stays UTF-16.
    std::u16string wide = u"[S]\r\nName=Caf\u00e9\r\n";
    std::string utf16("\xff\xfe", 2);
    for (char16_t c : wide) utf16 += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    WriteFile(*win32::MapPath("C:\\wide.ini"), utf16);
    EXPECT_EQ(Read("S", "Name", "", "C:\\wide.ini"), "Caf\xc3\xa9");
    ASSERT_TRUE(WritePrivateProfileStringA("S", "More", "1", "C:\\wide.ini"));
    std::string after = ReadFile(*win32::MapPath("C:\\wide.ini"));
    EXPECT_EQ(after.substr(0, utf16.size()), utf16);
    EXPECT_EQ(Read("S", "More", "", "C:\\wide.ini"), "1");
}

// A line longer than the profile functions read (a key or a section header
// of megabytes) is read as nothing, never stops its neighbours from being
// read, and is written back byte for byte.
TEST(Profile, OverlongLinesAreNotReadButKept)
{
    const std::string value(4 << 20, 'v');
    const std::string longest(win32::kMaxProfileLine - 4, 'w');  // "Fit=" and this fill the cap
    const std::string bytes = "[S]\nBig=" + value + "\nSmall=1\nFit=" + longest + "\n[" + value + "]\nAfter=2\n";
    fs::path host = *win32::MapPath("C:\\long.ini");
    WriteFile(host, bytes);
    EXPECT_EQ(Read("S", "Big", "d", "C:\\long.ini"), "d");
    EXPECT_EQ(Read("S", "Small", "d", "C:\\long.ini"), "1");
    EXPECT_EQ(win32::IniFile::Load(host).Get("S", "Fit"), longest);
    // The overlong header starts no section: its keys stay in [S].
    EXPECT_EQ(Read("S", "After", "d", "C:\\long.ini"), "2");
    ASSERT_TRUE(WritePrivateProfileStringA("S", "Small", "3", "C:\\long.ini"));
    std::string expected = bytes;
    expected.replace(expected.find("Small=1"), 7, "Small=3");
    EXPECT_EQ(ReadFile(host), expected);
}

// Two processes writing the same file at once: every key each wrote is
// there (a read-modify-write without the lock would drop the other's keys).
TEST(ProfileProcesses, TwoWritersLoseNothing)
{
    constexpr int kCount = 150;
    std::string file = "C:\\race.ini";
    WriteFile(*win32::MapPath(file), "; shared\r\n");
    win32_test::Child a({"ini-writer", file, "A", std::to_string(kCount)});
    win32_test::Child b({"ini-writer", file, "B", std::to_string(kCount)});
    a.Send("go");
    b.Send("go");
    EXPECT_EQ(a.ReadLine(), "done");
    EXPECT_EQ(b.ReadLine(), "done");
    ASSERT_EQ(a.Wait(), 0);
    ASSERT_EQ(b.Wait(), 0);
    win32::IniFile ini = win32::IniFile::Load(*win32::MapPath(file));
    EXPECT_EQ(ini.KeyNames("Race").size(), 2u * kCount);
    for (const char* tag : {"A", "B"})
        for (int i = 0; i < kCount; ++i)
            EXPECT_EQ(ini.Get("Race", tag + std::to_string(i)), std::to_string(i)) << tag << i;
    for (const auto& entry : fs::directory_iterator(win32::MapPath(file)->parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "left a temporary file";
}

TEST(Profile, FileNamesMapLikeWindows)
{
    EXPECT_EQ(*win32::ProfilePath("StillCam.ini"), win32::MachineRoot() / "drive_c/WINDOWS/StillCam.ini");
    EXPECT_EQ(*win32::ProfilePath(nullptr), win32::MachineRoot() / "drive_c/WINDOWS/win.ini");
    EXPECT_EQ(*win32::ProfilePath("D:\\x\\a.ini"), win32::MachineRoot() / "drive_d/x/a.ini");
    const fs::path own = win32::MachineRoot() / "CamWard/config.ini";
    EXPECT_EQ(*win32::ProfilePath(own.c_str()), own);
    EXPECT_FALSE(win32::ProfilePath("/opt/camward/config.ini").has_value()) << "outside the machine";
    EXPECT_FALSE(win32::ProfilePath("\\\\server\\share\\a.ini").has_value());
}

// The ini core that the form library's TIniFile also uses: it tells a
// missing key from a present one, so callers can choose their own default.
TEST(IniFile, CoreReadsAndEdits)
{
    win32::IniFile ini = win32::IniFile::Parse("[A]\nx = 1\n[a]\ny=2\nx=3\n");
    EXPECT_EQ(ini.Get("a", "X"), "1");      // first wins
    EXPECT_EQ(ini.Get("A", "y"), "2");      // sections of one name read as one
    EXPECT_EQ(ini.Get("A", "z"), std::nullopt);
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(ini.KeyNames("A"), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(ini.DeleteKey("A", "x"));
    EXPECT_EQ(ini.Get("A", "x"), std::nullopt) << "a duplicate came back after the delete";
    EXPECT_FALSE(ini.DeleteKey("A", "x"));
    EXPECT_EQ(win32::ProfileInt("  42xyz"), 42);
    EXPECT_EQ(win32::ProfileInt("-0x10"), -16);
    EXPECT_EQ(win32::ProfileInt("abc"), 0);
}

}  // namespace
