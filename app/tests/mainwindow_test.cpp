// The main window: the camera switch over QNIOControl, camera buttons and
// boxes, the views and their geometry, automatic switching, stamps, audio,
// the warning line and the start-up step.
#include <array>

#include <QTest>

#include "DataModuleMain.h"
#include "app_fixture.h"
#include "vcl/registry.h"
#include "win32/message.h"
#include "win32/window.h"

namespace camward_test {
namespace {

using devices::LineRegister;
using devices::LineWords;
using devices::Transfer;

constexpr const char* kKey = "\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0";

using MainWindow = AppTest;

std::array<int, 4> Bounds(const TControl* c) { return {c->Left(), c->Top(), c->Width(), c->Height()}; }

// The line table for every camera over several starting register
// patterns: the modes and directions of the select lines are set, the one
// camera's line is driven low and the others high, the first value and
// every other bit stay as the device had them.
TEST_F(MainWindow, LineTableForEveryCameraKeepsOtherBits)
{
    Start();
    const std::vector<LineWords> patterns = {{0x0000, 0x0000, 0x0000}, {0xFFFF, 0xFFFF, 0xFFFF}, {0x1234, 0xA5A5, 0x5A5A}};
    struct Line {
        int word;
        WORD mask;
    };
    const Line lines[4] = {{1, 0x0004}, {2, 0x0008}, {1, 0x0001}, {1, 0x0002}};
    for (const LineWords& start : patterns) {
        for (int camera = 0; camera < 4; ++camera) {
            for (LineRegister r : {LineRegister::Mode, LineRegister::Direction, LineRegister::Level})
                devices::PresetLineRegister(r, start);
            FormMain->InitCameraSwitch();
            const LineWords io{start.first, static_cast<WORD>(start.second | 0x07), static_cast<WORD>(start.third | 0x08)};
            EXPECT_EQ(devices::PeekLineRegister(LineRegister::Mode), io);
            EXPECT_EQ(devices::PeekLineRegister(LineRegister::Direction), io);

            FormMain->SelectCamera(camera);
            LineWords level{start.first, static_cast<WORD>(start.second | 0x47), static_cast<WORD>(start.third | 0x08)};
            (lines[camera].word == 1 ? level.second : level.third) &= static_cast<WORD>(~lines[camera].mask);
            EXPECT_EQ(devices::PeekLineRegister(LineRegister::Level), level)
                << "camera " << camera + 1 << " from " << std::hex << start.second;
            EXPECT_EQ(devices::SelectedCamera(), camera);
            EXPECT_EQ(FormMain->CameraIndex, camera);
        }
    }
    // Camera 2 leaves bit 2 of the second value and bits 0 and 1 high and
    // drives bit 3 of the third value low.
    devices::PresetLineRegister(LineRegister::Level, {0, 0, 0xFFFF});
    FormMain->SelectCamera(1);
    EXPECT_EQ(devices::PeekLineRegister(LineRegister::Level), (LineWords{0, 0x0047, 0xFFF7}));
}

// Each failed query shows its exact text with the hand sound and leaves the
// lines alone; a failed device opening is silent, and the selections after
// it report their failed queries.
TEST_F(MainWindow, FailedStatusesShowTheirExactTexts)
{
    FakeHost* host = Start();
    host->calls.clear();
    struct Case {
        LineRegister reg;
        bool select;
        const char* text;
    } cases[] = {{LineRegister::Mode, false, "Error : 0001"},
                 {LineRegister::Direction, false, "Error:0002"},
                 {LineRegister::Level, true, "Error : 0003"}};
    for (const Case& c : cases) {
        win32::ClearRecordedCalls();
        devices::PresetLineRegister(LineRegister::Level, {0, 0x47, 0x08});
        devices::FailLineTransfers(c.reg, Transfer::Read, 1);
        if (c.select) FormMain->SelectCamera(2);
        else FormMain->InitCameraSwitch();
        EXPECT_EQ(FormMain->LabelWarning->Caption(), c.text);
        EXPECT_TRUE(FormMain->LabelWarning->Visible());
        EXPECT_EQ(FormMain->WarningTicks, 10);
        // Synchronously, without waiting when another sound plays.
        EXPECT_EQ(Sounds(), (std::vector<std::string>{"SystemHand 0x12000"}));
        EXPECT_EQ(devices::PeekLineRegister(LineRegister::Level), (LineWords{0, 0x47, 0x08}));
    }
    EXPECT_EQ(FormMain->CameraIndex, 2);  // already changed, as the window keeps it

    win32::ClearRecordedCalls();
    CameraVID = 0x1111;
    FormMain->InitCameraSwitch();
    EXPECT_TRUE(Sounds().empty());
    FormMain->SelectCamera(1);
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "Error : 0003");
}

// With capture off the views switch but no line is touched and no still is
// taken.
TEST_F(MainWindow, CaptureOffTouchesNoLine)
{
    std::ofstream(exeDir_ / "Test.ini") << "";
    FakeHost* host = Start();
    EXPECT_FALSE(host->CaptureEnabled);
    FormMain->RadioButtonSingle->SetChecked(true);
    FormMain->SpeedButtonCamera2->Click();
    EXPECT_EQ(FormMain->CurrentCameraIndex(), 1);
    for (LineRegister r : {LineRegister::Mode, LineRegister::Direction, LineRegister::Level})
        for (Transfer t : {Transfer::Read, Transfer::Write}) EXPECT_EQ(devices::LineTransferCount(r, t), 0);
    EXPECT_EQ(host->Count("GrabThumbnail"), 0);
}

// A switch in the four-monitor view files the still of the camera left in
// its quadrant and shows the live panel over the new camera's quadrant at
// the next placement tick, not before; the camera already selected does
// nothing.
TEST_F(MainWindow, QuadSwitchGrabsTheStillAndPlacesTheLiveViewAtTheNextTick)
{
    FakeHost* host = Start();
    FormMain->SpeedButtonCamera2->Click();
    Advance(1200);
    host->calls.clear();
    const int levelWrites = devices::LineTransferCount(LineRegister::Level, Transfer::Write);

    QTest::mouseClick(FormMain->SpeedButtonCamera2->Widget(), Qt::LeftButton);  // already selected
    EXPECT_EQ(host->Count("GrabThumbnail"), 0);
    EXPECT_EQ(devices::LineTransferCount(LineRegister::Level, Transfer::Write), levelWrites);

    QTest::mouseClick(FormMain->SpeedButtonCamera3->Widget(), Qt::LeftButton);
    ASSERT_EQ(host->Count("GrabThumbnail"), 1);
    EXPECT_EQ(host->calls[0].a, 1);  // camera 2's still
    EXPECT_TRUE(FileExists(ExeDir + "Camera2.bmp"));
    EXPECT_FALSE(FormMain->ImageFrame2->Picture()->Empty());
    EXPECT_TRUE(FormMain->ImageFrame3->Picture()->Empty());
    EXPECT_EQ(devices::SelectedCamera(), 2);
    EXPECT_TRUE(FormMain->SpeedButtonCamera3->Down());
    EXPECT_FALSE(FormMain->SpeedButtonCamera2->Down());
    EXPECT_EQ(FormMain->PanelCameraNum5->Caption(), "Camera 3");
    EXPECT_TRUE(FormMain->MenuCamera3->Checked());
    EXPECT_FALSE(FormMain->MenuCamera2->Checked());
    EXPECT_FALSE(FormMain->PanelVideoBase5->Visible());
    Advance(1199);
    EXPECT_FALSE(FormMain->PanelVideoBase5->Visible());
    Advance(1);
    EXPECT_TRUE(FormMain->PanelVideoBase5->Visible());
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase5), Bounds(FormMain->PanelVideoBase3));
}

