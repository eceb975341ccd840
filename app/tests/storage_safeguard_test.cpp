// The space safeguard (stop the recording, or delete the oldest recordings,
// or hold the commands while idle), the disk labels, and the automatic
// deletion of old files and old log rows, with faked free space.
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QSpinBox>
#include <QTest>

#include "FormProperties.h"
#include "recordlog_fixture.h"
#include "vcl/registry.h"

namespace camward_test {
namespace {

constexpr ULONGLONG kMB = 1024 * 1024;
constexpr const char* kStopText =
    "Recording stops automatically since the free size of current disk is less than the safeguard limit,please "
    "release disk space before next recording.";
constexpr const char* kNothingToFreeText =
    "Recording stops automatically since the free size of current disk is less than the safeguard limit and no "
    "earlier recording on that disk can be deleted,please release disk space before next recording.";

class Safeguard : public LogTest {
protected:
    // Started, storing in C:\Rec with plenty of room.
    void StartStoring()
    {
        Start();
        win32::SetDriveSpace('c', 100000 * kMB, 200000 * kMB);
        FormProperties->ComboBoxRecDir->SetText("C:\\Rec");
        FormProperties->ComboBoxRecDirChange(FormProperties->ComboBoxRecDir);
        win32::ClearRecordedCalls();
    }

    // A recording runs; the record command stops it (counted).
    void Recording()
    {
        FormMain->LabelRecording->SetVisible(true);
        FormMain->SpeedButtonRecord->OnClick = [this](TObject*) {
            ++stops;
            FormMain->LabelRecording->SetVisible(false);
        };
    }

    static bool CommandsEnabled()
    {
        return FormMain->SpeedButtonRecord->Enabled() && FormMain->SpeedButtonCapture->Enabled() &&
               FormMain->SpeedButtonSchedule->Enabled();
    }

    int stops = 0;
};

// Limit 50 MB with 50 MB free while idle: record, capture and schedule are
// held and the warning shows (every second, from the engine's tick); at
// 51 MB they come back and the warning goes. With the safeguard off the
// commands are given back and nothing is held whatever the space.
TEST_F(Safeguard, IdleAtTheLimitHoldsTheCommandsUntilSpaceReturns)
{
    StartStoring();
    win32::SetDriveSpace('c', 50 * kMB);
    Advance(1000);
    EXPECT_TRUE(FormProperties->SpaceLow);
    EXPECT_FALSE(FormMain->SpeedButtonRecord->Enabled());
    EXPECT_FALSE(FormMain->SpeedButtonCapture->Enabled());
    EXPECT_FALSE(FormMain->SpeedButtonSchedule->Enabled());
    EXPECT_TRUE(FormMain->LabelWarning->Visible());
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "Please release disk space!");
    EXPECT_EQ(Sounds(), (std::vector<std::string>{"SystemHand 0x12000"}));

    win32::SetDriveSpace('c', 51 * kMB);
    Advance(1000);
    EXPECT_FALSE(FormProperties->SpaceLow);
    EXPECT_TRUE(CommandsEnabled());
    EXPECT_FALSE(FormMain->LabelWarning->Visible());

