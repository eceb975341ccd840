/*
 * Builds the main window in code and ties its controls to the camera switch, the live preview and
 * the saved settings. The constructor makes the controls, connects the events and sets the
 * starting state; FormCreate then puts the first camera on screen, and FormShow starts the preview
 * and the switch hardware. One live panel, PanelVideoBase5, fills the whole area or lies over one
 * of four quadrants that hold stills. CurrentCamera, CameraSelected and CameraIndex together
 * record the chosen camera, and SpeedButtonCameraClick keeps them in step before SelectCamera
 * drives the hardware.
 */
#include "FormMain.h"

#include <algorithm>

#include "DataModuleMain.h"
#include "FormCover.h"
#include "FormProperties.h"
#include "FormQNControls.h"
#include "FormScheduleRec.h"
#include "Globals.h"
#include "RecordLog.h"
#include "SettingsKey.h"
#include "SystemCalls.h"

namespace {

constexpr TColor kWindowColor = 0xEAB670;

// The camera lines: the bit driven low for each camera (index 0..3), in the
// second (word 1) or the third (word 2) of the three values.
struct CameraLine {
    int word;
    int bit;
};
// Indexes 0, 2 and 3 use bits 2, 0 and 1 of the second value, together the mask 0x07; index 1 uses
// bit 3 of the third value, mask 0x08. InitCameraSwitch and SelectCamera repeat these masks, so a
// change in this table has to be carried over to both.
constexpr CameraLine kCameraLines[4] = {{1, 2}, {2, 3}, {1, 0}, {1, 1}};

using vcl::MakeControl;

}  // namespace

// ---- Construction ----------------------------------------------------------

TFormMain::TFormMain(TComponent* owner) : TForm(owner)
{
    // The controls must exist before ConnectEvents, which dereferences them. Once connected, the
    // resize handlers can run during the sizing below; CameraButtons is still empty then, so
    // ShowQuadView finds no current camera and returns.
    CreateControls();
    ConnectEvents();

    // 1. The frame's strips, and the right and bottom panels sized so the
    // four camera quadrants keep their designed size.
    FrameBorderWidth = PanelStyleLeft->Width();
    FrameBottomHeight = PanelStyleBottom->Height();
    FrameTopHeight = PanelStyleTop->Height();
    SetBounds(Left(), Top(), Constraints.MinWidth, Constraints.MinHeight);
    PanelRight->SetWidth(Width() - 2 * FrameBorderWidth - 2 * PanelVideoBase1->Width());
    PanelBottom->SetHeight(Height() - FrameTopHeight - FrameBottomHeight - 2 * PanelVideoBase1->Height());
    // The smallest on-top window holds half the width and half the height of the video area, which
    // is one quadrant, plus the frame strips around it.
    OnTopMinWidth = 2 * FrameBorderWidth + PanelCenter->Width() / 2;
    OnTopMinHeight = PanelCenter->Height() / 2 + FrameTopHeight + FrameBottomHeight;
    OnTopLeft = OnTopTop = -1;
    OnTop = Maximized = TitleDoubleClicked = false;

    // 2. The still frames are black, as their video panels.
    for (int i = 1; i <= 5; ++i) FramePanel(i)->SetParentColor(true);

    // 3.
    CameraButtons = {SpeedButtonCamera1};
    // Buttons are added in camera order, so a position in this vector is also the zero-based
    // camera index. CurrentCameraIndex, QuadPanels and SelectCamera depend on that match.
    if (CameraAmount > 1) CameraButtons.push_back(SpeedButtonCamera2);
    if (CameraAmount > 2) CameraButtons.push_back(SpeedButtonCamera3);
    if (CameraAmount == 4) CameraButtons.push_back(SpeedButtonCamera4);
    QuadPanels = {PanelVideoBase1, PanelVideoBase2, PanelVideoBase3, PanelVideoBase4};
    Thumbnails = {ImageFrame1, ImageFrame2, ImageFrame3, ImageFrame4};
    // No camera is current until FormCreate calls ShowFirstCamera.
    CurrentCamera = nullptr;

    // 4. Automatic switching off; the combos show 0 minutes 5 seconds.
    for (int i = 0; i <= 32; ++i) ComboBoxMin->AddItem(std::to_string(i));
    ComboBoxMin->SetItemIndex(0);
    // Both lists start at 0 and rise by one, so the index of an item is also its value.
    // ComboBoxMinChange uses the indexes directly as minutes and seconds.
    for (int i = 0; i <= 59; ++i) ComboBoxSec->AddItem(std::to_string(i));
    ComboBoxSec->SetItemIndex(ComboBoxSec->IndexOfItem("5"));
    ComboBoxSecChange(ComboBoxSec);
    // Zero stands for no automatic switching. CheckBoxAutoClick writes the same zero when its box
    // is cleared, and ComboBoxMinChange stores a real interval in seconds.
    PollInterval = 0;
    PollCounter = 1;

    // 5.
    SetColor(kWindowColor);

    // 6.
    TextDisabledCaption = "Disabled";
    TextFinished = "Finished";
    TextDisabled = "Disabled";
    TextExpired = "Expired";
    TextFrozen = "Frozen";
    TextRecording = "Recording";
    TextFine = "Fine";
    TextAttention = "Attention!";

    // 7.
    std::fill(std::begin(CameraSelected), std::end(CameraSelected), false);
    LiveViewPlaced = FileRowsChanged = MateRunning = SchedulesPending = ShutDownAnswered = false;
    CameraIndex = FileRows = Bitrate = CaptureLabelTicks = WarningTicks = PollInterval = 0;
    PollCounter = 1;
    // The answer starts as yes and a click on No clears it. ShutDownAnswered is kept apart so that
    // an unanswered question can be told from a yes.
    ShutDownConfirmed = true;
    MateWindow = nullptr;

    // 8.
    WindowProc = [this](TMessage& m) { MainWindowProc(m); };
    // Windows gives the same message number to each program that registers the same string, so
    // these texts must match the other program's letter for letter.
    CamWardLaunchedMsg = RegisterWindowMessageA("CamWard has been launched!");
    MateLaunchedMsg = RegisterWindowMessageA("Daemon of CamWard has been launched!");
    ShellOpenFailedMsg = RegisterWindowMessageA(win32::kShellOpenFailedMessage);
    // The hook sees messages sent to the application's own window, which do not pass through this
    // form's WindowProc.
    Application->HookMainWindow([this](TMessage& m) { return ApplicationHook(m); });
}

// The controls and timers are made with this form as their owner, which frees them, so nothing is
// deleted by hand here.
TFormMain::~TFormMain() = default;

// The order of the Create calls matters: CreateBottom puts its panel inside PanelClient, which
// CreateVideoArea makes. Only controls are made here; their handlers are attached afterwards by
// ConnectEvents.
void TFormMain::CreateControls()
{
    SetName("FormMain");
    SetCaption("Lantern Surveillance");
    SetBorderStyle(bsNone);
    Position = poDesktopCenter;
    Constraints.MinWidth = 800;
    Constraints.MinHeight = 570;
    SetBounds(0, 0, 801, 570);
    // The controls take the form's font unless they set their own.
    SetFont({"Liberation Sans", 8, clWindowText, 0});
    CreateFrame();
    CreateRightColumn();
    CreateVideoArea();
    CreateBottom();
    CreateMenu();

    // Both timers stay off until FormShow has called StartPreview. TimerAuto ticks once a second,
    // the unit PollInterval is kept in, and TimerSwitch sets how long the live panel can stay
    // hidden after a switch between quadrants.
    TimerAuto = new TTimer(this);
    TimerAuto->Name = "TimerAuto";
    TimerAuto->SetEnabled(false);
    TimerAuto->SetInterval(1000);
    TimerSwitch = new TTimer(this);
    TimerSwitch->Name = "TimerSwitch";
    TimerSwitch->SetEnabled(false);
    TimerSwitch->SetInterval(1200);
}

