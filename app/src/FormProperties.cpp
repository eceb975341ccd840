// The options dialog: its making, creation and showing, and the
// "Record/Others" tab (compression, stamps, picture format, the companion's
// start with Windows, the screen saver). The colour tab, the storage tab and
// the timed shutdown have files of their own.
#include "FormProperties.h"

#include "FormMain.h"
#include "FormQNControls.h"
#include "Globals.h"
#include "SettingsKey.h"
#include "SystemCalls.h"

namespace {

// With TRegistry a leading backslash means the path starts at RootKey, here HKEY_LOCAL_MACHINE, so
// the entry holds for every user of the machine and writing it needs the matching rights.
constexpr const char* kRunKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

using vcl::MakeControl;

}  // namespace

TFormProperties::TFormProperties(TComponent* owner) : TForm(owner)
{
    // Stays in force when the settings key can't be opened; once it opens, ReadOptionSettings
    // replaces it, even with an empty name when ColorMode is missing.
    ColorModeName = "Default";
    TextCustom = "Custom";
    TextColorFiles = "Color setting files";

    SetName("FormProperties");
    SetCaption("Properties");
    SetBorderStyle(bsDialog);
    Position = poMainFormCenter;
    SetBounds(0, 0, 468, 440);

    PageControlOptions = new TPageControl(this);
    PageControlOptions->SetName("PageControlOptions");
    PageControlOptions->SetAlign(alClient);
    PageControlOptions->SetParent(this);
    // The form owns each sheet and the order of the calls below is the order of the tabs. The
    // sheets must exist before the Create...Tab calls, which put their controls on them.
    auto tab = [this](const char* name, const char* caption) {
        auto* t = new TTabSheet(this);
        t->SetName(name);
        t->SetCaption(caption);
        t->SetPageControl(PageControlOptions);
        return t;
    };
    TabSheetColor = tab("TabSheetColor", "Color  Settings");
    TabSheet3 = tab("TabSheet3", "File Management");
    TabSheetRecord = tab("TabSheetRecord", "Record/Others");
    PageControlOptions->SetActivePage(TabSheetRecord);

    CreateColorTab();
    CreateStorageTab();
    CreateRecordTab();

    // Attached after all three tabs are built, because FormCreate and FormShow use controls from
    // each of them.
    OnCreate = [this](TObject* s) { FormCreate(s); };
    OnShow = [this](TObject* s) { FormShow(s); };
    // Lets the form see a key before the focused control does, so that Escape reaches FormKeyDown
    // from anywhere in the dialog.
    KeyPreview = true;
    OnKeyDown = [this](TObject* s, WORD& k, TShiftState sh) { FormKeyDown(s, k, sh); };
}

// Nothing to free by hand: the controls are owned by the form, which deletes them.
TFormProperties::~TFormProperties() = default;