    win32::SetDriveSpace('c', 10 * kMB);
    FormProperties->CheckDiskSpace();
    EXPECT_FALSE(CommandsEnabled());
    FormProperties->CheckBoxSpaceSafeguard->SetChecked(false);
    FormProperties->CheckDiskSpace();
    EXPECT_TRUE(CommandsEnabled());
    EXPECT_FALSE(FormMain->LabelWarning->Visible());
    win32::SetDriveSpace('c', 0);
    FormProperties->CheckDiskSpace();
    EXPECT_TRUE(CommandsEnabled());
    EXPECT_TRUE(boxes.empty());
}

// Stop mode: the recording is stopped through the record command and the
// box says why; the next second finds the program idle and holds the
// commands. No file is touched.
TEST_F(Safeguard, StopModeStopsTheRecording)
{
    StartStoring();
    FormMain->AddLogEntry(Entry("old.avi", 3, "2024-05-01 09:00:00"));
    FormProperties->RdBtnFullStop->SetChecked(true);
    Recording();
    win32::SetDriveSpace('c', 20 * kMB);
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(stops, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, kStopText);
    EXPECT_EQ(boxes[0].Caption, "Attention!");
    EXPECT_EQ(boxes[0].Flags, static_cast<UINT>(MB_OK));
    EXPECT_TRUE(CommandsEnabled());
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(CommandsEnabled());
    EXPECT_TRUE(OnDisk("Rec", "old.avi"));
}

// Override mode: one file a second, the oldest present recording whose file
// exists; a recording already gone from the disk is passed over unchanged,
// pictures and greyed rows are never touched; with nothing left to delete
// the recording stops with a message that says so. Nothing is opened.
TEST_F(Safeguard, OverrideDeletesTheOldestRecordingsOnePerSecond)
{
    InsertRow("grey.avi", "C:\\Rec", "2024-05-01 08:00:00", 2, 3);
    StartStoring();
    FormMain->AddLogEntry(Entry("first.avi", 3, "2024-05-01 09:00:00", false));
    FormMain->AddLogEntry(Entry("second.avi", 3, "2024-05-01 10:00:00"));
    FormMain->AddLogEntry(Entry("still.bmp", 1, "2024-05-01 10:30:00"));
    FormMain->AddLogEntry(Entry("third.avi", 3, "2024-05-01 11:00:00"));
    Recording();
    win32::SetDriveSpace('c', 20 * kMB);

    FormProperties->CheckDiskSpace();
    EXPECT_FALSE(OnDisk("Rec", "second.avi"));
    EXPECT_TRUE(OnDisk("Rec", "third.avi"));
    EXPECT_EQ(Rows(RecordLog->ListViewRec),
              (std::vector<std::string>{"grey.avi 2", "first.avi 3", "second.avi 2", "third.avi 3"}));
    EXPECT_EQ(Rows(FormMain->ListViewFiles),
              (std::vector<std::string>{"third.avi 3", "still.bmp 1", "second.avi 2", "first.avi 3", "grey.avi 2"}));
    EXPECT_EQ(Shell("select FileName, State from RecordLog order by rowid;"),
              "grey.avi|2\nfirst.avi|3\nsecond.avi|2\nstill.bmp|1\nthird.avi|3\n");
    EXPECT_EQ(stops, 0);

    FormProperties->CheckDiskSpace();
    EXPECT_FALSE(OnDisk("Rec", "third.avi"));
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(boxes.empty());

    FormProperties->CheckDiskSpace();
    EXPECT_EQ(stops, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, kNothingToFreeText);
    EXPECT_TRUE(OnDisk("Rec", "still.bmp"));
    EXPECT_TRUE(ShellOpens().empty());
}

// Override mode deletes only on the file system that is short of room:
// with the storage moved to a small disk (E:, 8 MB free, limit 9 MB) while
// the earlier recordings stay in C:\Rec on another disk, the one recording
// on E: goes, and then the recording stops at once with a message saying
// nothing there can be freed; every recording on C: is still there. When
// E: is only another name on C:'s file system (no disk of its own), the
// recordings in C:\Rec do give it room and go, oldest first, one a second:
// the file systems are compared, not the folders' texts.
TEST_F(Safeguard, OverrideDeletesOnlyOnTheDiskThatIsShort)
{
    for (bool ownDisk : {true, false}) {
        SCOPED_TRACE(ownDisk ? "E: a disk of its own" : "E: on C:'s file system");
        if (!ownDisk) {
            Restart();
            Shell("Delete From RecordLog;");
            boxes.clear();
            stops = 0;
        }
        StartStoring();
        for (int i = 1; i <= 6; ++i)
            FormMain->AddLogEntry(Entry("Camera1_2024050109000" + std::to_string(i) + ".avi", 3,
                                        "2024-05-01 09:00:0" + std::to_string(i)));
        const fs::path small = win32::DriveFolder('e') / "Small";
        fs::create_directories(small);
        std::ofstream(small / "Camera1_20240501100000.avi") << "data";
        InsertRow("Camera1_20240501100000.avi", "E:\\Small", "2024-05-01 10:00:00", 3, 3);
        ::RecordLog->LoadLog();
        // C:\Rec stays in the list, as a folder chosen earlier does.
        FormProperties->ComboBoxRecDir->AddItem("C:\\Rec");
        FormProperties->ComboBoxRecDir->SetText("E:\\Small");
        ASSERT_TRUE(win32::SetDriveSerial('e', ownDisk ? std::optional<DWORD>(0xE0E0E0E0) : std::nullopt));
        ASSERT_TRUE(win32::SetDriveSpace('e', 8 * kMB, 10 * kMB));
        FormProperties->ComboBoxRecDirChange(nullptr);
        FormProperties->CSpinEditSpaceSafeguard->SetMaxValue(100);
        FormProperties->CSpinEditSpaceSafeguard->SetValue(9);
        Recording();

        auto onC = [this] {
            std::string present;
            for (int i = 1; i <= 6; ++i)
                present += OnDisk("Rec", "Camera1_2024050109000" + std::to_string(i) + ".avi") ? "1" : "0";
            return present;
        };
        FormProperties->CheckDiskSpace();
        FormProperties->CheckDiskSpace();
        if (ownDisk) {
            EXPECT_FALSE(fs::exists(small / "Camera1_20240501100000.avi"));
            EXPECT_EQ(onC(), "111111");
            EXPECT_EQ(stops, 1);
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].Text, kNothingToFreeText);
        } else {
            EXPECT_TRUE(fs::exists(small / "Camera1_20240501100000.avi"));
            EXPECT_EQ(onC(), "001111");
            EXPECT_EQ(stops, 0);
            EXPECT_TRUE(boxes.empty());
        }
        win32::SetDriveSerial('e', std::nullopt);
        win32::SetDriveSpace('e', std::nullopt, std::nullopt);
        fs::remove_all(win32::DriveFolder('e'));
    }
}