void TFormMain::CreateRightColumn()
{
    PanelRight = MakeControl<TPanel>(this, this, "PanelRight", 0, 0, 208, 544);
    PanelRight->SetAlign(alRight);
    PanelRight->SetBevelOuter(bvNone);
    PanelRight->SetParentColor(true);

    GroupBox1 = MakeControl<TGroupBox>(this, PanelRight, "GroupBox1", 4, 2, 200, 200);
    GroupBox1->SetCaption("Camera Selection : ");
    RadioButtonSingle = MakeControl<TRadioButton>(this, GroupBox1, "RadioButtonSingle", 10, 18, 150, 18);
    RadioButtonSingle->SetCaption("S&ingle Monitor");
    RadioButtonFour = MakeControl<TRadioButton>(this, GroupBox1, "RadioButtonFour", 10, 38, 150, 18);
    RadioButtonFour->SetCaption("&Four Monitors");
    RadioButtonFour->SetChecked(true);
    Bevel1 = MakeControl<TBevel>(this, GroupBox1, "Bevel1", 6, 60, 188, 2);
    Bevel1->SetShape(bsTopLine);
    const char* const buttonNames[] = {"SpeedButtonCamera1", "SpeedButtonCamera2", "SpeedButtonCamera3",
                                       "SpeedButtonCamera4"};
    const char* const boxNames[] = {"CheckBoxCamera1", "CheckBoxCamera2", "CheckBoxCamera3", "CheckBoxCamera4"};
    // These tables hold the addresses of the member pointers, so the loop can store each new
    // control in its own member. Names and addresses have to stay in the same order.
    TSpeedButton** buttons[] = {&SpeedButtonCamera1, &SpeedButtonCamera2, &SpeedButtonCamera3, &SpeedButtonCamera4};
    TCheckBox** boxes[] = {&CheckBoxCamera1, &CheckBoxCamera2, &CheckBoxCamera3, &CheckBoxCamera4};
    for (int i = 0; i < 4; ++i) {
        // Lays the cameras out two to a row. Index 2, camera 3, gets x 14 and y 94, the left place
        // of the second row.
        int x = i % 2 == 0 ? 14 : 106, y = i < 2 ? 66 : 94;
        TSpeedButton* b = MakeControl<TSpeedButton>(this, GroupBox1, buttonNames[i], x, y, 40, 24);
        b->SetCaption("&" + std::to_string(i + 1));
        // Speed buttons that share a group index other than zero release each other, so pressing
        // one camera lifts the one that was down.
        b->SetGroupIndex(1);
        *buttons[i] = b;
        TCheckBox* box = MakeControl<TCheckBox>(this, GroupBox1, boxNames[i], x + 46, y + 3, 20, 18);
        box->SetChecked(true);
        *boxes[i] = box;
    }
    Bevel2 = MakeControl<TBevel>(this, GroupBox1, "Bevel2", 6, 124, 188, 2);
    Bevel2->SetShape(bsTopLine);
    CheckBoxAuto = MakeControl<TCheckBox>(this, GroupBox1, "CheckBoxAuto", 6, 132, 192, 18);
    CheckBoxAuto->SetCaption("Enable turning focus &automatically.");
    CheckBoxAuto->SetFont({"Liberation Sans", 7, clWindowText, 0});
    PanelInterval = MakeControl<TPanel>(this, GroupBox1, "PanelInterval", 10, 156, 184, 28);
    PanelInterval->SetBevelOuter(bvNone);
    // The interval panel appears when CheckBoxAutoClick finds the automatic box ticked.
    PanelInterval->SetVisible(false);
    ComboBoxMin = MakeControl<TComboBox>(this, PanelInterval, "ComboBoxMin", 0, 3, 50, 22);
    ComboBoxMin->SetStyle(csDropDownList);
    LabelMin = MakeControl<TLabel>(this, PanelInterval, "LabelMin", 54, 7, 30, 16);
    LabelMin->SetCaption("Min");
    ComboBoxSec = MakeControl<TComboBox>(this, PanelInterval, "ComboBoxSec", 92, 3, 50, 22);
    ComboBoxSec->SetStyle(csDropDownList);
    LabelSec = MakeControl<TLabel>(this, PanelInterval, "LabelSec", 146, 7, 30, 16);
    LabelSec->SetCaption("Sec");

    struct Command {
        TSpeedButton** button;
        const char* name;
        const char* caption;
    } commands[] = {{&SpeedButtonCapture, "SpeedButtonCapture", "&Capture"},
                    {&SpeedButtonRecord, "SpeedButtonRecord", "&Record"},
                    {&SpeedButtonSchedule, "SpeedButtonSchedule", "&Schedule"},
                    {&SpeedButtonOptions, "SpeedButtonOptions", "&Options"},
                    {&SpeedButtonLogs, "SpeedButtonLogs", "&Logs"},
                    {&SpeedButtonHelp, "SpeedButtonHelp", "&Help"}};
    for (int i = 0; i < 6; ++i) {
        // Two columns and three rows, 32 pixels apart. Index 3, the Options button, lands at x 106
        // and y 206 + 32 = 238.
        TSpeedButton* b = MakeControl<TSpeedButton>(this, PanelRight, commands[i].name, i % 2 == 0 ? 4 : 106,
                                             206 + (i / 2) * 32, 98, 28);
        b->SetCaption(commands[i].caption);
        *commands[i].button = b;
    }

    GroupBoxStamp = MakeControl<TGroupBox>(this, PanelRight, "GroupBoxStamp", 4, 304, 200, 42);
    GroupBoxStamp->SetCaption("Stamp On Video : ");
    CheckBoxCamNo = MakeControl<TCheckBox>(this, GroupBoxStamp, "CheckBoxCamNo", 4, 18, 100, 18);
    CheckBoxCamNo->SetCaption("Camera NO.");
    CheckBoxDate = MakeControl<TCheckBox>(this, GroupBoxStamp, "CheckBoxDate", 104, 18, 48, 18);
    CheckBoxDate->SetCaption("Date");
    CheckBoxTime = MakeControl<TCheckBox>(this, GroupBoxStamp, "CheckBoxTime", 152, 18, 46, 18);
    CheckBoxTime->SetCaption("Time");
    for (TCheckBox* box : {CheckBoxCamNo, CheckBoxDate, CheckBoxTime}) box->SetChecked(true);

    ListViewFiles = MakeControl<TListView>(this, PanelRight, "ListViewFiles", 4, 350, 200, 136);
    ListViewFiles->AddColumn("Recent Files :", 243);
    ListViewFiles->SetReadOnly(true);
    ListViewFiles->SetRowSelect(true);
    ListViewFiles->SetGridLines(true);
    ListViewFiles->Tag = 1;
    PanelMoreFile = MakeControl<TPanel>(this, PanelRight, "PanelMoreFile", 4, 488, 200, 16);
    PanelMoreFile->SetBevelOuter(bvNone);
    PanelMoreFile->SetParentColor(true);
    PanelMoreFile->SetVisible(false);
    LabelMoreFile = MakeControl<TLabel>(this, PanelMoreFile, "LabelMoreFile", 150, 0, 48, 16);
    LabelMoreFile->SetCaption("More...");
    LabelMoreFile->SetCursor(crHandPoint);
    LabelMoreFile->SetFont({"Liberation Sans", 8, clBlue, fsUnderline});

    PanelAudio = MakeControl<TPanel>(this, PanelRight, "PanelAudio", 4, 506, 200, 34);
    PanelAudio->SetBevelOuter(bvNone);
    PanelAudio->SetParentColor(true);
    CheckBoxMute = MakeControl<TCheckBox>(this, PanelAudio, "CheckBoxMute", 2, 8, 60, 18);
    CheckBoxMute->SetCaption("&Mute");
    LabelVolumeMin = MakeControl<TLabel>(this, PanelAudio, "LabelVolumeMin", 66, 9, 8, 16);
    LabelVolumeMin->SetCaption("-");
    TrackBarVolume = MakeControl<TTrackBar>(this, PanelAudio, "TrackBarVolume", 76, 4, 108, 26);
    TrackBarVolume->SetMin(0);
    TrackBarVolume->SetMax(10);
    TrackBarVolume->SetPosition(0);
    LabelVolumeMax = MakeControl<TLabel>(this, PanelAudio, "LabelVolumeMax", 188, 9, 10, 16);
    LabelVolumeMax->SetCaption("+");
    // The audio controls start hidden and disabled; FormShow brings them out when AudioSupported
    // is set.
    for (TControl* c : std::initializer_list<TControl*>{CheckBoxMute, TrackBarVolume, LabelVolumeMin, LabelVolumeMax}) {
        c->SetVisible(false);
        c->SetEnabled(false);
    }
}