TEST_F(MainWindow, SingleViewSwitchesAtOnceOverTheWholeArea)
{
    FakeHost* host = Start();
    FormMain->RadioButtonSingle->SetChecked(true);
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase5),
              (std::array{0, 0, FormMain->PanelCenter->Width(), FormMain->PanelCenter->Height()}));
    FormMain->SpeedButtonCamera4->Click();
    EXPECT_TRUE(FormMain->PanelVideoBase5->Visible());
    EXPECT_EQ(devices::SelectedCamera(), 3);
    EXPECT_EQ(host->Count("GrabThumbnail"), 0);
    // Back to four views: the live panel goes over camera 4's quadrant.
    FormMain->RadioButtonFour->SetChecked(true);
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase5), Bounds(FormMain->PanelVideoBase4));
}

// Unticking the selected camera moves to the next ticked one in button
// order (after camera 4 comes camera 1); the last ticked one cannot be
// unticked.
TEST_F(MainWindow, UntickingCamerasMovesTheSelectionAndKeepsOne)
{
    Start();
    FormMain->RadioButtonSingle->SetChecked(true);
    FormMain->CheckBoxCamera2->SetChecked(false);
    EXPECT_FALSE(FormMain->SpeedButtonCamera2->Enabled());
    FormMain->SpeedButtonCamera4->Click();
    QTest::mouseClick(FormMain->CheckBoxCamera4->Widget(), Qt::LeftButton);
    EXPECT_EQ(FormMain->CurrentCamera, FormMain->SpeedButtonCamera1);
    EXPECT_EQ(devices::SelectedCamera(), 0);
    EXPECT_FALSE(FormMain->SpeedButtonCamera4->Enabled());
    FormMain->CheckBoxCamera1->SetChecked(false);
    EXPECT_EQ(FormMain->CurrentCamera, FormMain->SpeedButtonCamera3);
    FormMain->CheckBoxCamera3->SetChecked(false);
    EXPECT_TRUE(FormMain->CheckBoxCamera3->Checked());
    EXPECT_TRUE(FormMain->SpeedButtonCamera3->Enabled());
    EXPECT_EQ(FormMain->CurrentCamera, FormMain->SpeedButtonCamera3);
    FormMain->CheckBoxCamera2->SetChecked(true);
    EXPECT_TRUE(FormMain->SpeedButtonCamera2->Enabled());
}

