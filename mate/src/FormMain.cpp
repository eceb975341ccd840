#include "FormMain.h"

#include <cstring>

#include "CompanionMessages.h"
#include "Globals.h"
#include "win32/clock.h"
#include "win32/message.h"
#include "win32/system.h"
#include "win32/window.h"

namespace {

constexpr const char* kSettingsKey = "\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0";
constexpr const char* kTrayTip = "CamWardMate";
constexpr const char* kTrayPicture = "TrayIcon.bmp";

template <typename T>
T* Make(TComponent* owner, TWinControl* parent, const char* name, int left, int top, int width, int height)
{
    T* control = new T(owner);
    control->SetName(name);
    control->SetBounds(left, top, width, height);
    control->SetParent(parent);
    return control;
}

}  // namespace

// The application's message boxes, as the editor asks and tells.
class TFormMain::Dialogs : public schedule::EditorDialogs {
public:
    int MessageBox(std::string_view text, std::string_view caption, unsigned flags) override
    {
        return Application->MessageBox(text, caption, flags);
    }
    void ShowMessage(std::string_view text) override { ::ShowMessage(text); }
};

// ---- Construction ----------------------------------------------------------

TFormMain::TFormMain(TComponent* owner) : TForm(owner)
{
    CreateControls();
    rows_ = std::make_unique<schedule::ListViewRows>(ListViewSchedule);
    table_ = std::make_unique<schedule::ScheduleTable>(QuerySchedule);
    dialogs_ = std::make_unique<Dialogs>();
    editor_ = std::make_unique<schedule::ScheduleEditor>(*rows_, *table_, *dialogs_);
    editor_->CameraNames = CameraNames;
    editor_->CameraAmount = CameraAmount;

    LoadMessageTexts();
    CamWardRunning = Exiting = LaunchedForSchedule = TrayIconAdded = false;
    CamWardWindow = nullptr;
    WindowProc = [this](TMessage& m) { MainWindowProc(m); };
    CamWardLaunchedMsg = RegisterWindowMessageA(kCamWardLaunchedMessage);
    MateLaunchedMsg = RegisterWindowMessageA(kMateLaunchedMessage);
    Application->HookMainWindow([this](TMessage& m) { return ApplicationHook(m); });
    ConnectEvents();
}

TFormMain::~TFormMain()
{
    // OnDestroy runs in the base destructor, after these members are gone.
    if (OnDestroy) {
        TNotifyEvent handler = std::move(OnDestroy);
        OnDestroy = nullptr;
        try {
            handler(this);
        } catch (...) {
        }
    }
    if (trayIcon_ != nullptr) DestroyIcon(trayIcon_);
}

void TFormMain::LoadMessageTexts()
{
    schedule::EditorTexts& t = Texts;
    t.Status = {"Unknown", "Finished", "Recording", "Disabled", "Expired", "Frozen", "Fine"};
    t.Attention = "Attention";
    t.WeeklyCaption = RadioButtonWeek->Caption();
    t.RecordCount = "Items count:";
    t.ZeroLength = "Record time can't be zero!";
    t.NoWeekday = "Please specify recording date in the <Timing/Repeat mode>!";
    t.SaveWhileRecording =
        "Current item is in process of recording! Please stop recording first before modifying it.";
    t.ConfirmUpdate = "Are you sure to override current recording information?";
    t.DeleteWhileRecording = "Current item is in process of recording! Please stop recording first before delete it.";
    t.ConfirmDelete = "Are you sure to delete current recording information?";
    t.Blank = "Blank record";
    t.SelectedFinished = "Current recording has been finished.";
    t.SelectedRecording = "Current item is in process of recording.";
    t.SelectedExpired = "This record item is already overdue at present.";
    t.SelectedDisabled = "The channel specified in current reservation doesn't exist!";
    t.SelectedFrozen = "Recording time in current item is conflicting with one of the above items.";
    // Loaded with the others, shown nowhere.
    TextChannelEmpty = "Channel NO can't be empty!";
    TextYes = "Yes";
    TextNo = "No";
    TextDeleteTrayFailed = "Delete tray icon failed";
    if (editor_) editor_->Texts = Texts;
}