// The issue's own case on a real small disk: a 12 MB file system mounted
// in C:\Disks\Small (in a mount namespace of its own, where the machine
// allows one) is the storage, filled to under the 9 MB limit, with six
// earlier recordings in C:\Rec on the big disk. Its free space is the small
// disk's, not drive C:'s; the one recording on it goes, then the recording
// stops; every recording on C: is still there.
TEST_F(Safeguard, ASmallDiskMountedInAFolderIsMeasuredAndGuarded)
{
    const std::string test = "Safeguard.ASmallDiskMountedInAFolderIsMeasuredAndGuarded";
    if (std::getenv("CAMWARD_MOUNT_NAMESPACE") == nullptr) {
        // This test again, in a process with a mount namespace of its own.
        std::string out;
        if (RunProgram("unshare -m --propagation private true", &out) != 0)
            GTEST_SKIP() << "no mount namespace here: " << out;
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const int rc = RunProgram("CAMWARD_MOUNT_NAMESPACE=1 unshare -m --propagation private '" + self +
                                      "' --gtest_filter=" + test,
                                  &out);
        if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    const fs::path small = win32::DriveFolder('c') / "Disks" / "Small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=12m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount(at.c_str()); }
    } unmount{small};

    StartStoring();
    win32::SetDriveSpace('c', std::nullopt, std::nullopt);
    for (int i = 1; i <= 6; ++i)
        FormMain->AddLogEntry(Entry("Camera1_2024050109000" + std::to_string(i) + ".avi", 3,
                                    "2024-05-01 09:00:0" + std::to_string(i)));
    std::ofstream(small / "filler.bin") << std::string(3 * kMB + 512 * 1024, 'x');
    std::ofstream(small / "Camera1_20240501100000.avi") << std::string(kMB, 'r');
    InsertRow("Camera1_20240501100000.avi", "C:\\Disks\\Small", "2024-05-01 10:00:00", 3, 3);
    ::RecordLog->LoadLog();
    FormProperties->ComboBoxRecDir->AddItem("C:\\Rec");
    FormProperties->ComboBoxRecDir->SetText("C:\\Disks\\Small");
    FormProperties->ComboBoxRecDirChange(nullptr);
    EXPECT_LE(FormProperties->FreeDiskMB, 8) << "the small disk's room";
    FormProperties->CSpinEditSpaceSafeguard->SetMaxValue(100);
    FormProperties->CSpinEditSpaceSafeguard->SetValue(9);
    Recording();

    FormProperties->CheckDiskSpace();
    EXPECT_FALSE(fs::exists(small / "Camera1_20240501100000.avi"));
    EXPECT_EQ(stops, 0);
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(stops, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, kNothingToFreeText);
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(OnDisk("Rec", "Camera1_2024050109000" + std::to_string(i) + ".avi")) << i;
    FormProperties->SetDiskStatusCounter(30);
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(FormMain->LabelFreeDisk->Caption(),
              "Free Size of Disk C:" + std::to_string(FormProperties->FreeDiskMB) + "MB");
    EXPECT_LE(FormProperties->FreeDiskMB, 9);
}

