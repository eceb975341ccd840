// The options dialog's "File Management" tab: where recordings and pictures
// go (the storage folder, a list kept in Cam_Ward.ini), the drives, the
// space safeguard that stops a recording or deletes the oldest recordings
// before the disk fills, and the automatic deletion of old files and of old
// log rows of deleted files.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "DataModuleMain.h"
#include "FormMain.h"
#include "FormProperties.h"
#include "FormRecDir.h"
#include "Globals.h"
#include "RecordLog.h"
#include "SettingsKey.h"
#include "StoredFiles.h"
#include "SystemCalls.h"

namespace {

constexpr const char* kStopText =
    "Recording stops automatically since the free size of current disk is less than the safeguard limit,please "
    "release disk space before next recording.";
// Override mode found no earlier recording on the disk it guards: deleting
// elsewhere would free nothing there.
constexpr const char* kNothingToFreeText =
    "Recording stops automatically since the free size of current disk is less than the safeguard limit and no "
    "earlier recording on that disk can be deleted,please release disk space before next recording.";
constexpr const char* kNoStorageText = "The storage directory is not exist.";

using vcl::MakeControl;

// Hundredths as digits with a point before the last two: 51234 is
// "512.34", 45 is ".45".
std::string Hundredths(unsigned long long value)
{
    std::string whole = value >= 100 ? std::to_string(value / 100) : std::string();
    const unsigned long long cents = value % 100;
    return whole + "." + (cents < 10 ? "0" : "") + std::to_string(cents);
}

// A spin's value as it stands in its range: a number half typed (or typed
// out of range) never decides what is deleted.
int InRange(const TCSpinEdit* spin)
{
    const int value = spin->Value();
    if (spin->MinValue() == spin->MaxValue()) return value;
    return std::clamp(value, spin->MinValue(), std::max(spin->MinValue(), spin->MaxValue()));
}

std::string FilePathOf(const TListItem* item) { return SubItemText(item, 0) + "\\" + item->Caption(); }

}  // namespace