// Makes five nested stacks of base, title, video area and 4:3 frame. The first four are the fixed
// quadrants with a still image each; the fifth carries the live picture and is moved over them by
// ShowSingleView and ShowQuadView.
void TFormMain::CreateVideoArea()
{
    PanelClient = MakeControl<TPanel>(this, this, "PanelClient", 0, 0, 584, 544);
    PanelClient->SetAlign(alClient);
    PanelClient->SetBevelOuter(bvNone);
    PanelClient->SetParentColor(true);
    PanelCenter = MakeControl<TPanel>(this, PanelClient, "PanelCenter", 0, 0, 584, 476);
    PanelCenter->SetAlign(alClient);
    PanelCenter->SetBevelOuter(bvNone);
    PanelCenter->SetParentColor(true);

    TPanel** bases[] = {&PanelVideoBase1, &PanelVideoBase2, &PanelVideoBase3, &PanelVideoBase4, &PanelVideoBase5};
    TPanel** titles[] = {&PanelCameraNum1, &PanelCameraNum2, &PanelCameraNum3, &PanelCameraNum4, &PanelCameraNum5};
    TPanel** videos[] = {&PanelVideo1, &PanelVideo2, &PanelVideo3, &PanelVideo4, &PanelVideo5};
    TPanel** frames[] = {&PanelFrame1, &PanelFrame2, &PanelFrame3, &PanelFrame4, &PanelFrame5};
    TImage** images[] = {&ImageFrame1, &ImageFrame2, &ImageFrame3, &ImageFrame4};
    for (int i = 0; i < 5; ++i) {
        std::string n = std::to_string(i + 1);
        // Quadrants are 292 by 238 with a one-pixel gap, so the right column starts at 293 and the
        // lower row at 239. Index 3 gets both; index 4, the live panel, starts at 0, 0 over the
        // first quadrant.
        int left = i == 1 || i == 3 ? 293 : 0, top = i >= 2 && i < 4 ? 239 : 0;
        TPanel* base = MakeControl<TPanel>(this, PanelCenter, ("PanelVideoBase" + n).c_str(), left, top, 292, 238);
        base->SetBevelOuter(bvNone);
        TPanel* title = MakeControl<TPanel>(this, base, ("PanelCameraNum" + n).c_str(), 0, 0, 292, 18);
        title->SetAlign(alTop);
        // The live panel starts with the title of camera 1, and later takes the title of whichever
        // quadrant is selected.
        title->SetCaption("Camera " + (i < 4 ? n : std::string("1")));
        title->SetBevelOuter(bvLowered);
        TPanel* video = MakeControl<TPanel>(this, base, ("PanelVideo" + n).c_str(), 0, 18, 292, 220);
        // The title is aligned to the top, so the video area fills what remains of the base
        // beneath it.
        video->SetAlign(alClient);
        video->SetBevelOuter(bvNone);
        video->SetColor(clBlack);
        TPanel* frame = MakeControl<TPanel>(this, video, ("PanelFrame" + n).c_str(), 2, 2, 288, 216);
        frame->SetBevelOuter(bvNone);
        *bases[i] = base;
        *titles[i] = title;
        *videos[i] = video;
        *frames[i] = frame;
        // The live frame gets no image: FormShow hands its window handle to the preview. The
        // images table also has just four entries, so this test keeps the index inside it.
        if (i < 4) {
            TImage* image = MakeControl<TImage>(this, frame, ("ImageFrame" + n).c_str(), 0, 0, 288, 216);
            image->SetAlign(alClient);
            image->Stretch = true;
            *images[i] = image;
        }
    }
    // Its parent is the live video area, so the question moves with the live panel and disappears
    // whenever that panel is hidden.
    PanelShutDown = MakeControl<TPanel>(this, PanelVideo5, "PanelShutDown", 14, 52, 262, 112);
    PanelShutDown->SetVisible(false);
    auto shutLabel = [this](const char* name, const char* caption, int x, int y, int w) {
        TLabel* l = MakeControl<TLabel>(this, PanelShutDown, name, x, y, w, 16);
        l->SetCaption(caption);
        return l;
    };
    LabelShutAttention = shutLabel("LabelShutAttention", "Attention!", 8, 6, 120);
    LabelShutAttention->SetFont({"Liberation Sans", 9, clRed, fsBold});
    LabelShutText = shutLabel("LabelShutText", "This computer will be shut down ", 8, 28, 162);
    LabelShutIn = shutLabel("LabelShutIn", "in", 170, 28, 12);
    LabelShutSeconds = shutLabel("LabelShutSeconds", "30 ", 184, 28, 22);
    LabelShutSeconds->SetFont({"Liberation Sans", 8, clRed, fsBold});
    LabelShutUnit = shutLabel("LabelShutUnit", "Seconds.", 206, 28, 52);
    LabelShutSave = shutLabel("LabelShutSave", "Please save your documents in advance.", 8, 48, 246);
    LabelShutAsk = shutLabel("LabelShutAsk", "Are you sure to shut down?", 8, 68, 246);
    LabelShutYes = shutLabel("LabelShutYes", "Yes", 66, 90, 40);
    LabelShutYes->SetCursor(crHandPoint);
    LabelShutYes->SetFont({"Liberation Sans", 8, clBlue, fsUnderline});
    LabelShutNo = shutLabel("LabelShutNo", "No", 166, 90, 40);
    LabelShutNo->SetCursor(crHandPoint);
    LabelShutNo->SetFont({"Liberation Sans", 8, clBlue, fsUnderline});
}

