/*
 * Checks the form library's date, number, file-name, file, component and OLE error routines
 * against fixed expected results. Several tests replace state that the whole process shares,
 * namely FormatSettings, the current clock and the file fault hook, and each puts it back so that
 * later tests start clean. The file tests build their folders with std::filesystem and then reach
 * them through Windows names, so the host's view and the library's view check each other.
 */
#include "vcl/sysutils.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/objbase.h"
#include "vcl/classes.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

// The fixed formats CamWard sets at start-up.
class FixedFormats : public testing::Test {
protected:
    void SetUp() override
    {
        FormatSettings.DateSeparator = '-';
        FormatSettings.ShortDateFormat = "YYYY-MM-DD";
        FormatSettings.TimeSeparator = ':';
        FormatSettings.LongTimeFormat = "HH:mm:ss";
        FormatSettings.ShortTimeFormat = "HH:mm:ss";
    }
    // FormatSettings outlives the fixture object, so the values set above would otherwise leak
    // into later tests.
    void TearDown() override { GetFormatSettings(); }
};

TEST_F(FixedFormats, DatesAndTimesReadInTheProgramsForms)
{
    // A TDateTime counts days, with the time as a fraction of one: 13:05:09 is 47109 of 86400
    // seconds, about 0.54524, so adding the two parts gives one moment.
    TDateTime t = EncodeDate(2024, 5, 1) + EncodeTime(13, 5, 9, 0);
    EXPECT_EQ(DateToStr(t), "2024-05-01");
    EXPECT_EQ(TimeToStr(t), "13:05:09");
    EXPECT_EQ(DateTimeToStr(t), "2024-05-01 13:05:09");
    EXPECT_EQ(TimeToStr(EncodeTime(0, 0, 0, 0)), "00:00:00");
    // 13:05:09 must never read as 13:05:08 through rounding of the fraction.
    EXPECT_EQ(TimeToStr(StrToTime("13:05:09")), "13:05:09");
    EXPECT_EQ(DateTimeToStr(StrToDateTime("2024-05-01 13:05:09")), "2024-05-01 13:05:09");
    // Reading accepts a month or day of one digit; writing pads it to two.
    EXPECT_EQ(DateToStr(StrToDate("2024-5-1")), "2024-05-01");
}

TEST_F(FixedFormats, FormatLettersAsTheRuntimeReadsThem)
{
    // The 45 milliseconds are there for the zzz case, which must pad them to 045.
    TDateTime t = EncodeDate(2024, 5, 1) + EncodeTime(7, 8, 9, 45);
    struct Case {
        const char* format;
        const char* text;
    } cases[] = {
        {"yyyy-mm-dd", "2024-05-01"},  // m after y is the month
        {"hh:mm:ss", "07:08:09"},      // m after h is the minute
        {"h:n:s.zzz", "7:8:9.045"},
        {"yy/m/d", "24-5-1"},          // '/' is the date separator
        {"ddd dddd mmm mmmm", "Wed Wednesday May May"},
        {"h:mm AMPM", "7:08 AM"},
        {"hh 'o''clock' am/pm", "07 oclock am"},
        {"c", "2024-05-01 07:08:09"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatDateTime(c.format, t), c.text) << c.format;
    // The twelve-hour clock has no hour 0: half past midnight and half past noon both show 12, and
    // only the suffix tells them apart.
    EXPECT_EQ(FormatDateTime("h AMPM", EncodeTime(0, 30, 0, 0)), "12 AM");
    EXPECT_EQ(FormatDateTime("h AMPM", EncodeTime(12, 30, 0, 0)), "12 PM");
}

TEST_F(FixedFormats, BadTextRaisesConvertError)
{
    // Covers missing parts, values out of range (hour 25, minute 60), letters, and text left over
    // after a valid time.
    for (const char* text : {"", "13", "25:00:00", "12:60:00", "ab:cd:ef", "13:05:09 x"})
        EXPECT_THROW(StrToTime(text), EConvertError) << text;
    // 2024 is a leap year, yet February still ends at 29. The slashes fail because the fixture
    // sets '-' as the date separator.
    for (const char* text : {"2024-13-01", "2024-02-30", "2024/05/01", "x"})
        EXPECT_THROW(StrToDate(text), EConvertError) << text;
    EXPECT_THROW(StrToDateTime("2024-05-01 99:00:00"), EConvertError);
}

TEST(Dates, DayCountsAndWeekdays)
{
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    // Day 0 is 1899-12-30, and 1970-01-01 is day 25569; 19844 days more give 45413.
    EXPECT_EQ(EncodeDate(2024, 5, 1), 45413.0);
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 5, 1)), 4);  // Wednesday
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 5, 5)), 1);  // Sunday
    // A late hour must not round up into Sunday: 0.99 of a day is about 23:45, still Saturday, day
    // 7.
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 5, 4) + 0.99), 7);
    int y, m, d;
    DecodeDate(EncodeDate(2000, 2, 29), y, m, d);
    // Packs the three parts into one number so that a single comparison checks them all.
    EXPECT_EQ(y * 10000 + m * 100 + d, 20000229);
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
}

