#include "FormProperties.h"

#include "FormMain.h"
#include "Globals.h"

TFormProperties::TFormProperties(TComponent* owner) : TForm(owner)
{
    SetName("FormProperties");
    SetCaption("Properties");
    SetBorderStyle(bsDialog);
    Position = poMainFormCenter;
    SetBounds(0, 0, 468, 440);

    PageControlOptions = new TPageControl(this);
    PageControlOptions->SetName("PageControlOptions");
    PageControlOptions->SetAlign(alClient);
    PageControlOptions->SetParent(this);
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

    auto group = [this](const char* name, const char* caption, int x, int y, int w, int h) {
        auto* g = new TGroupBox(this);
        g->SetName(name);
        g->SetCaption(caption);
        g->SetBounds(x, y, w, h);
        g->SetParent(TabSheetRecord);
        return g;
    };
    auto combo = [this](TWinControl* parent, const char* name, int x, int y) {
        auto* c = new TComboBox(this);
        c->SetName(name);
        c->SetStyle(csDropDownList);
        c->SetBounds(x, y, 120, 22);
        c->SetParent(parent);
        return c;
    };
    auto check = [this](TWinControl* parent, const char* name, const char* caption, int x, int y, int w, bool on) {
        auto* c = new TCheckBox(this);
        c->SetName(name);
        c->SetCaption(caption);
        c->SetBounds(x, y, w, 18);
        c->SetChecked(on);
        c->SetParent(parent);
        return c;
    };
    GroupBoxCompression = group("GroupBoxCompression", "Compression Settings : ", 8, 8, 440, 60);
    ComboBoxStandard = combo(GroupBoxCompression, "ComboBoxStandard", 10, 26);
    ComboBoxFormat = combo(GroupBoxCompression, "ComboBoxFormat", 160, 26);
    ComboBoxFormat->SetEnabled(false);
    ComboBoxResolution = combo(GroupBoxCompression, "ComboBoxResolution", 310, 26);

    GroupBoxStamp = group("GroupBoxStamp", "Stamp On Video : ", 8, 76, 440, 48);
    CheckBoxCamNo = check(GroupBoxStamp, "CheckBoxCamNo", "Camera NO.", 10, 22, 120, true);
    CheckBoxDate = check(GroupBoxStamp, "CheckBoxDate", "Date", 160, 22, 100, true);
    CheckBoxTime = check(GroupBoxStamp, "CheckBoxTime", "Time", 310, 22, 100, true);

    GroupBoxPicture = group("GroupBoxPicture", "Format of Captured Pictures  : ", 8, 132, 440, 48);
    RadioButtonBMP = new TRadioButton(this);
    RadioButtonBMP->SetName("RadioButtonBMP");
    RadioButtonBMP->SetCaption("BMP Format");
    RadioButtonBMP->SetBounds(10, 22, 140, 18);
    RadioButtonBMP->SetParent(GroupBoxPicture);
    RadioButtonJPG = new TRadioButton(this);
    RadioButtonJPG->SetName("RadioButtonJPG");
    RadioButtonJPG->SetCaption("JPEG Format");
    RadioButtonJPG->SetBounds(160, 22, 140, 18);
    RadioButtonJPG->SetParent(GroupBoxPicture);
    RadioButtonJPG->SetChecked(true);

    GroupBoxShutDown = group("GroupBoxShutDown", "Time shutdown settings : ", 8, 188, 440, 48);
    CheckBoxShutDown = check(GroupBoxShutDown, "CheckBoxShutDown", "Enable time shutdown function.", 10, 22, 300, false);
    GroupBoxSystem = group("GroupBoxSystem", "", 8, 244, 440, 64);
    CheckBoxCamWardMate = check(GroupBoxSystem, "CheckBoxCamWardMate", "Launch CamWardMate when Windows starts up.",
                                10, 14, 420, true);
    CheckBoxScreenSave = check(GroupBoxSystem, "CheckBoxScreenSave",
                               "Disable screen saver when lantern surveillance  is running.", 10, 38, 420, true);

    CreateStorageTab();

    OnCreate = [this](TObject* s) { FormCreate(s); };
    CheckBoxCamNo->OnClick = [this](TObject* s) { CheckBoxCamNoClick(s); };
    CheckBoxDate->OnClick = [this](TObject* s) { CheckBoxDateClick(s); };
    CheckBoxTime->OnClick = [this](TObject* s) { CheckBoxTimeClick(s); };
    ComboBoxFormat->OnChange = [this](TObject* s) { ComboBoxFormatChange(s); };
    RadioButtonBMP->OnClick = [this](TObject* s) { RadioButtonBMPClick(s); };
    RadioButtonJPG->OnClick = [this](TObject* s) { RadioButtonJPGClick(s); };
}

void TFormProperties::FormCreate(TObject*)
{
    // 1. The storage folder.
    LoadDirList(ComboBoxRecDir, "RecordDir", "Record");
    ComboBoxRecDirChange(ComboBoxRecDir);
    // 2.
    ReadStorageSettings();
    // 3.
    for (const std::string& name : QualityNames) ComboBoxStandard->AddItem(name);
    for (const std::string& name : FormatNames) ComboBoxFormat->AddItem(name);
    for (const TResolution& r : ResolutionTable)
        ComboBoxResolution->AddItem(std::to_string(r.Width) + "*" + std::to_string(r.Height));
    // 4.
    DiskStatusCounter = 30;
    SpaceLow = false;
}

// Each stamp box sets the main window's box of the same name; the main
// window's handler does the rest (and copies the state back, which changes
// nothing more).
void TFormProperties::CheckBoxCamNoClick(TObject*) { FormMain->CheckBoxCamNo->SetChecked(CheckBoxCamNo->Checked()); }
void TFormProperties::CheckBoxDateClick(TObject*) { FormMain->CheckBoxDate->SetChecked(CheckBoxDate->Checked()); }
void TFormProperties::CheckBoxTimeClick(TObject*) { FormMain->CheckBoxTime->SetChecked(CheckBoxTime->Checked()); }

void TFormProperties::ComboBoxFormatChange(TObject*) { ComboBoxFormat->SetItemIndex(3); }

void TFormProperties::RadioButtonBMPClick(TObject*) { CaptureFormat = RadioButtonBMP->Checked() ? 0 : 1; }

void TFormProperties::RadioButtonJPGClick(TObject*) { CaptureFormat = RadioButtonBMP->Checked() ? 0 : 1; }