void TFormProperties::CreateStorageTab()
{
    ListViewDiskSize = MakeControl<TListView>(this, TabSheet3, "ListViewDiskSize", 8, 8, 440, 92);
    ListViewDiskSize->AddColumn("Name", 100);
    ListViewDiskSize->AddColumn("Type", 110);
    ListViewDiskSize->AddColumn("Volume", 105);
    ListViewDiskSize->AddColumn("Available Size", 105);
    ListViewDiskSize->SetReadOnly(true);
    ListViewDiskSize->SetRowSelect(true);

    Label7 = MakeControl<TLabel>(this, TabSheet3, "Label7", 8, 112, 112, 16);
    Label7->SetCaption("Storage Directory :");
    ComboBoxRecDir = MakeControl<TComboBox>(this, TabSheet3, "ComboBoxRecDir", 122, 108, 242, 22);
    BitBtnSetRecDir = MakeControl<TBitBtn>(this, TabSheet3, "BitBtnSetRecDir", 370, 106, 78, 25);
    BitBtnSetRecDir->SetCaption("Change...");

    GroupBoxSafeguard = MakeControl<TGroupBox>(this, TabSheet3, "GroupBoxSafeguard", 4, 136, 452, 128);
    GroupBoxSafeguard->SetCaption("Space Safeguard : ");
    CheckBoxSpaceSafeguard = MakeControl<TCheckBox>(this, GroupBoxSafeguard, "CheckBoxSpaceSafeguard", 10, 20, 250, 18);
    CheckBoxSpaceSafeguard->SetCaption("Enable space safeguard  in recording");
    CheckBoxSpaceSafeguard->SetChecked(true);
    CSpinEditSpaceSafeguard =
        MakeControl<TCSpinEdit>(this, GroupBoxSafeguard, "CSpinEditSpaceSafeguard", 270, 18, 70, 22);
    CSpinEditSpaceSafeguard->SetMinValue(1);
    CSpinEditSpaceSafeguard->SetMaxValue(100);
    CSpinEditSpaceSafeguard->SetValue(50);
    LabelSafeguardMB = MakeControl<TLabel>(this, GroupBoxSafeguard, "LabelSafeguardMB", 346, 22, 30, 16);
    LabelSafeguardMB->SetCaption("MB");
    RdBtnFullStop = MakeControl<TRadioButton>(this, GroupBoxSafeguard, "RdBtnFullStop", 10, 48, 420, 18);
    RdBtnFullStop->SetCaption("Stop recording once  safeguard limit  reaches.");
    RdBtnFullOverride = MakeControl<TRadioButton>(this, GroupBoxSafeguard, "RdBtnFullOverride", 10, 72, 420, 18);
    RdBtnFullOverride->SetCaption("Override the oldest recorded file once  safeguard limit  reaches.");
    RdBtnFullOverride->SetChecked(true);
    // In the radio buttons' place while the safeguard is off.
    MemoSafeguard = MakeControl<TMemo>(this, GroupBoxSafeguard, "MemoSafeguard", 10, 42, 420, 78);
    MemoSafeguard->Lines()->Add("Insufficient disk space attributed to Continual recording may result in malfunction of system ");
    MemoSafeguard->Lines()->Add(
        "and applications.To insure system runing well, \"Enable space safeguard in recording\" is ");
    MemoSafeguard->Lines()->Add("recommended.");
    MemoSafeguard->SetReadOnly(true);
    MemoSafeguard->SetWordWrap(true);
    MemoSafeguard->SetParentColor(true);
    MemoSafeguard->SetFont({"Liberation Sans", 8, clRed, 0});
    MemoSafeguard->SetVisible(false);

    GroupBoxAutoDelete = MakeControl<TGroupBox>(this, TabSheet3, "GroupBoxAutoDelete", 4, 270, 452, 112);
    GroupBoxAutoDelete->SetCaption("Auto delete files : ");
    RdBtnDelAfter = MakeControl<TRadioButton>(this, GroupBoxAutoDelete, "RdBtnDelAfter", 10, 22, 190, 18);
    RdBtnDelAfter->SetCaption("Delete recorded file  after");
    CSpinEditDelAfter = MakeControl<TCSpinEdit>(this, GroupBoxAutoDelete, "CSpinEditDelAfter", 202, 20, 56, 22);
    CSpinEditDelAfter->SetMinValue(1);
    CSpinEditDelAfter->SetMaxValue(100);
    CSpinEditDelAfter->SetValue(24);
    LabelDelAfterHours = MakeControl<TLabel>(this, GroupBoxAutoDelete, "LabelDelAfterHours", 264, 24, 170, 16);
    LabelDelAfterHours->SetCaption("hours since record  finished.");
    RdBtnDelDayTime = MakeControl<TRadioButton>(this, GroupBoxAutoDelete, "RdBtnDelDayTime", 10, 52, 184, 18);
    RdBtnDelDayTime->SetCaption("Delete files created before");
    RdBtnDelDayTime->SetChecked(true);
    DateTimePickerDelDay =
        MakeControl<TDateTimePicker>(this, GroupBoxAutoDelete, "DateTimePickerDelDay", 196, 50, 168, 22);
    DateTimePickerDelDay->SetKind(dtkDate);
    DateTimePickerDelDay->SetDateFormat(dfLong);
    DateTimePickerDelTime =
        MakeControl<TDateTimePicker>(this, GroupBoxAutoDelete, "DateTimePickerDelTime", 367, 50, 79, 22);
    DateTimePickerDelTime->SetKind(dtkTime);
    const TDateTime now = Now();
    DateTimePickerDelDay->SetDateTime(now);
    DateTimePickerDelTime->SetDateTime(now);
    RdBtnLogDel = MakeControl<TCheckBox>(this, GroupBoxAutoDelete, "RdBtnLogDel", 10, 84, 190, 18);
    RdBtnLogDel->SetCaption("Delete gray log items");
    CSpinEditDelLog = MakeControl<TCSpinEdit>(this, GroupBoxAutoDelete, "CSpinEditDelLog", 202, 82, 56, 22);
    CSpinEditDelLog->SetMinValue(1);
    CSpinEditDelLog->SetMaxValue(30);
    CSpinEditDelLog->SetValue(2);
    LabelDelLogDays = MakeControl<TLabel>(this, GroupBoxAutoDelete, "LabelDelLogDays", 264, 86, 120, 16);
    LabelDelLogDays->SetCaption("days before.");

    TabSheet3->OnShow = [this](TObject* s) { TabSheet3Show(s); };
    ComboBoxRecDir->OnChange = [this](TObject* s) { ComboBoxRecDirChange(s); };
    BitBtnSetRecDir->OnClick = [this](TObject* s) { BitBtnSetRecDirClick(s); };
    CheckBoxSpaceSafeguard->OnClick = [this](TObject* s) { CheckBoxSpaceSafeguardClick(s); };
    CSpinEditSpaceSafeguard->OnChange = [this](TObject* s) { CSpinEditSpaceSafeguardChange(s); };
    CSpinEditSpaceSafeguard->OnKeyUp = [this](TObject* s, WORD& k, TShiftState sh) { CSpinEditSpaceSafeguardKeyUp(s, k, sh); };
    RdBtnFullStop->OnClick = [this](TObject* s) { RdBtnFullStopClick(s); };
    RdBtnFullOverride->OnClick = [this](TObject* s) { RdBtnFullOverrideClick(s); };
    RdBtnDelAfter->OnClick = [this](TObject* s) { RdBtnDelAfterClick(s); };
    RdBtnDelDayTime->OnClick = [this](TObject* s) { RdBtnDelDayTimeClick(s); };
    CSpinEditDelAfter->OnChange = [this](TObject* s) { CSpinEditDelAfterChange(s); };
    DateTimePickerDelDay->OnChange = [this](TObject* s) { DateTimePickerDelDayChange(s); };
    DateTimePickerDelTime->OnChange = [this](TObject* s) { DateTimePickerDelTimeChange(s); };
    RdBtnLogDel->OnClick = [this](TObject* s) { RdBtnLogDelClick(s); };
    CSpinEditDelLog->OnChange = [this](TObject* s) { CSpinEditDelLogChange(s); };
}

