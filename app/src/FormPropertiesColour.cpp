// The options dialog's "Color  Settings" tab: the camera's brightness, hue,
// contrast and saturation on four track bars, the camera's own defaults, and
// colour-settings files (an ini file with the four positions) saved and
// loaded from a list of folders kept in Cam_Ward.ini.
#include "FormMain.h"
#include "FormProperties.h"
#include "FormQNControls.h"
#include "Globals.h"

namespace {

// The picture properties of the capture control.
constexpr int kBrightness = 0;
constexpr int kContrast = 1;
// These ids do not follow the tab's order: the bars run brightness, hue, contrast, saturation,
// while contrast is 1 and hue is 2. An index into the rows is therefore no substitute for them.
constexpr int kHue = 2;
constexpr int kSaturation = 3;

// Loading and saving share this section name; changing it makes the files already saved read as
// four zeros, which BitBtnLoadClick refuses.
constexpr const char* kColorSection = "ColorSettings";

using vcl::MakeControl;

// A file name from the user is a path: one that climbs out of the folder
// it names ("..") could read or overwrite a file anywhere.
bool LeavesItsFolder(const std::string& fileName)
{
    size_t start = 0;
    // Runs one step past the last character, so that the end of the text closes the last part just
    // as a separator does; without it "C:\a\.." would pass.
    for (size_t i = 0; i <= fileName.size(); ++i) {
        if (i == fileName.size() || fileName[i] == '\\' || fileName[i] == '/') {
            // Only a whole part equal to ".." counts. In "..\x.ini" the part from 0 to 2 matches
            // and the answer is true, while "a..b.ini" is one longer part and stays allowed.
            if (fileName.compare(start, i - start, "..") == 0 && i - start == 2) return true;
            start = i + 1;
        }
    }
    return false;
}

constexpr const char* kLeavesFolderText = "The file name must not leave the chosen folder!";

}  // namespace

