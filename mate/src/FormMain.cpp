#include "FormMain.h"

#include <cstring>

#include "CompanionMessages.h"
#include "Globals.h"
#include "win32/clock.h"
#include "win32/message.h"
#include "win32/system.h"
#include "win32/window.h"

namespace {

constexpr const char* kTrayTip = "CamWardMate";
constexpr const char* kTrayPicture = "TrayIcon.bmp";

}  // namespace

// ---- Construction ----------------------------------------------------------

TFormMain::TFormMain(TComponent* owner) : TScheduleEditorForm(owner)
{
    CreateControls();
    AttachEditor(QuerySchedule, CameraNames, CameraAmount);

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
    // The mate's own where CamWard's differ; the others are the same.
    LoadEditorTexts();
    schedule::EditorTexts& t = Texts();
    t.Status = {"Unknown", "Finished", "Recording", "Disabled", "Expired", "Frozen", "Fine"};
    t.Attention = "Attention";
    t.RecordCount = "Items count:";
    t.SelectedExpired = "This record item is already overdue at present.";
    t.SelectedFrozen = "Recording time in current item is conflicting with one of the above items.";
    // Loaded with the others, shown nowhere.
    TextChannelEmpty = "Channel NO can't be empty!";
    TextYes = "Yes";
    TextNo = "No";
    TextDeleteTrayFailed = "Delete tray icon failed";
}

void TFormMain::CreateControls()
{
    SetName("FormMain");
    SetCaption("Lantern Surveillance  Record  Mate");
    SetBorderStyle(bsSingle);
    Position = poDesktopCenter;

    const int left = CreateEditToolBar(ToolBarMain, "ToolBarMain");
    ToolButtonCamWard = Make<TToolButton>(ToolBarMain, "ToolButtonCamWard", left, 2, 70, 25);
    ToolButtonCamWard->SetCaption("Cam Ward");
    // Up and Down stay enabled until the first selection sets them.

    CreateEditorControls({
        .Columns = {"CameraNo", "Interval", "Record Date", "Begin Time", "Length", "Status", "Reference File Name"},
        .Timing = "Date/Time Settings : ",
        .Once = "Once ",
        .Weekly = "Weekly",
        .Days = {"Sunday", "Mon.", "Tues.", "Wed.", "Thurs.", "Friday", "Sat."},
        .WeekFromMonday = true,
        .Camera = "Camera No : ",
        .Prefix = "Prefix of FileName :  ",
        .Compression = "Compression Settings : ",
        .Format = "Format : ",
        .Resolution = "Resolution : ",
    });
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
    ConnectEditorEvents();
}

// ---- Creation, showing, the tray ---------------------------------------------

void TFormMain::FormCreate(TObject*)
{
    // 1.
    RadioButtonDay->SetChecked(true);
    FillIntervalCombos();
    DateTimePickerDay->SetDate(Date());
    // 2.-4. The compression combos from the settings key, today's weekday,
    // the begin time.
    SetCreationDefaults(QualityNames, FormatNames, ResolutionTable);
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
    ClearForNewRow();
    if (!TrayIconAdded) TimerAddTrayIcon->SetEnabled(true);
    // Without a tray the menu of the icon is the window's own.
    SetPopupMenu(TrayIconAdded ? nullptr : PopupMenuMain);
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
    if (!TrayIconAdded) return;
    TimerAddTrayIcon->SetEnabled(false);
    SetPopupMenu(nullptr);
    // A window that was put away goes where it belongs.
    if (InTray) {
        if (Application->Minimized()) Application->Restore();
        Hide();
    }
}

void TFormMain::HideIntoTray(bool minimiseWithoutTray)
{
    InTray = true;
    if (TrayIconAdded)
        Hide();
    else if (minimiseWithoutTray && Visible())
        Application->Minimize();
}

void TFormMain::ShowFromTray()
{
    InTray = false;
    if (Application->Minimized()) Application->Restore();
    Show();
}

void TFormMain::CheckTrayIcon()
{
    if (!TrayIconAdded) return;
    NOTIFYICONDATAA data{};
    data.cbSize = sizeof data;
    data.hWnd = Handle();
    data.uID = kTrayIconId;
    data.uFlags = 0;  // changes nothing: only asks whether the icon is there
    if (Shell_NotifyIconA(NIM_MODIFY, &data)) return;
    TrayIconAdded = false;
    SetPopupMenu(PopupMenuMain);
    if (!Visible()) Show();
    TimerAddTrayIcon->SetEnabled(true);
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
    HideIntoTray(true);
    CanClose = false;
}

void TFormMain::MenuShowClick(TObject*) { ShowFromTray(); }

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
    HideIntoTray(true);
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
    const schedule::StatusTexts& s = Texts().Status;
    for (int i = 0; i < rows_->Count(); ++i) {
        const std::string status = rows_->SubItem(i, schedule::siStatus);
        if (status != s.Fine && status != s.Recording && status != s.Finished) continue;
        if (GetItemTiming(rows_->Item(i)) == 2) return true;
    }
    return false;
}

void TFormMain::TimerScheduleRecordTimer(TObject*)
{
    CheckTrayIcon();
    CheckCamWard();
    for (int i = 0; i < rows_->Count(); ++i) {
        if (rows_->SubItem(i, schedule::siStatus) != Texts().Status.Fine) continue;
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
        // Without a tray the window minimises as any other does.
        InTray = true;
        if (TrayIconAdded) {
            Hide();
            return;
        }
    }
    TForm::WndProc(Message);
}

void TFormMain::WMTrayIcon(TMessage& Message)
{
    const auto mouse = static_cast<UINT>(Message.LParam);
    if (mouse == WM_LBUTTONDOWN && !CamWardRunning) ShowFromTray();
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
        // Without a tray the window stays in its place.
        HideIntoTray(false);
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

// ---- The mate's part of the editor ------------------------------------------------

void TFormMain::ApplyMinimumInterval()
{
    // The polling interval is at least 2 seconds here, whatever CamWard's
    // view.
    if (ComboBoxMin->ItemIndex() == 0 && (ComboBoxSec->ItemIndex() == 0 || ComboBoxSec->ItemIndex() == 1))
        ComboBoxSec->SetItemIndex(2);
}

// The format combo always comes back to MPEG4.
void TFormMain::CprsFormatChosen() { ComboBoxCprsFormat->SetItemIndex(ComboBoxCprsFormat->IndexOfItem("MPEG4")); }

// A new row starts without the prefix of the row left.
void TFormMain::SelectionCleared() { EditHeadLabel->SetText(""); }