TEST_F(MainWindow, NextSelectableCameraStepsCyclically)
{
    MakeForms();
    TSpeedButton* b[] = {FormMain->SpeedButtonCamera1, FormMain->SpeedButtonCamera2, FormMain->SpeedButtonCamera3,
                         FormMain->SpeedButtonCamera4};
    EXPECT_EQ(FormMain->NextSelectableCamera(b[0]), 1);
    EXPECT_EQ(FormMain->NextSelectableCamera(b[3]), 0);
    b[0]->SetEnabled(false);
    EXPECT_EQ(FormMain->NextSelectableCamera(b[3]), 1);
    EXPECT_EQ(FormMain->NextSelectableCamera(nullptr), 1);  // from before the first
    for (TSpeedButton* x : {b[1], b[2], b[3]}) x->SetEnabled(false);
    EXPECT_EQ(FormMain->NextSelectableCamera(b[2]), -1);
    EXPECT_EQ(FormMain->CurrentCameraIndex(), 0);
    FormMain->CurrentCamera = nullptr;
    EXPECT_EQ(FormMain->CurrentCameraIndex(), -1);
}

// Geometry rules: 4:3 frames with a 2-pixel margin, centred; quadrants of
// half the video area.
TEST_F(MainWindow, FramesKeepFourToThreeAndQuadrantsHalveTheArea)
{
    Start();
    struct Case {
        int cw, ch;
        std::array<int, 4> frame;
    } cases[] = {
        {402, 200, {(402 - 261) / 2, 2, 261, 196}},  // wider: the height decides (196 * 4 div 3)
        {200, 400, {2, (400 - 147) / 2, 196, 147}},  // taller: the width decides
        {302, 227, {2, 2, 298, 223}},                // exactly 4:3 plus the margins: full width
    };
    for (const Case& c : cases) {
        // The video panel fills its quadrant below the 18-pixel title.
        FormMain->PanelVideoBase1->SetBounds(0, 0, c.cw, c.ch + 18);
        ASSERT_EQ(FormMain->PanelVideo1->ClientHeight(), c.ch);
        EXPECT_EQ(Bounds(FormMain->PanelFrame1), c.frame) << c.cw << "x" << c.ch;
    }
    FormMain->PanelCenter->SetAlign(alNone);
    FormMain->PanelCenter->SetBounds(0, 0, 585, 477);
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase1), (std::array{0, 0, 292, 238}));
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase2), (std::array{293, 0, 292, 238}));
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase3), (std::array{0, 239, 292, 238}));
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase4), (std::array{293, 239, 292, 238}));
    // The live panel follows in the four-monitor view.
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase5), Bounds(FormMain->PanelVideoBase1));
}