// A storage folder removed while idle is said as that, on the warning line
// (once, with its sound, and kept there) and in place of the free size; it
// is no full disk, so nothing is held (and commands the disk had held come
// back). Once the folder is back, or the safeguard is switched off, the
// line clears; the labels show the folder's space again at the next check.
TEST_F(Safeguard, AMissingStorageFolderIsSaidNotTakenForAFullDisk)
{
    StartStoring();
    win32::SetDriveSpace('c', 10 * kMB);
    Advance(1000);
    ASSERT_FALSE(CommandsEnabled());
    win32::ClearRecordedCalls();

    fs::remove_all(win32::DriveFolder('c') / "Rec");
    Advance(1000);
    EXPECT_TRUE(CommandsEnabled());
    EXPECT_FALSE(FormProperties->SpaceLow);
    EXPECT_TRUE(FormMain->LabelWarning->Visible());
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "The storage directory is not exist.");
    EXPECT_EQ(FormMain->LabelFreeDisk->Caption(), "The storage directory is not exist.");
    EXPECT_EQ(FormMain->LabelRemainTime->Caption(), "Remain Time:--:--:--");
    Advance(20000);
    EXPECT_TRUE(FormMain->LabelWarning->Visible());
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "The storage directory is not exist.");
    EXPECT_EQ(Sounds().size(), 1u);
    EXPECT_TRUE(CommandsEnabled());
    // The safeguard switched off no longer looks at the folder.
    FormProperties->CheckBoxSpaceSafeguard->SetChecked(false);
    Advance(1000);
    EXPECT_FALSE(FormMain->LabelWarning->Visible());
    FormProperties->CheckBoxSpaceSafeguard->SetChecked(true);
    Advance(1000);
    EXPECT_TRUE(FormMain->LabelWarning->Visible());
    EXPECT_EQ(Sounds().size(), 2u);

    fs::create_directories(win32::DriveFolder('c') / "Rec");
    win32::SetDriveSpace('c', 2000 * kMB);
    Advance(1000);
    EXPECT_FALSE(FormMain->LabelWarning->Visible());
    EXPECT_EQ(FormMain->LabelFreeDisk->Caption(), "Free Size of Disk C:2000MB");
    EXPECT_TRUE(CommandsEnabled());
    EXPECT_TRUE(boxes.empty());
}

// A recording that cannot be deleted (held open, read-only) is reported
// once, keeps its row present and its file, and is never opened in a
// player; the next one goes instead, and when only such files are left the
// recording stops rather than fill the disk.
TEST_F(Safeguard, OverrideReportsAFileItCannotDelete)
{
    StartStoring();
    FormMain->AddLogEntry(Entry("locked.avi", 3, "2024-05-01 09:00:00"));
    FormMain->AddLogEntry(Entry("free.avi", 3, "2024-05-01 10:00:00"));
    win32::SetFileFault([](std::string_view op, std::string_view path) -> DWORD {
        return op == "DeleteFile" && path.find("locked") != std::string_view::npos ? ERROR_ACCESS_DENIED : 0;
    });
    Recording();
    win32::SetDriveSpace('c', 20 * kMB);

    FormProperties->CheckDiskSpace();
    EXPECT_TRUE(OnDisk("Rec", "locked.avi"));
    EXPECT_FALSE(OnDisk("Rec", "free.avi"));
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "Cannot delete the file C:\\Rec\\locked.avi");
    EXPECT_EQ(Rows(RecordLog->ListViewRec), (std::vector<std::string>{"locked.avi 3", "free.avi 2"}));

    FormProperties->CheckDiskSpace();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(Sounds().size(), 1u);  // reported once, not every second
    EXPECT_EQ(Shell("select FileName, State from RecordLog order by rowid;"), "locked.avi|3\nfree.avi|2\n");
    EXPECT_TRUE(ShellOpens().empty());
}