void TFormMain::CreateControls()
{
    SetName("FormMain");
    SetCaption("Lantern Surveillance  Record  Mate");
    SetBorderStyle(bsSingle);
    Position = poDesktopCenter;
    SetBounds(0, 0, 590, 467);
    SetFont({"Liberation Sans", 8, clWindowText, 0});

    ToolBarMain = Make<TToolBar>(this, this, "ToolBarMain", 0, 0, 590, 29);
    ToolBarMain->SetAlign(alTop);
    int left = 2;
    auto button = [&](TToolButton*& b, const char* name, const char* caption, int width) {
        b = Make<TToolButton>(this, ToolBarMain, name, left, 2, width, 25);
        b->SetCaption(caption);
        left += width + 2;
    };
    button(ToolButtonNew, "ToolButtonNew", "New", 50);
    button(ToolButtonSave, "ToolButtonSave", "Save", 50);
    button(ToolButtonDelete, "ToolButtonDelete", "Delete", 50);
    button(ToolButtonUp, "ToolButtonUp", "Up", 50);
    button(ToolButtonDown, "ToolButtonDown", "Down", 50);
    button(ToolButtonCamWard, "ToolButtonCamWard", "Cam Ward", 70);
    // Up and Down stay enabled until the first selection sets them.
    ToolButtonNew->SetEnabled(false);
    ToolButtonDelete->SetEnabled(false);

    ListViewSchedule = Make<TListView>(this, this, "ListViewSchedule", 0, 29, 590, 200);
    ListViewSchedule->ViewStyle = vsReport;
    ListViewSchedule->SetReadOnly(true);
    ListViewSchedule->SetRowSelect(true);
    ListViewSchedule->SetMultiSelect(false);
    ListViewSchedule->SetGridLines(true);
    ListViewSchedule->AddColumn("CameraNo", 66);
    ListViewSchedule->AddColumn("Interval", 55, taCenter);
    ListViewSchedule->AddColumn("Record Date", 90, taCenter);
    ListViewSchedule->AddColumn("Begin Time", 60, taCenter);
    ListViewSchedule->AddColumn("Length", 60, taCenter);
    ListViewSchedule->AddColumn("Status", 50, taCenter);
    ListViewSchedule->AddColumn("Reference File Name", 168, taCenter);

    // Timing.
    GroupBoxTiming = Make<TGroupBox>(this, this, "GroupBoxTiming", 6, 232, 290, 140);
    GroupBoxTiming->SetCaption("Date/Time Settings : ");
    RadioButtonDay = Make<TRadioButton>(this, GroupBoxTiming, "RadioButtonDay", 12, 18, 80, 17);
    RadioButtonDay->SetCaption("Once ");
    RadioButtonWeek = Make<TRadioButton>(this, GroupBoxTiming, "RadioButtonWeek", 100, 18, 80, 17);
    RadioButtonWeek->SetCaption("Weekly");
    const struct {
        TCheckBox** box;
        const char* name;
        const char* caption;
    } days[] = {{&CheckBoxMonday, "CheckBoxMonday", "Mon."},       {&CheckBoxTuesday, "CheckBoxTuesday", "Tues."},
                {&CheckBoxWednesday, "CheckBoxWednesday", "Wed."}, {&CheckBoxThursday, "CheckBoxThursday", "Thurs."},
                {&CheckBoxFriday, "CheckBoxFriday", "Friday"},     {&CheckBoxSaturday, "CheckBoxSaturday", "Sat."},
                {&CheckBoxSunday, "CheckBoxSunday", "Sunday"}};
    for (int i = 0; i < 7; ++i) {
        *days[i].box = Make<TCheckBox>(this, GroupBoxTiming, days[i].name, 12 + i % 4 * 68, 42 + i / 4 * 20, 64, 17);
        (*days[i].box)->SetCaption(days[i].caption);
    }
    // Over the weekday boxes while "Once" is ticked.
    PanelDate = Make<TPanel>(this, GroupBoxTiming, "PanelDate", 8, 38, 276, 42);
    PanelDate->SetBevelOuter(bvNone);
    DateTimePickerDay = Make<TDateTimePicker>(this, PanelDate, "DateTimePickerDay", 4, 3, 200, 21);
    DateTimePickerDay->SetKind(dtkDate);
    DateTimePickerDay->SetDateFormat(dfLong);
    LabelBeginTime = Make<TLabel>(this, GroupBoxTiming, "LabelBeginTime", 12, 90, 64, 15);
    LabelBeginTime->SetCaption("Begin At : ");
    DateTimePickerBeginTime = Make<TDateTimePicker>(this, GroupBoxTiming, "DateTimePickerBeginTime", 80, 86, 100, 21);
    DateTimePickerBeginTime->SetKind(dtkTime);
    LabelRecordTime = Make<TLabel>(this, GroupBoxTiming, "LabelRecordTime", 12, 116, 64, 15);
    LabelRecordTime->SetCaption("Length : ");
    DateTimePickerRecordTime = Make<TDateTimePicker>(this, GroupBoxTiming, "DateTimePickerRecordTime", 80, 112, 100, 21);
    DateTimePickerRecordTime->SetKind(dtkTime);

    // Camera.
    GroupBoxCamera = Make<TGroupBox>(this, this, "GroupBoxCamera", 302, 232, 282, 72);
    GroupBoxCamera->SetCaption("Camera No : ");
    ComboBoxChannelNo = Make<TComboBox>(this, GroupBoxCamera, "ComboBoxChannelNo", 10, 26, 100, 21);
    ComboBoxChannelNo->SetStyle(csDropDownList);
    GroupBoxInterval = Make<TGroupBox>(this, GroupBoxCamera, "GroupBoxInterval", 120, 10, 154, 54);
    GroupBoxInterval->SetCaption("Interval : ");
    ComboBoxMin = Make<TComboBox>(this, GroupBoxInterval, "ComboBoxMin", 8, 22, 44, 21);
    ComboBoxMin->SetStyle(csDropDownList);
    LabelMin = Make<TLabel>(this, GroupBoxInterval, "LabelMin", 55, 26, 22, 15);
    LabelMin->SetCaption("Min");
    ComboBoxSec = Make<TComboBox>(this, GroupBoxInterval, "ComboBoxSec", 80, 22, 44, 21);
    ComboBoxSec->SetStyle(csDropDownList);
    LabelSec = Make<TLabel>(this, GroupBoxInterval, "LabelSec", 127, 26, 22, 15);
    LabelSec->SetCaption("Sec");

    // Prefix.
    GroupBoxPrefix = Make<TGroupBox>(this, this, "GroupBoxPrefix", 302, 308, 282, 64);
    GroupBoxPrefix->SetCaption("Prefix of FileName :  ");
    EditHeadLabel = Make<TEdit>(this, GroupBoxPrefix, "EditHeadLabel", 10, 26, 262, 21);
    EditHeadLabel->SetMaxLength(32);

    // Compression.
    GroupBoxCompression = Make<TGroupBox>(this, this, "GroupBoxCompression", 6, 376, 578, 68);
    GroupBoxCompression->SetCaption("Compression Settings : ");
    auto combo = [&](TLabel*& label, const char* labelName, const char* caption, TComboBox*& box, const char* boxName,
                     int left, int labelWidth) {
        label = Make<TLabel>(this, GroupBoxCompression, labelName, left, 30, labelWidth, 15);
        label->SetCaption(caption);
        box = Make<TComboBox>(this, GroupBoxCompression, boxName, left + labelWidth, 26, 100, 21);
        box->SetStyle(csDropDownList);
    };
    combo(LabelQuality, "LabelQuality", "Quality : ", ComboBoxQuality, "ComboBoxQuality", 12, 52);
    combo(LabelCprsFormat, "LabelCprsFormat", "Format : ", ComboBoxCprsFormat, "ComboBoxCprsFormat", 186, 48);
    combo(LabelResolution, "LabelResolution", "Resolution : ", ComboBoxResolution, "ComboBoxResolution", 358, 64);
    // The format is never chosen here.
    ComboBoxCprsFormat->SetEnabled(false);

    StatusBarSchedule = Make<TStatusBar>(this, this, "StatusBarSchedule", 0, 448, 590, 19);
    StatusBarSchedule->SetAlign(alBottom);
    StatusBarSchedule->AddPanel(120);
    StatusBarSchedule->AddPanel(500, taRightJustify);
    StatusBarSchedule->SetPanelText(1, "Blank.");

    QuerySchedule = new TQuery(this);
    QuerySchedule->Name = "QuerySchedule";
    QuerySchedule->DatabaseName = "Surveillance";

    // The tray's picture lies beside the program.
    ImageTray = new TImage(this);
    ImageTray->SetName("ImageTray");
    ImageTray->SetVisible(false);
    if (FileExists(ExeDir + kTrayPicture)) ImageTray->Picture()->LoadFromFile(ExeDir + kTrayPicture);
    trayIcon_ = vcl::IconFromPicture(*ImageTray->Picture());

    PopupMenuMain = new TPopupMenu(this);
    PopupMenuMain->Name = "PopupMenuMain";
    auto item = [&](TMenuItem*& m, const char* name, const char* caption) {
        m = new TMenuItem(this);
        m->Name = name;
        m->SetCaption(caption);
        PopupMenuMain->Items()->Add(m);
    };
    item(MenuShow, "MenuShow", "Main window");
    item(MenuLaunch, "MenuLaunch", "Launch lantern surveillance");
    item(MenuLine, "MenuLine", "-");
    item(MenuExit, "MenuExit", "Exit");

    TimerScheduleRecord = new TTimer(this);
    TimerScheduleRecord->Name = "TimerScheduleRecord";
    TimerScheduleRecord->SetInterval(1000);
    TimerAddTrayIcon = new TTimer(this);
    TimerAddTrayIcon->Name = "TimerAddTrayIcon";
    TimerAddTrayIcon->SetInterval(800);
    TimerAddTrayIcon->SetEnabled(false);
}