void TFormProperties::CreateRecordTab()
{
    // Group boxes are stacked by fixed positions with 6 pixels between them: the first ends at 8 +
    // 74 = 82 and the next starts at 88. A taller group means moving every one below it.
    auto group = [this](const char* name, const char* caption, int y, int h) {
        TGroupBox* g = MakeControl<TGroupBox>(this, TabSheetRecord, name, 8, y, 444, h);
        g->SetCaption(caption);
        return g;
    };
    auto label = [this](TWinControl* parent, const char* name, const char* caption, int x, int y) {
        TLabel* l = MakeControl<TLabel>(this, parent, name, x, y, 120, 16);
        l->SetCaption(caption);
        return l;
    };
    auto combo = [this](TWinControl* parent, const char* name, int x) {
        TComboBox* c = MakeControl<TComboBox>(this, parent, name, x, 40, 128, 22);
        c->SetStyle(csDropDownList);
        return c;
    };
    auto check = [this](TWinControl* parent, const char* name, const char* caption, int x, int y, int w, bool on) {
        TCheckBox* c = MakeControl<TCheckBox>(this, parent, name, x, y, w, 18);
        c->SetCaption(caption);
        c->SetChecked(on);
        return c;
    };

    GroupBoxCompression = group("GroupBoxCompression", "Compression Settings : ", 8, 74);
    LabelStandard = label(GroupBoxCompression, "LabelStandard", "Quality :", 12, 20);
    ComboBoxStandard = combo(GroupBoxCompression, "ComboBoxStandard", 12);
    LabelFormat = label(GroupBoxCompression, "LabelFormat", "Format :", 156, 20);
    ComboBoxFormat = combo(GroupBoxCompression, "ComboBoxFormat", 156);
    // The user can't pick a format; ComboBoxFormatChange would put the choice back in any case.
    ComboBoxFormat->SetEnabled(false);
    LabelResolution = label(GroupBoxCompression, "LabelResolution", "Resolution :", 300, 20);
    ComboBoxResolution = combo(GroupBoxCompression, "ComboBoxResolution", 300);

    GroupBoxStamp = group("GroupBoxStamp", "Stamp On Video : ", 88, 48);
    CheckBoxCamNo = check(GroupBoxStamp, "CheckBoxCamNo", "Camera NO.", 12, 22, 120, true);
    CheckBoxDate = check(GroupBoxStamp, "CheckBoxDate", "Date", 156, 22, 100, true);
    CheckBoxTime = check(GroupBoxStamp, "CheckBoxTime", "Time", 300, 22, 100, true);

    GroupBoxPicture = group("GroupBoxPicture", "Format of Captured Pictures  : ", 142, 48);
    RadioButtonBMP = MakeControl<TRadioButton>(this, GroupBoxPicture, "RadioButtonBMP", 12, 22, 140, 18);
    RadioButtonBMP->SetCaption("BMP Format");
    RadioButtonJPG = MakeControl<TRadioButton>(this, GroupBoxPicture, "RadioButtonJPG", 156, 22, 140, 18);
    RadioButtonJPG->SetCaption("JPEG Format");
    RadioButtonJPG->SetChecked(true);

    GroupBoxShutDown = group("GroupBoxShutDown", "Time shutdown settings : ", 196, 78);
    DateTimePickerDate = MakeControl<TDateTimePicker>(this, GroupBoxShutDown, "DateTimePickerDate", 12, 22, 230, 22);
    DateTimePickerDate->SetKind(dtkDate);
    DateTimePickerDate->SetDateFormat(dfLong);
    DateTimePickerTime = MakeControl<TDateTimePicker>(this, GroupBoxShutDown, "DateTimePickerTime", 252, 22, 100, 22);
    DateTimePickerTime->SetKind(dtkTime);
    CheckBoxShutDown = check(GroupBoxShutDown, "CheckBoxShutDown", "Enable time shutdown function.", 12, 52, 300, false);

    GroupBoxSystem = group("GroupBoxSystem", "", 280, 64);
    CheckBoxCamWardMate = check(GroupBoxSystem, "CheckBoxCamWardMate", "Launch CamWardMate when Windows starts up.", 12,
                                14, 420, true);
    // Starts checked like the box above it, which agrees with ReadOptionSettings taking a missing
    // registry value as "on".
    CheckBoxScreenSave = check(GroupBoxSystem, "CheckBoxScreenSave",
                               "Disable screen saver when lantern surveillance  is running.", 12, 38, 420, true);

    TimerShutDown = new TTimer(this);
    TimerShutDown->Name = "TimerShutDown";
    TimerShutDown->SetEnabled(false);
    TimerShutDown->SetInterval(1000);

    // The handlers are attached only now, after the starting states were set, so building the tab
    // neither writes to the registry nor touches the main window's boxes.
    CheckBoxCamNo->OnClick = [this](TObject* s) { CheckBoxCamNoClick(s); };
    CheckBoxDate->OnClick = [this](TObject* s) { CheckBoxDateClick(s); };
    CheckBoxTime->OnClick = [this](TObject* s) { CheckBoxTimeClick(s); };
    ComboBoxFormat->OnChange = [this](TObject* s) { ComboBoxFormatChange(s); };
    RadioButtonBMP->OnClick = [this](TObject* s) { RadioButtonBMPClick(s); };
    RadioButtonJPG->OnClick = [this](TObject* s) { RadioButtonJPGClick(s); };
    CheckBoxShutDown->OnClick = [this](TObject* s) { CheckBoxShutDownClick(s); };
    CheckBoxCamWardMate->OnClick = [this](TObject* s) { CheckBoxCamWardMateClick(s); };
    CheckBoxScreenSave->OnClick = [this](TObject* s) { CheckBoxScreenSaveClick(s); };
    TimerShutDown->SetOnTimer([this](TObject* s) { TimerShutDownTimer(s); });
}

// ---- Creation and showing ----------------------------------------------------