// ---- Settings --------------------------------------------------------------------

bool TFormProperties::ReadStorageSettings()
{
    // A machine where the program never ran has no settings key at all: that
    // is a first run too.
    bool firstRun = true;
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (reg.OpenKeyReadOnly(kSettingsKey)) {
        // The controls' handlers run as the values arrive (they keep the
        // controls in step); what they would write back is what was just read.
        ReadingStorageSettings = true;
        try {
            if (reg.ValueExists("SpaceSafe")) {
                CheckBoxSpaceSafeguard->SetChecked(reg.ReadInteger("SpaceSafe") != 0);
                if (reg.ValueExists("SpaceSafeLimit")) CSpinEditSpaceSafeguard->SetValue(reg.ReadInteger("SpaceSafeLimit"));
            }
            if (reg.ValueExists("FullStop")) {
                if (reg.ReadInteger("FullStop") != 0) RdBtnFullStop->SetChecked(true);
                else RdBtnFullOverride->SetChecked(true);
            }
            if (reg.ValueExists("DelAfter")) {
                if (reg.ReadInteger("DelAfter") != 0) RdBtnDelAfter->SetChecked(true);
                else RdBtnDelDayTime->SetChecked(true);
            }
            if (reg.ValueExists("DelAfterValue")) CSpinEditDelAfter->SetValue(reg.ReadInteger("DelAfterValue"));
            if (reg.ValueExists("LogDel")) {
                const int days = reg.ReadInteger("LogDel");
                if (days != 0) CSpinEditDelLog->SetValue(days);
                RdBtnLogDel->SetChecked(days != 0);
            }
            firstRun = !reg.ValueExists("FirstTime") || reg.ReadInteger("FirstTime") == 0;
            if (!firstRun) {
                if (reg.ValueExists("DelDate")) DateTimePickerDelDay->SetDate(reg.ReadDateTime("DelDate"));
                if (reg.ValueExists("DelTime")) DateTimePickerDelTime->SetTime(reg.ReadDateTime("DelTime"));
            }
        } catch (...) {
            ReadingStorageSettings = false;
            throw;
        }
        ReadingStorageSettings = false;
        reg.CloseKey();
    }
    return firstRun;
}