void TFormMain::CreateBottom()
{
    PanelBottom = MakeControl<TPanel>(this, PanelClient, "PanelBottom", 0, 476, 584, 68);
    PanelBottom->SetAlign(alBottom);
    PanelBottom->SetBevelOuter(bvNone);
    PanelBottom->SetParentColor(true);
    // The last argument decides whether a label is visible from the start. The status labels begin
    // hidden, while the disk and remaining-time labels are shown with empty text.
    auto label = [this](const char* name, const char* caption, int x, int y, int w, TColor color, bool shown) {
        TLabel* l = MakeControl<TLabel>(this, PanelBottom, name, x, y, w, 16);
        l->SetCaption(caption);
        l->SetFont({"Liberation Sans", 8, color, fsBold});
        l->SetVisible(shown);
        return l;
    };
    LabelRecording = label("LabelRecording", "Recording...", 8, 4, 84, clRed, false);
    LabelSchedule = label("LabelSchedule", "[Schedule]", 96, 4, 76, clRed, false);
    LabelCapture = label("LabelCapture", "Captured !", 176, 4, 76, clBlue, false);
    LabelMute = label("LabelMute", "Mute", 256, 4, 40, clRed, false);
    LabelFreeDisk = label("LabelFreeDisk", "", 8, 24, 260, clWindowText, true);
    LabelRemainTime = label("LabelRemainTime", "", 272, 24, 190, clWindowText, true);
    PanelWarning = MakeControl<TPanel>(this, PanelBottom, "PanelWarning", 4, 44, 456, 22);
    PanelWarning->SetBevelOuter(bvNone);
    PanelWarning->SetParentColor(true);
    LabelWarning = MakeControl<TLabel>(this, PanelWarning, "LabelWarning", 4, 3, 448, 16);
    LabelWarning->SetFont({"Liberation Sans", 9, clRed, fsBold});
    LabelWarning->SetVisible(false);
    Image1 = MakeControl<TImage>(this, PanelBottom, "Image1", 470, 2, 110, 64);
    // Stretch together with Proportional scales the logo to fit the 110 by 64 box without
    // distorting it, and Center places it in the middle of any space left over.
    Image1->Stretch = true;
    Image1->Proportional = true;
    Image1->Center = true;
}

void TFormMain::CreateMenu()
{
    PopupMenuFrame = new TPopupMenu(this);
    PopupMenuFrame->Name = "PopupMenuFrame";
    // Items are appended as they are made, so the order of the calls below is the order in the
    // menu.
    auto item = [this](const char* name, const char* caption) {
        auto* m = new TMenuItem(this);
        m->Name = name;
        m->SetCaption(caption);
        PopupMenuFrame->Items()->Add(m);
        return m;
    };
    MenuCamera1 = item("MenuCamera1", "Camera &1");
    MenuCamera2 = item("MenuCamera2", "Camera &2");
    MenuCamera3 = item("MenuCamera3", "Camera &3");
    MenuCamera4 = item("MenuCamera4", "Camera &4");
    // A caption of a single dash makes the item a separator line.
    MenuLine1 = item("MenuLine1", "-");
    MenuAuto = item("MenuAuto", "Turning focus &automatically");
    MenuLine2 = item("MenuLine2", "-");
    MenuCapture = item("MenuCapture", "&Capture");
    MenuRecord = item("MenuRecord", "&Record");
    MenuSchedule = item("MenuSchedule", "&Schedule");
    MenuOptions = item("MenuOptions", "&Options");
    MenuLogs = item("MenuLogs", "Logs");
    MenuLine3 = item("MenuLine3", "-");
    MenuHelp = item("MenuHelp", "&Help");
}

// Attaches the handlers once the controls have been made. The lambdas capture this form, and the
// numbered ones also capture their camera or panel number by value, because the loop variable is
// gone when the event fires.
void TFormMain::ConnectEvents()
{
    OnCreate = [this](TObject* s) { FormCreate(s); };
    OnShow = [this](TObject* s) { FormShow(s); };
    OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
    OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
    for (int n = 1; n <= 4; ++n) {
        // One handler serves the button, the still picture and the menu item of a camera, so all
        // three ways of choosing it follow the same path through SpeedButtonCameraClick.
        auto click = [this, n](TObject*) { SpeedButtonCameraClick(n); };
        CameraButton(n)->OnClick = click;
        Thumbnail(n)->OnClick = click;
        CameraMenuItem(n)->OnClick = click;
        CameraBox(n)->OnClick = [this, n](TObject*) { CheckBoxCameraClick(n); };
    }
    RadioButtonFour->OnClick = [this](TObject* s) { RadioButtonFourClick(s); };
    RadioButtonSingle->OnClick = [this](TObject* s) { RadioButtonSingleClick(s); };
    PanelCenter->OnResize = [this](TObject* s) { PanelCenterResize(s); };
    for (int n = 1; n <= 5; ++n) VideoPanel(n)->OnResize = [this, n](TObject*) { PanelVideoResize(n); };
    // Both panels lead to the same handler, which reads the size of PanelFrame5 whichever of the
    // two was resized.
    PanelFrame5->OnResize = [this](TObject* s) { PanelFrame5Resize(s); };
    PanelShutDown->OnResize = [this](TObject* s) { PanelFrame5Resize(s); };
    TimerSwitch->SetOnTimer([this](TObject* s) { TimerSwitchTimer(s); });
    TimerAuto->SetOnTimer([this](TObject* s) { TimerAutoTimer(s); });
    CheckBoxAuto->OnClick = [this](TObject* s) { CheckBoxAutoClick(s); };
    MenuAuto->OnClick = [this](TObject* s) { MenuAutoClick(s); };
    ComboBoxMin->OnChange = [this](TObject* s) { ComboBoxMinChange(s); };
    ComboBoxSec->OnChange = [this](TObject* s) { ComboBoxSecChange(s); };
    CheckBoxCamNo->OnClick = [this](TObject* s) { CheckBoxCamNoClick(s); };
    CheckBoxDate->OnClick = [this](TObject* s) { CheckBoxDateClick(s); };
    CheckBoxTime->OnClick = [this](TObject* s) { CheckBoxTimeClick(s); };
    CheckBoxMute->OnClick = [this](TObject* s) { CheckBoxMuteClick(s); };
    TrackBarVolume->OnChange = [this](TObject* s) { TrackBarVolumeChange(s); };
    SpeedButtonCapture->OnClick = [this](TObject* s) { SpeedButtonCaptureClick(s); };
    SpeedButtonRecord->OnClick = [this](TObject* s) { SpeedButtonRecordClick(s); };
    SpeedButtonSchedule->OnClick = [this](TObject* s) { SpeedButtonScheduleClick(s); };
    SpeedButtonOptions->OnClick = [this](TObject* s) { SpeedButtonOptionsClick(s); };
    SpeedButtonLogs->OnClick = [this](TObject* s) { SpeedButtonLogsClick(s); };
    SpeedButtonHelp->OnClick = [this](TObject* s) { SpeedButtonHelpClick(s); };
    LabelMoreFile->OnClick = [this](TObject* s) { LabelMoreFileClick(s); };
    ListViewFiles->OnDblClick = [this](TObject* s) { ListViewFilesDblClick(s); };
    ListViewFiles->OnResize = [this](TObject* s) { ListViewFilesResize(s); };
    // The comparison result goes back to the list through the last argument, which is passed on by
    // reference.
    ListViewFiles->OnCompare = [this](TObject* s, TListItem* a, TListItem* b, int d, int& c) {
        ListViewFilesCompare(s, a, b, d, c);
    };
    ListViewFiles->OnSelectItem = [this](TObject* s, TListItem* i, bool on) { ListViewFilesSelectItem(s, i, on); };
    // The menu commands call the handlers of the buttons, so menu and buttons cannot drift apart.
    MenuCapture->OnClick = [this](TObject* s) { SpeedButtonCaptureClick(s); };
    MenuRecord->OnClick = [this](TObject* s) { SpeedButtonRecordClick(s); };
    MenuSchedule->OnClick = [this](TObject* s) { SpeedButtonScheduleClick(s); };
    MenuOptions->OnClick = [this](TObject* s) { SpeedButtonOptionsClick(s); };
    MenuLogs->OnClick = [this](TObject* s) { SpeedButtonLogsClick(s); };
    MenuHelp->OnClick = [this](TObject* s) { SpeedButtonHelpClick(s); };
    PanelWarning->OnResize = [this](TObject* s) { PanelWarningResize(s); };
    LabelShutYes->OnClick = [this](TObject* s) { LabelShutYesClick(s); };
    LabelShutNo->OnClick = [this](TObject* s) { LabelShutNoClick(s); };
}

