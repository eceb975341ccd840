// The storage folder (its list in Cam_Ward.ini, typed folders, the
// chooser), the drive list, and the tab's settings in the registry.
#include <QSpinBox>
#include <QTest>

#include "FormProperties.h"
#include "FormRecDir.h"
#include "recordlog_fixture.h"
#include "vcl/registry.h"

namespace camward_test {
namespace {

constexpr ULONGLONG kMB = 1024 * 1024;
constexpr const char* kKey = "\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0";

class StorageFolders : public LogTest {
protected:
    void TearDown() override
    {
        vcl::SetInputQueryAnswerer({});
        for (char letter = 'd'; letter <= 'j'; ++letter) {
            win32::SetDriveSpace(letter, std::nullopt, std::nullopt);
            win32::SetDriveType(letter, DRIVE_NO_ROOT_DIR);
            std::error_code ec;
            fs::remove_all(win32::DriveFolder(letter), ec);
        }
        LogTest::TearDown();
    }

    void WriteIni(const std::string& text) { std::ofstream(exeDir_ / "Cam_Ward.ini") << text; }
    std::string Ini(const std::string& section, const std::string& key)
    {
        return TIniFile(ExeDir + "Cam_Ward.ini").ReadString(section, key, "<none>");
    }
    static std::vector<std::string> Items(TComboBox* combo)
    {
        std::vector<std::string> items;
        for (int i = 0; i < combo->ItemCount(); ++i) items.push_back(combo->Item(i));
        return items;
    }
    static std::string Setting(const char* name)
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        if (!reg.OpenKeyReadOnly(kKey) || !reg.ValueExists(name)) return "<none>";
        return std::to_string(reg.ReadInteger(name));
    }
    static void WriteSetting(const char* name, int value)
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey(kKey, true));
        reg.WriteInteger(name, value);
    }
};

// The list comes from keys "0", "1", ... up to the first missing one, and
// `Index` picks the folder; a picked folder that does not exist (or no list
// at all) falls back to ExeDir + "Record", made and added under the next
// key.
TEST_F(StorageFolders, FolderListFromCamWardIni)
{
    MakeForms();
    const std::string record = ExeDir + "Record";
    EXPECT_EQ(Items(FormProperties->ComboBoxRecDir), (std::vector<std::string>{record}));
    EXPECT_EQ(FormProperties->ComboBoxRecDir->Text(), record);
    EXPECT_TRUE(DirectoryExists(record));
    EXPECT_EQ(Ini("RecordDir", "0"), record);
    EXPECT_EQ(Ini("RecordDir", "Index"), "0");

    fs::create_directories(Folder("A"));
    fs::create_directories(Folder("B"));
    Restart();
    WriteIni("[RecordDir]\n0=C:\\A\n2=C:\\B\nIndex=0\n");
    MakeForms();
    EXPECT_EQ(Items(FormProperties->ComboBoxRecDir), (std::vector<std::string>{"C:\\A"}));
    EXPECT_EQ(FormProperties->ComboBoxRecDir->Text(), "C:\\A");
    EXPECT_EQ(FormProperties->StorageDrive, 3);

    Restart();
    WriteIni("[RecordDir]\n0=C:\\A\n1=C:\\Missing\nIndex=1\n");
    MakeForms();
    EXPECT_EQ(Items(FormProperties->ComboBoxRecDir), (std::vector<std::string>{"C:\\A", "C:\\Missing", record}));
    EXPECT_EQ(FormProperties->ComboBoxRecDir->ItemIndex(), 2);
    EXPECT_EQ(Ini("RecordDir", "2"), record);
    EXPECT_EQ(Ini("RecordDir", "Index"), "2");
}