// Builds the controls first and attaches the handlers last. The table holds the addresses of the
// form's pointer fields, so one loop can create each control and store it in its own field.
void TFormProperties::CreateColorTab()
{
    GroupBoxColorSpace = MakeControl<TGroupBox>(this, TabSheetColor, "GroupBoxColorSpace", 8, 8, 444, 258);
    GroupBoxColorSpace->SetCaption("Color Space :");
    struct Row {
        TLabel** caption;
        const char* captionName;
        const char* captionText;
        TTrackBar** bar;
        const char* barName;
        int position;
        TLabel** minLabel;
        const char* minName;
        TLabel** maxLabel;
        const char* maxName;
        TLabel** valueLabel;
        const char* valueName;
    } rows[] = {
        {&LabelBright, "LabelBright", "Brightness :", &TrackBarBright, "TrackBarBright", 128, &LabelBrightMin,
         "LabelBrightMin", &LabelBrightMax, "LabelBrightMax", &LabelBrightValue, "LabelBrightValue"},
        {&LabelHue, "LabelHue", "Hue :", &TrackBarHue, "TrackBarHue", 128, &LabelHueMin, "LabelHueMin", &LabelHueMax,
         "LabelHueMax", &LabelHueValue, "LabelHueValue"},
        {&LabelContrast, "LabelContrast", "Contrast :", &TrackBarContrast, "TrackBarContrast", 199, &LabelContrastMin,
         "LabelContrastMin", &LabelContrastMax, "LabelContrastMax", &LabelContrastValue, "LabelContrastValue"},
        {&LabelSaturation, "LabelSaturation", "Saturation :", &TrackBarSaturation, "TrackBarSaturation", 192,
         &LabelSatuMin, "LabelSatuMin", &LabelSatuMax, "LabelSatuMax", &LabelSatuValue, "LabelSatuValue"},
    };
    // The rows start at y = 22, 80, 138 and 196. The last one's limit labels end at 196 + 28 + 16
    // = 240, inside the group box's height of 258; a fifth row would need a taller box.
    int y = 22;
    for (const Row& r : rows) {
        *r.caption = MakeControl<TLabel>(this, GroupBoxColorSpace, r.captionName, 12, y + 6, 80, 16);
        (*r.caption)->SetCaption(r.captionText);
        *r.bar = MakeControl<TTrackBar>(this, GroupBoxColorSpace, r.barName, 96, y, 276, 28);
        (*r.bar)->SetMin(0);
        (*r.bar)->SetMax(256);
        (*r.bar)->SetPosition(r.position);
        *r.minLabel = MakeControl<TLabel>(this, GroupBoxColorSpace, r.minName, 100, y + 28, 60, 16);
        (*r.minLabel)->SetCaption("0");
        *r.maxLabel = MakeControl<TLabel>(this, GroupBoxColorSpace, r.maxName, 308, y + 28, 60, 16);
        (*r.maxLabel)->SetAlignment(taRightJustify);
        (*r.maxLabel)->SetCaption("256");
        *r.valueLabel = MakeControl<TLabel>(this, GroupBoxColorSpace, r.valueName, 380, y + 6, 56, 16);
        (*r.valueLabel)->SetCaption(IntToStr(r.position));
        y += 58;
    }

    LabelMode = MakeControl<TLabel>(this, TabSheetColor, "LabelMode", 12, 278, 130, 16);
    LabelMode->SetCaption("Current Color Mode: ");
    LabelCurrentMode = MakeControl<TLabel>(this, TabSheetColor, "LabelCurrentMode", 146, 278, 300, 16);
    LabelCurrentMode->SetFont({"Liberation Sans", 8, clBlue, fsBold});
    LabelCurrentMode->SetCaption("Default Mode");
    LabelColorDir = MakeControl<TLabel>(this, TabSheetColor, "LabelColorDir", 12, 310, 60, 16);
    LabelColorDir->SetCaption("Save in :");
    ComboBoxColorDir = MakeControl<TComboBox>(this, TabSheetColor, "ComboBoxColorDir", 76, 306, 372, 22);
    // With this style the text can only be one of the list's items, so a new folder has to be
    // added through SelectColorDir before it can be shown.
    ComboBoxColorDir->SetStyle(csDropDownList);
    BitBtnLoad = MakeControl<TBitBtn>(this, TabSheetColor, "BitBtnLoad", 40, 346, 100, 28);
    BitBtnLoad->SetCaption("Load ...");
    BitBtnVideoDefault = MakeControl<TBitBtn>(this, TabSheetColor, "BitBtnVideoDefault", 180, 346, 100, 28);
    BitBtnVideoDefault->SetCaption("Default");
    BitBtnSave = MakeControl<TBitBtn>(this, TabSheetColor, "BitBtnSave", 320, 346, 100, 28);
    BitBtnSave->SetCaption("Save ...");
    OpenDialogColor = new TOpenDialog(this);
    OpenDialogColor->Name = "OpenDialogColor";
    SaveDialogColor = new TSaveDialog(this);
    SaveDialogColor->Name = "SaveDialogColor";

    // Attached only now, after the start positions were set: otherwise building the tab would
    // already run TrackBarChange, sending those positions to the camera and changing the mode
    // name.
    TrackBarBright->OnChange = [this](TObject* s) { TrackBarBrightChange(s); };
    TrackBarHue->OnChange = [this](TObject* s) { TrackBarHueChange(s); };
    TrackBarContrast->OnChange = [this](TObject* s) { TrackBarContrastChange(s); };
    TrackBarSaturation->OnChange = [this](TObject* s) { TrackBarSaturationChange(s); };
    BitBtnVideoDefault->OnClick = [this](TObject* s) { BitBtnVideoDefaultClick(s); };
    BitBtnLoad->OnClick = [this](TObject* s) { BitBtnLoadClick(s); };
    BitBtnSave->OnClick = [this](TObject* s) { BitBtnSaveClick(s); };
    ComboBoxColorDir->OnChange = [this](TObject* s) { ComboBoxColorDirChange(s); };
}

// ---- The picture controls -------------------------------------------------------

void TFormProperties::TrackBarChange(TTrackBar* bar, TLabel* valueLabel, int property)
{
    // The number follows the bar in every case, also when the value is not sent or the camera does
    // not take it.
    valueLabel->SetCaption(IntToStr(bar->Position()));
    // While this flag is set the bars are only being brought in line with the device, so nothing
    // is sent back and the mode name stays.
    if (ShowingDeviceValues) return;
    // A refused value leaves the mode name as it was, since the camera's picture did not become a
    // custom one; the bar keeps its new position.
    if (!FormQNControls->SetVideoQuality(property, bar->Position())) return;
    LabelCurrentMode->SetCaption(TextCustom);
    ColorModeName = TextCustom;
}