void TFormProperties::FormCreate(TObject*)
{
    // 1. The storage folder and the folder of colour-settings files.
    LoadDirList(ComboBoxRecDir, "RecordDir", "Record");
    // Called directly so that the handler runs for the starting folder too, not just for a later
    // choice by the user.
    ComboBoxRecDirChange(ComboBoxRecDir);
    LoadDirList(ComboBoxColorDir, "ColorSettingsDir", "Color Settings");
    ComboBoxColorDirChange(ComboBoxColorDir);
    // 2. The first run's moment is written once everything was read: the
    // key it may create is no earlier run's settings.
    const bool firstRun = ReadStorageSettings();
    // Must come before StartDeletionFromNow. Without a settings key the mode stays "Default"; were
    // the key already created but still without ColorMode, the name would be read as empty and
    // shown as the custom mode.
    ReadOptionSettings();
    if (firstRun) StartDeletionFromNow();
    // 3. The item indexes come from the main window's start-up.
    for (const std::string& name : QualityNames) ComboBoxStandard->AddItem(name);
    // FormatNames needs at least four entries, since ComboBoxFormatChange selects index 3.
    for (const std::string& name : FormatNames) ComboBoxFormat->AddItem(name);
    // Items keep the table's order, so an item index is also an index into ResolutionTable. A
    // width of 640 and a height of 480 show as "640*480".
    for (const TResolution& r : ResolutionTable)
        ComboBoxResolution->AddItem(std::to_string(r.Width) + "*" + std::to_string(r.Height));
    // 4.
    DiskStatusCounter = 30;
    SpaceLow = false;
}

void TFormProperties::FormKeyDown(TObject*, WORD& Key, TShiftState)
{
    if (Key != VK_ESCAPE) return;
    // A zeroed key counts as handled and isn't passed on to the focused control.
    Key = 0;
    Close();
}

void TFormProperties::ReadOptionSettings()
{
    // The click handlers that SetChecked may run below open registry objects of their own, so they
    // don't disturb the key this one is reading.
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKeyReadOnly(kSettingsKey)) return;
    ColorModeName = reg.ValueExists("ColorMode") ? reg.ReadString("ColorMode") : std::string();
    // "Default" is matched in any case and shown as stored. "Custom" is the stored word, while
    // TextCustom is what the user sees, so the shown text can change without affecting saved
    // settings.
    if (SameText(ColorModeName, "Default")) LabelCurrentMode->SetCaption(ColorModeName);
    else if (ColorModeName == "Custom" || ColorModeName.empty()) LabelCurrentMode->SetCaption(TextCustom);
    else LabelCurrentMode->SetCaption(ColorModeName);
    // Each box's handler runs when the value changes its state (the Run key
    // then follows the setting).
    CheckBoxCamWardMate->SetChecked(!reg.ValueExists("MateAutoRun") || reg.ReadInteger("MateAutoRun") == 1);
    // ReadInteger raises an exception for a missing value, hence the ValueExists test first.
    // Missing or 1 checks the box; any other number clears it.
    CheckBoxScreenSave->SetChecked(!reg.ValueExists("ScreenSave") || reg.ReadInteger("ScreenSave") == 1);
    reg.CloseKey();
    // The box was created checked, so a stored 1 changes nothing and runs no handler. This call
    // applies the setting to Windows in that case too, and writes the value if it was missing.
    CheckBoxScreenSaveClick(CheckBoxScreenSave);
}