void TFormMain::ConnectEvents()
{
    OnCreate = [this](TObject* s) { FormCreate(s); };
    OnShow = [this](TObject* s) { FormShow(s); };
    OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
    OnDestroy = [this](TObject* s) { FormDestroy(s); };
    TimerScheduleRecord->SetOnTimer([this](TObject* s) { TimerScheduleRecordTimer(s); });
    TimerAddTrayIcon->SetOnTimer([this](TObject* s) { TimerAddTrayIconTimer(s); });
    MenuShow->OnClick = [this](TObject* s) { MenuShowClick(s); };
    MenuLaunch->OnClick = [this](TObject* s) { MenuLaunchClick(s); };
    MenuExit->OnClick = [this](TObject* s) { MenuExitClick(s); };
    PopupMenuMain->OnPopup = [this](TObject* s) { PopupMenuMainPopup(s); };
    ToolButtonCamWard->OnClick = [this](TObject* s) { ToolButtonCamWardClick(s); };
    ToolButtonNew->OnClick = [this](TObject* s) { ToolButtonNewClick(s); };
    ToolButtonSave->OnClick = [this](TObject* s) { ToolButtonSaveClick(s); };
    ToolButtonDelete->OnClick = [this](TObject* s) { ToolButtonDeleteClick(s); };
    ToolButtonUp->OnClick = [this](TObject* s) { ToolButtonUpClick(s); };
    ToolButtonDown->OnClick = [this](TObject* s) { ToolButtonDownClick(s); };
    ListViewSchedule->OnSelectItem = [this](TObject* s, TListItem* i, bool on) { ListViewScheduleSelectItem(s, i, on); };
    RadioButtonDay->OnClick = [this](TObject* s) { RadioButtonDayClick(s); };
    RadioButtonWeek->OnClick = [this](TObject* s) { RadioButtonWeekClick(s); };
    const TNotifyEvent changed = [this](TObject* s) { DateTimePickerDayChange(s); };
    for (int d = 1; d <= 7; ++d) WeekDayBox(d)->OnClick = changed;
    DateTimePickerDay->OnChange = changed;
    DateTimePickerBeginTime->OnChange = changed;
    DateTimePickerRecordTime->OnChange = changed;
    EditHeadLabel->OnChange = changed;
    ComboBoxChannelNo->OnChange = [this](TObject* s) { ComboBoxChannelNoChange(s); };
    ComboBoxMin->OnChange = [this](TObject* s) { ComboBoxMinChange(s); };
    ComboBoxSec->OnChange = [this](TObject* s) { ComboBoxSecChange(s); };
    ComboBoxQuality->OnChange = [this](TObject* s) { ComboBoxQualityChange(s); };
    ComboBoxCprsFormat->OnChange = [this](TObject* s) { ComboBoxCprsFormatChange(s); };
    ComboBoxResolution->OnChange = [this](TObject* s) { ComboBoxResolutionChange(s); };
}