// The disk labels: at the first check after a folder change, then every 30
// checks, and at the next check after SetDiskStatusCounter(30). 10 GB free
// at 4096 kbit/s leaves 20480 seconds. Without a bitrate there is no
// estimate; with the safeguard off the labels keep their text.
TEST_F(Safeguard, DiskLabelsEveryThirtySeconds)
{
    StartStoring();
    win32::SetDriveSpace('c', 10485760ULL * 1024);
    FormMain->Bitrate = 4096;
    FormProperties->SetDiskStatusCounter(30);
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(FormMain->LabelFreeDisk->Caption(), "Free Size of Disk C:10240MB");
    EXPECT_EQ(FormMain->LabelRemainTime->Caption(), "Remain Time:05:41:20");

    win32::SetDriveSpace('c', 5242880ULL * 1024);
    for (int i = 0; i < 29; ++i) FormProperties->CheckDiskSpace();
    EXPECT_EQ(FormMain->LabelFreeDisk->Caption(), "Free Size of Disk C:10240MB");
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(FormMain->LabelFreeDisk->Caption(), "Free Size of Disk C:5120MB");
    EXPECT_EQ(FormMain->LabelRemainTime->Caption(), "Remain Time:02:50:40");

    FormMain->Bitrate = 0;
    FormProperties->SetDiskStatusCounter(30);
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(FormMain->LabelRemainTime->Caption(), "Remain Time:--:--:--");

    // 1000 hours and more keep every digit of the hours.
    FormMain->Bitrate = 1;
    win32::SetDriveSpace('c', 1000000ULL * 1024);
    FormProperties->SetDiskStatusCounter(30);
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(FormMain->LabelRemainTime->Caption(), "Remain Time:2222:13:20");

    FormProperties->CheckBoxSpaceSafeguard->SetChecked(false);
    win32::SetDriveSpace('c', 7 * kMB);
    FormProperties->SetDiskStatusCounter(30);
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(FormMain->LabelFreeDisk->Caption(), "Free Size of Disk C:976MB");

    // A folder of the host is measured where it lies, and has no drive to
    // name.
    FormProperties->CheckBoxSpaceSafeguard->SetChecked(true);
    FormProperties->ComboBoxRecDir->SetText(ExeDir + "Record");
    FormProperties->ComboBoxRecDirChange(nullptr);
    FormProperties->CheckDiskSpace();
    EXPECT_GT(FormProperties->FreeDiskMB, 0);
    EXPECT_EQ(FormMain->LabelFreeDisk->Caption(), "Free Size of Disk " + std::to_string(FormProperties->FreeDiskMB) + "MB");
}

class AutoDelete : public Safeguard {};

