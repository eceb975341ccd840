// The dialog's settings: the registry values read at creation with their
// defaults, the screen saver, the companion's start with Windows (the Run
// value and its autostart entry), and the Record/Others controls the rest
// of the program reads.
#include <algorithm>

#include <QComboBox>
#include <QTest>

#include "options_fixture.h"
#include "win32/autostart.h"
#include "win32/display.h"

namespace camward_test {
namespace {

constexpr const char* kRunKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class OptionSettings : public OptionsTest {
protected:
    void TearDown() override
    {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
        OptionsTest::TearDown();
    }

    static bool ScreenSaverActive()
    {
        BOOL active = FALSE;
        EXPECT_TRUE(SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &active, 0));
        return active != FALSE;
    }
    static std::string RunValue()
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        if (!reg.OpenKeyReadOnly(kRunKey) || !reg.ValueExists("CamWardMate")) return "<none>";
        return reg.ReadString("CamWardMate");
    }
    static std::string AutostartExec()
    {
        std::ifstream in(win32::AutostartEntryPath(HKEY_LOCAL_MACHINE, "CamWardMate"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Exec=", 0) == 0) return line.substr(5);
        return "<none>";
    }
};

// Each value read at creation, and what a missing one gives: ColorMode
// names the mode ("Default" in any case shows as written, "Custom" or empty
// shows "Custom", a missing value empties the name), MateAutoRun and
// ScreenSave tick their boxes unless 0. Without the key the form's states
// stay; creation makes the key only for the first run's deletion moment.
TEST_F(OptionSettings, RegistryValuesReadAtCreation)
{
    MakeForms();
    EXPECT_EQ(FormProperties->ColorModeName, "Default");
    EXPECT_EQ(FormProperties->LabelCurrentMode->Caption(), "Default Mode");
    EXPECT_TRUE(FormProperties->CheckBoxCamWardMate->Checked());
    EXPECT_TRUE(FormProperties->CheckBoxScreenSave->Checked());
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kSettingsKey));
    std::vector<std::string> values;
    char name[256];
    for (DWORD i = 0, size = sizeof name;
         RegEnumValueA(reg.CurrentKey(), i, name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         ++i, size = sizeof name)
        values.emplace_back(name);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"DelDate", "DelTime", "FirstTime"}));
    reg.CloseKey();

    const struct {
        const char* colorMode;  // null: missing
        const char* name;
        const char* label;
    } modes[] = {
        {"default", "default", "default"}, {"Custom", "Custom", "Custom"}, {"", "", "Custom"},
        {"Night", "Night", "Night"},       {nullptr, "", "Custom"},
    };
    for (const auto& m : modes) {
        Restart();
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quentar Corporation");
        WriteSetting("Quality", 1);  // the key exists
        if (m.colorMode) WriteSetting("ColorMode", std::string(m.colorMode));
        MakeForms();
        EXPECT_EQ(FormProperties->ColorModeName, m.name) << (m.colorMode ? m.colorMode : "missing");
        EXPECT_EQ(FormProperties->LabelCurrentMode->Caption(), m.label) << (m.colorMode ? m.colorMode : "missing");
    }

    const struct {
        int value;  // -1: missing
        bool checked;
    } boxes[] = {{0, false}, {1, true}, {-1, true}};
    for (const auto& b : boxes) {
        Restart();
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quentar Corporation");
        WriteSetting("Quality", 1);
        if (b.value >= 0) {
            WriteSetting("MateAutoRun", b.value);
            WriteSetting("ScreenSave", b.value);
        }
        MakeForms();
        EXPECT_EQ(FormProperties->CheckBoxCamWardMate->Checked(), b.checked) << b.value;
        EXPECT_EQ(FormProperties->CheckBoxScreenSave->Checked(), b.checked) << b.value;
        // The screen saver follows the setting from the start.
        EXPECT_EQ(ScreenSaverActive(), !b.checked) << b.value;
        EXPECT_EQ(Setting("ScreenSave"), b.checked ? "1" : "0");
    }
}

// Escape closes the options dialog from whichever control has the focus,
// on any tab; other keys reach the controls; the dialog opens again.
TEST_F(OptionSettings, EscapeClosesTheDialog)
{
    Start();
    struct Case {
        TTabSheet* tab;
        TWinControl* control;
    } cases[] = {{FormProperties->TabSheetRecord, FormProperties->ComboBoxStandard},
                 {FormProperties->TabSheet3, FormProperties->CSpinEditDelAfter},
                 {FormProperties->TabSheet3, FormProperties->DateTimePickerDelTime},
                 {FormProperties->TabSheetColor, FormProperties->TrackBarBright},
                 {FormProperties->TabSheetRecord, nullptr}};
    for (const Case& c : cases) {
        FormMain->SpeedButtonOptionsClick(nullptr);
        ASSERT_TRUE(FormProperties->Visible());
        FormProperties->PageControlOptions->SetActivePage(c.tab);
        QWidget* target = c.control != nullptr ? c.control->Widget() : FormProperties->Widget();
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Down);
        EXPECT_TRUE(FormProperties->Visible()) << c.tab->Caption();
        QTest::keyClick(target, Qt::Key_Escape);
        EXPECT_FALSE(FormProperties->Visible()) << c.tab->Caption();
    }
    EXPECT_TRUE(FormMain->Visible());
}