// Now comes from the injectable clock, in local time.
TEST(Dates, NowFollowsTheClock)
{
    win32::ManualClock clock;
    // Declared after the clock, so it is destroyed first and the previous clock is current again
    // before this one goes.
    win32::ScopedClock scoped(clock);
    // Must come before SetLocalTime, which converts at the offset then in force: 23:59:59 local is
    // stored as 21:59:59 UTC.
    clock.SetLocalOffsetMinutes(120);
    SYSTEMTIME local{2024, 5, 3, 1, 23, 59, 59, 0};
    clock.SetLocalTime(local);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()), "2024-05-01 23:59:59");
    // One second crosses midnight, so both the date and the time have to roll over.
    clock.Advance(1000);
    EXPECT_EQ(Date(), EncodeDate(2024, 5, 2));
    EXPECT_EQ(FormatDateTime("hh:nn:ss", Time()), "00:00:00");
}

TEST(Numbers, IntegerTextAsTheRuntimeReadsIt)
{
    EXPECT_EQ(StrToInt(" 42 "), 42);
    EXPECT_EQ(StrToInt("-7"), -7);
    EXPECT_EQ(StrToInt("$1F"), 31);
    EXPECT_EQ(StrToInt("0x10"), 16);
    // 2147483648 is one more than an int holds; "-" and "$" are prefixes with no digits after
    // them.
    for (const char* text : {"", "12abc", "abc", "2147483648", "-", "$"}) EXPECT_THROW(StrToInt(text), EConvertError) << text;
    EXPECT_EQ(StrToIntDef("abc", 4096), 4096);
    // Written as a subtraction because the literal 2147483648 does not fit an int.
    EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
}

TEST(FileNames, PartsOfWindowsAndHostNames)
{
    EXPECT_EQ(ExtractFilePath("C:\\Program\\CamWard.exe"), "C:\\Program\\");
    EXPECT_EQ(ExtractFilePath("/opt/cw/bin/CamWard"), "/opt/cw/bin/");
    EXPECT_EQ(ExtractFileName("C:\\Rec\\Camera1_1.avi"), "Camera1_1.avi");
    // The dot belongs to the folder name, so the file has no extension.
    EXPECT_EQ(ExtractFileExt("C:\\Rec.d\\Camera1"), "");
    EXPECT_EQ(ExtractFileExt("a\\b.AVI"), ".AVI");
    EXPECT_EQ(ChangeFileExt("a\\b.bmp", ".jpg"), "a\\b.jpg");
    EXPECT_EQ(IncludeTrailingBackslash("C:\\x"), "C:\\x\\");
    EXPECT_EQ(Trim("  a b \t"), "a b");
    EXPECT_EQ(UpperCase("ab.avi"), "AB.AVI");
}

// Windows finds "Logo\DefaultLogo.Jpg" whatever the case of the names on
// disk; so does every file function here.
TEST(Files, NamesMatchWithoutRegardToCase)
{
    fs::path dir = win32::MachineRoot() / "exe";
    fs::create_directories(dir / "LOGO");
    std::ofstream(dir / "LOGO" / "defaultlogo.JPG") << "x";
    std::string exeDir = dir.string() + "/";
    EXPECT_TRUE(FileExists(exeDir + "Logo\\DefaultLogo.Jpg"));
    EXPECT_FALSE(FileExists(exeDir + "Logo\\DefaultLogo.bmp"));
    EXPECT_TRUE(DirectoryExists(exeDir + "logo"));
    EXPECT_FALSE(FileExists(exeDir + "Logo"));  // a folder is not a file
    EXPECT_TRUE(DeleteFile(exeDir + "logo\\DEFAULTLOGO.jpg"));
    EXPECT_FALSE(fs::exists(dir / "LOGO" / "defaultlogo.JPG"));
    EXPECT_TRUE(ForceDirectories("C:\\Record\\Sub"));
    EXPECT_TRUE(fs::is_directory(win32::DriveFolder('c') / "Record" / "Sub"));
}

