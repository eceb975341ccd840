// The options dialog: while the program runs its controls hold the
// compression settings, the stamp switches, the picture format and the
// system options that the rest of the program reads.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "vcl/vcl.h"

class TFormProperties : public TForm {
public:
    explicit TFormProperties(TComponent* owner);
    ~TFormProperties() override;

    TPageControl* PageControlOptions;
    TTabSheet* TabSheetColor;
    TTabSheet* TabSheet3;  // "File Management"
    TTabSheet* TabSheetRecord;

    // ---- "Color  Settings": the camera's picture and colour-settings files --
    TGroupBox* GroupBoxColorSpace;
    TLabel* LabelBright;
    TTrackBar* TrackBarBright;
    TLabel* LabelBrightMin;
    TLabel* LabelBrightMax;
    TLabel* LabelBrightValue;
    TLabel* LabelHue;
    TTrackBar* TrackBarHue;
    TLabel* LabelHueMin;
    TLabel* LabelHueMax;
    TLabel* LabelHueValue;
    TLabel* LabelContrast;
    TTrackBar* TrackBarContrast;
    TLabel* LabelContrastMin;
    TLabel* LabelContrastMax;
    TLabel* LabelContrastValue;
    TLabel* LabelSaturation;
    TTrackBar* TrackBarSaturation;
    TLabel* LabelSatuMin;
    TLabel* LabelSatuMax;
    TLabel* LabelSatuValue;
    TLabel* LabelMode;
    TLabel* LabelCurrentMode;
    TLabel* LabelColorDir;
    TComboBox* ComboBoxColorDir;
    TBitBtn* BitBtnLoad;
    TBitBtn* BitBtnVideoDefault;
    TBitBtn* BitBtnSave;
    TOpenDialog* OpenDialogColor;
    TSaveDialog* SaveDialogColor;

    // ---- "Record/Others" ----------------------------------------------------
    TGroupBox* GroupBoxCompression;
    TLabel* LabelStandard;
    TComboBox* ComboBoxStandard;
    TLabel* LabelFormat;
    TComboBox* ComboBoxFormat;
    TLabel* LabelResolution;
    TComboBox* ComboBoxResolution;
    TGroupBox* GroupBoxStamp;
    TCheckBox* CheckBoxCamNo;
    TCheckBox* CheckBoxDate;
    TCheckBox* CheckBoxTime;
    TGroupBox* GroupBoxPicture;
    TRadioButton* RadioButtonBMP;
    TRadioButton* RadioButtonJPG;
    TGroupBox* GroupBoxShutDown;
    TDateTimePicker* DateTimePickerDate;
    TDateTimePicker* DateTimePickerTime;
    TCheckBox* CheckBoxShutDown;
    TGroupBox* GroupBoxSystem;
    TCheckBox* CheckBoxCamWardMate;
    TCheckBox* CheckBoxScreenSave;
    TTimer* TimerShutDown;

    // ---- "File Management": storage, space safeguard, auto delete ---------
    TListView* ListViewDiskSize;
    TLabel* Label7;
    TComboBox* ComboBoxRecDir;  // the storage folder: its text
    TBitBtn* BitBtnSetRecDir;
    TGroupBox* GroupBoxSafeguard;
    TCheckBox* CheckBoxSpaceSafeguard;
    TCSpinEdit* CSpinEditSpaceSafeguard;
    TLabel* LabelSafeguardMB;
    TRadioButton* RdBtnFullStop;
    TRadioButton* RdBtnFullOverride;
    TMemo* MemoSafeguard;
    TGroupBox* GroupBoxAutoDelete;
    TRadioButton* RdBtnDelAfter;
    TCSpinEdit* CSpinEditDelAfter;
    TLabel* LabelDelAfterHours;
    TRadioButton* RdBtnDelDayTime;
    TDateTimePicker* DateTimePickerDelDay;
    TDateTimePicker* DateTimePickerDelTime;
    TCheckBox* RdBtnLogDel;  // a check box, whatever its name says
    TCSpinEdit* CSpinEditDelLog;
    TLabel* LabelDelLogDays;

    // "Default", "Custom" or the name of the colour-settings file last loaded
    // or saved; kept in the registry value ColorMode.
    std::string ColorModeName;
    int CaptureFormat = 0;  // 0 BMP, 1 JPEG
    // What the mode label shows for the custom mode, and the file dialogs'
    // filter name.
    std::string TextCustom;
    std::string TextColorFiles;

    void FormCreate(TObject* Sender);
    void FormShow(TObject* Sender);
    // Escape closes the dialog, as it closes the other dialogs.
    void FormKeyDown(TObject* Sender, WORD& Key, TShiftState Shift);

    // Colour tab.
    void TrackBarBrightChange(TObject* Sender);
    void TrackBarHueChange(TObject* Sender);
    void TrackBarContrastChange(TObject* Sender);
    void TrackBarSaturationChange(TObject* Sender);
    void BitBtnVideoDefaultClick(TObject* Sender);
    void BitBtnLoadClick(TObject* Sender);
    void BitBtnSaveClick(TObject* Sender);
    void ComboBoxColorDirChange(TObject* Sender);
    // Writes the four track-bar positions into a colour-settings file.
    void SaveColorSettings(const std::string& fileName);

