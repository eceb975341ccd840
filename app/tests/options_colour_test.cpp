// The colour tab: the picture controls read from the capture host when the
// dialog is shown, applied when a bar moves, the camera's defaults, and
// colour-settings files saved and loaded with their refusals and the list of
// their folders.
#include <QSlider>

#include "options_fixture.h"
#include "vcl/inifiles.h"

namespace camward_test {
namespace {

class ColourTab : public OptionsTest {
protected:
    void SetUp() override
    {
        OptionsTest::SetUp();
        host = StartWithPictures();
    }

    struct Bars {
        int bright, hue, contrast, saturation;
        friend bool operator==(const Bars&, const Bars&) = default;
        friend std::ostream& operator<<(std::ostream& os, const Bars& b)
        {
            return os << b.bright << "/" << b.hue << "/" << b.contrast << "/" << b.saturation;
        }
    };
    static Bars Positions()
    {
        return {FormProperties->TrackBarBright->Position(), FormProperties->TrackBarHue->Position(),
                FormProperties->TrackBarContrast->Position(), FormProperties->TrackBarSaturation->Position()};
    }
    static std::string Mode() { return FormProperties->LabelCurrentMode->Caption(); }
    static std::vector<std::string> ColorDirs()
    {
        std::vector<std::string> items;
        for (int i = 0; i < FormProperties->ComboBoxColorDir->ItemCount(); ++i)
            items.push_back(FormProperties->ComboBoxColorDir->Item(i));
        return items;
    }
    std::string Ini(const std::string& key) const
    {
        return TIniFile(ExeDir + "Cam_Ward.ini").ReadString("ColorSettingsDir", key, "<none>");
    }
    static void WriteColorFile(const fs::path& path, const std::string& body)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << body;
    }
    std::string DefaultFolder() const { return ExeDir + "Color Settings"; }