// ---- Creation, showing, the tray ---------------------------------------------

void TFormMain::ReadCompressionSettings()
{
    int quality = 1, format = 3, resolution = 1;
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (reg.OpenKeyReadOnly(kSettingsKey)) {
        if (reg.ValueExists("Quality")) quality = reg.ReadInteger("Quality");
        if (reg.ValueExists("Format")) format = reg.ReadInteger("Format");
        if (reg.ValueExists("Resolution")) resolution = reg.ReadInteger("Resolution");
        reg.CloseKey();
    }
    ComboBoxQuality->SetItemIndex(quality);
    ComboBoxCprsFormat->SetItemIndex(format);
    ComboBoxResolution->SetItemIndex(resolution);
}

void TFormMain::FormCreate(TObject*)
{
    // 1.
    RadioButtonDay->SetChecked(true);
    for (int i = 0; i <= 32; ++i) ComboBoxMin->AddItem(std::to_string(i));
    ComboBoxMin->SetItemIndex(0);
    for (int i = 0; i <= 59; ++i) ComboBoxSec->AddItem(std::to_string(i));
    ComboBoxSec->SetItemIndex(5);
    ComboBoxSecChange(ComboBoxSec);
    DateTimePickerDay->SetDate(Date());
    // 2.
    for (const std::string& name : QualityNames) ComboBoxQuality->AddItem(name);
    for (const std::string& name : FormatNames) ComboBoxCprsFormat->AddItem(name);
    for (const TResolution& r : ResolutionTable)
        ComboBoxResolution->AddItem(std::to_string(r.Width) + "*" + std::to_string(r.Height));
    // 3.
    ReadCompressionSettings();
    // 4.
    WeekDayBox(DayOfWeek(Date()))->SetChecked(true);
    DateTimePickerBeginTime->SetDateTime(Now() + StrToTime("00:30:00"));
    // 5.
    TrayIconAdded = AddTrayIcon();
    // 6.
    FillChannelList();
    LoadSchedule();
    // 7. Into the tray as soon as the window has been shown.
    PostMessageA(Handle(), WM_MATE_HIDE, 0, 0);
}