void TFormProperties::StartDeletionFromNow()
{
    // Kept from now on: a later start must not move the limit past the files
    // made since.
    const TDateTime now = Now();
    const TDateTime today = std::floor(now);
    DateTimePickerDelDay->SetDateTime(now);
    DateTimePickerDelTime->SetDateTime(now);
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKey(kSettingsKey, true)) return;
    reg.WriteDateTime("DelDate", today);
    reg.WriteDateTime("DelTime", now - today);
    reg.WriteInteger("FirstTime", 1);
    reg.CloseKey();
}

void TFormProperties::WriteStorageSetting(const char* name, int value)
{
    if (ReadingStorageSettings) return;
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKey(kSettingsKey, true)) return;
    reg.WriteInteger(name, value);
    reg.CloseKey();
}

void TFormProperties::WriteStorageDate(const char* name, TDateTime value)
{
    if (ReadingStorageSettings) return;
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKey(kSettingsKey, true)) return;
    reg.WriteDateTime(name, value);
    reg.CloseKey();
}

void TFormProperties::CheckBoxSpaceSafeguardClick(TObject*)
{
    const bool on = CheckBoxSpaceSafeguard->Checked();
    RdBtnFullStop->SetVisible(on);
    RdBtnFullOverride->SetVisible(on);
    MemoSafeguard->SetVisible(!on);
    WriteStorageSetting("SpaceSafe", on ? 1 : 0);
}

void TFormProperties::CSpinEditSpaceSafeguardChange(TObject*)
{
    WriteStorageSetting("SpaceSafeLimit", CSpinEditSpaceSafeguard->Value());
}

void TFormProperties::CSpinEditSpaceSafeguardKeyUp(TObject*, WORD&, TShiftState)
{
    const int limit = CSpinEditSpaceSafeguard->Value();
    if (limit < CSpinEditSpaceSafeguard->MaxValue() && limit >= CSpinEditSpaceSafeguard->MinValue()) return;
    ShowMessage("The value you set should range from 1 to the free size of current disk!");
    // With 1 MB free or less there is no room below the free size: the
    // limit stays at its least.
    CSpinEditSpaceSafeguard->SetValue(std::max(CSpinEditSpaceSafeguard->MaxValue() - 1, 1));
}

void TFormProperties::RdBtnFullStopClick(TObject*) { WriteStorageSetting("FullStop", RdBtnFullStop->Checked() ? 1 : 0); }

void TFormProperties::RdBtnFullOverrideClick(TObject* Sender) { RdBtnFullStopClick(Sender); }

void TFormProperties::RdBtnDelAfterClick(TObject*) { WriteStorageSetting("DelAfter", RdBtnDelAfter->Checked() ? 1 : 0); }

void TFormProperties::RdBtnDelDayTimeClick(TObject* Sender) { RdBtnDelAfterClick(Sender); }

void TFormProperties::CSpinEditDelAfterChange(TObject*) { WriteStorageSetting("DelAfterValue", CSpinEditDelAfter->Value()); }

void TFormProperties::DateTimePickerDelDayChange(TObject*) { WriteStorageDate("DelDate", DateTimePickerDelDay->Date()); }

void TFormProperties::DateTimePickerDelTimeChange(TObject*) { WriteStorageDate("DelTime", DateTimePickerDelTime->Time()); }