// Unticking the screen-saver box switches the screen saver on at once and
// keeps the choice; ticking it switches it off again.
TEST_F(OptionSettings, ScreenSaverFollowsTheBoxAtOnce)
{
    MakeForms();
    win32::ClearRecordedCalls();
    FormProperties->CheckBoxScreenSave->SetChecked(false);
    EXPECT_TRUE(ScreenSaverActive());
    EXPECT_EQ(Setting("ScreenSave"), "0");
    FormProperties->CheckBoxScreenSave->SetChecked(true);
    EXPECT_FALSE(ScreenSaverActive());
    EXPECT_EQ(Setting("ScreenSave"), "1");
    EXPECT_EQ(Recorded("SystemParametersInfo"), 2);
}

// The companion's start with Windows: the Run value (quoted, so a folder
// with blanks stays one program) and its autostart entry appear and go with
// the box, and MateAutoRun keeps the choice for the next start.
TEST_F(OptionSettings, CompanionStartFollowsTheBox)
{
    const fs::path folder = win32::MachineRoot() / "Program Files" / "Lantern Surveillance";
    fs::create_directories(folder);
    ExeDir = folder.string() + "/";
    MakeForms();
    EXPECT_EQ(RunValue(), "<none>");  // a ticked form box writes nothing until clicked

    FormProperties->CheckBoxCamWardMate->SetChecked(false);
    EXPECT_EQ(RunValue(), "<none>");
    EXPECT_EQ(Setting("MateAutoRun"), "0");
    EXPECT_FALSE(fs::exists(win32::AutostartEntryPath(HKEY_LOCAL_MACHINE, "CamWardMate")));

    FormProperties->CheckBoxCamWardMate->SetChecked(true);
    EXPECT_EQ(RunValue(), "\"" + ExeDir + "CamWardMate.exe\"");
    EXPECT_EQ(Setting("MateAutoRun"), "1");
    EXPECT_EQ(AutostartExec(),
              "env \"CAMWARD_ROOT=" + win32::MachineRoot().string() + "\" \"" + ExeDir + "CamWardMate.exe\"");

    FormProperties->CheckBoxCamWardMate->SetChecked(false);
    EXPECT_EQ(RunValue(), "<none>");
    EXPECT_FALSE(fs::exists(win32::AutostartEntryPath(HKEY_LOCAL_MACHINE, "CamWardMate")));

    // At the next start a stored 0 unticks the box; its handler keeps the
    // Run value away.
    Restart();
    ExeDir = folder.string() + "/";
    MakeForms();
    EXPECT_FALSE(FormProperties->CheckBoxCamWardMate->Checked());
    EXPECT_EQ(RunValue(), "<none>");
}

// The stamp boxes drive the main window's (which store them); showing the
// dialog copies the main window's; the format is always MPEG4; the picture
// format follows the radio buttons.
TEST_F(OptionSettings, RecordTabControls)
{
    Start();
    FormProperties->CheckBoxDate->SetChecked(false);
    EXPECT_FALSE(FormMain->CheckBoxDate->Checked());
    EXPECT_EQ(Setting("TextOverlay"), "3");
    FormMain->CheckBoxCamNo->SetChecked(false);
    FormMain->CheckBoxDate->SetChecked(true);
    FormProperties->Show();
    EXPECT_FALSE(FormProperties->CheckBoxCamNo->Checked());
    EXPECT_TRUE(FormProperties->CheckBoxDate->Checked());
    EXPECT_EQ(Setting("TextOverlay"), "6");

    auto* format = static_cast<QComboBox*>(FormProperties->ComboBoxFormat->Widget());
    EXPECT_EQ(FormProperties->ComboBoxFormat->Text(), "MPEG4");
    format->setCurrentIndex(0);
    Q_EMIT format->activated(0);  // the user's choice
    EXPECT_EQ(FormProperties->ComboBoxFormat->ItemIndex(), 3);
    EXPECT_EQ(FormProperties->ComboBoxFormat->Text(), "MPEG4");

    FormProperties->RadioButtonBMP->SetChecked(true);
    EXPECT_EQ(FormProperties->CaptureFormat, 0);
    FormProperties->RadioButtonJPG->SetChecked(true);
    EXPECT_EQ(FormProperties->CaptureFormat, 1);

    const std::vector<std::string> resolutions = {"720*576", "640*480", "352*288", "320*240", "176*144"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(FormProperties->ComboBoxResolution->Item(i), resolutions[static_cast<size_t>(i)]);
    EXPECT_EQ(FormProperties->ComboBoxStandard->Item(0), "High");
}

}  // namespace
}  // namespace camward_test