void TFormMain::FormShow(TObject*)
{
    PostMessageA(HWND_BROADCAST, MateLaunchedMsg, reinterpret_cast<WPARAM>(Handle()), 0);
    ListViewSchedule->SetSelected(nullptr);
    DateTimePickerDay->SetDate(Date());
    DateTimePickerBeginTime->SetDateTime(Now() + StrToTime("00:30:00"));
    if (!TrayIconAdded) TimerAddTrayIcon->SetEnabled(true);
}

bool TFormMain::AddTrayIcon()
{
    NOTIFYICONDATAA data{};
    data.cbSize = sizeof data;
    data.hWnd = Handle();
    data.uID = kTrayIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = WM_TRAYICON;
    std::strncpy(data.szTip, kTrayTip, sizeof data.szTip - 1);
    data.hIcon = trayIcon_;
    return Shell_NotifyIconA(NIM_ADD, &data) != FALSE;
}

void TFormMain::TimerAddTrayIconTimer(TObject*)
{
    if (!TrayIconAdded) TrayIconAdded = AddTrayIcon();
    if (TrayIconAdded) TimerAddTrayIcon->SetEnabled(false);
}

void TFormMain::FormDestroy(TObject*)
{
    // An icon that never made it into the tray has nothing to remove.
    if (!TrayIconAdded) return;
    NOTIFYICONDATAA data{};
    data.cbSize = sizeof data;
    data.hWnd = Handle();
    data.uID = kTrayIconId;
    if (Shell_NotifyIconA(NIM_DELETE, &data))
        TrayIconAdded = false;
    else
        ShowMessage(TextDeleteTrayFailed);
}

void TFormMain::FormCloseQuery(TObject*, bool& CanClose)
{
    if (Exiting) return;
    Hide();
    CanClose = false;
}

void TFormMain::MenuShowClick(TObject*) { Show(); }

void TFormMain::MenuLaunchClick(TObject*) { LaunchCamWard(); }

void TFormMain::ToolButtonCamWardClick(TObject*) { LaunchCamWard(); }

void TFormMain::MenuExitClick(TObject*)
{
    Exiting = true;
    if (CamWardWindow != nullptr) PostMessageA(CamWardWindow, WM_MATE_EXITING, 0, 0);
    Close();
}

void TFormMain::PopupMenuMainPopup(TObject*)
{
    MenuShow->SetEnabled(!CamWardRunning);
    MenuLaunch->SetEnabled(!CamWardRunning);
}

// ---- CamWard ------------------------------------------------------------------