// Deletion 24 hours after finishing (now is 2024-05-01 13:05:09): a file
// finished 24 hours and one second ago goes, one finished exactly 24 hours
// ago or 23 hours ago stays, and the walk stops at the first kept file even
// when an older one follows. Pictures follow the same rule; greyed rows are
// passed over; the recent list follows.
TEST_F(AutoDelete, HoursAfterFinishingStopAtTheFirstNewerFile)
{
    StartStoring();
    FormMain->AddLogEntry(Entry("gone.avi", 3, "2024-04-29 10:00:00", false));
    FormMain->AddLogEntry(Entry("day-and-a-second.avi", 3, "2024-04-30 13:05:08"));
    FormMain->AddLogEntry(Entry("23h.avi", 3, "2024-04-30 14:05:09"));
    FormMain->AddLogEntry(Entry("older-after.avi", 3, "2024-04-29 00:00:00"));
    FormMain->AddLogEntry(Entry("day-and-a-second.bmp", 1, "2024-04-30 13:05:08"));
    FormMain->AddLogEntry(Entry("exactly-a-day.bmp", 1, "2024-04-30 13:05:09"));
    // The missing file is marked deleted like a deleted one.
    FormProperties->RdBtnDelAfter->SetChecked(true);
    FormProperties->AutoDeleteFiles();

    EXPECT_FALSE(OnDisk("Rec", "day-and-a-second.avi"));
    EXPECT_FALSE(OnDisk("Rec", "day-and-a-second.bmp"));
    EXPECT_TRUE(OnDisk("Rec", "23h.avi"));
    EXPECT_TRUE(OnDisk("Rec", "older-after.avi"));
    EXPECT_TRUE(OnDisk("Rec", "exactly-a-day.bmp"));
    EXPECT_EQ(Rows(RecordLog->ListViewRec), (std::vector<std::string>{"gone.avi 2", "day-and-a-second.avi 2", "23h.avi 3",
                                                                      "older-after.avi 3"}));
    EXPECT_EQ(Rows(RecordLog->ListViewBmp), (std::vector<std::string>{"day-and-a-second.bmp 0", "exactly-a-day.bmp 1"}));
    EXPECT_EQ(Shell("select State from RecordLog order by rowid;"), "2\n2\n3\n3\n0\n1\n");
    for (const std::string& row : Rows(FormMain->ListViewFiles)) {
        if (row.rfind("day-and-a-second", 0) == 0) {
            EXPECT_TRUE(row.back() == '2' || row.back() == '0') << row;
        }
    }

    // Half typed, the hours are taken within their range: "0" is one hour,
    // so a file finished half an hour ago stays (older ones go).
    FormMain->AddLogEntry(Entry("half-an-hour.avi", 3, "2024-05-01 12:35:09"));
    FormProperties->Show();
    auto* spin = static_cast<QSpinBox*>(FormProperties->CSpinEditDelAfter->Widget());
    spin->selectAll();
    QTest::keyClicks(spin, "0");
    ASSERT_EQ(FormProperties->CSpinEditDelAfter->Value(), 0);
    FormProperties->AutoDeleteFiles();
    EXPECT_TRUE(OnDisk("Rec", "half-an-hour.avi"));
    EXPECT_FALSE(OnDisk("Rec", "23h.avi"));
}

// A file the rule cannot delete keeps its row present and its file, is
// reported once, and does not hold up the files after it.
TEST_F(AutoDelete, AFileThatStaysIsReportedAndKept)
{
    StartStoring();
    FormMain->AddLogEntry(Entry("locked.avi", 3, "2024-04-01 10:00:00"));
    FormMain->AddLogEntry(Entry("next.avi", 3, "2024-04-02 10:00:00"));
    win32::SetFileFault([](std::string_view op, std::string_view path) -> DWORD {
        return op == "DeleteFile" && path.find("locked") != std::string_view::npos ? ERROR_SHARING_VIOLATION : 0;
    });
    FormProperties->RdBtnDelAfter->SetChecked(true);
    FormProperties->AutoDeleteFiles();
    FormProperties->AutoDeleteFiles();
    EXPECT_TRUE(OnDisk("Rec", "locked.avi"));
    EXPECT_FALSE(OnDisk("Rec", "next.avi"));
    EXPECT_EQ(Shell("select FileName, State from RecordLog order by rowid;"), "locked.avi|3\nnext.avi|2\n");
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "Cannot delete the file C:\\Rec\\locked.avi");
    EXPECT_EQ(Sounds().size(), 1u);

    // Once it can go, it goes.
    win32::SetFileFault(nullptr);
    FormProperties->AutoDeleteFiles();
    EXPECT_FALSE(OnDisk("Rec", "locked.avi"));
    EXPECT_EQ(Shell("select State from RecordLog order by rowid;"), "2\n2\n");
}

// The created-before rule takes the date of one picker and the time of the
// other: a file finished a second before goes, one finished at that moment
// stays.
TEST_F(AutoDelete, CreatedBeforeTakesThePickersDateAndTime)
{
    StartStoring();
    FormMain->AddLogEntry(Entry("before.avi", 3, "2024-04-30 11:59:59"));
    FormMain->AddLogEntry(Entry("at.avi", 3, "2024-04-30 12:00:00"));
    FormProperties->DateTimePickerDelDay->SetDateTime(EncodeDate(2024, 4, 30) + EncodeTime(18, 0, 0, 0));
    FormProperties->DateTimePickerDelTime->SetDateTime(EncodeDate(2020, 1, 1) + EncodeTime(12, 0, 0, 0));
    ASSERT_TRUE(FormProperties->RdBtnDelDayTime->Checked());
    FormProperties->AutoDeleteFiles();
    EXPECT_FALSE(OnDisk("Rec", "before.avi"));
    EXPECT_TRUE(OnDisk("Rec", "at.avi"));
}