    PictureHost* host = nullptr;
};

// Showing the dialog asks the host for brightness, hue, contrast and
// saturation in that order; each answered bar takes the device's range,
// ticks and value, a failed one keeps its own. Showing the device's own
// values sets nothing and leaves the colour mode as it was, at every
// showing; a move by the user then makes it custom.
TEST_F(ColourTab, ShowingTakesTheDevicesRangesAndValues)
{
    EXPECT_EQ(Positions(), (Bars{128, 128, 199, 192}));
    EXPECT_EQ(Mode(), "Default Mode");
    host->failingGets = {1};
    FormProperties->Show();
    EXPECT_EQ(host->gets, (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(Positions(), (Bars{100, 10, 199, 150}));
    EXPECT_EQ(FormProperties->TrackBarHue->Min(), -180);
    EXPECT_EQ(FormProperties->TrackBarHue->Max(), 180);
    EXPECT_EQ(FormProperties->LabelHueMin->Caption(), "-180");
    EXPECT_EQ(FormProperties->LabelHueMax->Caption(), "180");
    EXPECT_EQ(static_cast<QSlider*>(FormProperties->TrackBarHue->Widget())->tickInterval(), 14);  // 360 div 25
    EXPECT_EQ(FormProperties->TrackBarContrast->Max(), 256);
    EXPECT_EQ(FormProperties->LabelContrastMax->Caption(), "256");
    EXPECT_EQ(FormProperties->LabelBrightValue->Caption(), "100");
    EXPECT_EQ(FormProperties->LabelSatuValue->Caption(), "150");
    EXPECT_TRUE(host->sets.empty());
    EXPECT_EQ(Mode(), "Default Mode");
    EXPECT_EQ(FormProperties->ColorModeName, "Default");
    FormProperties->Hide();
    FormProperties->Show();
    EXPECT_TRUE(host->sets.empty());
    EXPECT_EQ(FormProperties->ColorModeName, "Default");

    FormProperties->TrackBarBright->SetPosition(101);
    EXPECT_EQ(host->sets, (std::vector<std::pair<int, LONG>>{{0, 101}}));
    EXPECT_EQ(Mode(), "Custom");
}

// A bar's move sets its property; only a success makes the mode custom.
TEST_F(ColourTab, MovedBarSetsItsPropertyAndTheModeFollowsSuccess)
{
    host->failingSets = {1, 3};
    FormProperties->TrackBarContrast->SetPosition(150);
    FormProperties->TrackBarSaturation->SetPosition(20);
    EXPECT_EQ(FormProperties->LabelContrastValue->Caption(), "150");
    EXPECT_EQ(Mode(), "Default Mode");
    EXPECT_EQ(FormProperties->ColorModeName, "Default");
    FormProperties->TrackBarHue->SetPosition(77);
    EXPECT_EQ(host->sets.back(), std::make_pair(2, LONG{77}));
    EXPECT_EQ(Mode(), "Custom");
}

// "Default" takes the camera's own values through the camera switch, but
// only with capture on and started, and only when the camera answers.
TEST_F(ColourTab, DefaultButtonTakesTheCamerasValues)
{
    devices::PresetDefaultColorSpace({40, 30, 20, 10});
    FormProperties->TrackBarHue->SetPosition(5);
    ASSERT_EQ(Mode(), "Custom");

    devices::FailColorSpaceReads(1);
    FormProperties->BitBtnVideoDefault->Click();
    EXPECT_EQ(Positions(), (Bars{128, 5, 199, 192}));
    EXPECT_EQ(Mode(), "Custom");

    host->Started = false;
    FormProperties->BitBtnVideoDefault->Click();
    EXPECT_EQ(Positions(), (Bars{128, 5, 199, 192}));
    host->Started = true;

    FormProperties->BitBtnVideoDefault->Click();
    EXPECT_EQ(Positions(), (Bars{40, 30, 20, 10}));
    EXPECT_EQ(FormProperties->LabelHueValue->Caption(), "30");
    EXPECT_EQ(FormProperties->ColorModeName, "Default");
    EXPECT_EQ(Mode(), "Default");
}

// Saved under a name without extension, the file gets ".ini" in the chosen
// folder, with the four positions in [ColorSettings] (read back by Python's
// own ini reader); loading it later restores the bars and the mode.
TEST_F(ColourTab, SavedFileLoadsBack)
{
    FormProperties->Show();
    FormProperties->TrackBarBright->SetPosition(60);
    dialogAnswers = {"Evening"};
    FormProperties->BitBtnSave->Click();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialogs[0].Save);
    EXPECT_EQ(dialogs[0].Options, ofOverwritePrompt);
    EXPECT_EQ(dialogs[0].Filter, "Color setting files(.ini)|*.ini");
    EXPECT_EQ(dialogs[0].InitialDir, DefaultFolder());
    EXPECT_TRUE(FormProperties->SaveDialogColor->FileName.empty());
    const std::string file = DefaultFolder() + "/Evening.ini";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(FormProperties->ColorModeName, "Evening");
    EXPECT_EQ(Mode(), "Evening");

    std::string out;
    ASSERT_EQ(RunProgram("python3 -c \"import configparser,sys; c=configparser.ConfigParser(); c.read(sys.argv[1]); "
                         "s=c['ColorSettings']; print(s['Bright'], s['Hue'], s['Contrast'], s['Saturation'])\" '" +
                             file + "'",
                         &out),
              0)
        << out;
    EXPECT_EQ(out, "60 10 90 150\n");

    FormProperties->TrackBarBright->SetPosition(0);
    FormProperties->TrackBarSaturation->SetPosition(0);
    host->sets.clear();
    dialogAnswers = {"Evening.ini"};
    FormProperties->BitBtnLoad->Click();
    EXPECT_EQ(dialogs.back().InitialDir, DefaultFolder());
    EXPECT_FALSE(dialogs.back().Save);
    EXPECT_EQ(Positions(), (Bars{60, 10, 90, 150}));
    // Every value went to the camera once, also those the bars kept.
    EXPECT_EQ(host->sets, (std::vector<std::pair<int, LONG>>{{0, 60}, {2, 10}, {1, 90}, {3, 150}}));
    EXPECT_EQ(Mode(), "Evening");
    EXPECT_TRUE(Messages().empty());
}

// Loading Night.ini from a folder not yet listed adds the folder to the list
// and to Cam_Ward.ini, selects it, and shows Night as the mode. Values that
// only add up to 0 are a set all the same.
TEST_F(ColourTab, LoadingFromANewFolderListsIt)
{
    FormProperties->Show();
    WriteColorFile(win32::DriveFolder('d') / "Looks" / "Night.ini",
                   "[ColorSettings]\nBright=40\nHue=-40\nContrast=0\nSaturation=0\n");
    EXPECT_EQ(ColorDirs(), (std::vector<std::string>{DefaultFolder()}));
    dialogAnswers = {"D:\\Looks\\Night.ini"};
    FormProperties->BitBtnLoad->Click();
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(ColorDirs(), (std::vector<std::string>{DefaultFolder(), "D:\\Looks"}));
    EXPECT_EQ(FormProperties->ComboBoxColorDir->ItemIndex(), 1);
    EXPECT_EQ(Ini("1"), "D:\\Looks");
    EXPECT_EQ(Ini("Index"), "1");
    EXPECT_EQ(Positions(), (Bars{40, -40, 0, 0}));
    EXPECT_EQ(Mode(), "Night");
    EXPECT_EQ(FormProperties->ColorModeName, "Night");

    // The next dialog opens there; a listed folder is not added twice.
    dialogAnswers = {"Night.INI"};
    FormProperties->BitBtnLoad->Click();
    EXPECT_EQ(dialogs.back().InitialDir, "D:\\Looks");
    EXPECT_EQ(ColorDirs().size(), 2u);
    EXPECT_EQ(Ini("2"), "<none>");
}

// The refusals of loading: each says why and changes nothing.
TEST_F(ColourTab, LoadRefusals)
{
    WriteColorFile(win32::DriveFolder('d') / "Looks" / "Zero.ini",
                   "[ColorSettings]\nBright=0\nHue=0\nContrast=0\nSaturation=0\n");
    WriteColorFile(win32::DriveFolder('d') / "Looks" / "Empty.ini", "[Other]\nBright=7\n");
    WriteColorFile(win32::DriveFolder('d') / "Looks" / "Night.txt", "[ColorSettings]\nBright=7\n");
    WriteColorFile(win32::DriveFolder('d') / "Night.ini", "[ColorSettings]\nBright=7\n");
    const struct {
        std::string picked, message;
    } cases[] = {
        {"D:\\Looks\\Night.txt", "File type error!"},
        {"D:\\Looks\\Gone.ini", "This file doesn't exist!"},
        {"D:\\Looks\\Zero.ini", "Failed in get color settings!"},
        {"D:\\Looks\\Empty.ini", "Failed in get color settings!"},
        {"D:\\Looks\\..\\Night.ini", "The file name must not leave the chosen folder!"},
        {"../../Night.ini", "The file name must not leave the chosen folder!"},
    };
    for (const auto& c : cases) {
        boxes.clear();
        dialogAnswers = {c.picked};
        FormProperties->BitBtnLoad->Click();
        EXPECT_EQ(Messages(), std::vector<std::string>{c.message}) << c.picked;
        EXPECT_TRUE(FormProperties->OpenDialogColor->FileName.empty());
    }
    EXPECT_EQ(Positions(), (Bars{128, 128, 199, 192}));
    EXPECT_EQ(Mode(), "Default Mode");
    EXPECT_EQ(ColorDirs(), (std::vector<std::string>{DefaultFolder()}));
    EXPECT_TRUE(host->sets.empty());
}

// The refusals of saving: a wrong extension, a name leaving its folder, and
// "No" to replacing a file write nothing; "Yes" replaces it.
TEST_F(ColourTab, SaveRefusalsWriteNothing)
{
    const fs::path outside = win32::MachineRoot() / "Escaped.ini";
    const struct {
        std::string picked, message;
    } cases[] = {
        {"Evening.txt", "File type mismatchs!"},
        {"..\\..\\Escaped.ini", "The file name must not leave the chosen folder!"},
    };
    for (const auto& c : cases) {
        boxes.clear();
        dialogAnswers = {c.picked};
        FormProperties->BitBtnSave->Click();
        EXPECT_EQ(Messages(), std::vector<std::string>{c.message}) << c.picked;
    }
    EXPECT_FALSE(fs::exists(DefaultFolder() + "/Evening.txt"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(Mode(), "Default Mode");

    const std::string existing = DefaultFolder() + "/Morning.ini";
    WriteColorFile(existing, "[ColorSettings]\nBright=1\n");
    boxes.clear();
    vcl::SetMessageBoxAnswerer([this](const TMessageBoxRequest& r) {
        boxes.push_back(r);
        return IDNO;
    });
    dialogAnswers = {"Morning"};
    FormProperties->BitBtnSave->Click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "Morning.ini already exists.\nDo you want to replace it?");
    EXPECT_EQ(TIniFile(existing).ReadInteger("ColorSettings", "Bright", -1), 1);
    EXPECT_EQ(Mode(), "Default Mode");
    vcl::SetMessageBoxAnswerer([](const TMessageBoxRequest&) { return IDYES; });
    dialogAnswers = {"Morning"};
    FormProperties->BitBtnSave->Click();
    EXPECT_EQ(TIniFile(existing).ReadInteger("ColorSettings", "Bright", -1), 128);
    EXPECT_EQ(Mode(), "Morning");
}

// Choosing another folder of the list is remembered in Cam_Ward.ini, and
// the list comes back at the next start.
TEST_F(ColourTab, FolderChoiceIsRemembered)
{
    WriteColorFile(win32::DriveFolder('d') / "Looks" / "Night.ini", "[ColorSettings]\nBright=40\n");
    dialogAnswers = {"D:\\Looks\\Night.ini"};
    FormProperties->BitBtnLoad->Click();
    FormProperties->ComboBoxColorDir->SetItemIndex(0);
    FormProperties->ComboBoxColorDirChange(FormProperties->ComboBoxColorDir);
    EXPECT_EQ(Ini("Index"), "0");
    Restart();
    StartWithPictures();
    EXPECT_EQ(ColorDirs(), (std::vector<std::string>{DefaultFolder(), "D:\\Looks"}));
    EXPECT_EQ(FormProperties->ComboBoxColorDir->ItemIndex(), 0);
}

}  // namespace
}  // namespace camward_test