// Deleting and making folders go through the system's calls: a read-only
// file stays, and a fault a test injects makes either fail (the storage
// rules report such files instead of forgetting them).
TEST(Files, DeleteAndCreateDirFailAsTheSystemDoes)
{
    fs::path folder = win32::DriveFolder('c') / "Locked";
    fs::create_directories(folder);
    std::ofstream(folder / "a.avi") << "x";
    std::ofstream(folder / "b.avi") << "x";
    // On a POSIX host, removing a file depends on the folder's permissions, not the file's, so
    // DeleteFile itself has to honour the missing write permission.
    fs::permissions(folder / "a.avi", fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_FALSE(DeleteFile("C:\\Locked\\a.avi"));
    EXPECT_TRUE(fs::exists(folder / "a.avi"));

    std::vector<std::string> asked;
    win32::SetFileFault([&](std::string_view op, std::string_view path) -> DWORD {
        asked.push_back(std::string(op) + " " + std::string(path));
        return ERROR_SHARING_VIOLATION;
    });
    EXPECT_FALSE(DeleteFile("c:\\locked\\B.AVI"));
    EXPECT_FALSE(CreateDir("C:\\Locked\\New"));
    // The hook holds a reference to the local `asked`, so it must be gone before the test ends,
    // and the calls below need it off.
    win32::SetFileFault(nullptr);
    // The request said c:\locked\B.AVI but the hook saw C:\Locked\b.avi: names are matched to
    // those on disk before the hook is asked.
    EXPECT_EQ(asked, (std::vector<std::string>{"DeleteFile C:\\Locked\\b.avi", "CreateDirectory C:\\Locked\\New"}));
    EXPECT_TRUE(fs::exists(folder / "b.avi"));
    EXPECT_FALSE(fs::exists(folder / "New"));
    EXPECT_TRUE(DeleteFile("c:\\locked\\B.AVI"));
    EXPECT_TRUE(CreateDir("C:\\Locked\\New"));
    EXPECT_TRUE(fs::is_directory(folder / "New"));
}

TEST(Classes, OwnerDeletesWhatItOwns)
{
    // Counts destructions in the test's own variable, which is still there after the probes are
    // gone.
    struct Probe : TComponent {
        Probe(TComponent* owner, int* deaths) : TComponent(owner), deaths_(deaths) {}
        ~Probe() override { ++*deaths_; }
        int* deaths_;
    };
    int deaths = 0;
    auto* owner = new TComponent(nullptr);
    auto* a = new Probe(owner, &deaths);
    a->Name = "ButtonA";
    auto* b = new Probe(owner, &deaths);
    EXPECT_EQ(owner->FindComponent("buttona"), a);
    delete b;  // leaves the owner's list
    EXPECT_EQ(owner->ComponentCount(), 1);
    delete owner;
    // One death comes from the explicit delete of b and one from the owner deleting a.
    EXPECT_EQ(deaths, 2);
}

TEST(Classes, StringListsCompareWithoutCaseAndReportChanges)
{
    TStringList list;
    int changes = 0;
    list.OnChange = [&](TObject*) { ++changes; };
    list.Add("MPEG4");
    list.Add("720*576");
    EXPECT_EQ(list.IndexOf("mpeg4"), 0);
    EXPECT_EQ(list.IndexOf("x"), -1);
    list.BeginUpdate();
    list.Clear();
    list.Add("Select * From Schedule");
    list.EndUpdate();
    // Two adds outside the update report once each; the Clear and Add inside it report once
    // together.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(list.Text(), "Select * From Schedule\r\n");
    EXPECT_THROW(list[5], Exception);
}

TEST(Errors, FailedControlCallSaysWhichControlWhatAndWhy)
{
    CoInitialize(nullptr);
    const GUID unregistered = {0x5D1A2B3C, 0x0F00, 0x4B1D, {0x9A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
    void* object = nullptr;
    const HRESULT hr = CoCreateInstance(unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
    ASSERT_EQ(hr, REGDB_E_CLASSNOTREG);
    // Read straight after the failing call, before another call can replace the text; OleCheck's
    // message must end with it.
    const std::string why = com::LastErrorText();
    ASSERT_FALSE(why.empty());
    try {
        OleCheck(hr, "QNIOControl", "creating the control");
        ADD_FAILURE() << "no exception";
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode, hr);
        EXPECT_EQ(e.Message, "QNIOControl: creating the control failed (80040154): " + why);
    }
    // Success codes, S_FALSE among them, pass.
    EXPECT_NO_THROW(OleCheck(S_FALSE, "QNIOControl", "ReleaseDevice"));
    CoUninitialize();
}

}  // namespace