// A typed folder that exists becomes the storage: its drive, the free space
// as the limit's maximum (a higher limit comes down to it), `Index` -1 when
// it is not in the list. Text that is no folder changes nothing.
TEST_F(StorageFolders, TypedFolderSetsDriveAndLimitRange)
{
    win32::SetDriveType('d', DRIVE_FIXED);
    fs::create_directories(win32::DriveFolder('d') / "Videos");
    win32::SetDriveSpace('d', 300 * kMB);
    Start();
    TFormProperties* p = FormProperties;
    p->DiskStatusCounter = 5;
    p->ComboBoxRecDir->SetText("D:\\Nowhere");
    p->ComboBoxRecDirChange(p->ComboBoxRecDir);
    EXPECT_EQ(p->DiskStatusCounter, 5);

    p->ComboBoxRecDir->SetText("d:\\videos");
    p->ComboBoxRecDirChange(p->ComboBoxRecDir);
    EXPECT_EQ(p->DiskStatusCounter, 30);
    EXPECT_EQ(p->StorageDrive, 4);
    EXPECT_EQ(p->FreeDiskMB, 300);
    EXPECT_EQ(p->FreeDiskBytes, static_cast<long long>(300 * kMB));
    EXPECT_EQ(p->CSpinEditSpaceSafeguard->MaxValue(), 300);
    EXPECT_EQ(p->CSpinEditSpaceSafeguard->Value(), 50);
    EXPECT_EQ(Ini("RecordDir", "Index"), "-1");

    win32::SetDriveSpace('d', 20 * kMB);
    p->ComboBoxRecDirChange(p->ComboBoxRecDir);
    EXPECT_EQ(p->CSpinEditSpaceSafeguard->Value(), 20);
    EXPECT_EQ(Setting("SpaceSafeLimit"), "20");

    // A limit typed at or above the free space, or below 1, is refused.
    p->Show();
    auto* spin = p->CSpinEditSpaceSafeguard->Widget();
    static_cast<QAbstractSpinBox*>(spin)->selectAll();
    QTest::keyClicks(spin, "25");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "The value you set should range from 1 to the free size of current disk!");
    EXPECT_EQ(p->CSpinEditSpaceSafeguard->Value(), 19);
    // With 1 MB free there is nothing below it: the limit stays at 1.
    win32::SetDriveSpace('d', 1 * kMB);
    p->ComboBoxRecDirChange(p->ComboBoxRecDir);
    WORD key = 0;
    p->CSpinEditSpaceSafeguardKeyUp(p->CSpinEditSpaceSafeguard, key, 0);
    EXPECT_EQ(p->CSpinEditSpaceSafeguard->Value(), 1);

    // The folder typed again as it stands in the list.
    p->ComboBoxRecDir->SetText(ExeDir + "Record");
    p->ComboBoxRecDirChange(p->ComboBoxRecDir);
    EXPECT_EQ(Ini("RecordDir", "Index"), "0");
}