// The window starts at its minimum size with the quadrants at their
// designed size and the right and bottom panels taking the rest.
TEST_F(MainWindow, StartsAtMinimumSizeWithDesignedQuadrants)
{
    FakeHost* host = Start();
    EXPECT_EQ(FormMain->Width(), 800);
    EXPECT_EQ(FormMain->Height(), 570);
    EXPECT_EQ(FormMain->PanelRight->Width(), 800 - 2 * 4 - 2 * FormMain->PanelVideoBase1->Width());
    EXPECT_EQ(FormMain->PanelVideoBase1->Height(), FormMain->PanelCenter->Height() / 2);
    EXPECT_EQ(FormMain->PanelVideoBase1->Width(), FormMain->PanelCenter->Width() / 2);
    EXPECT_EQ(FormMain->OnTopMinWidth, 8 + FormMain->PanelCenter->Width() / 2);
    EXPECT_EQ(host->Count("SetDisplaySize"), 1);  // when PanelFrame5's window appeared
    EXPECT_FALSE(FormMain->PanelShutDown->HandleAllocated());  // hidden: no window yet
    EXPECT_EQ(FormMain->Color(), 0xEAB670);
    EXPECT_EQ(FormMain->PanelFrame3->Color(), clBlack);
}

TEST_F(MainWindow, CameraAmountShapesTheSelection)
{
    struct Case {
        int amount;
        int buttons;
        bool groupShown, single;
        std::array<bool, 4> ticked;
    } cases[] = {{1, 1, false, true, {true, false, false, false}},
                 {2, 2, true, false, {true, true, false, false}},
                 {3, 3, true, false, {true, true, true, false}},
                 {4, 4, true, false, {true, true, true, true}}};
    for (const Case& c : cases) {
        WriteConfig("[CameraAmount]\nCameraAmount=" + std::to_string(c.amount) + "\n");
        Start();
        EXPECT_EQ(FormMain->CameraButtons.size(), static_cast<size_t>(c.buttons));
        EXPECT_EQ(FormMain->GroupBox1->Visible(), c.groupShown) << c.amount;
        EXPECT_EQ(FormMain->RadioButtonSingle->Checked(), c.single) << c.amount;
        for (int i = 0; i < 4; ++i) {
            TCheckBox* box[] = {FormMain->CheckBoxCamera1, FormMain->CheckBoxCamera2, FormMain->CheckBoxCamera3,
                                FormMain->CheckBoxCamera4};
            EXPECT_EQ(box[i]->Checked(), c.ticked[static_cast<size_t>(i)]) << c.amount << " camera " << i + 1;
        }
        EXPECT_EQ(FormMain->MenuCamera4->Visible(), c.amount == 4);
        EXPECT_EQ(FormMain->MenuAuto->Visible(), c.amount > 1);
        if (c.amount == 1) {
            EXPECT_EQ(Bounds(FormMain->PanelVideoBase5)[2], FormMain->PanelCenter->Width());
        }
        if (c.amount == 2) {
            // The gap closes by half the distance between the separators.
            EXPECT_EQ(FormMain->Bevel2->Top(), 60 + 32);
            EXPECT_EQ(FormMain->CheckBoxAuto->Top(), 132 - 32);
            EXPECT_EQ(FormMain->GroupBox1->Height(), 200 - 32);
            EXPECT_FALSE(FormMain->SpeedButtonCamera3->Visible());
        }
        Restart();
    }
}

// With an interval of 3 seconds and cameras 1, 2 and 3 enabled the
// selection moves 1 -> 2 -> 3 -> 1 on every third tick of the engine.
TEST_F(MainWindow, AutomaticSwitchingCyclesThroughTheEnabledCameras)
{
    Start();
    FormMain->CheckBoxCamera4->SetChecked(false);
    FormMain->ComboBoxSec->SetItemIndex(3);
    FormMain->CheckBoxAuto->SetChecked(true);
    EXPECT_EQ(FormMain->PollInterval, 3);
    EXPECT_TRUE(FormMain->PanelInterval->Visible());
    EXPECT_TRUE(FormMain->MenuAuto->Checked());
    std::string seen;
    for (int tick = 0; tick < 9; ++tick) {
        Advance(1000);
        seen += std::to_string(FormMain->CurrentCameraIndex() + 1);
    }
    EXPECT_EQ(seen, "112223331");
    FormMain->MenuAuto->Click();  // off from the menu
    EXPECT_FALSE(FormMain->CheckBoxAuto->Checked());
    EXPECT_EQ(FormMain->PollInterval, 0);
    Advance(5000);
    EXPECT_EQ(FormMain->CurrentCameraIndex(), 0);
}