// The four handlers ignore their sender and name their own bar, label and property, so
// BitBtnLoadClick can also call them directly.
void TFormProperties::TrackBarBrightChange(TObject*) { TrackBarChange(TrackBarBright, LabelBrightValue, kBrightness); }

void TFormProperties::TrackBarHueChange(TObject*) { TrackBarChange(TrackBarHue, LabelHueValue, kHue); }

void TFormProperties::TrackBarContrastChange(TObject*)
{
    TrackBarChange(TrackBarContrast, LabelContrastValue, kContrast);
}

void TFormProperties::TrackBarSaturationChange(TObject*)
{
    TrackBarChange(TrackBarSaturation, LabelSatuValue, kSaturation);
}

void TFormProperties::BitBtnVideoDefaultClick(TObject*)
{
    if (!FormQNControls->CaptureEnabled || !FormQNControls->Started) return;
    SHORT brightness = 1, hue = 1, contrast = 1, saturation = 1;
    LONG status = 0;
    FormQNControls->CamSwitch->SetDefaultColorSpace(brightness, hue, contrast, saturation, status);
    // Any status but 0 means there are no defaults to show: the bars, the numbers and the mode
    // name all stay as they were.
    if (status != 0) return;
    TrackBarBright->SetPosition(brightness);
    TrackBarHue->SetPosition(hue);
    TrackBarContrast->SetPosition(contrast);
    TrackBarSaturation->SetPosition(saturation);
    // A bar that already stood at its default runs no handler, so the numbers are written here for
    // all four, read back from the bars.
    LabelBrightValue->SetCaption(IntToStr(TrackBarBright->Position()));
    LabelHueValue->SetCaption(IntToStr(TrackBarHue->Position()));
    LabelContrastValue->SetCaption(IntToStr(TrackBarContrast->Position()));
    LabelSatuValue->SetCaption(IntToStr(TrackBarSaturation->Position()));
    // Has to follow the bars: moving one runs TrackBarChange, which may have just set the name to
    // TextCustom.
    ColorModeName = "Default";
    LabelCurrentMode->SetCaption(BitBtnVideoDefault->Caption());
}

// ---- Colour-settings files ---------------------------------------------------------

std::string TFormProperties::ColorDialogFolder() const
{
    // Falls back to the program's own folder when nothing is selected or the selected folder is
    // gone, so the dialogs always get a starting folder.
    const std::string folder = ComboBoxColorDir->Text();
    return !folder.empty() && DirectoryExists(folder) ? folder : ExeDir;
}

void TFormProperties::SelectColorDir(const std::string& folder)
{
    TIniFile ini(ExeDir + "Cam_Ward.ini");
    // Callers pass the folder without its trailing backslash; with one, the same folder would be
    // entered a second time.
    int index = ComboBoxColorDir->IndexOfItem(folder);
    if (index < 0) {
        ComboBoxColorDir->AddItem(folder);
        // The new item's place is also its key in the ini file: with items 0 to 2 present, the
        // folder becomes item 3 and is stored under "3". The keys must stay without a gap, because
        // a list read the way LoadDirList does it ends at the first missing number.
        index = ComboBoxColorDir->ItemCount() - 1;
        ini.WriteString("ColorSettingsDir", std::to_string(index), folder);
    }
    ComboBoxColorDir->SetItemIndex(index);
    ini.WriteInteger("ColorSettingsDir", "Index", index);
    ComboBoxColorDirChange(ComboBoxColorDir);
}

void TFormProperties::ShowFileColorMode(const std::string& fileName)
{
    const std::string name = ExtractFileName(fileName);
    // Cuts four characters, the length of ".ini": "Dusk.ini" becomes "Dusk". A name of four
    // characters or fewer gives an empty mode name instead of an underflowing length.
    ColorModeName = name.size() > 4 ? name.substr(0, name.size() - 4) : std::string();
    LabelCurrentMode->SetCaption(ColorModeName);
}

void TFormProperties::ComboBoxColorDirChange(TObject*)
{
    TIniFile(ExeDir + "Cam_Ward.ini").WriteInteger("ColorSettingsDir", "Index", ComboBoxColorDir->ItemIndex());
}