// The chooser opens on the storage folder, centred over the dialog; OK
// adds the folder it shows to the list and Cam_Ward.ini and makes it the
// storage; the next start finds it again. A name with quotes, blanks and
// non-ASCII letters goes through the folder list, the ini file, the table,
// the shell and the deletion rules like any other.
TEST_F(StorageFolders, ChooserAddsAFolderThatWorksEndToEnd)
{
    const std::string name = "Bob's \"Büro\" Vidéos";
    fs::create_directories(Folder(name));
    Start();
    FormProperties->SetBounds(100, 80, 468, 440);
    FormProperties->ComboBoxRecDir->SetText("C:\\Rec");
    FormProperties->ComboBoxRecDirChange(nullptr);
    FormProperties->BitBtnSetRecDir->Click();
    EXPECT_TRUE(FormRecDir->Visible());
    EXPECT_EQ(FormRecDir->DirectoryListBoxRecDir->Directory(), "C:\\Rec");
    EXPECT_EQ(FormRecDir->DriveComboBoxRecDir->Drive(), 'C');
    EXPECT_EQ(FormRecDir->DriveComboBoxRecDir->Text().substr(0, 2), "C:");
    EXPECT_EQ(FormRecDir->Top(), 80 + (440 - FormRecDir->Height()) / 2);
    EXPECT_EQ(FormRecDir->Left(), 100 + (468 - FormRecDir->Width()) / 2);
    EXPECT_EQ(FormRecDir->Caption(), "Change...");

    FormRecDir->DirectoryListBoxRecDir->OpenItem(0);  // up to C:\ ...
    TDirectoryListBox* dirs = FormRecDir->DirectoryListBoxRecDir;
    int index = -1;
    for (int i = 0; i < dirs->ItemCount(); ++i)
        if (dirs->Item(i) == name) index = i;
    ASSERT_GE(index, 0);
    dirs->OpenItem(index);  // ... and down into the new folder
    FormProperties->DiskStatusCounter = 3;
    FormRecDir->BitBtnOK->Click();
    const std::string folder = "C:\\" + name;
    EXPECT_FALSE(FormRecDir->Visible());
    EXPECT_EQ(FormProperties->ComboBoxRecDir->Text(), folder);
    EXPECT_EQ(Items(FormProperties->ComboBoxRecDir), (std::vector<std::string>{ExeDir + "Record", folder}));
    EXPECT_EQ(Ini("RecordDir", "1"), folder);
    EXPECT_EQ(Ini("RecordDir", "Index"), "1");
    EXPECT_EQ(FormProperties->DiskStatusCounter, 30);

    // Chosen again: no second item.
    FormProperties->BitBtnSetRecDir->Click();
    FormRecDir->BitBtnOK->Click();
    EXPECT_EQ(FormProperties->ComboBoxRecDir->ItemCount(), 2);

    Restart();
    Start();
    ASSERT_EQ(FormProperties->ComboBoxRecDir->Text(), folder);

    // A recording stored there: logged, opened, deleted by the rules.
    TRecordLogEntry e = Entry("Camera1_O'Neil.avi", 3, "2024-04-01 10:00:00", true, name);
    EXPECT_EQ(e.FilePath, folder);
    FormMain->AddLogEntry(e);
    win32::ClearRecordedCalls();
    RecordLog->ListViewRec->SetSelected(RecordLog->ListViewRec->Items()->Item(0));
    FormMain->OpenLogFile(RecordLog->ListViewRec);
    EXPECT_EQ(ShellOpens(), (std::vector<std::string>{"open " + folder + "\\Camera1_O'Neil.avi"}));
    FormProperties->RdBtnDelAfter->SetChecked(true);
    FormProperties->AutoDeleteFiles();
    EXPECT_FALSE(OnDisk(name, "Camera1_O'Neil.avi"));
    EXPECT_EQ(Shell("select FilePath, FileName, State from RecordLog;"), folder + "|Camera1_O'Neil.avi|2\n");
}

// "New" makes a folder inside the shown one under the name given and moves
// there; Cancel makes nothing; a folder that cannot be made is an error
// naming it, shown by the default exception report when the user clicked.
TEST_F(StorageFolders, NewFolderInTheChooser)
{
    Start();
    std::string answer = "Neu 'Ordner'";
    bool ok = true;
    vcl::SetInputQueryAnswerer([&](const vcl::TInputQueryRequest& r, std::string& value) {
        EXPECT_EQ(r.Caption, "New Directory...");
        EXPECT_EQ(r.Prompt, "Please input the name :");
        EXPECT_EQ(r.Value, "NewDir");
        value = answer;
        return ok;
    });
    FormRecDir->DirectoryListBoxRecDir->SetDirectory("C:\\Rec");
    FormRecDir->BitBtnNew->Click();
    EXPECT_TRUE(fs::is_directory(Folder("Rec") / "Neu 'Ordner'"));
    EXPECT_EQ(FormRecDir->DirectoryListBoxRecDir->Directory(), "C:\\Rec\\Neu 'Ordner'");
    EXPECT_EQ(FormRecDir->DriveComboBoxRecDir->Drive(), 'C');

    ok = false;
    answer = "Cancelled";
    FormRecDir->BitBtnNew->Click();
    EXPECT_FALSE(fs::exists(Folder("Rec") / "Neu 'Ordner'" / "Cancelled"));

    ok = true;
    answer = "Blocked";
    win32::SetFileFault([](std::string_view op, std::string_view) -> DWORD {
        return op == "CreateDirectory" ? ERROR_ACCESS_DENIED : 0;
    });
    try {
        FormRecDir->BitBtnNew->Click();
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message, "Cannot create the directory namedBlocked");
    }
    FormRecDir->Show();
    QTest::mouseClick(FormRecDir->BitBtnNew->Widget(), Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "Cannot create the directory namedBlocked.");
    EXPECT_EQ(FormRecDir->DirectoryListBoxRecDir->Directory(), "C:\\Rec\\Neu 'Ordner'");
}