// On a machine where CamWard never ran (no settings key at all) the
// created-before rule starts at the first start and stays there: a file of
// the first run survives the later starts, whose moments are not taken.
TEST_F(AutoDelete, CreatedBeforeStartsAtTheFirstRunAndStaysThere)
{
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_FALSE(reg.OpenKeyReadOnly("\\SOFTWARE\\Quentar Corporation"));
    StartStoring();
    ASSERT_TRUE(FormProperties->RdBtnDelDayTime->Checked());
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0"));
    EXPECT_EQ(reg.ReadInteger("FirstTime"), 1);
    EXPECT_EQ(LogDateTimeText(reg.ReadDateTime("DelDate") + reg.ReadDateTime("DelTime")), "2024-05-01 13:05:09");
    reg.CloseKey();
    FormMain->AddLogEntry(Entry("first-run.avi", 3, "2024-05-01 13:20:00"));
    FormMain->AddLogEntry(Entry("first-run.bmp", 1, "2024-05-01 13:21:00"));

    for (const SYSTEMTIME& later : {SYSTEMTIME{2024, 5, 3, 1, 14, 0, 0, 0}, SYSTEMTIME{2024, 5, 4, 2, 9, 0, 0, 0}}) {
        Restart();
        clock_.SetLocalTime(later);
        StartStoring();
        Advance(1000);
        FormProperties->AutoDeleteFiles();
        EXPECT_TRUE(OnDisk("Rec", "first-run.avi"));
        EXPECT_TRUE(OnDisk("Rec", "first-run.bmp"));
        EXPECT_EQ(LogDateTimeText(FormProperties->DateTimePickerDelDay->Date() + FormProperties->DateTimePickerDelTime->Time()),
                  "2024-05-01 13:05:09");
    }
    EXPECT_EQ(Shell("select FileName, State from RecordLog order by rowid;"), "first-run.avi|3\nfirst-run.bmp|1\n");
}

// Log deletion after 2 days: greyed rows finished 2 days ago or earlier
// leave the table and both lists; newer greyed rows and present rows of any
// age stay.
TEST_F(AutoDelete, GreyedLogRowsOlderThanTheDaysGo)
{
    InsertRow("old-grey.avi", "C:\\Rec", "2024-04-28 13:05:08", 2, 3);
    InsertRow("ancient.avi", "C:\\Rec", "2023-01-01 00:00:00", 3, 3);
    InsertRow("two-days.bmp", "C:\\Rec", "2024-04-29 13:05:09", 0, 1);
    InsertRow("new-grey.avi", "C:\\Rec", "2024-04-30 09:00:00", 2, 3);
    InsertRow("ancient.bmp", "C:\\Rec", "2023-01-01 00:00:00", 1, 1);
    StartStoring();
    // Nothing to delete by the file rule.
    FormProperties->DateTimePickerDelDay->SetDateTime(EncodeDate(2000, 1, 1));
    FormProperties->RdBtnLogDel->SetChecked(true);
    ASSERT_EQ(FormProperties->CSpinEditDelLog->Value(), 2);
    FormProperties->AutoDeleteFiles();
    EXPECT_EQ(Shell("select FileName from RecordLog order by rowid;"), "ancient.avi\nnew-grey.avi\nancient.bmp\n");
    EXPECT_EQ(Rows(RecordLog->ListViewRec), (std::vector<std::string>{"ancient.avi 3", "new-grey.avi 2"}));
    EXPECT_EQ(Rows(RecordLog->ListViewBmp), (std::vector<std::string>{"ancient.bmp 1"}));
    EXPECT_EQ(FormMain->ListViewFiles->Items()->Count(), 3);

    // Off: nothing goes.
    FormProperties->RdBtnLogDel->SetChecked(false);
    InsertRow("older-grey.avi", "C:\\Rec", "2024-01-01 00:00:00", 2, 3);
    RecordLog->LoadLog();
    FormProperties->AutoDeleteFiles();
    EXPECT_EQ(Shell("select count(*) from RecordLog;"), "4\n");
}

}  // namespace
}  // namespace camward_test