TEST_F(MainWindow, TwoCamerasAlternate)
{
    WriteConfig("[CameraAmount]\nCameraAmount=2\n");
    Start();
    FormMain->ComboBoxSec->SetItemIndex(2);
    FormMain->CheckBoxAuto->SetChecked(true);
    std::string seen;
    for (int tick = 0; tick < 6; ++tick) {
        Advance(1000);
        seen += std::to_string(FormMain->CurrentCameraIndex() + 1);
    }
    EXPECT_EQ(seen, "122112");  // a switch every second tick
}

TEST_F(MainWindow, IntervalRules)
{
    Start();
    struct Case {
        bool four;
        int min, sec;
        int interval, shownSec;
    } cases[] = {{false, 0, 0, 1, 1}, {true, 0, 0, 2, 2}, {true, 0, 1, 2, 2},
                 {false, 0, 1, 1, 1}, {true, 1, 15, 75, 15}, {false, 32, 59, 32 * 60 + 59, 59}};
    for (const Case& c : cases) {
        (c.four ? FormMain->RadioButtonFour : FormMain->RadioButtonSingle)->SetChecked(true);
        FormMain->ComboBoxMin->SetItemIndex(c.min);
        FormMain->ComboBoxSec->SetItemIndex(c.sec);
        FormMain->PollCounter = 7;
        FormMain->ComboBoxMinChange(nullptr);
        EXPECT_EQ(FormMain->PollInterval, c.interval) << c.min << ":" << c.sec;
        EXPECT_EQ(FormMain->ComboBoxSec->ItemIndex(), c.shownSec);
        EXPECT_EQ(FormMain->PollCounter, 1);
    }
}

// A stamp box writes TextOverlay, mirrors the options dialog and shows or
// hides the stamps; a tick set from code that changes nothing runs nothing.
TEST_F(MainWindow, StampBoxesWriteTheirBitsAndMirrorTheOptions)
{
    FakeHost* host = Start();
    host->calls.clear();
    FormMain->CheckBoxTime->SetChecked(false);
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kKey));
    EXPECT_EQ(reg.ReadInteger("TextOverlay"), 1 + 4);
    EXPECT_FALSE(FormProperties->CheckBoxTime->Checked());
    ASSERT_EQ(host->Count("ApplyOverlayVisibility"), 1);
    EXPECT_EQ(host->calls.back().text, "nd");
    // From the options dialog: the main window's box follows.
    QTest::mouseClick(FormProperties->CheckBoxCamNo->Widget(), Qt::LeftButton);
    EXPECT_FALSE(FormMain->CheckBoxCamNo->Checked());
    EXPECT_EQ(reg.ReadInteger("TextOverlay"), 4);
    EXPECT_EQ(host->Count("ApplyOverlayVisibility"), 2);
    FormMain->CheckBoxDate->SetChecked(true);  // no change
    EXPECT_EQ(host->Count("ApplyOverlayVisibility"), 2);
}

// The start-up step in its order: file list, preview, audio controls,
// registry settings, bitrate, timers, the three stamps, camera switch and
// camera 1, camera count, splash closed, disk check, announcement.
TEST_F(MainWindow, StartUpRunsInItsOrder)
{
    FakeHost* host = MakeForms();
    AudioSupported = true;
    std::vector<std::string> trace;
    host->onCall = [&](const std::string& what) {
        const bool lines = devices::LineTransferCount(LineRegister::Mode, Transfer::Read) > 0;
        trace.push_back(what + (FormMain->CheckBoxMute->Visible() ? " audio" : "") +
                        (FormMain->TimerAuto->Enabled() ? " timers" : "") + (lines ? " lines" : "") +
                        (FormCover ? " splash" : ""));
    };
    FormMain->Show();
    std::vector<std::string> wanted = {"SetDisplaySize splash",  // PanelFrame5's window appears
                                       "StartPreview splash",
                                       "AddTextOverlay audio timers splash",
                                       "AddTextOverlay audio timers splash",
                                       "AddTextOverlay audio timers splash",
                                       "SetOverlayText audio timers lines splash",
                                       "ShowOverlay audio timers lines splash"};
    EXPECT_EQ(trace, wanted);
    EXPECT_EQ(FormCover, nullptr);
    EXPECT_EQ(devices::SelectedCamera(), 0);
    EXPECT_EQ(FormMain->FileRows, FormMain->ListViewFiles->Height() / 17 - 1);
    EXPECT_EQ(FormMain->Bitrate, 4096);
    EXPECT_TRUE(FormMain->TimerSwitch->Enabled());
    // The stamps: camera number, time and date at their places.
    const auto& c = host->calls;
    ASSERT_GE(c.size(), 5u);
    EXPECT_EQ((std::array{c[2].text, std::to_string(c[2].a), std::to_string(c[2].b)}),
              (std::array<std::string, 3>{"1", "660", "10"}));
    EXPECT_EQ((std::array{c[3].text, std::to_string(c[3].a), std::to_string(c[3].b)}),
              (std::array<std::string, 3>{"13:05:09", "560", "505"}));
    EXPECT_EQ((std::array{c[4].text, std::to_string(c[4].a), std::to_string(c[4].b)}),
              (std::array<std::string, 3>{"2024-05-01", "560", "540"}));
    EXPECT_EQ(CamNoEffectId, 0);
    EXPECT_EQ(DateEffectId, 2);
}