void TFormProperties::RdBtnLogDelClick(TObject*)
{
    WriteStorageSetting("LogDel", RdBtnLogDel->Checked() ? CSpinEditDelLog->Value() : 0);
}

void TFormProperties::CSpinEditDelLogChange(TObject* Sender) { RdBtnLogDelClick(Sender); }

// ---- The storage folder ------------------------------------------------------------

void TFormProperties::LoadDirList(TComboBox* combo, const std::string& section, const std::string& defaultFolder)
{
    TIniFile ini(ExeDir + "Cam_Ward.ini");
    // 1.
    int count = 0;
    for (;; ++count) {
        const std::string folder = ini.ReadString(section, std::to_string(count), "");
        if (folder.empty()) break;
        combo->AddItem(folder);
    }
    // 2.
    if (count > 0) combo->SetItemIndex(ini.ReadInteger(section, "Index", 0));
    // 3.
    if (!combo->Text().empty() && DirectoryExists(combo->Text())) return;
    const std::string folder = ExeDir + defaultFolder;
    if (!DirectoryExists(folder)) CreateDir(folder);
    int index = combo->IndexOfItem(folder);
    if (index < 0) {
        combo->AddItem(folder);
        index = combo->ItemCount() - 1;
        ini.WriteString(section, std::to_string(index), folder);
    }
    combo->SetItemIndex(index);
    ini.WriteInteger(section, "Index", index);
}

void TFormProperties::ComboBoxRecDirChange(TObject*)
{
    const std::string folder = ComboBoxRecDir->Text();
    if (folder.empty() || !DirectoryExists(folder)) return;
    // 1.
    DiskStatusCounter = 30;
    // 2.
    StorageDrive = UpperCase(folder.substr(0, 1))[0] - 64;
    // 3.
    GetFreeDiskSpace();
    CSpinEditSpaceSafeguard->SetMaxValue(FreeDiskMB);
    if (CSpinEditSpaceSafeguard->Value() > FreeDiskMB) CSpinEditSpaceSafeguard->SetValue(FreeDiskMB);
    // 4. A folder typed over the list's text is no item of it.
    int index = ComboBoxRecDir->ItemIndex();
    if (index < 0 || !SameText(ComboBoxRecDir->Item(index), folder)) index = ComboBoxRecDir->IndexOfItem(folder);
    TIniFile(ExeDir + "Cam_Ward.ini").WriteInteger("RecordDir", "Index", index);
}

int TFormProperties::GetFreeDiskSpace()
{
    // Measured on the volume that holds the folder, not at its drive's
    // root: a disk mounted in a folder of the drive has room of its own. A
    // network folder is not measured at all (0 MB, which the safeguard takes
    // for a full disk).
    const std::string folder = ComboBoxRecDir->Text();
    char volume[MAX_PATH + 1] = {};
    ULARGE_INTEGER available{};
    if (folder.empty() || !GetVolumePathNameA(folder.c_str(), volume, sizeof volume) ||
        !GetDiskFreeSpaceExA(volume, &available, nullptr, nullptr))
        available.QuadPart = 0;
    FreeDiskBytes = static_cast<long long>(available.QuadPart);
    FreeDiskMB = static_cast<int>(std::min<ULONGLONG>(available.QuadPart / 1024 / 1024, 0x7FFFFFFF));
    return FreeDiskMB;
}

void TFormProperties::BitBtnSetRecDirClick(TObject*)
{
    const std::string folder = ComboBoxRecDir->Text();
    FormRecDir->DirectoryListBoxRecDir->SetDirectory(!folder.empty() && DirectoryExists(folder) ? folder : ExeDir);
    FormRecDir->DriveComboBoxRecDir->SetDrive(FormRecDir->DirectoryListBoxRecDir->Drive());
    FormRecDir->SetTop(Top() + (Height() - FormRecDir->Height()) / 2);
    FormRecDir->SetLeft(Left() + (Width() - FormRecDir->Width()) / 2);
    FormRecDir->SetCaption("Change...");
    FormRecDir->Show();
}