// The drive list, made when the tab is shown: C:, D:, ... up to the first
// letter without a drive; removable, fixed and remote drives are listed,
// CD-ROM, RAM and unknown drives left out; sizes in hundredths, in MB up to
// 1024.00 MB and in GB beyond.
TEST_F(StorageFolders, DriveListShowsTheKindsItListsWithTheirSizes)
{
    win32::SetDriveSpace('c', 537232999, 1024 * kMB);
    win32::SetDriveType('d', DRIVE_CDROM);
    win32::SetDriveType('e', DRIVE_REMOVABLE);
    win32::SetDriveSpace('e', 471860, 2048 * kMB);
    win32::SetDriveType('f', DRIVE_REMOTE);
    win32::SetDriveSpace('f', 200 * 1024 * kMB, 500 * 1024 * kMB);
    win32::SetDriveType('g', DRIVE_RAMDISK);
    win32::SetDriveType('h', DRIVE_UNKNOWN);
    win32::SetDriveType('j', DRIVE_FIXED);  // after the gap at I:
    Start();
    auto rows = [] {
        std::vector<std::string> out;
        for (int i = 0; i < FormProperties->ListViewDiskSize->Items()->Count(); ++i) {
            TListItem* item = FormProperties->ListViewDiskSize->Items()->Item(i);
            std::string row = item->Caption();
            for (const std::string& s : SubItems(item)) row += " | " + s;
            out.push_back(row);
        }
        return out;
    };
    FormProperties->Show();
    EXPECT_TRUE(rows().empty());  // another tab is shown
    FormProperties->PageControlOptions->SetActivePage(FormProperties->TabSheet3);
    EXPECT_EQ(rows(), (std::vector<std::string>{"C:\\ | Fixed Drive | 1024.00MB | 512.34MB",
                                                "E:\\ | Removable Drive | 2.00GB | .45MB",
                                                "F:\\ | Remote Drive | 500.00GB | 200.00GB"}));

    // C: and E: but no D:: only C:.
    win32::SetDriveType('d', DRIVE_NO_ROOT_DIR);
    fs::remove_all(win32::DriveFolder('d'));
    FormProperties->PageControlOptions->SetActivePage(FormProperties->TabSheetRecord);
    FormProperties->PageControlOptions->SetActivePage(FormProperties->TabSheet3);
    EXPECT_EQ(rows(), (std::vector<std::string>{"C:\\ | Fixed Drive | 1024.00MB | 512.34MB"}));
}

