// What the storage rules may touch: only files the program could have
// written, right in its storage folders. The journal of a recording, the
// log's rows and the folder list are files anyone with the machine's files
// can edit: what they name elsewhere is left where it is, and said.
#include <fstream>

#include "FormProperties.h"
#include "StoredFiles.h"
#include "recordlog_fixture.h"

namespace camward_test {
namespace {

constexpr ULONGLONG kMB = 1024 * 1024;

// Recording names as the program makes them: an optional prefix, a camera
// name, 14 digits of start time, ".avi"; nothing with a folder in it.
TEST(StoredFiles, RecordingNamesAreTheProgramsOwn)
{
    const std::vector<std::string> cameras = {"Camera1", "Camera2", "Camera3", "Camera4", "AutoPolling"};
    struct Case {
        const char* name;
        bool recording;
    } const cases[] = {
        {"Camera1_20240501130509.avi", true},
        {"AutoPolling_20240501130509.avi", true},
        {"gate_Camera2_20240501130512.avi", true},
        {"my_gate_Camera4_20240501130512.avi", true},
        {"Camera1_20240501130509.AVI", false},
        {"Camera1_2024050113050.avi", false},   // 13 digits
        {"Camera1_2024050113050x.avi", false},
        {"Camera5_20240501130509.avi", false},
        {"gateCamera2_20240501130512.avi", false},
        {"_Camera2_20240501130512.avi", false},  // an empty prefix is never written
        {"Camera1_20240501130509.bmp", false},
        {"holiday.avi", false},
        {"..\\Camera1_20240501130509.avi", false},
        {"x/Camera1_20240501130509.avi", false},
        {"C:Camera1_20240501130509.avi", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(stored::IsRecordingName(c.name, cameras), c.recording) << c.name;
}

// A file is the program's when its folder is a storage folder (compared
// without regard to case, separators or a trailing one, with "." and ".."
// taken out and never above the drive) and its plain name has the
// extension of its kind.
TEST(StoredFiles, StoredFilesLieRightInAStorageFolder)
{
    const std::vector<std::string> storage = {"C:\\Rec", "D:\\Videos\\", "/root/CamWard/Record"};
    struct Case {
        const char* folder;
        const char* name;
        int type;
        bool stored;
    } const cases[] = {
        {"C:\\Rec", "a.avi", 3, true},
        {"c:\\rec\\", "a.avi", 3, true},
        {"C:/Rec", "a.AVI", 3, true},
        {"C:\\Other\\..\\Rec", "a.avi", 3, true},
        {"C:\\Rec\\.", "a.bmp", 1, true},
        {"C:\\Rec", "a.jpg", 1, true},
        {"D:\\Videos", "a.avi", 3, true},
        {"/root/CamWard/Record", "a.avi", 3, true},
        {"C:\\..\\..\\Rec", "a.avi", 3, true},  // ".." stops at the drive, as the path maps
        {"C:\\Rec\\..\\Other", "a.avi", 3, false},
        {"C:\\Rec\\Sub", "a.avi", 3, false},
        {"C:\\", "a.avi", 3, false},
        {"E:\\Rec", "a.avi", 3, false},
        {"/root/CamWard", "a.avi", 3, false},
        {"C:\\Rec", "a.bmp", 3, false},
        {"C:\\Rec", "a.avi", 1, false},
        {"C:\\Rec", "notes.txt", 3, false},
        {"C:\\Rec", "Sub\\a.avi", 3, false},
        {"C:\\Rec", "..\\Other\\a.avi", 3, false},
        {"C:\\Rec", "/etc/a.avi", 3, false},
        {"C:\\Rec", "", 3, false},
        {"", "a.avi", 3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stored::IsStoredFile(c.folder, c.name, c.type, storage), c.stored)
            << c.folder << " + " << c.name << " as " << c.type;
}

class StorageBoundary : public LogTest {
protected:
    // Started with recordings going to C:\Rec, plenty of room.
    void StartStoring()
    {
        Start();
        win32::SetDriveSpace('c', 100000 * kMB, 200000 * kMB);
        FormProperties->ComboBoxRecDir->SetText("C:\\Rec");
        FormProperties->ComboBoxRecDirChange(FormProperties->ComboBoxRecDir);
        win32::ClearRecordedCalls();
    }

    // A journal as a program that died while recording would have left it,
    // naming `path` (folder, name) from long ago.
    void PlantJournal(const std::string& folder, const std::string& name)
    {
        std::ofstream(exeDir_ / "Recording.ini") << "[Recording]\r\nFileName=" << name << "\r\nFilePath=" << folder
                                                 << "\r\nDescription=Default\r\nBeginDateTime=2001-01-01 00:00:00\r\n"
                                                    "ResolutionIndex=2\r\nLastSeen=2001-01-01 00:10:00\r\n";
    }

    static void MakeFile(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "RIFF somebody's file";
    }
};

// A journal naming anything but a recording the program could have made in
// one of its storage folders (a system file, a recording's name outside the
// storage folders, a name climbing out of one, another kind of file) is
// named on the warning line and dropped: no row, and the storage rules
// (here the created-before rule, which takes everything from 2001) never
// delete the file. The journal's own recording, in a storage folder, is
// logged as before.
TEST_F(StorageBoundary, APlantedJournalIsReportedAndDropped)
{
    const std::string record = ExeDir + "Record";
    struct Case {
        std::string folder, name;
        fs::path file;
        bool logged;
    } const cases[] = {
        {"C:\\WINDOWS", "win.ini", win32::DriveFolder('c') / "WINDOWS" / "win.ini", false},
        {"C:\\WINDOWS", "Camera1_20010101000000.avi", win32::DriveFolder('c') / "WINDOWS" / "Camera1_20010101000000.avi",
         false},
        {record, "..\\Camera1_20010101000000.avi", exeDir_ / "Camera1_20010101000000.avi", false},
        {record + "\\..", "Camera1_20010101000000.avi", exeDir_ / "Camera1_20010101000000.avi", false},
        {record, "notes.txt", exeDir_ / "Record" / "notes.txt", false},
        {record, "holiday.avi", exeDir_ / "Record" / "holiday.avi", false},
        {record, "Camera1_20010101000000.avi", exeDir_ / "Record" / "Camera1_20010101000000.avi", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " + " + c.name);
        Restart();
        Shell("Delete From RecordLog;");
        win32::ClearRecordedCalls();
        MakeFile(c.file);
        PlantJournal(c.folder, c.name);
        Start();
        Advance(3000);
        EXPECT_FALSE(fs::exists(exeDir_ / "Recording.ini")) << "used once";
        if (c.logged) {
            EXPECT_EQ(Shell("select FileName, FilePath, FinishDateTime, State from RecordLog;"),
                      c.name + "|" + c.folder + "|2001-01-01 00:10:00|2\n");
            EXPECT_FALSE(fs::exists(c.file)) << "the rules take a recording of their own";
            continue;
        }
        EXPECT_EQ(Shell("select count(*) from RecordLog;"), "0\n");
        EXPECT_TRUE(fs::exists(c.file));
        const std::string text = "The recording journal names " + c.folder + "\\" + c.name +
                                 ", which is no recording of the storage folders; it was dropped.";
        EXPECT_EQ(FormMain->LabelWarning->Caption(), text);
        EXPECT_EQ(Sounds().size(), 1u);
    }
}

// Rows of the log naming files the program never wrote in a storage folder
// (another folder, one reached by "..", a name with a folder in it, a file
// of another kind) are never deleted: not by the age rule, not by the space
// safeguard, not by clearing the page. Each is named once; the program's
// own old recording goes as before.
TEST_F(StorageBoundary, TheRulesDeleteOnlyStoredFiles)
{
    MakeFile(Folder("Other") / "old.avi");
    MakeFile(win32::DriveFolder('c') / "Rec" / "Sub" / "old.avi");
    MakeFile(win32::DriveFolder('c') / "Rec" / "notes.txt");
    MakeFile(win32::DriveFolder('c') / "Rec" / "mine.avi");
    InsertRow("old.avi", "C:\\Other", "2024-04-01 10:00:00", 3, 3);
    InsertRow("old.avi", "C:\\Rec\\..\\Other", "2024-04-01 10:00:01", 3, 3);
    InsertRow("Sub\\old.avi", "C:\\Rec", "2024-04-01 10:00:02", 3, 3);
    InsertRow("notes.txt", "C:\\Rec", "2024-04-01 10:00:03", 3, 3);
    InsertRow("mine.avi", "C:\\Rec", "2024-04-01 10:00:04", 3, 3);
    const std::vector<fs::path> foreign = {win32::DriveFolder('c') / "Other" / "old.avi",
                                           win32::DriveFolder('c') / "Rec" / "Sub" / "old.avi",
                                           win32::DriveFolder('c') / "Rec" / "notes.txt"};
    StartStoring();

    // The age rule: 24 hours after finishing.
    FormProperties->RdBtnDelAfter->SetChecked(true);
    FormProperties->AutoDeleteFiles();
    for (const fs::path& f : foreign) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_FALSE(OnDisk("Rec", "mine.avi"));
    EXPECT_EQ(Shell("select FileName, State from RecordLog order by rowid;"),
              "old.avi|3\nold.avi|3\nSub\\old.avi|3\nnotes.txt|3\nmine.avi|2\n");
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "The file C:\\Rec\\notes.txt is not in a storage folder; it was not deleted.");
    FormProperties->AutoDeleteFiles();
    EXPECT_EQ(Sounds().size(), 4u) << "each named once";

    // The safeguard while recording: nothing of its own left to delete, so
    // the recording stops.
    int stops = 0;
    FormMain->LabelRecording->SetVisible(true);
    FormMain->SpeedButtonRecord->OnClick = [&](TObject*) {
        ++stops;
        FormMain->LabelRecording->SetVisible(false);
    };
    win32::SetDriveSpace('c', 20 * kMB);
    FormProperties->CheckDiskSpace();
    EXPECT_EQ(stops, 1);
    for (const fs::path& f : foreign) EXPECT_TRUE(fs::exists(f)) << f;

    // Clearing the page takes the rows, never those files.
    RecordLog->PageControlLog->SetActivePage(RecordLog->TabRecord);
    vcl::SetMessageBoxAnswerer([](const TMessageBoxRequest&) { return IDYES; });
    RecordLog->BtnClear->Click();
    EXPECT_EQ(Shell("select count(*) from RecordLog;"), "0\n");
    for (const fs::path& f : foreign) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "Cannot delete the file C:\\Rec\\notes.txt and 3 more");
}

}  // namespace
}  // namespace camward_test