void TFormProperties::TabSheet3Show(TObject*)
{
    ListViewDiskSize->Items()->Clear();
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        const std::string root = std::string(1, letter) + ":\\";
        const UINT type = GetDriveTypeA(root.c_str());
        if (type == DRIVE_NO_ROOT_DIR) break;
        const char* kind = type == DRIVE_REMOVABLE ? "Removable Drive"
                           : type == DRIVE_FIXED   ? "Fixed Drive"
                           : type == DRIVE_REMOTE  ? "Remote Drive"
                                                   : nullptr;
        if (!kind) continue;
        ULARGE_INTEGER available{}, total{};
        if (!GetDiskFreeSpaceExA(root.c_str(), &available, &total, nullptr)) available.QuadPart = total.QuadPart = 0;
        const unsigned long long totalMB = total.QuadPart * 100 / 1024 / 1024;
        const unsigned long long freeMB = available.QuadPart * 100 / 1024 / 1024;
        std::string totalText, freeText;
        if (totalMB <= 102400) {
            totalText = Hundredths(totalMB) + "MB";
            freeText = Hundredths(freeMB) + "MB";
        } else {
            totalText = Hundredths(totalMB / 1024) + "GB";
            freeText = freeMB <= 102400 ? Hundredths(freeMB) + "MB" : Hundredths(freeMB / 1024) + "GB";
        }
        TListItem* item = ListViewDiskSize->Items()->Add();
        item->SetCaption(root);
        item->SubItems()->Add(kind);
        item->SubItems()->Add(totalText);
        item->SubItems()->Add(freeText);
    }
}

// ---- The space safeguard -------------------------------------------------------------

void TFormProperties::StopRecordingForSpace(const char* text)
{
    FormMain->SpeedButtonRecord->Click();
    Application->MessageBox(text, TextAttention, MB_OK);
}

void TFormProperties::ReportDeleteFailure(const std::string& path)
{
    // Tried again every second: said once, not every second.
    if (path == LastDeleteFailure) return;
    LastDeleteFailure = path;
    FormMain->ShowWarning("Cannot delete the file " + path);
}

std::vector<std::string> TFormProperties::StorageFolders() const
{
    std::vector<std::string> folders;
    for (int i = 0; i < ComboBoxRecDir->ItemCount(); ++i) folders.push_back(ComboBoxRecDir->Item(i));
    folders.push_back(ComboBoxRecDir->Text());
    return folders;
}

bool TFormProperties::IsStoredFile(const std::string& folder, const std::string& name, int type) const
{
    return stored::IsStoredFile(folder, name, type, StorageFolders());
}

bool TFormProperties::MayDeleteLogged(const TListItem* item, int type)
{
    if (IsStoredFile(SubItemText(item, 0), item->Caption(), type)) return true;
    // Named once: the rules meet the row again every second.
    const std::string path = FilePathOf(item);
    if (RefusedPaths.insert(path).second)
        FormMain->ShowWarning("The file " + path + " is not in a storage folder; it was not deleted.");
    return false;
}

