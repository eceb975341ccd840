// CamWardMate's main window alone: its creation, the tray icon and its
// menu, hiding instead of closing, exiting, the editor's differences from
// CamWard's, and the mate's side of the companion messages with a window
// of this process playing CamWard.
#include <QMenu>

#include "mate_fixture.h"
#include "vcl/shellapi.h"

namespace mate_test {
namespace {

using namespace schedule;

using MateWindow = MateTest;

// The window appears, announces itself to every top-level window, and goes
// into the tray at once; the icon carries the tip and the callback message.
TEST_F(MateWindow, ShowsAnnouncesAndHidesIntoTheTray)
{
    HWND camward = CamWardStandIn();
    TFormMain* form = Start();
    EXPECT_FALSE(form->Visible()) << "WM_MATE_HIDE hides the window";
    std::vector<Received> inbox = CamWardInbox();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].message, form->MateLaunchedMsg);
    EXPECT_EQ(inbox[0].wParam, reinterpret_cast<WPARAM>(form->Handle()));
    EXPECT_EQ(form->MateLaunchedMsg, RegisterWindowMessageA("Daemon of CamWard has been launched!"));
    (void)camward;

    std::vector<vcl::TrayIconInfo> icons = vcl::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_TRUE(form->TrayIconAdded);
    EXPECT_EQ(icons[0].Owner, form->Handle());
    EXPECT_EQ(icons[0].Id, 1u);
    EXPECT_EQ(icons[0].CallbackMessage, 0x464u);
    EXPECT_EQ(icons[0].Tip, "CamWardMate");
    EXPECT_NE(icons[0].Icon, nullptr);
    EXPECT_TRUE(form->TimerScheduleRecord->Running());
    EXPECT_FALSE(form->TimerAddTrayIcon->Running());
}

// Before the task bar exists the icon cannot be added: every 800 ms the
// mate tries again, and the retries stop once it is in.
TEST_F(MateWindow, TrayIconIsRetriedUntilTheTaskBarIsThere)
{
    win32::SetTaskbarRect(std::nullopt);
    TFormMain* form = Start();
    EXPECT_FALSE(form->TrayIconAdded);
    EXPECT_TRUE(form->TimerAddTrayIcon->Running());
    clock_.Advance(800);
    EXPECT_TRUE(vcl::TrayIcons().empty());
    vcl::FailTrayCalls(1);  // the task bar is there, but the first call fails
    win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
    clock_.Advance(800);
    EXPECT_FALSE(form->TrayIconAdded);
    clock_.Advance(800);
    EXPECT_TRUE(form->TrayIconAdded);
    EXPECT_EQ(vcl::TrayIcons().size(), 1u);
    EXPECT_FALSE(form->TimerAddTrayIcon->Running());
}