void TFormProperties::FormShow(TObject*)
{
    // 1.
    CheckBoxCamNo->SetChecked(FormMain->CheckBoxCamNo->Checked());
    // If this changes the box, its handler sets the main window's box to the state it already has,
    // so the copying ends there.
    CheckBoxTime->SetChecked(FormMain->CheckBoxTime->Checked());
    CheckBoxDate->SetChecked(FormMain->CheckBoxDate->Checked());
    // 2. The device's ranges and values. A bar that moves to the device's
    // value only shows it: nothing is set, and the colour mode stays (it
    // turned "Custom" at every showing, and so at every later start).
    struct Property {
        // Handed to GetVideoQuality. The rows run 0, 2, 1, 3, so a row's place in the table can't
        // stand in for it.
        int index;
        TTrackBar* bar;
        TLabel* minLabel;
        TLabel* maxLabel;
    } properties[] = {{0, TrackBarBright, LabelBrightMin, LabelBrightMax},
                      {2, TrackBarHue, LabelHueMin, LabelHueMax},
                      {1, TrackBarContrast, LabelContrastMin, LabelContrastMax},
                      {3, TrackBarSaturation, LabelSatuMin, LabelSatuMax}};
    for (const Property& p : properties) {
        LONG minimum = 0, maximum = 0, step = 0, value = 0;
        // A property the device doesn't report leaves its bar and labels as they were; the others
        // are still read.
        if (!FormQNControls->GetVideoQuality(p.index, minimum, maximum, step, value)) continue;
        // The range goes in before the position, because a track bar clips its position to the
        // range: with a maximum of 10, a value of 128 would end up as 10.
        p.bar->SetMin(minimum);
        p.bar->SetMax(maximum);
        p.minLabel->SetCaption(IntToStr(minimum));
        p.maxLabel->SetCaption(IntToStr(maximum));
        // Whole-number division: a range of 0 to 255 gives 10, a tick mark every ten units.
        p.bar->SetFrequency((maximum - minimum) / 25);
        // Has to be set before SetPosition, which runs the bar's change handler before returning,
        // and cleared afterwards so that the user's own moves reach the camera.
        ShowingDeviceValues = true;
        p.bar->SetPosition(value);
        ShowingDeviceValues = false;
    }
    // 3. An armed shutdown keeps its target: resetting the pickers would
    // move it to this moment and shut down at the next tick unwarned.
    if (!CheckBoxShutDown->Checked()) {
        // Read once for both pickers: two readings around midnight could pair the old date with a
        // time of the new day, nearly 24 hours off.
        const TDateTime now = Now();
        DateTimePickerDate->SetDateTime(now);
        DateTimePickerTime->SetDateTime(now);
    }
}

// ---- Record/Others ----------------------------------------------------------------

// Each stamp box sets the main window's box of the same name; the main
// window's handler does the rest (and copies the state back, which changes
// nothing more).
void TFormProperties::CheckBoxCamNoClick(TObject*) { FormMain->CheckBoxCamNo->SetChecked(CheckBoxCamNo->Checked()); }
void TFormProperties::CheckBoxDateClick(TObject*) { FormMain->CheckBoxDate->SetChecked(CheckBoxDate->Checked()); }
void TFormProperties::CheckBoxTimeClick(TObject*) { FormMain->CheckBoxTime->SetChecked(CheckBoxTime->Checked()); }

// Recordings are always MPEG-4.
void TFormProperties::ComboBoxFormatChange(TObject*) { ComboBoxFormat->SetItemIndex(3); }

// Both radio handlers look at the BMP button alone, so they store the same result whichever of
// them runs.
void TFormProperties::RadioButtonBMPClick(TObject*) { CaptureFormat = RadioButtonBMP->Checked() ? 0 : 1; }

void TFormProperties::RadioButtonJPGClick(TObject*) { CaptureFormat = RadioButtonBMP->Checked() ? 0 : 1; }

void TFormProperties::CheckBoxScreenSaveClick(TObject*)
{
    const bool disable = CheckBoxScreenSave->Checked();
    // The sense is inverted: a checked box passes FALSE. Without SPIF_UPDATEINIFILE the change
    // isn't saved in the user's profile, so it has to be applied again at each start, which
    // ReadOptionSettings does.
    SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, disable ? FALSE : TRUE, nullptr, SPIF_SENDWININICHANGE);
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKey(kSettingsKey, true)) return;
    // 1 means the box is checked, that is, the screen saver is off.
    reg.WriteInteger("ScreenSave", disable ? 1 : 0);
    reg.CloseKey();
}

void TFormProperties::CheckBoxCamWardMateClick(TObject*)
{
    // The choice is stored twice: the Run entry is what Windows acts on, MateAutoRun is what
    // ReadOptionSettings reads back. Each is tried on its own, so a refused Run key doesn't keep
    // the choice from being remembered.
    const bool autoRun = CheckBoxCamWardMate->Checked();
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    // ExeDir is joined directly to the file name and so must end in a backslash: "C:\Cam\" gives
    // "C:\Cam\CamWardMate.exe".
    if (reg.OpenKey(kRunKey, true)) {
        // Quoted: a folder with blanks must not make the start-up command
        // another program ("C:\Program Files\..." is not "C:\Program").
        if (autoRun) reg.WriteString("CamWardMate", "\"" + ExeDir + "CamWardMate.exe\"");
        else if (reg.ValueExists("CamWardMate")) reg.DeleteValue("CamWardMate");
        // The same object opens the settings key next, so the Run key is closed first.
        reg.CloseKey();
    }
    if (reg.OpenKey(kSettingsKey, true)) {
        reg.WriteInteger("MateAutoRun", autoRun ? 1 : 0);
        reg.CloseKey();
    }
}