void TFormProperties::CheckDiskSpace()
{
    auto releaseButtons = [this] {
        SpaceLow = false;
        for (TSpeedButton* b : {FormMain->SpeedButtonRecord, FormMain->SpeedButtonCapture, FormMain->SpeedButtonSchedule})
            b->SetEnabled(true);
        FormMain->LabelWarning->SetVisible(false);
    };
    // The storage folder went away under the recording, and the file with
    // it: said as that, not as a full disk, and the stop logs no file.
    if (FormMain->LabelRecording->Visible() && FormMain->RecordFolderKnown &&
        !DirectoryExists(FormMain->RecordEntry.FilePath)) {
        const std::string folder = FormMain->RecordEntry.FilePath;
        FormMain->RecordFileLost = true;
        FormMain->SpeedButtonRecord->Click();
        FormMain->RecordFileLost = false;
        Application->MessageBox("The storage directory " + folder +
                                    " was deleted during recording; the recording has stopped.",
                                TextAttention, MB_OK);
        return;
    }
    // The storage folder is back (or no longer looked at): its line goes.
    auto storageFound = [this] {
        if (!StorageMissing) return;
        StorageMissing = false;
        if (FormMain->LabelWarning->Caption() == kNoStorageText) FormMain->LabelWarning->SetVisible(false);
    };
    // 1. Switching the safeguard off also gives back the buttons it took.
    if (!CheckBoxSpaceSafeguard->Checked()) {
        if (SpaceLow) releaseButtons();
        storageFound();
        return;
    }
    // A storage folder that is gone has no free space to measure: the cause
    // is said, not a full disk, and nothing is held for space (the commands
    // say the same when they are used).
    const std::string folder = ComboBoxRecDir->Text();
    if (folder.empty() || !DirectoryExists(folder)) {
        if (SpaceLow) releaseButtons();
        // Said once (with its sound), then kept on the line until the
        // folder is back or another warning takes the line.
        if (!StorageMissing) {
            StorageMissing = true;
            FormMain->ShowWarning(kNoStorageText);
        } else if (FormMain->LabelWarning->Caption() == kNoStorageText && FormMain->LabelWarning->Visible()) {
            FormMain->WarningTicks = 0;
        }
        FormMain->LabelFreeDisk->SetCaption(kNoStorageText);
        FormMain->LabelRemainTime->SetCaption("Remain Time:--:--:--");
        DiskStatusCounter = 30;
        return;
    }
    storageFound();
    // 2.
    const int free = GetFreeDiskSpace();
    if (CSpinEditSpaceSafeguard->Value() >= free) {
        SpaceLow = true;
        if (FormMain->LabelRecording->Visible()) {
            if (RdBtnFullStop->Checked()) {
                StopRecordingForSpace(kStopText);
            } else if (RdBtnFullOverride->Checked()) {
                // One file a second, the oldest present recording first, and
                // only on the file system that is short of room (whatever
                // the folder's text says): a recording on another disk frees
                // nothing here. A file that cannot be deleted is reported and
                // passed over: it is neither opened nor marked.
                const std::optional<DWORD> guarded = stored::VolumeSerialOf(folder);
                // The rows share a few folders: each is asked once a walk.
                std::map<std::string, std::optional<DWORD>> volumes;
                auto onGuardedDisk = [&](const std::string& at) {
                    auto [it, added] = volumes.try_emplace(at);
                    if (added) it->second = stored::VolumeSerialOf(at);
                    return it->second == guarded;
                };
                TListView* list = ::RecordLog->ListViewRec;
                bool deleted = false;
                for (int i = 0; i < list->Items()->Count() && !deleted && guarded; ++i) {
                    TListItem* item = list->Items()->Item(i);
                    if (item->ImageIndex() != 3) continue;
                    const std::string path = FilePathOf(item);
                    if (!FileExists(path) || !onGuardedDisk(SubItemText(item, 0))) continue;
                    if (!MayDeleteLogged(item, 3)) continue;
                    if (!DeleteFile(path)) {
                        ReportDeleteFailure(path);
                        continue;
                    }
                    item->SetSelected(true);
                    FormMain->MarkLogFileDeleted(list, item);
                    deleted = true;
                }
                if (!deleted) StopRecordingForSpace(kNothingToFreeText);
            }
        } else {
            for (TSpeedButton* b :
                 {FormMain->SpeedButtonRecord, FormMain->SpeedButtonCapture, FormMain->SpeedButtonSchedule})
                b->SetEnabled(false);
            FormMain->ShowWarning("Please release disk space!");
            FormMain->LabelWarning->SetVisible(true);
        }
    } else if (SpaceLow) {
        // 3.
        releaseButtons();
    }
    // 4.
    if (DiskStatusCounter < 30) {
        ++DiskStatusCounter;
        return;
    }
    // The drive, as "C:"; a folder of the host or the network has none.
    const std::string drive = folder.size() >= 2 && folder[1] == ':' ? folder.substr(0, 2) : std::string();
    FormMain->LabelFreeDisk->SetCaption("Free Size of Disk " + drive + std::to_string(FreeDiskMB) + "MB");
    if (FormMain->Bitrate > 0) {
        const long long remain = (FreeDiskBytes / 1024) * 8 / FormMain->Bitrate;
        FormMain->LabelRemainTime->SetCaption("Remain Time:" + TFormMain::TwoDigits(static_cast<int>(remain / 3600)) +
                                              ":" + TFormMain::TwoDigits(static_cast<int>(remain % 3600 / 60)) + ":" +
                                              TFormMain::TwoDigits(static_cast<int>(remain % 60)));
    } else {
        // No bitrate, no estimate.
        FormMain->LabelRemainTime->SetCaption("Remain Time:--:--:--");
    }
    DiskStatusCounter = 1;
}