// Each handler writes its one value (creating the key); the next start
// reads them back into the controls, the switches' handlers keeping the
// controls in step; the
// safeguard's limit is read only with the switch; the first start with a
// key writes the created-before moment.
TEST_F(StorageFolders, SettingsWrittenByHandlersAndReadAtCreation)
{
    Start();
    TFormProperties* p = FormProperties;
    struct Case {
        std::function<void()> action;
        const char* value;
        const char* expected;
    } cases[] = {
        {[p] { p->CheckBoxSpaceSafeguard->SetChecked(false); }, "SpaceSafe", "0"},
        {[p] { p->CSpinEditSpaceSafeguard->SetValue(40); }, "SpaceSafeLimit", "40"},
        {[p] { p->RdBtnFullStop->SetChecked(true); }, "FullStop", "1"},
        {[p] { p->RdBtnFullOverride->SetChecked(true); }, "FullStop", "0"},
        {[p] { p->RdBtnDelAfter->SetChecked(true); }, "DelAfter", "1"},
        {[p] { p->RdBtnDelDayTime->SetChecked(true); }, "DelAfter", "0"},
        {[p] { p->CSpinEditDelAfter->SetValue(12); }, "DelAfterValue", "12"},
        {[p] { p->RdBtnLogDel->SetChecked(true); }, "LogDel", "2"},
        {[p] { p->CSpinEditDelLog->SetValue(7); }, "LogDel", "7"},
        {[p] { p->RdBtnLogDel->SetChecked(false); }, "LogDel", "0"},
        {[p] { p->CSpinEditDelLog->SetValue(5); }, "LogDel", "0"},
        {[p] { p->RdBtnLogDel->SetChecked(true); }, "LogDel", "5"},
        {[p] { p->RdBtnDelAfter->SetChecked(true); }, "DelAfter", "1"},
    };
    for (const Case& c : cases) {
        c.action();
        EXPECT_EQ(Setting(c.value), c.expected) << c.value;
    }
    EXPECT_FALSE(p->RdBtnFullStop->Visible());
    EXPECT_TRUE(p->MemoSafeguard->Visible());
    p->DateTimePickerDelDay->SetDateTime(EncodeDate(2024, 2, 29));
    p->DateTimePickerDelDayChange(p->DateTimePickerDelDay);
    p->DateTimePickerDelTime->SetTime(EncodeTime(6, 30, 15, 0));
    p->DateTimePickerDelTimeChange(p->DateTimePickerDelTime);
    WriteSetting("FirstTime", 1);

    Restart();
    win32::ClearRecordedCalls();
    Start();
    p = FormProperties;
    EXPECT_FALSE(p->CheckBoxSpaceSafeguard->Checked());
    EXPECT_TRUE(p->MemoSafeguard->Visible());
    EXPECT_FALSE(p->RdBtnFullOverride->Visible());
    EXPECT_EQ(p->CSpinEditSpaceSafeguard->Value(), 40);
    EXPECT_TRUE(p->RdBtnFullOverride->Checked());
    EXPECT_TRUE(p->RdBtnDelAfter->Checked());
    EXPECT_EQ(p->CSpinEditDelAfter->Value(), 12);
    EXPECT_TRUE(p->RdBtnLogDel->Checked());
    EXPECT_EQ(p->CSpinEditDelLog->Value(), 5);
    EXPECT_EQ(LogDateTimeText(p->DateTimePickerDelDay->Date() + p->DateTimePickerDelTime->Time()), "2024-02-29 06:30:15");
    for (const char* value : {"SpaceSafe", "SpaceSafeLimit", "FullStop", "DelAfter", "DelAfterValue", "LogDel"})
        EXPECT_NE(Setting(value), "<none>") << value;
    EXPECT_EQ(Setting("LogDel"), "5");

    // The limit without the switch is not read.
    Restart();
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quentar Corporation");
    WriteSetting("SpaceSafeLimit", 30);
    clock_.SetLocalTime(SYSTEMTIME{2024, 6, 0, 2, 8, 9, 10, 0});
    Start();
    EXPECT_EQ(FormProperties->CSpinEditSpaceSafeguard->Value(), 50);
    // First start with the key: the created-before moment is now.
    EXPECT_EQ(Setting("FirstTime"), "1");
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kKey));
    EXPECT_EQ(LogDateTimeText(reg.ReadDateTime("DelDate") + reg.ReadDateTime("DelTime")), "2024-06-02 08:09:10");
    EXPECT_EQ(LogDateTimeText(reg.ReadDateTime("DelDate")), "2024-06-02 00:00:00");
    EXPECT_EQ(LogDateTimeText(FormProperties->DateTimePickerDelDay->Date() + FormProperties->DateTimePickerDelTime->Time()),
              "2024-06-02 08:09:10");
}

}  // namespace
}  // namespace camward_test