// Takes a camera number from 1 to 4, not an index, and does not check it; any other value reads
// outside the array. CameraBox, CameraMenuItem and Thumbnail follow the same rule.
TSpeedButton* TFormMain::CameraButton(int camera) const
{
    TSpeedButton* const all[] = {SpeedButtonCamera1, SpeedButtonCamera2, SpeedButtonCamera3, SpeedButtonCamera4};
    return all[camera - 1];
}

TCheckBox* TFormMain::CameraBox(int camera) const
{
    TCheckBox* const all[] = {CheckBoxCamera1, CheckBoxCamera2, CheckBoxCamera3, CheckBoxCamera4};
    return all[camera - 1];
}

TMenuItem* TFormMain::CameraMenuItem(int camera) const
{
    TMenuItem* const all[] = {MenuCamera1, MenuCamera2, MenuCamera3, MenuCamera4};
    return all[camera - 1];
}

// Counts from 1, unlike the Thumbnails member, which SpeedButtonCameraClick indexes with the
// zero-based CameraIndex.
TImage* TFormMain::Thumbnail(int camera) const
{
    TImage* const all[] = {ImageFrame1, ImageFrame2, ImageFrame3, ImageFrame4};
    return all[camera - 1];
}

// Accepts 1 to 5, where 5 is the live panel. FramePanel uses the same numbering, so
// PanelVideoResize can pair the two.
TPanel* TFormMain::VideoPanel(int video) const
{
    TPanel* const all[] = {PanelVideo1, PanelVideo2, PanelVideo3, PanelVideo4, PanelVideo5};
    return all[video - 1];
}

TPanel* TFormMain::FramePanel(int video) const
{
    TPanel* const all[] = {PanelFrame1, PanelFrame2, PanelFrame3, PanelFrame4, PanelFrame5};
    return all[video - 1];
}

// ---- Creation and the start-up step ----------------------------------------

void TFormMain::FormCreate(TObject*)
{
    Application->OnDeactivate = [this](TObject* s) { ApplicationDeactivate(s); };
    Application->OnMinimize = [this](TObject* s) { ApplicationMinimize(s); };
    Application->OnRestore = [this](TObject* s) { ApplicationRestore(s); };
    // ShowFirstCamera places the live panel itself, so the flag is set to keep the timer from
    // placing it again.
    LiveViewPlaced = true;
    // The JPEG logo wins when both exist.
    std::string logo;
    if (FileExists(ExeDir + "Logo\\DefaultLogo.bmp")) logo = ExeDir + "Logo\\DefaultLogo.bmp";
    if (FileExists(ExeDir + "Logo\\DefaultLogo.Jpg")) logo = ExeDir + "Logo\\DefaultLogo.Jpg";
    // With neither logo file installed the image is left empty.
    if (!logo.empty()) Image1->Picture()->LoadFromFile(logo);
    // This only prepares the screen. The switch hardware is set for camera 1 later, in FormShow,
    // once the preview has started.
    ShowFirstCamera();
}

// Runs the start-up steps in an order they depend on: StartPreview comes before the camera switch,
// whose methods return at once while Started is false. The number of file rows is the list height
// divided by 17, less one; a height of 136 gives 136 / 17 - 1 = 7.
void TFormMain::FormShow(TObject*)
{
    // A later showing runs the start-up again only while the preview has
    // not started.
    if (FormQNControls->Started) {
        // A repeated showing still has to remove the splash if it is there; setting the pointer to
        // null keeps a later pass from deleting it twice.
        if (FormCover) {
            delete FormCover;
            FormCover = nullptr;
        }
        return;
    }
    // 2.
    FileRows = ListViewFiles->Height() / 17 - 1;
    RecordPrefix.clear();
    RecoverInterruptedRecording();
    LoadRecentFiles();
    // 3.
    FormQNControls->StartPreview(PanelFrame5->Handle());
    // 4.
    if (AudioSupported) {
        for (TControl* c : std::initializer_list<TControl*>{CheckBoxMute, TrackBarVolume}) {
            c->SetEnabled(true);
            c->SetVisible(true);
        }
        LabelVolumeMin->SetVisible(true);
        LabelVolumeMax->SetVisible(true);
    }
    // 5.
    int quality = 1, resolution = 2, pictureFormat = 0;
    // The values set just above stand in for a key or value that is absent, so an empty registry
    // gives standard 1, resolution 2 and BMP pictures.
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (reg.OpenKeyReadOnly(kSettingsKey)) {
        if (reg.ValueExists("TextOverlay")) {
            // Bit 1 is the camera number, bit 2 the time and bit 4 the date, the same layout
            // CheckBoxCamNoClick writes. A stored 5 therefore ticks camera number and date and
            // clears the time.
            int bits = reg.ReadInteger("TextOverlay");
            CheckBoxCamNo->SetChecked(bits & 1);
            CheckBoxTime->SetChecked(bits & 2);
            CheckBoxDate->SetChecked(bits & 4);
        }
        if (reg.ValueExists("Quality")) quality = reg.ReadInteger("Quality");
        if (reg.ValueExists("Resolution")) resolution = reg.ReadInteger("Resolution");
        if (reg.ValueExists("PictureFormat")) pictureFormat = reg.ReadInteger("PictureFormat");
        reg.CloseKey();
    }
    FormProperties->ComboBoxStandard->SetItemIndex(quality);
    FormProperties->ComboBoxResolution->SetItemIndex(resolution);
    FormProperties->CaptureFormat = pictureFormat;
    // Zero means BMP; any other stored number selects JPG.
    if (pictureFormat == 0) FormProperties->RadioButtonBMP->SetChecked(true);
    else FormProperties->RadioButtonJPG->SetChecked(true);
    FormProperties->ComboBoxFormat->SetItemIndex(3);
    // 6.
    LoadBitrate();
    // 7.
    TimerSwitch->SetEnabled(true);
    TimerAuto->SetEnabled(true);
    // 8.
    CamNoEffectId = FormQNControls->AddTextOverlay("1", 660, 10, !CheckBoxCamNo->Checked());
    // The overlays are created whether or not their boxes are ticked, with the last argument true
    // for a hidden one. Ticking a box later then only has to change the visibility of an existing
    // overlay.
    TimeEffectId = FormQNControls->AddTextOverlay(TimeToStr(Time()), 560, 505, !CheckBoxTime->Checked());
    DateEffectId = FormQNControls->AddTextOverlay(DateToStr(Date()), 560, 540, !CheckBoxDate->Checked());
    // 9.
    InitCameraSwitch();
    // SelectCamera writes the camera number into the overlay CamNoEffectId, so that overlay must
    // exist by now. The button is down because ShowFirstCamera pressed it in FormCreate.
    if (SpeedButtonCamera1->Down()) SelectCamera(0);
    // 10.
    ApplyCameraAmount();
    // 11. The splash may be gone already: the start-up runs again at a later
    // showing while the preview has not started.
    if (FormCover) {
        FormCover->Close();
        delete FormCover;
        FormCover = nullptr;
    }
    // 12.
    FormProperties->CheckDiskSpace();
    // 13.
    PostMessageA(HWND_BROADCAST, CamWardLaunchedMsg, reinterpret_cast<WPARAM>(Handle()), 0);
}

