// What the storage rules may touch: only files the program could have
// written, right in its storage folders. The log's rows and the folder list
// are files anyone with the machine's files can edit: what they name
// elsewhere is left where it is, and said.
#include <fstream>

#include "FormProperties.h"
#include "StoredFiles.h"
#include "recordlog_fixture.h"

namespace camward_test {
namespace {

constexpr ULONGLONG kMB = 1024 * 1024;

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

    static void MakeFile(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "RIFF somebody's file";
    }
};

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