// ---- Automatic deletion ---------------------------------------------------------------

void TFormProperties::AutoDeleteFiles()
{
    // 1.
    TDateTime limit;
    if (RdBtnDelAfter->Checked()) limit = Now() - InRange(CSpinEditDelAfter) / 24.0;
    else limit = DateTimePickerDelDay->Date() + DateTimePickerDelTime->Time();
    DeleteFilesBefore(::RecordLog->ListViewRec, limit);
    DeleteFilesBefore(::RecordLog->ListViewBmp, limit);
    // 2.
    if (!RdBtnLogDel->Checked()) return;
    const std::string logLimit = LogDateTimeText(Now() - InRange(CSpinEditDelLog));
    auto firstGray = [](TListView* list, int image) -> TListItem* {
        for (int i = 0; i < list->Items()->Count(); ++i)
            if (list->Items()->Item(i)->ImageIndex() == image) return list->Items()->Item(i);
        return nullptr;
    };
    TListItem* record = firstGray(::RecordLog->ListViewRec, 2);
    TListItem* picture = firstGray(::RecordLog->ListViewBmp, 0);
    TListItem* taken = !record                                                             ? picture
                       : !picture                                                          ? record
                       : CompareStr(SubItemText(picture, 2), SubItemText(record, 2)) <= 0 ? picture
                                                                                           : record;
    if (!taken) return;
    // The column holds text in a fixed form, so text compares as time does.
    if (CompareStr(SubItemText(taken, 2), logLimit) > 0) return;
    TQuery* q = DataModuleMain->QueryRecordLog;
    q->Close();
    q->SQL()->Clear();
    q->SQL()->Add("Delete from RecordLog where FinishDateTime <= '" + logLimit + "'and((State =0)or(State =2))");
    q->ExecSQL();
    ::RecordLog->LoadLog();
    FormMain->LoadRecentFiles();
}

void TFormProperties::DeleteFilesBefore(TListView* list, TDateTime limit)
{
    const long long limitSeconds = LogSeconds(limit);
    for (int i = 0; i < list->Items()->Count(); ++i) {
        TListItem* item = list->Items()->Item(i);
        if (item->ImageIndex() != 1 && item->ImageIndex() != 3) continue;
        long long finished = 0;
        if (!ParseLogDateTime(SubItemText(item, 2), finished)) continue;
        // The rows are in finishing order: the rest are newer.
        if (finished >= limitSeconds) break;
        const std::string path = FilePathOf(item);
        // A file that stays is reported and keeps its row present, so it is
        // tried again rather than forgotten on the disk.
        if (FileExists(path)) {
            if (!MayDeleteLogged(item, list == ::RecordLog->ListViewRec ? 3 : 1)) continue;
            if (!DeleteFile(path)) {
                ReportDeleteFailure(path);
                continue;
            }
        }
        FormMain->MarkLogFileDeleted(list, item);
    }
}