// ---- The camera switch -----------------------------------------------------

void TFormMain::InitCameraSwitch()
{
    // Prepares the lines that choose a camera, first their mode and then their direction. Each
    // step reads the present values and writes them back with the camera bits set, so the other
    // bits keep their state. Without capture or a running preview nothing is touched.
    if (!FormQNControls->CaptureEnabled || !FormQNControls->Started) return;
    TQNIOControl* io = FormQNControls->CamSwitch;
    LONG status = 0;
    io->InitializeVideoDevice(CameraVID, CameraPID, status);
    // This call is taken as successful when it gives 1, whereas the vendor calls below succeed
    // with 0.
    if (status != 1) return;
    SHORT first = 1, second = 1, third = 1;
    // The status still holds 1 from the initialization, which the next test would take for an
    // error, so it is cleared first.
    status = 0;
    io->GetVendorMode(first, second, third, status);
    if (status != 0) {
        ShowWarning("Error : 0001");
        return;
    }
    // The masks cover the bits in kCameraLines. If the second value was read as 0x40, it is
    // written as 0x47; a third value of 0 becomes 0x08. The first value goes back as it was read.
    io->SetVendorMode(first, static_cast<SHORT>(second | 0x07), static_cast<SHORT>(third | 0x08), status);
    first = second = third = 1;
    io->GetVendorDir(first, second, third, status);
    if (status != 0) {
        ShowWarning("Error:0002");
        return;
    }
    // The same camera bits are set in the direction values, and the rest are again kept.
    io->SetVendorDir(first, static_cast<SHORT>(second | 0x07), static_cast<SHORT>(third | 0x08), status);
}

// Switches the hardware to a zero-based camera and updates the number stamped on the video. An
// index outside 0 to 3, such as the -1 of CurrentCameraIndex, is ignored, as is a call before the
// preview runs; CameraIndex then keeps its old value.
void TFormMain::SelectCamera(int index)
{
    if (!FormQNControls->CaptureEnabled || !FormQNControls->Started || index < 0 || index > 3) return;
    CameraIndex = index;
    TQNIOControl* io = FormQNControls->CamSwitch;
    SHORT first = 1, second = 1, third = 1;
    LONG status = 0;
    io->GetVendorLevel(first, second, third, status);
    if (status != 0) {
        ShowWarning("Error : 0003");
        return;
    }
    // All the camera lines are raised first so that lowering one leaves a single camera selected.
    // The mask 0x47 also raises bit 6, which no entry in kCameraLines uses. Unsigned words keep
    // the bit operations free of sign effects.
    WORD words[3] = {static_cast<WORD>(first), static_cast<WORD>(second | 0x47), static_cast<WORD>(third | 0x08)};
    // Index 0 clears bit 2 of the second word, turning 0x47 into 0x43. Index 1 clears bit 3 of the
    // third word instead and leaves the second at 0x47.
    words[kCameraLines[index].word] &= static_cast<WORD>(~(1u << kCameraLines[index].bit));
    io->SetVendorLevel(static_cast<SHORT>(words[0]), static_cast<SHORT>(words[1]), static_cast<SHORT>(words[2]),
                       status);
    // The stamp shows the camera number counted from 1. Its visibility is then set again from the
    // check box, so a changed text does not bring back a stamp the user turned off.
    FormQNControls->SetOverlayText(CamNoEffectId, std::to_string(index + 1));
    if (CheckBoxCamNo->Checked()) FormQNControls->ShowOverlay(CamNoEffectId);
    else FormQNControls->HideOverlay(CamNoEffectId);
}

// Gives the zero-based position of the current button, or -1 when no camera is current or its
// button is not among those in use. Callers must not index with the result before ruling out -1.
int TFormMain::CurrentCameraIndex() const
{
    auto it = std::find(CameraButtons.begin(), CameraButtons.end(), CurrentCamera);
    return CurrentCamera && it != CameraButtons.end() ? static_cast<int>(it - CameraButtons.begin()) : -1;
}

// Looks for the next enabled camera after the given one, wrapping round at the end. From index 2
// of four it tries 3, 0 and 1. The steps stop one short of the full circle, so the button itself
// is not offered; with a single camera the result is -1.
int TFormMain::NextSelectableCamera(TSpeedButton* button) const
{
    auto it = std::find(CameraButtons.begin(), CameraButtons.end(), button);
    int start = it == CameraButtons.end() ? -1 : static_cast<int>(it - CameraButtons.begin());
    const int count = static_cast<int>(CameraButtons.size());
    for (int step = 1; step < count; ++step) {
        int i = ((start + step) % count + count) % count;
        if (CameraButtons[static_cast<size_t>(i)]->Enabled()) return i;
    }
    return -1;
}

// The common path for choosing a camera, from a click or from CheckBoxCameraClick. A camera whose
// box is cleared, or which is already selected, is ignored, so a repeated click does not grab a
// still or disturb the hardware.
void TFormMain::SpeedButtonCameraClick(int camera)
{
    if (!CameraBox(camera)->Checked() || CameraSelected[camera - 1]) return;
    TSpeedButton* button = CameraButton(camera);
    // The click may have come from the menu or a still picture, in which case the button has not
    // been pressed yet.
    button->SetDown(true);
    PanelCameraNum5->SetCaption(
        (camera == 1 ? PanelCameraNum1 : camera == 2 ? PanelCameraNum2 : camera == 3 ? PanelCameraNum3 : PanelCameraNum4)
            ->Caption());
    // Must be set before CurrentCameraIndex is called below, as that looks up this pointer.
    CurrentCamera = button;
    for (int i = 0; i < 4; ++i) {
        // Exactly one entry ends up true, and the menu ticks follow it.
        CameraSelected[i] = i == camera - 1;
        CameraMenuItem(i + 1)->SetChecked(i == camera - 1);
    }
    if (RadioButtonSingle->Checked()) {
        SelectCamera(CurrentCameraIndex());
        // The single view has no quadrant to refresh, so the panel is only hidden and shown again
        // at full size.
        PanelVideoBase5->SetVisible(false);
        ShowSingleView();
    } else {
        // The still of the camera being left goes into its quadrant; the live
        // panel stays hidden until the next placement tick so the moment of
        // switching is not seen.
        FormQNControls->GrabThumbnail(CameraIndex);
        // CameraIndex still names the camera being left, because SelectCamera changes it only
        // further down; moving that call up would put the still into the wrong quadrant. When the
        // file is absent, the quadrant keeps the picture it had.
        std::string thumbnail = ExeDir + CameraNames[static_cast<size_t>(CameraIndex)] + ".bmp";
        if (FileExists(thumbnail)) Thumbnails[static_cast<size_t>(CameraIndex)]->Picture()->LoadFromFile(thumbnail);
        PanelVideoBase5->SetVisible(false);
        SelectCamera(CurrentCameraIndex());
        // Hands the placing to TimerSwitchTimer, which shows the live panel over the new quadrant
        // on its next tick.
        LiveViewPlaced = false;
    }
}