// Without the settings key: quality 1, resolution 2, BMP, format MPEG4 and
// the stamp boxes as they are; with it, its values.
TEST_F(MainWindow, StartUpReadsTheSettingsKey)
{
    FakeHost* host = Start();
    EXPECT_EQ(FormProperties->ComboBoxStandard->ItemIndex(), 1);
    EXPECT_EQ(FormProperties->ComboBoxResolution->ItemIndex(), 2);
    EXPECT_EQ(FormProperties->ComboBoxFormat->ItemIndex(), 3);
    EXPECT_EQ(FormProperties->CaptureFormat, 0);
    EXPECT_TRUE(FormProperties->RadioButtonBMP->Checked());
    EXPECT_FALSE(host->calls[2].flag);  // camera number shown
    Restart();

    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    reg.WriteInteger("TextOverlay", 2);
    reg.WriteInteger("Quality", 0);
    reg.WriteInteger("Resolution", 4);
    reg.WriteInteger("PictureFormat", 1);
    reg.WriteInteger("Format", 1);
    reg.CloseKey();
    WriteConfig("[MPEG4_Bitrate_High]\n176_144=300\n");
    host = Start();
    EXPECT_FALSE(FormMain->CheckBoxCamNo->Checked());
    EXPECT_TRUE(FormMain->CheckBoxTime->Checked());
    EXPECT_FALSE(FormMain->CheckBoxDate->Checked());
    EXPECT_EQ(FormProperties->ComboBoxStandard->ItemIndex(), 0);
    EXPECT_EQ(FormProperties->ComboBoxResolution->ItemIndex(), 4);
    EXPECT_EQ(FormProperties->ComboBoxFormat->ItemIndex(), 3);
    EXPECT_EQ(FormProperties->CaptureFormat, 1);
    EXPECT_TRUE(FormProperties->RadioButtonJPG->Checked());
    EXPECT_EQ(FormMain->Bitrate, 300);
    // The stamps of unticked boxes are made hidden.
    int add = 0;
    for (const auto& call : host->calls)
        if (call.what == "AddTextOverlay") {
            EXPECT_EQ(call.flag, add++ != 1) << call.text;
        }
}

// A later showing while the preview has not started runs the start-up
// again; the splash is gone by then and must not be freed twice.
TEST_F(MainWindow, StartUpAgainWithoutTheSplash)
{
    FakeHost* host = MakeForms();
    host->previewStarts = false;
    FormMain->Show();
    EXPECT_EQ(FormCover, nullptr);
    FormMain->Hide();
    FormMain->Show();
    EXPECT_EQ(host->Count("StartPreview"), 2);
    host->previewStarts = true;
    FormMain->Hide();
    FormMain->Show();
    FormMain->Hide();
    FormMain->Show();  // started: nothing more
    EXPECT_EQ(host->Count("StartPreview"), 3);
}