// A desktop without a tray: the window stays shown in the icon's place,
// with the icon's menu as its own; the close and minimise boxes minimise it
// and the program keeps polling. A tray that appears takes the put-away
// window, one that goes gives it back, and one shown by the user stays.
TEST_F(MateWindow, WithoutATrayTheWindowTakesTheIconsPlace)
{
    win32::SetTaskbarRect(std::nullopt);
    TFormMain* form = Start();
    EXPECT_TRUE(form->Visible());
    EXPECT_FALSE(form->Widget()->isMinimized());
    EXPECT_TRUE(vcl::TrayIcons().empty());
    EXPECT_EQ(form->PopupMenu(), form->PopupMenuMain);

    form->Close();
    Pump();
    EXPECT_TRUE(form->Visible());
    EXPECT_TRUE(form->Widget()->isMinimized());
    EXPECT_FALSE(Application->Terminated());
    EXPECT_TRUE(form->TimerScheduleRecord->Running());
    form->MenuShow->Click();
    EXPECT_FALSE(form->Widget()->isMinimized());
    form->Perform(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    Pump();
    EXPECT_TRUE(form->Visible());
    EXPECT_TRUE(form->Widget()->isMinimized());

    // The tray appears: the minimised window goes into it.
    win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
    clock_.Advance(800);
    Pump();
    ASSERT_TRUE(form->TrayIconAdded);
    EXPECT_EQ(vcl::TrayIcons().size(), 1u);
    EXPECT_FALSE(form->Visible());
    EXPECT_EQ(form->PopupMenu(), nullptr);
    EXPECT_FALSE(form->TimerAddTrayIcon->Running());

    // The tray goes within a second's poll: the window is back in its place;
    // with the tray again, back into it.
    win32::SetTaskbarRect(std::nullopt);
    clock_.Advance(1000);
    Pump();
    EXPECT_FALSE(form->TrayIconAdded);
    EXPECT_TRUE(form->Visible());
    EXPECT_FALSE(form->Widget()->isMinimized());
    EXPECT_EQ(form->PopupMenu(), form->PopupMenuMain);
    win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
    clock_.Advance(800);
    Pump();
    EXPECT_TRUE(form->TrayIconAdded);
    EXPECT_FALSE(form->Visible());

    // Shown by the user, it stays when the tray goes and comes back.
    ASSERT_TRUE(vcl::ClickTrayIcon(form->Handle(), 1, WM_LBUTTONDOWN));
    Pump();
    ASSERT_TRUE(form->Visible());
    win32::SetTaskbarRect(std::nullopt);
    clock_.Advance(1000);
    win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
    clock_.Advance(800);
    Pump();
    EXPECT_TRUE(form->TrayIconAdded);
    EXPECT_TRUE(form->Visible());
}

// The tray menu: the left button shows the window while CamWard is not
// running; the right button opens the menu with "Main window" and "Launch
// lantern surveillance" enabled only while CamWard is not running.
TEST_F(MateWindow, TrayClicksAndMenu)
{
    TFormMain* form = Start();
    ASSERT_TRUE(vcl::ClickTrayIcon(form->Handle(), 1, WM_RBUTTONDOWN));
    Pump();
    EXPECT_TRUE(form->PopupMenuMain->Menu()->isVisible());
    EXPECT_TRUE(form->MenuShow->Enabled());
    EXPECT_TRUE(form->MenuLaunch->Enabled());
    EXPECT_TRUE(form->MenuExit->Enabled());
    EXPECT_EQ(form->PopupMenuMain->Items()->Count(), 4);
    EXPECT_EQ(form->MenuShow->Caption(), "Main window");
    EXPECT_EQ(form->MenuLaunch->Caption(), "Launch lantern surveillance");
    EXPECT_TRUE(form->MenuLine->IsLine());
    EXPECT_EQ(form->MenuExit->Caption(), "Exit");
    form->PopupMenuMain->Menu()->hide();

    ASSERT_TRUE(vcl::ClickTrayIcon(form->Handle(), 1, WM_LBUTTONDOWN));
    Pump();
    EXPECT_TRUE(form->Visible());
    form->Hide();

    // CamWard announces itself: the window stays in the tray and the two
    // items are disabled.
    PostMessageA(HWND_BROADCAST, form->CamWardLaunchedMsg, reinterpret_cast<WPARAM>(CamWardStandIn()), 0);
    Pump();
    ASSERT_TRUE(form->CamWardRunning);
    vcl::ClickTrayIcon(form->Handle(), 1, WM_LBUTTONDOWN);
    Pump();
    EXPECT_FALSE(form->Visible());
    vcl::ClickTrayIcon(form->Handle(), 1, WM_RBUTTONDOWN);
    Pump();
    EXPECT_FALSE(form->MenuShow->Enabled());
    EXPECT_FALSE(form->MenuLaunch->Enabled());
    EXPECT_TRUE(form->MenuExit->Enabled());
    form->PopupMenuMain->Menu()->hide();
}

// Closing the window with its close box, or minimising it, only hides it:
// the program keeps polling. "Main window" shows it again.
TEST_F(MateWindow, CloseAndMinimiseHideTheWindow)
{
    TFormMain* form = Start();
    form->MenuShow->Click();
    ASSERT_TRUE(form->Visible());
    form->Close();
    EXPECT_FALSE(form->Visible());
    EXPECT_FALSE(Application->Terminated());
    EXPECT_TRUE(form->TimerScheduleRecord->Running());

    form->MenuShow->Click();
    form->Perform(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_FALSE(form->Visible());
    EXPECT_FALSE(form->Widget()->isMinimized());
    // Other system commands get the default handling.
    form->MenuShow->Click();
    form->Perform(WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(form->Visible());
    EXPECT_FALSE(Application->Terminated());
}

// "Exit", WM_MATE_EXIT and the session's end all end the program, telling
// a known CamWard first; the tray icon goes with the window.
TEST_F(MateWindow, ExitTellsCamWardAndEndsTheProgram)
{
    const struct {
        const char* how;
        UINT message;  // 0: the menu item
    } cases[] = {{"menu", 0}, {"WM_MATE_EXIT", WM_MATE_EXIT}, {"session end", WM_QUERYENDSESSION}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TFormMain* form = Start();
        HWND camward = CamWardStandIn();
        PostMessageA(form->Handle(), WM_CAMWARD_HANDLE, reinterpret_cast<WPARAM>(camward), 0);
        Pump();
        CamWardInbox().clear();
        if (c.message == 0)
            form->MenuExit->Click();
        else if (c.message == WM_QUERYENDSESSION)
            EXPECT_EQ(form->Perform(WM_QUERYENDSESSION, 0, 0), TRUE) << "the session may end";
        else
            PostMessageA(form->Handle(), c.message, 0, 0);
        Pump();
        EXPECT_TRUE(form->Exiting);
        EXPECT_TRUE(Application->Terminated());
        Pump();
        EXPECT_EQ(InboxMessages(), std::vector<UINT>{WM_MATE_EXITING});
        DestroyForms();
        EXPECT_TRUE(vcl::TrayIcons().empty());
        EXPECT_TRUE(boxes.empty());
        Application->Initialize();
        DestroyWindow(camward_);
        camward_ = nullptr;
    }
}

// A tray icon that cannot be removed is reported; one that never got in
// leaves nothing to remove and nothing to report.
TEST_F(MateWindow, FailedTrayRemovalIsReported)
{
    Start();
    vcl::FailTrayCalls(1);
    DestroyForms();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "Delete tray icon failed");
    vcl::FailTrayCalls(0);

    Application->Initialize();
    boxes.clear();
    win32::SetTaskbarRect(std::nullopt);
    Start();
    DestroyForms();
    EXPECT_TRUE(boxes.empty());
}

// The mate's side of the protocol, message by message, with this process's
// window as CamWard.
TEST_F(MateWindow, CompanionMessages)
{
    TFormMain* form = Start();
    HWND camward = CamWardStandIn();
    CamWardInbox().clear();

    // CamWard's announcement: remembered, answered with the mate's window.
    PostMessageA(HWND_BROADCAST, form->CamWardLaunchedMsg, reinterpret_cast<WPARAM>(camward), 0);
    Pump();
    EXPECT_TRUE(form->CamWardRunning);
    EXPECT_EQ(form->CamWardWindow, camward);
    ASSERT_EQ(CamWardInbox().size(), 2u) << "its own broadcast, then the answer";
    EXPECT_EQ(CamWardInbox()[1].message, WM_MATE_HANDLE);
    EXPECT_EQ(CamWardInbox()[1].wParam, reinterpret_cast<WPARAM>(form->Handle()));

    // CamWard closes: forgotten, the settings and the table read again.
    Store({{1, 0, "2024-05-02", "10:00:00", "00:10:00", 1, " ", 0}});
    RegistryWrite("Quality", 2);
    PostMessageA(form->Handle(), WM_CAMWARD_CLOSING, 0, 0);
    Pump();
    EXPECT_FALSE(form->CamWardRunning);
    EXPECT_EQ(form->CamWardWindow, nullptr);
    EXPECT_EQ(form->ListViewSchedule->Items()->Count(), 1);
    EXPECT_EQ(form->ComboBoxQuality->ItemIndex(), 2);

    // CamWard's answer to the mate's announcement.
    PostMessageA(form->Handle(), WM_CAMWARD_HANDLE, reinterpret_cast<WPARAM>(camward), 0);
    Pump();
    EXPECT_TRUE(form->CamWardRunning);
    EXPECT_EQ(form->CamWardWindow, camward);

    // The two reloads nobody in the system posts.
    Store({{2, 0, "2024-05-03", "10:00:00", "00:10:00", 2, " ", 0}});
    PostMessageA(form->Handle(), WM_MATE_RELOADLIST, 0, 0);
    Pump();
    EXPECT_EQ(form->ListViewSchedule->Items()->Count(), 2);
    CameraAmount = 1;
    PostMessageA(form->Handle(), WM_MATE_RELOADCAMERAS, 0, 0);
    Pump();
    EXPECT_EQ(form->ComboBoxChannelNo->ItemCount(), 1);
    EXPECT_EQ(form->ComboBoxChannelNo->Item(0), "1");

    // A CamWard the user started is not closed when its recording stops.
    CamWardInbox().clear();
    PostMessageA(form->Handle(), WM_CAMWARD_RECORDSTOPPED, 0, 0);
    Pump();
    EXPECT_TRUE(CamWardInbox().empty());
    EXPECT_TRUE(form->CamWardRunning);
}

// "Recording stopped" closes a CamWard launched for a reservation only
// once no reservation is left to record: two reservations meeting in one
// tick make CamWard stop the first and start the second at once.
TEST_F(MateWindow, RecordingStoppedClosesOnlyWhenNoReservationIsDue)
{
    // First 13:06:00-13:07:00, second 13:07:01-13:08:01: they do not
    // overlap, so CamWard starts both, the second in the tick that stops
    // the first.
    Store({{1, 0, "2024-05-01", "13:06:00", "00:01:00", 1, " ", 0},
           {2, 0, "2024-05-01", "13:07:01", "00:01:00", 2, " ", 0}});
    TFormMain* form = Start();
    HWND camward = CamWardStandIn();
    form->CamWardRunning = true;
    form->LaunchedForSchedule = true;
    form->CamWardWindow = camward;
    CamWardInbox().clear();

    // 13:07:01: the first stopped, the second (finished in the table as its
    // recording starts) is recording.
    clock_.SetLocalTime(SYSTEMTIME{2024, 5, 3, 1, 13, 7, 1, 0});
    ExecSql("Update Schedule Set State = 32 Where ScheduleNo <= 2");
    PostMessageA(form->Handle(), WM_CAMWARD_RECORDSTOPPED, 0, 0);
    Pump();
    EXPECT_TRUE(CamWardInbox().empty()) << "closed during the second recording";
    EXPECT_TRUE(form->LaunchedForSchedule);

    // 13:08:02: the second stopped; nothing is due any more.
    clock_.SetLocalTime(SYSTEMTIME{2024, 5, 3, 1, 13, 8, 2, 0});
    PostMessageA(form->Handle(), WM_CAMWARD_RECORDSTOPPED, 0, 0);
    Pump();
    EXPECT_EQ(InboxMessages(), std::vector<UINT>{WM_CAMWARD_CLOSE});
    EXPECT_FALSE(form->LaunchedForSchedule);
    EXPECT_TRUE(form->CamWardRunning) << "until CamWard says it closes";

    // A weekly reservation being recorded keeps state 0 in the table and
    // counts as due the same way.
    CamWardInbox().clear();
    ExecSql("Delete From Schedule");
    Store({{1, 8, "2024-05-01", "13:08:00", "00:05:00", 1, " ", 0}});  // Wednesdays, recording now
    form->LaunchedForSchedule = true;
    PostMessageA(form->Handle(), WM_CAMWARD_RECORDSTOPPED, 0, 0);
    Pump();
    EXPECT_TRUE(CamWardInbox().empty());

    // Rows CamWard will not record do not keep it open: one frozen below a
    // waiting row whose window is still to come, one of a camera that is
    // not installed.
    ExecSql("Delete From Schedule");
    Store({{1, 0, "2024-05-01", "13:10:00", "00:05:00", 1, " ", 0},
           {2, 0, "2024-05-01", "13:08:00", "00:05:00", 2, " ", 0},
           {3, 0, "2024-05-01", "13:08:00", "00:05:00", 9, " ", 0}});
    PostMessageA(form->Handle(), WM_CAMWARD_RECORDSTOPPED, 0, 0);
    Pump();
    EXPECT_EQ(InboxMessages(), std::vector<UINT>{WM_CAMWARD_CLOSE});
    TListItems* items = form->ListViewSchedule->Items();
    EXPECT_EQ(items->Item(1)->SubItems()->Strings(siStatus), "Frozen");
    EXPECT_EQ(items->Item(2)->SubItems()->Strings(siStatus), "Disabled");
}

// The window's texts and the editor's defaults: captions, the status line,
// "Unknown" for a camera that is not installed, the compression combos
// with no settings key (Medium, MPEG4, 640*480) and from the key.
TEST_F(MateWindow, TextsAndDefaults)
{
    WriteConfig("[CameraAmount]\nCameraAmount=2\n");
    Store({{1, 0, "2024-05-02", "10:00:00", "00:10:00", 3, " ", 0},
           {2, 0, "2024-05-02", "11:00:00", "00:10:00", 75 * 256, "gate", 0}});
    TFormMain* form = MakeForm();
    EXPECT_EQ(form->Caption(), "Lantern Surveillance  Record  Mate");
    EXPECT_EQ(form->BorderStyle(), bsSingle);
    EXPECT_EQ(form->StatusBarSchedule->PanelText(0), "Items count:2");
    EXPECT_EQ(form->StatusBarSchedule->PanelText(1), "Blank.");
    const char* columns[] = {"CameraNo", "Interval", "Record Date", "Begin Time", "Length", "Status",
                             "Reference File Name"};
    ASSERT_EQ(form->ListViewSchedule->ColumnCount(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(form->ListViewSchedule->Column(i)->Caption, columns[i]);
    EXPECT_EQ(form->GroupBoxTiming->Caption(), "Date/Time Settings : ");
    EXPECT_EQ(form->RadioButtonDay->Caption(), "Once ");
    EXPECT_EQ(form->CheckBoxThursday->Caption(), "Thurs.");
    EXPECT_EQ(form->GroupBoxCamera->Caption(), "Camera No : ");
    EXPECT_EQ(form->GroupBoxPrefix->Caption(), "Prefix of FileName :  ");
    EXPECT_EQ(form->ToolButtonCamWard->Caption(), "Cam Ward");
    EXPECT_TRUE(form->ToolButtonUp->Enabled());
    EXPECT_TRUE(form->ToolButtonDown->Enabled());
    EXPECT_FALSE(form->ToolButtonNew->Enabled());

    TListItems* items = form->ListViewSchedule->Items();
    EXPECT_EQ(items->Item(0)->Caption(), "Unknown");
    EXPECT_EQ(items->Item(0)->SubItems()->Strings(siInterval), "Unknown");
    EXPECT_EQ(items->Item(0)->SubItems()->Strings(siStatus), "Disabled");
    EXPECT_EQ(items->Item(1)->Caption(), "AutoPolling");
    EXPECT_EQ(items->Item(1)->SubItems()->Strings(siInterval), "75 Sec");
    EXPECT_EQ(items->Item(1)->SubItems()->Strings(siStatus), "Fine");
    EXPECT_EQ(items->Item(1)->SubItems()->Strings(siReferenceName), "gate_AutoPolling_20240502110000.avi");

    EXPECT_EQ(form->ComboBoxQuality->Text(), "Medium");
    EXPECT_EQ(form->ComboBoxCprsFormat->Text(), "MPEG4");
    EXPECT_EQ(form->ComboBoxResolution->Text(), "640*480");
    EXPECT_TRUE(form->CheckBoxWednesday->Checked());
    EXPECT_EQ(TimeToStr(form->DateTimePickerBeginTime->Time()), "13:35:09");

    // Selecting rows shows the mate's own status texts.
    form->ListViewSchedule->SetSelected(items->Item(0));
    EXPECT_EQ(form->StatusBarSchedule->PanelText(1), "The channel specified in current reservation doesn't exist!");
    ExecSql("Update Schedule Set RecordDate = '2024-04-30' Where ScheduleNo = 2");
    form->LoadSchedule();
    form->ListViewSchedule->SetSelected(form->ListViewSchedule->Items()->Item(1));
    EXPECT_EQ(form->StatusBarSchedule->PanelText(1), "This record item is already overdue at present.");
    DestroyForms();

    Application->Initialize();
    RegistryWrite("Quality", 0);
    RegistryWrite("Resolution", 4);
    form = MakeForm();
    EXPECT_EQ(form->ComboBoxQuality->Text(), "High");
    EXPECT_EQ(form->ComboBoxCprsFormat->Text(), "MPEG4");
    EXPECT_EQ(form->ComboBoxResolution->Text(), "176*144");
}

// The editor's differences from CamWard's: the polling interval is at
// least 2 seconds, the format always comes back to MPEG4, and clearing the
// selection empties the prefix.
TEST_F(MateWindow, EditorDifferences)
{
    Store({{1, 0, "2024-05-02", "10:00:00", "00:10:00", 1, "front", 0},
           {2, 0, "2024-05-02", "11:00:00", "00:10:00", 2, " ", 0}});
    TFormMain* form = MakeForm();
    const struct {
        int minutes;
        int seconds;
        const char* expected;
    } intervals[] = {{0, 1, "2"}, {0, 0, "2"}, {0, 3, "3"}, {1, 0, "0"}, {1, 1, "1"}};
    for (const auto& c : intervals) {
        form->ComboBoxMin->SetItemIndex(c.minutes);
        form->ComboBoxSec->SetItemIndex(c.seconds);
        form->ComboBoxSecChange(form->ComboBoxSec);
        EXPECT_EQ(form->ComboBoxSec->Text(), c.expected) << c.minutes << " min " << c.seconds << " s";
        EXPECT_TRUE(form->ToolButtonSave->Enabled()) << "nothing selected: a new row may be saved";
    }

    form->ComboBoxCprsFormat->SetItemIndex(0);
    form->ComboBoxCprsFormatChange(form->ComboBoxCprsFormat);
    EXPECT_EQ(form->ComboBoxCprsFormat->Text(), "MPEG4");

    TListItems* items = form->ListViewSchedule->Items();
    form->ListViewSchedule->SetSelected(items->Item(0));
    EXPECT_EQ(form->EditHeadLabel->Text(), "front");
    EXPECT_FALSE(form->ToolButtonSave->Enabled());
    EXPECT_FALSE(form->ToolButtonUp->Enabled());
    EXPECT_TRUE(form->ToolButtonDown->Enabled());
    // The row holds MPEG4 (89 = Medium, MPEG4, 640*480): reselecting it
    // changes nothing.
    form->ComboBoxCprsFormatChange(form->ComboBoxCprsFormat);
    EXPECT_FALSE(form->ToolButtonSave->Enabled());
    form->ToolButtonNew->Click();
    EXPECT_EQ(form->EditHeadLabel->Text(), "");
    EXPECT_EQ(form->StatusBarSchedule->PanelText(1), "Blank record");
    EXPECT_TRUE(form->ToolButtonSave->Enabled());

    // A new row saved here is numbered after the table's rows and shows in
    // the list with the mate's count text.
    form->ComboBoxChannelNo->SetItemIndex(form->ComboBoxChannelNo->IndexOfItem("3"));
    form->ToolButtonSave->Click();
    ASSERT_EQ(items->Count(), 3);
    EXPECT_EQ(items->Item(2)->SubItems()->Strings(siScheduleNo), "3");
    EXPECT_EQ(form->StatusBarSchedule->PanelText(0), "Items count:3");
    EXPECT_EQ(items->Item(2)->SubItems()->Strings(siHeadLabel), " ");
}

}  // namespace
}  // namespace mate_test