// Keeps each camera button enabled only while its box is ticked, and makes sure at least one
// camera stays selectable. Clearing the box of the current camera first moves on to another: with
// camera 3 current and camera 4 enabled, the view goes to 4 and then button 3 is disabled.
void TFormMain::CheckBoxCameraClick(int camera)
{
    TSpeedButton* button = CameraButton(camera);
    TCheckBox* box = CameraBox(camera);
    if (box->Checked()) {
        button->SetEnabled(true);
        return;
    }
    if (button != CurrentCamera) {
        button->SetEnabled(false);
        return;
    }
    // The search goes by the Enabled state of the buttons, which mirrors the boxes.
    int i = NextSelectableCamera(button);
    if (i == -1) {
        // The last enabled camera cannot be switched off.
        box->SetChecked(true);
        return;
    }
    // Click runs the normal selection path, so the hardware, titles and menu ticks change as they
    // would for a user's click.
    CurrentCamera = CameraButtons[static_cast<size_t>(i)];
    CurrentCamera->Click();
    button->SetEnabled(false);
}

// Does the bookkeeping of SpeedButtonCameraClick for camera 1, but without grabbing a still or
// driving the switch, since the preview is not running yet. It does nothing if camera 1 is
// unticked or already selected.
void TFormMain::ShowFirstCamera()
{
    if (!CheckBoxCamera1->Checked() || CameraSelected[0]) return;
    SpeedButtonCamera1->SetDown(true);
    PanelCameraNum5->SetCaption(PanelCameraNum1->Caption());
    CurrentCamera = SpeedButtonCamera1;
    for (int i = 0; i < 4; ++i) {
        CameraSelected[i] = i == 0;
        CameraMenuItem(i + 1)->SetChecked(i == 0);
    }
    if (RadioButtonFour->Checked()) ShowQuadView();
    else ShowSingleView();
}

// ---- Views -----------------------------------------------------------------

void TFormMain::ShowSingleView()
{
    // The live panel is stretched over the whole of PanelCenter. The quadrants are covered, not
    // hidden, so returning to the four-camera view only means shrinking this panel again.
    PanelVideoBase5->SetBounds(0, 0, PanelCenter->ClientWidth(), PanelCenter->ClientHeight());
    PanelVideoBase5->SetVisible(true);
}

// Copies the bounds of the current camera's quadrant to the live panel. Without a current camera
// the panel is left as it is, which is the case while the window is being constructed.
void TFormMain::ShowQuadView()
{
    int index = CurrentCameraIndex();
    if (index < 0) return;
    TPanel* quad = QuadPanels[static_cast<size_t>(index)];
    PanelVideoBase5->SetBounds(quad->Left(), quad->Top(), quad->Width(), quad->Height());
    PanelVideoBase5->SetVisible(true);
}

// Changing the view only moves the live panel; the selected camera stays the same.
void TFormMain::RadioButtonFourClick(TObject*) { ShowQuadView(); }

void TFormMain::RadioButtonSingleClick(TObject*) { ShowSingleView(); }

// Divides the area into four with a one-pixel gap. A width of 584 and height of 476 give quadrants
// of 292 by 238, the lower right one starting at 293, 239. The live panel copies those bounds, so
// it is placed after them.
void TFormMain::PanelCenterResize(TObject*)
{
    const int w = PanelCenter->Width() / 2, h = PanelCenter->Height() / 2;
    PanelVideoBase1->SetBounds(0, 0, w, h);
    PanelVideoBase2->SetBounds(w + 1, 0, w, h);
    PanelVideoBase3->SetBounds(0, h + 1, w, h);
    PanelVideoBase4->SetBounds(w + 1, h + 1, w, h);
    if (RadioButtonFour->Checked()) ShowQuadView();
    else ShowSingleView();
}

// Fits the largest 4:3 frame into a video area with a margin of at least 2 pixels. An area of 292
// by 220 compares 872 with 870, so the width decides: 288 by 216 at 2, 2.
void TFormMain::PanelVideoResize(int video)
{
    TPanel* area = VideoPanel(video);
    TPanel* frame = FramePanel(video);
    const int cw = area->ClientWidth(), ch = area->ClientHeight();
    // Cross-multiplying compares the ratios in whole numbers. An area of 584 by 300 gives 1192
    // against 1746, so the height decides: 296 high, 296 * 4 / 3 = 394 wide, and 95 from the left.
    if (4 * (ch - 2) < 3 * (cw - 2)) {
        // Wider than 4:3: the height decides.
        int height = ch - 4, width = height * 4 / 3;
        frame->SetBounds((cw - width) / 2, 2, width, height);
    } else {
        int width = cw - 4, height = width * 3 / 4;
        frame->SetBounds(2, (ch - height) / 2, width, height);
    }
}

// The preview draws into this panel's window and has to be told the new size whenever the panel
// changes.
void TFormMain::PanelFrame5Resize(TObject*)
{
    FormQNControls->SetDisplaySize(PanelFrame5->Width(), PanelFrame5->Height());
}

// The timer keeps running, but a tick does nothing unless a camera switch has cleared
// LiveViewPlaced.
void TFormMain::TimerSwitchTimer(TObject*)
{
    if (!LiveViewPlaced) PlaceLiveView();
}

// In single view the flag is left alone, because the panel already fills the area. If the user
// then goes back to four monitors, the next tick places the panel again.
void TFormMain::PlaceLiveView()
{
    if (RadioButtonSingle->Checked()) return;
    ShowQuadView();
    LiveViewPlaced = true;
}

// Removes the controls of cameras that are not fitted; four cameras keep the designed layout. An
// amount of 0 or less is treated like one camera.
void TFormMain::ApplyCameraAmount()
{
    if (CameraAmount <= 1) {
        GroupBox1->SetVisible(false);
        for (TMenuItem* m : {MenuCamera1, MenuCamera2, MenuCamera3, MenuCamera4, MenuAuto}) m->SetVisible(false);
        CheckBoxCamera1->SetChecked(true);
        for (TCheckBox* box : {CheckBoxCamera2, CheckBoxCamera3, CheckBoxCamera4}) box->SetChecked(false);
        // Set along with the view itself, because PanelCenterResize reads the radio buttons to
        // decide how to place the live panel next time.
        RadioButtonSingle->SetChecked(true);
        ShowSingleView();
    } else if (CameraAmount == 2) {
        for (int n : {3, 4}) {
            CameraMenuItem(n)->SetVisible(false);
            CameraBox(n)->SetVisible(false);
            CameraButton(n)->SetVisible(false);
            CameraBox(n)->SetChecked(false);
        }
        // The second row of buttons is gone, so what lies below it moves up by half the distance
        // between the two lines. With the lines at 60 and 124 that is 32: the lower line goes to
        // 92, the automatic box from 132 to 100, and the group shrinks from 200 to 168.
        const int d = (Bevel2->Top() - Bevel1->Top()) / 2;
        Bevel2->SetTop(Bevel1->Top() + d);
        CheckBoxAuto->SetTop(CheckBoxAuto->Top() - d);
        PanelInterval->SetTop(PanelInterval->Top() - d);
        GroupBox1->SetHeight(GroupBox1->Height() - d);
    } else if (CameraAmount == 3) {
        // Camera 3 still needs the second row, so nothing is moved up here.
        MenuCamera4->SetVisible(false);
        CheckBoxCamera4->SetVisible(false);
        SpeedButtonCamera4->SetVisible(false);
        CheckBoxCamera4->SetChecked(false);
    }
}

// ---- Automatic switching, stamps, audio --------------------------------------

void TFormMain::CheckBoxAutoClick(TObject*)
{
    PanelInterval->SetVisible(CheckBoxAuto->Checked());
    MenuAuto->SetChecked(CheckBoxAuto->Checked());
    // Takes the interval from the combos and restarts the count, so the first switch does not
    // depend on an old counter value.
    if (CheckBoxAuto->Checked()) ComboBoxMinChange(nullptr);
    else PollInterval = 0;
}