void TFormProperties::BitBtnLoadClick(TObject*)
{
    // 1.
    OpenDialogColor->Filter = TextColorFiles + "(.ini)|*.ini";
    OpenDialogColor->DefaultExt = ".ini";
    OpenDialogColor->InitialDir = ColorDialogFolder();
    // 2.
    if (!OpenDialogColor->Execute()) return;
    const std::string fileName = OpenDialogColor->FileName;
    // Cleared so that the next use of the dialog does not start with this name; the copy above is
    // what the rest works on.
    OpenDialogColor->FileName.clear();
    if (LeavesItsFolder(fileName)) {
        ShowMessage(kLeavesFolderText);
        return;
    }
    // The dialog's filter only limits what is listed, and a name can still be typed, so the
    // extension is checked here, in either case of letters.
    if (UpperCase(ExtractFileExt(fileName)) != ".INI") {
        ShowMessage("File type error!");
        return;
    }
    if (!FileExists(fileName)) {
        ShowMessage("This file doesn't exist!");
        return;
    }
    TIniFile ini(fileName);
    const int values[4] = {ini.ReadInteger(kColorSection, "Bright", 0), ini.ReadInteger(kColorSection, "Hue", 0),
                           ini.ReadInteger(kColorSection, "Contrast", 0),
                           ini.ReadInteger(kColorSection, "Saturation", 0)};
    // Missing values read as 0; a set whose values only add up to 0 (a hue
    // below 0 against a brightness above) is a set all the same.
    if (values[0] == 0 && values[1] == 0 && values[2] == 0 && values[3] == 0) {
        ShowMessage("Failed in get color settings!");
        return;
    }
    // a.
    SelectColorDir(ExcludeTrailingBackslash(ExtractFilePath(fileName)));
    // b. Every value goes to the camera, also one the bar already showed.
    struct Apply {
        TTrackBar* bar;
        int value;
        void (TFormProperties::*change)(TObject*);
    } apply[] = {{TrackBarBright, values[0], &TFormProperties::TrackBarBrightChange},
                 {TrackBarHue, values[1], &TFormProperties::TrackBarHueChange},
                 {TrackBarContrast, values[2], &TFormProperties::TrackBarContrastChange},
                 {TrackBarSaturation, values[3], &TFormProperties::TrackBarSaturationChange}};
    // The handlers send the bar's position, not the file's number, so the camera gets what the bar
    // actually accepted.
    for (const Apply& a : apply) {
        const int before = a.bar->Position();
        a.bar->SetPosition(a.value);  // a change runs the handler
        // With the bar at 128 and 128 in the file, setting the position changes nothing and runs
        // no handler; this call sends the 128 all the same.
        if (a.bar->Position() == before) (this->*a.change)(a.bar);
    }
    // c.
    ShowFileColorMode(fileName);
}

void TFormProperties::BitBtnSaveClick(TObject*)
{
    // 1.
    SaveDialogColor->Options = ofOverwritePrompt;
    SaveDialogColor->Filter = TextColorFiles + "(.ini)|*.ini";
    SaveDialogColor->DefaultExt = ".ini";
    SaveDialogColor->InitialDir = ColorDialogFolder();
    // 2.
    if (!SaveDialogColor->Execute()) return;
    const std::string fileName = SaveDialogColor->FileName;
    SaveDialogColor->FileName.clear();
    if (LeavesItsFolder(fileName)) {
        ShowMessage(kLeavesFolderText);
        return;
    }
    const std::string extension = ExtractFileExt(fileName);
    // Unlike loading, a name without an extension is accepted here; only a different extension is
    // refused.
    if (!extension.empty() && UpperCase(extension) != ".INI") {
        ShowMessage("File type mismatchs!");
        return;
    }
    SelectColorDir(ExcludeTrailingBackslash(ExtractFilePath(fileName)));
    SaveColorSettings(fileName);
    // Saving moves no bar, so the mode name changes only through this call, from custom to the
    // file's name.
    ShowFileColorMode(fileName);
}

// Stores what the bars show, without asking the camera. The four key names must match those
// BitBtnLoadClick reads, where a missing key counts as 0.
void TFormProperties::SaveColorSettings(const std::string& fileName)
{
    TIniFile ini(fileName);
    ini.WriteInteger(kColorSection, "Bright", TrackBarBright->Position());
    ini.WriteInteger(kColorSection, "Hue", TrackBarHue->Position());
    ini.WriteInteger(kColorSection, "Contrast", TrackBarContrast->Position());
    ini.WriteInteger(kColorSection, "Saturation", TrackBarSaturation->Position());
}