// The start-up ends by announcing the window to every top-level window
// with its handle.
TEST_F(MainWindow, StartUpAnnouncesTheWindow)
{
    struct Listener {
        static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l)
        {
            if (m == RegisterWindowMessageA("CamWard has been launched!")) Seen().push_back(w);
            return DefWindowProcA(h, m, w, l);
        }
        static std::vector<WPARAM>& Seen()
        {
            static std::vector<WPARAM> seen;
            return seen;
        }
    };
    WNDCLASSA wc{};
    wc.lpfnWndProc = Listener::Proc;
    wc.lpszClassName = "MateStandIn";
    RegisterClassA(&wc);
    HWND mate = CreateWindowExA(0, "MateStandIn", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(mate, nullptr);
    Start();
    Application->ProcessMessages();
    EXPECT_EQ(Listener::Seen(), (std::vector<WPARAM>{reinterpret_cast<WPARAM>(FormMain->Handle())}));
    EXPECT_EQ(FormMain->CamWardLaunchedMsg, RegisterWindowMessageA("CamWard has been launched!"));
    EXPECT_NE(FormMain->MateLaunchedMsg, FormMain->CamWardLaunchedMsg);
    DestroyWindow(mate);
}

// The warning line stays ten engine ticks; the help page opens with the
// shell.
TEST_F(MainWindow, WarningLineLastsTenTicksAndHelpOpensThePage)
{
    Start();
    FormMain->ShowWarning("Error : 0017");
    Advance(9000);
    EXPECT_TRUE(FormMain->LabelWarning->Visible());
    Advance(1000);
    EXPECT_FALSE(FormMain->LabelWarning->Visible());
    win32::ClearRecordedCalls();
    FormMain->MenuHelp->Click();
    ASSERT_EQ(win32::RecordedCalls().size(), 1u);
    EXPECT_EQ(win32::RecordedCalls()[0].call, "ShellExecute");
    EXPECT_EQ(win32::RecordedCalls()[0].args,
              (std::vector<std::string>{"open", ExeDir + "Help\\Index.htm", "", "", std::to_string(SW_SHOWNORMAL)}));
}

TEST_F(MainWindow, AudioControlsOnlyWithAudio)
{
    FakeHost* host = Start();
    EXPECT_FALSE(FormMain->CheckBoxMute->Visible());
    FormMain->CheckBoxMute->SetChecked(true);  // audio off: nothing
    EXPECT_EQ(host->Count("SetAudioEnabled"), 0);
    Restart();

    WriteConfig("[AudioDevice]\nsupported=1\n");
    host = Start();
    EXPECT_TRUE(FormMain->CheckBoxMute->Visible() && FormMain->CheckBoxMute->Enabled());
    EXPECT_TRUE(FormMain->TrackBarVolume->Visible() && FormMain->LabelVolumeMax->Visible());
    FormMain->TrackBarVolume->SetPosition(5);
    EXPECT_EQ(host->calls.back().text, std::to_string(0.5));
    FormMain->CheckBoxMute->SetChecked(true);
    EXPECT_TRUE(host->calls.back().flag);
    EXPECT_TRUE(FormMain->LabelMute->Visible());
    FormMain->CheckBoxMute->SetChecked(false);
    EXPECT_FALSE(FormMain->LabelMute->Visible());
    EXPECT_EQ(host->calls.back().what, "SetVolume");  // the volume is applied again
}

// The recent files come from the log table, newest first, at most
// FileRows of them; "More..." shows when the list is full.
TEST_F(MainWindow, RecentFilesFromTheLogTable)
{
    Start();
    TQuery* q = DataModuleMain->QueryRecordLog;
    const int rows = FormMain->FileRows;
    for (int i = 0; i <= rows; ++i) {
        q->Close();
        q->SQL()->Clear();
        q->SQL()->Add("Insert Into RecordLog (FileName, FilePath, Description, FinishDateTime, State, Type) "
                      "Values (:n, 'C:\\Rec', 'Default', :f, 1, 1)");
        q->ParamByName("n")->SetAsString("Camera1_" + std::to_string(i) + ".bmp");
        q->ParamByName("f")->SetAsString("2024-05-01 10:00:0" + std::to_string(i));
        q->ExecSQL();
    }
    FormMain->LoadRecentFiles();
    ASSERT_EQ(FormMain->ListViewFiles->Items()->Count(), rows);
    EXPECT_EQ(FormMain->ListViewFiles->Items()->Item(0)->Caption(), "Camera1_" + std::to_string(rows) + ".bmp");
    EXPECT_EQ((*FormMain->ListViewFiles->Items()->Item(0)->SubItems())[2], "2024-05-01 10:00:0" + std::to_string(rows));
    EXPECT_TRUE(FormMain->PanelMoreFile->Visible());
}

}  // namespace
}  // namespace camward_test