// Flips the box and then calls its handler directly. The handler works only from the box's state,
// so it does no harm if it runs more than once.
void TFormMain::MenuAutoClick(TObject*)
{
    CheckBoxAuto->SetChecked(!CheckBoxAuto->Checked());
    CheckBoxAutoClick(nullptr);
}

// Turns the two combos into seconds and raises intervals that are too short: at least 1 second, or
// 2 with four monitors. With both at 0 and four monitors, the seconds go to 1 and then to 2. Two
// minutes and 5 seconds become 125.
void TFormMain::ComboBoxMinChange(TObject*)
{
    if (ComboBoxMin->ItemIndex() == 0 && ComboBoxSec->ItemIndex() == 0) ComboBoxSec->SetItemIndex(1);
    // A four-monitor switch needs the 1200 ms placement tick.
    if (RadioButtonFour->Checked() && ComboBoxMin->ItemIndex() == 0 && ComboBoxSec->ItemIndex() == 1)
        ComboBoxSec->SetItemIndex(2);
    PollInterval = ComboBoxMin->ItemIndex() * 60 + ComboBoxSec->ItemIndex();
    // Counting starts afresh, so time already counted against the old interval is dropped.
    PollCounter = 1;
}

void TFormMain::CheckBoxCamNoClick(TObject*)
{
    // Packs the three boxes into one number for FormShow to unpack at the next start. Camera
    // number and date without time give 1 + 4 = 5.
    const int v = (CheckBoxCamNo->Checked() ? 1 : 0) + 2 * (CheckBoxTime->Checked() ? 1 : 0) +
                  4 * (CheckBoxDate->Checked() ? 1 : 0);
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    // The second argument creates the key when it does not exist. If it cannot be opened the
    // choice is not saved, but the options window and the overlays below still follow it.
    if (reg.OpenKey(kSettingsKey, true)) {
        reg.WriteInteger("TextOverlay", v);
        reg.CloseKey();
    }
    // Made after the main window: absent while the forms are still made.
    if (FormProperties) {
        FormProperties->CheckBoxCamNo->SetChecked(CheckBoxCamNo->Checked());
        FormProperties->CheckBoxTime->SetChecked(CheckBoxTime->Checked());
        FormProperties->CheckBoxDate->SetChecked(CheckBoxDate->Checked());
    }
    if (FormQNControls)
        FormQNControls->ApplyOverlayVisibility(CheckBoxCamNo->Checked(), CheckBoxTime->Checked(), CheckBoxDate->Checked());
}

void TFormMain::CheckBoxMuteClick(TObject*)
{
    if (!AudioSupported) return;
    FormQNControls->SetAudioEnabled(CheckBoxMute->Checked());
    LabelMute->SetVisible(CheckBoxMute->Checked());
    // Unmuting applies the volume at the slider's present position.
    if (!CheckBoxMute->Checked()) TrackBarVolumeChange(nullptr);
}

void TFormMain::TrackBarVolumeChange(TObject*)
{
    if (!AudioSupported) return;
    // The slider runs from 0 to 10 and the volume from 0 to 1, so position 7 gives 0.7. Without
    // the cast, integer division would turn each position below 10 into 0.
    FormQNControls->SetVolume(static_cast<double>(TrackBarVolume->Position()) / TrackBarVolume->Max());
}

// ---- Buttons, menu, warning line -------------------------------------------

void TFormMain::ShowOnTopIfNeeded(TForm* form)
{
    form->Show();
    // While the main window stays on top, an ordinary window would open behind it, so the new one
    // is made topmost too, at the position and size it already has.
    if (OnTop)
        SetWindowPos(form->Handle(), HWND_TOPMOST, form->Left(), form->Top(), form->Width(), form->Height(),
                     SWP_SHOWWINDOW);
}

void TFormMain::SpeedButtonScheduleClick(TObject*) { ShowOnTopIfNeeded(FormScheduleRec); }

void TFormMain::SpeedButtonOptionsClick(TObject*) { ShowOnTopIfNeeded(FormProperties); }

void TFormMain::SpeedButtonLogsClick(TObject*) { ShowOnTopIfNeeded(RecordLog); }

void TFormMain::LabelMoreFileClick(TObject*) { RecordLog->Show(); }

void TFormMain::SpeedButtonHelpClick(TObject*)
{
    std::string page = ExeDir + "Help\\" + "Index.htm";
    OpenWithShell(page);
}

// ShellExecute reports success with a value above 32, and smaller values are error codes. A
// success is only provisional here, so it is remembered for ShellOpenFailed; an error is reported
// at once.
void TFormMain::OpenWithShell(const std::string& file)
{
    const auto code =
        reinterpret_cast<std::intptr_t>(ShellExecuteA(Handle(), "open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (code > 32) {
        // The desktop's opener may still find that nothing opens the file;
        // the shell then says so later, by the value it answered here.
        constexpr size_t kRemembered = 16;
        // The list is kept to 16 entries. The seventeenth pushes out the oldest, and a late
        // failure of that one would no longer be reported.
        ShellOpens.emplace_back(code, file);
        if (ShellOpens.size() > kRemembered) ShellOpens.pop_front();
        return;
    }
    ReportOpenFailure(file, code);
}

// Finds the file belonging to a late failure by the value ShellExecute returned for it. If several
// entries share that value the oldest is taken, and an unknown value is ignored.
void TFormMain::ShellOpenFailed(std::intptr_t started, std::intptr_t code)
{
    for (auto it = ShellOpens.begin(); it != ShellOpens.end(); ++it) {
        if (it->first != started) continue;
        // The name is copied because erasing the entry destroys it. The entry goes before the
        // message box opens, as the box processes messages and another failure could arrive
        // meanwhile and change the list.
        const std::string file = it->second;
        ShellOpens.erase(it);
        ReportOpenFailure(file, code);
        return;
    }
}

void TFormMain::ReportOpenFailure(const std::string& file, std::intptr_t code)
{
    // A missing file and a missing folder share one text. Codes not named here fall through to the
    // last one.
    const char* why = code == SE_ERR_FNF || code == SE_ERR_PNF ? "the file was not found."
                      : code == SE_ERR_ACCESSDENIED           ? "access is denied."
                                                              : "no program on this computer opens it.";
    Application->MessageBox("Cannot open " + file + ": " + why, TextAttention, MB_OK | MB_ICONSTOP);
}

// Leaves 4 pixels on either side of the label, so a panel 456 wide gives a label of 448, the width
// it was created with.
void TFormMain::PanelWarningResize(TObject*) { LabelWarning->SetWidth(PanelWarning->Width() - 8); }

void TFormMain::LabelShutYesClick(TObject*)
{
    ShutDownConfirmed = true;
    ShutDownAnswered = true;
    PanelShutDown->SetVisible(false);
}

// Besides recording the answer, a No clears the shutdown option in the options window, so that
// window shows the choice as withdrawn.
void TFormMain::LabelShutNoClick(TObject*)
{
    ShutDownConfirmed = false;
    ShutDownAnswered = true;
    PanelShutDown->SetVisible(false);
    FormProperties->CheckBoxShutDown->SetChecked(false);
}

// Shows one warning at a time: a new text replaces the old one and sets the tick count back to 10.
// The sound is played synchronously, so the call returns after it has finished, or at once if the
// sound driver is busy.
void TFormMain::ShowWarning(const std::string& text)
{
    WarningTicks = 10;
    LabelWarning->SetCaption(text);
    LabelWarning->SetVisible(true);
    PlaySoundA("SystemHand", nullptr, SND_ALIAS | SND_SYNC | SND_NOWAIT);
}