void TFormMain::LaunchCamWard()
{
    if (CamWardRunning) return;
    const std::string program = ExeDir + "CamWard.exe";
    if (!FileExists(program)) return;
    HINSTANCE started = ShellExecuteA(Handle(), nullptr, program.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Only a start the shell made counts; CamWard still has to announce
    // itself before the start is taken as done (CheckCamWard).
    if (reinterpret_cast<std::intptr_t>(started) <= 32) return;
    CamWardRunning = true;
    LaunchPending = true;
    LaunchTick = GetTickCount();
    Hide();
}

void TFormMain::CloseRunningCamWard()
{
    if (CamWardRunning) PostMessageA(CamWardWindow, WM_CAMWARD_CLOSE, 0, 0);
}

void TFormMain::ReloadSettings()
{
    ReadCompressionSettings();
    FillChannelList();
    LoadSchedule();
}

void TFormMain::ForgetCamWard()
{
    CamWardRunning = false;
    LaunchedForSchedule = false;
    LaunchPending = false;
    CamWardWindow = nullptr;
    ReloadSettings();
}

void TFormMain::CheckCamWard()
{
    if (!CamWardRunning) return;
    if (LaunchPending) {
        // It failed to start, or ended before it could say so.
        if (GetTickCount() - LaunchTick >= kLaunchConfirmMs) ForgetCamWard();
        return;
    }
    // It ended without closing (a crash): the next reservation must not
    // wait for a close message that never comes.
    if (CamWardWindow != nullptr && !IsWindow(CamWardWindow)) ForgetCamWard();
}

bool TFormMain::ReservationStillDue()
{
    const schedule::StatusTexts& s = Texts.Status;
    for (int i = 0; i < rows_->Count(); ++i) {
        const std::string status = rows_->SubItem(i, schedule::siStatus);
        if (status != s.Fine && status != s.Recording && status != s.Finished) continue;
        if (GetItemTiming(rows_->Item(i)) == 2) return true;
    }
    return false;
}

void TFormMain::TimerScheduleRecordTimer(TObject*)
{
    CheckCamWard();
    for (int i = 0; i < rows_->Count(); ++i) {
        if (rows_->SubItem(i, schedule::siStatus) != Texts.Status.Fine) continue;
        const int t = GetItemTiming(rows_->Item(i));
        if ((t == 1 || t == 2) && !CamWardRunning) {
            LaunchCamWard();
            // A start that did not happen (no program, the shell refused)
            // leaves nothing to close later.
            if (CamWardRunning) LaunchedForSchedule = true;
        }
    }
}

// ---- Messages -------------------------------------------------------------------

void TFormMain::WndProc(TMessage& Message) { Dispatch(Message); }

void TFormMain::Dispatch(TMessage& Message)
{
    if (Message.Msg == WM_SYSCOMMAND)
        WMSysCommand(Message);
    else if (Message.Msg == WM_TRAYICON)
        WMTrayIcon(Message);
    else
        TForm::WndProc(Message);
}

void TFormMain::WMSysCommand(TMessage& Message)
{
    if ((Message.WParam & 0xFFF0) == SC_MINIMIZE) {
        Hide();
        return;
    }
    TForm::WndProc(Message);
}

void TFormMain::WMTrayIcon(TMessage& Message)
{
    const auto mouse = static_cast<UINT>(Message.LParam);
    if (mouse == WM_LBUTTONDOWN && !CamWardRunning) Show();
    if (mouse == WM_RBUTTONDOWN) {
        MenuShow->SetEnabled(!CamWardRunning);
        MenuLaunch->SetEnabled(!CamWardRunning);
        SetForegroundWindow(Handle());
        POINT at{};
        GetCursorPos(&at);
        PopupMenuMain->Popup(at.x, at.y);
    }
    TForm::WndProc(Message);
}

void TFormMain::MainWindowProc(TMessage& Message)
{
    switch (Message.Msg) {
    case WM_QUERYENDSESSION:
    case WM_MATE_EXIT:
        MenuExitClick(this);
        WndProc(Message);
        return;
    case WM_MATE_HIDE:
        Hide();
        return;
    case WM_MATE_RELOADLIST:
        LoadSchedule();
        return;
    case WM_MATE_RELOADCAMERAS:
        FillChannelList();
        return;
    case WM_CAMWARD_RECORDSTOPPED:
        // The message does not say which recording stopped: when two
        // reservations meet in one tick, CamWard stops the first and starts
        // the second at once. It is closed only once no reservation is left
        // to record; the last stop tells this program again.
        if (CamWardRunning && LaunchedForSchedule) {
            LoadSchedule();
            if (!ReservationStillDue()) {
                CloseRunningCamWard();
                LaunchedForSchedule = false;
            }
        }
        return;
    case WM_CAMWARD_CLOSING:
        ForgetCamWard();
        return;
    case WM_CAMWARD_HANDLE:
        CamWardWindow = reinterpret_cast<HWND>(Message.WParam);
        CamWardRunning = true;
        LaunchPending = false;
        return;
    default:
        WndProc(Message);
    }
}

bool TFormMain::ApplicationHook(TMessage& Message)
{
    if (CamWardLaunchedMsg == 0 || Message.Msg != CamWardLaunchedMsg) return false;
    CamWardWindow = reinterpret_cast<HWND>(Message.WParam);
    PostMessageA(CamWardWindow, WM_MATE_HANDLE, reinterpret_cast<WPARAM>(Handle()), 0);
    CamWardRunning = true;
    LaunchPending = false;
    return true;
}

// ---- The schedule list ------------------------------------------------------------

void TFormMain::FillChannelList()
{
    ComboBoxChannelNo->ClearItems();
    if (CameraAmount > 1) {
        ComboBoxChannelNo->AddItem(schedule::kAutoPolling);
        for (int n = 1; n <= CameraAmount; ++n) ComboBoxChannelNo->AddItem(std::to_string(n));
    } else {
        ComboBoxChannelNo->AddItem("1");
    }
    ComboBoxChannelNo->SetItemIndex(0);
    GroupBoxInterval->SetVisible(ComboBoxChannelNo->Text() == schedule::kAutoPolling);
}

void TFormMain::LoadSchedule()
{
    std::vector<std::string> channels;
    for (int i = 0; i < ComboBoxChannelNo->ItemCount(); ++i) channels.push_back(ComboBoxChannelNo->Item(i));
    ShowRecordCount(editor_->LoadSchedule(channels));
    RefreshStatus();
}

void TFormMain::ShowRecordCount(int count)
{
    StatusBarSchedule->SetPanelText(0, Texts.RecordCount + std::to_string(count));
}

TCheckBox* TFormMain::WeekDayBox(int dayOfWeek) const
{
    TCheckBox* const boxes[] = {CheckBoxSunday,   CheckBoxMonday, CheckBoxTuesday, CheckBoxWednesday,
                                CheckBoxThursday, CheckBoxFriday, CheckBoxSaturday};
    return boxes[dayOfWeek - 1];
}

int TFormMain::GetWeekDays() const
{
    int mask = 0;
    for (int d = 1; d <= 7; ++d)
        if (WeekDayBox(d)->Checked()) mask |= schedule::WeekdayBit(d);
    return mask;
}

void TFormMain::SetWeekDays(int mask)
{
    for (int d = 1; d <= 7; ++d) WeekDayBox(d)->SetChecked((mask & schedule::WeekdayBit(d)) != 0);
}

std::string TFormMain::WeekDaysText(int mask) const { return schedule::WeekDaysText(mask, RadioButtonWeek->Caption()); }

void TFormMain::RefreshStatus() { schedule::RefreshStatus(*rows_, Texts.Status, Now()); }

bool TFormMain::ItemsConflict(TListItem* a, TListItem* b) const
{
    return schedule::ItemsConflict(*rows_, a->Index(), b->Index());
}

int TFormMain::GetItemTiming(TListItem* item) const { return schedule::GetItemTiming(*rows_, item->Index(), Now()); }

// ---- The editor -----------------------------------------------------------------

int TFormMain::SelectedIndex() const
{
    TListItem* item = ListViewSchedule->Selected();
    return item ? item->Index() : -1;
}

schedule::EditorValues TFormMain::EditorValues() const
{
    schedule::EditorValues v;
    v.Once = RadioButtonDay->Checked();
    v.WeekDays = GetWeekDays();
    v.DateText = DateToStr(DateTimePickerDay->Date());
    v.BeginText = TimeToStr(DateTimePickerBeginTime->Time());
    v.LengthText = TimeToStr(DateTimePickerRecordTime->Time());
    v.ChannelText = ComboBoxChannelNo->Text();
    v.ChannelIndex = ComboBoxChannelNo->ItemIndex();
    v.Minutes = ComboBoxMin->ItemIndex();
    v.Seconds = ComboBoxSec->ItemIndex() >= 0 ? StrToInt(ComboBoxSec->Text()) : 0;
    v.IntervalChanged = intervalEdited_;
    v.PrefixText = EditHeadLabel->Text();
    v.Quality = ComboBoxQuality->ItemIndex();
    v.Format = ComboBoxCprsFormat->ItemIndex();
    v.Resolution = ComboBoxResolution->ItemIndex();
    return v;
}

bool TFormMain::EditorChanged() { return editor_->EditorChanged(EditorValues(), SelectedIndex()); }

void TFormMain::RadioButtonDayClick(TObject*)
{
    PanelDate->SetVisible(true);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormMain::RadioButtonWeekClick(TObject*)
{
    PanelDate->SetVisible(false);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormMain::DateTimePickerDayChange(TObject*) { ToolButtonSave->SetEnabled(EditorChanged()); }

void TFormMain::ComboBoxChannelNoChange(TObject*)
{
    GroupBoxInterval->SetVisible(ComboBoxChannelNo->Text() == schedule::kAutoPolling);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormMain::ComboBoxMinChange(TObject*)
{
    intervalEdited_ = true;
    // The polling interval is at least 2 seconds here, whatever CamWard's
    // view.
    if (ComboBoxMin->ItemIndex() == 0 && (ComboBoxSec->ItemIndex() == 0 || ComboBoxSec->ItemIndex() == 1))
        ComboBoxSec->SetItemIndex(2);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormMain::ComboBoxQualityChange(TObject*)
{
    if (ListViewSchedule->Selected()) ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormMain::ComboBoxCprsFormatChange(TObject*)
{
    ComboBoxCprsFormat->SetItemIndex(ComboBoxCprsFormat->IndexOfItem("MPEG4"));
    if (ListViewSchedule->Selected()) ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormMain::ComboBoxResolutionChange(TObject*)
{
    if (ListViewSchedule->Selected()) ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormMain::ListViewScheduleSelectItem(TObject*, TListItem* Item, bool Selected)
{
    if (!Selected) {
        ToolButtonNew->SetEnabled(false);
        ToolButtonSave->SetEnabled(true);
        for (TToolButton* b : {ToolButtonDelete, ToolButtonUp, ToolButtonDown}) b->SetEnabled(false);
        StatusBarSchedule->SetPanelText(1, Texts.Blank);
        // A new row starts without the prefix of the row left.
        EditHeadLabel->SetText("");
        return;
    }
    using namespace schedule;
    const int row = Item->Index();
    intervalEdited_ = false;
    // 1.
    if (std::optional<std::string> text = editor_->SelectedStatusText(rows_->SubItem(row, siStatus)))
        StatusBarSchedule->SetPanelText(1, *text);
    // 2.
    const int days = StrToInt(rows_->SubItem(row, siDaysofWeek));
    if (days != 0) {
        RadioButtonWeek->SetChecked(true);
        RadioButtonWeekClick(RadioButtonWeek);
    } else {
        RadioButtonDay->SetChecked(true);
        DateTimePickerDay->SetDate(StrToDate(rows_->SubItem(row, siRecordDate)));
        RadioButtonDayClick(RadioButtonDay);
    }
    // 3.
    SetWeekDays(days);
    // 4.
    DateTimePickerBeginTime->SetTime(StrToTime(rows_->SubItem(row, siBeginTime)));
    DateTimePickerRecordTime->SetTime(StrToTime(rows_->SubItem(row, siRecordTime)));
    // 5. As in CamWard's window, the interval combos show a polling row's
    // own interval, so what the window shows is what a save keeps.
    ComboBoxChannelNo->SetItemIndex(ComboBoxChannelNo->IndexOfItem(Item->Caption()));
    if (Item->Caption() == kAutoPolling) {
        const int interval = IntervalFromText(rows_->SubItem(row, siInterval));
        const int minutes = interval / 60;
        if (interval >= 0 && minutes < ComboBoxMin->ItemCount()) {
            ComboBoxMin->SetItemIndex(minutes);
            ComboBoxSec->SetItemIndex(ComboBoxSec->IndexOfItem(std::to_string(interval % 60)));
        }
    }
    ComboBoxChannelNoChange(ComboBoxChannelNo);
    // 6.
    EditHeadLabel->SetText(rows_->SubItem(row, siHeadLabel));
    // 7.
    const CprsParts cprs = DecodeCprsSettings(StrToInt(rows_->SubItem(row, siCprsSettings)));
    ComboBoxQuality->SetItemIndex(cprs.Quality);
    ComboBoxCprsFormat->SetItemIndex(cprs.Format);
    ComboBoxResolution->SetItemIndex(cprs.Resolution);
    // 8.
    ToolButtonNew->SetEnabled(true);
    ToolButtonSave->SetEnabled(false);
    ToolButtonDelete->SetEnabled(true);
    ToolButtonUp->SetEnabled(row > 0);
    ToolButtonDown->SetEnabled(row < rows_->Count() - 1);
}

void TFormMain::ToolButtonNewClick(TObject*) { ListViewSchedule->SetSelected(nullptr); }

void TFormMain::ToolButtonSaveClick(TObject*)
{
    int row = -1;
    switch (editor_->Save(EditorValues(), SelectedIndex(), row)) {
    case schedule::ScheduleEditor::SaveOutcome::Refused:
        return;
    case schedule::ScheduleEditor::SaveOutcome::Updated:
        RefreshStatus();
        ListViewSchedule->SetSelected(rows_->Item(row));
        break;
    case schedule::ScheduleEditor::SaveOutcome::Inserted:
        ListViewSchedule->SetSelected(rows_->Item(row));
        ShowRecordCount(rows_->Count());
        RefreshStatus();
        ListViewSchedule->SetSelected(rows_->Item(row));
        break;
    }
    ToolButtonSave->SetEnabled(false);
}

void TFormMain::ToolButtonDeleteClick(TObject*)
{
    if (!editor_->Delete(SelectedIndex())) return;
    ShowRecordCount(rows_->Count());
    RefreshStatus();
}

void TFormMain::ExchangeWith(int offset)
{
    const int selected = SelectedIndex();
    if (selected < 0) return;
    const int neighbour = selected + offset;
    if (!editor_->Exchange(selected, neighbour)) return;
    ListViewSchedule->SetSelected(rows_->Item(neighbour));
    RefreshStatus();
}

void TFormMain::ToolButtonUpClick(TObject*) { ExchangeWith(-1); }

void TFormMain::ToolButtonDownClick(TObject*) { ExchangeWith(+1); }