    // Record/Others tab.
    void CheckBoxCamNoClick(TObject* Sender);
    void CheckBoxDateClick(TObject* Sender);
    void CheckBoxTimeClick(TObject* Sender);
    void ComboBoxFormatChange(TObject* Sender);
    void RadioButtonBMPClick(TObject* Sender);
    void RadioButtonJPGClick(TObject* Sender);
    void CheckBoxScreenSaveClick(TObject* Sender);
    void CheckBoxCamWardMateClick(TObject* Sender);

    // The timed shutdown.
    void CheckBoxShutDownClick(TObject* Sender);
    void TimerShutDownTimer(TObject* Sender);
    // Enables the shutdown privilege and shuts the machine down; false when
    // the privilege or the shutdown was refused.
    bool ShutDownWindows();

    // The storage folder's drive (1 = A:, 3 = C:, ...) and its free space as
    // last measured.
    int StorageDrive = 0;
    long long FreeDiskBytes = 0;
    int FreeDiskMB = 0;
    // Seconds counted towards the next refresh of the main window's disk
    // labels; 30 refreshes them at the next check.
    int DiskStatusCounter = 30;
    // The safeguard found the disk full while idle: recording, capture and
    // the schedule are disabled.
    bool SpaceLow = false;
    // The storage folder was found missing (and said so).
    bool StorageMissing = false;

    // The storage folders: the list's and the one in use. Only files in
    // these are taken into the log from a journal or deleted by the rules.
    std::vector<std::string> StorageFolders() const;
    // Whether `name` in `folder` is a file of `type` (3 recording, 1
    // picture) the program could have written in a storage folder.
    bool IsStoredFile(const std::string& folder, const std::string& name, int type) const;

    // The space safeguard and the disk labels: the main window's start-up
    // step, then every second before AutoDeleteFiles.
    void CheckDiskSpace();
    // Deletes old files and old log rows of deleted files; every second.
    void AutoDeleteFiles();
    // Deletes the present files of `list` that finished before `limit`.
    void DeleteFilesBefore(TListView* list, TDateTime limit);
    void SetDiskStatusCounter(int value) { DiskStatusCounter = value; }
    // The free MB of the storage folder's drive (also kept in bytes).
    int GetFreeDiskSpace();
    // Fills a folder combo from a section of Cam_Ward.ini.
    void LoadDirList(TComboBox* combo, const std::string& section, const std::string& defaultFolder);

    void ComboBoxRecDirChange(TObject* Sender);
    void TabSheet3Show(TObject* Sender);
    void BitBtnSetRecDirClick(TObject* Sender);
    void CheckBoxSpaceSafeguardClick(TObject* Sender);
    void CSpinEditSpaceSafeguardChange(TObject* Sender);
    void CSpinEditSpaceSafeguardKeyUp(TObject* Sender, WORD& Key, TShiftState Shift);
    void RdBtnFullStopClick(TObject* Sender);
    void RdBtnFullOverrideClick(TObject* Sender);
    void RdBtnDelAfterClick(TObject* Sender);
    void RdBtnDelDayTimeClick(TObject* Sender);
    void CSpinEditDelAfterChange(TObject* Sender);
    void DateTimePickerDelDayChange(TObject* Sender);
    void DateTimePickerDelTimeChange(TObject* Sender);
    void RdBtnLogDelClick(TObject* Sender);
    void CSpinEditDelLogChange(TObject* Sender);

private:
    void CreateColorTab();
    void CreateRecordTab();
    // FormCreate's reading of the colour mode and the system options.
    void ReadOptionSettings();
    // A picture property's track bar moved: the camera takes the value.
    void TrackBarChange(TTrackBar* bar, TLabel* valueLabel, int property);
    // The mode label and ColorModeName after loading or saving `fileName`.
    void ShowFileColorMode(const std::string& fileName);
    // Adds the folder of a colour-settings file to the folder list (and to
    // Cam_Ward.ini) and selects it.
    void SelectColorDir(const std::string& folder);
    // Where the colour file dialogs open.
    std::string ColorDialogFolder() const;
    void StopShutDownTimer();

    // The count-down panel was shown for the armed target: only then may
    // the target shut the machine down.
    bool ShutDownWarned = false;
    // The shutdown was asked for the armed target; it is asked once.
    bool ShutDownRequested = false;

    // The "File Management" tab's controls and handlers.
    void CreateStorageTab();
    // FormCreate's reading of the storage settings from the registry; true
    // on a first run (no `FirstTime` yet, or no settings key at all).
    bool ReadStorageSettings();
    // The created-before rule starts now: the pickers and the registry take
    // this moment, and `FirstTime` marks it taken.
    void StartDeletionFromNow();
    // Writes one storage setting (not while they are being read).
    void WriteStorageSetting(const char* name, int value);
    void WriteStorageDate(const char* name, TDateTime value);
    // Names a file the rules could not delete, once until another fails.
    void ReportDeleteFailure(const std::string& path);
    // Whether the rules may delete the file of a log row of `type`: one the
    // program could have written in a storage folder. A refused file is
    // named once.
    bool MayDeleteLogged(const TListItem* item, int type);
    void StopRecordingForSpace(const char* text);

    bool ReadingStorageSettings = false;
    // FormShow moves the bars to the device's own values.
    bool ShowingDeviceValues = false;
    std::string LastDeleteFailure;
    // Files outside the storage folders the rules met and left alone.
    std::set<std::string> RefusedPaths;
};
