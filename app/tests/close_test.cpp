// Closing CamWard's main window, and CamWard's side of the companion
// messages, in this process: a window of the test plays CamWardMate's main
// window and records what CamWard posts to it.
#include <deque>

#include "CompanionMessages.h"
#include "app_fixture.h"
#include "vcl/registry.h"
#include "win32/display.h"
#include "win32/message.h"
#include "win32/window.h"

namespace camward_test {
namespace {

constexpr const char* kKey = "\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0";
constexpr const char* kQuestion =
    "To avoid missing record on reservation ,it is recommendable to enable the function of \"Launching CamWardMate "
    "when Windows starts up\",Are you sure to do it?";

// What reaches the window that plays the mate.
std::vector<std::pair<UINT, WPARAM>>& MateInbox()
{
    static std::vector<std::pair<UINT, WPARAM>> inbox;
    return inbox;
}

LRESULT CALLBACK MateStandInProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= WM_USER) MateInbox().emplace_back(message, wParam);
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// The host of the recording fake, which also tells when the capture control
// is released.
class CloseHost : public FakeHost {
public:
    explicit CloseHost(TComponent* owner) : FakeHost(owner) {}
    void ShutDownCapture() override { Log("ShutDownCapture"); }
    // A recording that starts and stops as the real one does, described in
    // the main window's log entry.
    bool StartRecording(int cameraIndex, const std::string&, int, int, int resolution) override
    {
        Log("StartRecording", "", cameraIndex);
        TRecordLogEntry& e = FormMain->RecordEntry;
        e.FileName = "Camera1_20240501130509.avi";
        e.Description = "Camera1";
        e.FilePath = ExcludeTrailingBackslash(ExeDir);
        e.BeginDateTime = "2024-05-01 13:05:09";
        e.State = 3;
        e.Type = 3;
        e.ResolutionIndex = resolution;
        return true;
    }
    bool StopRecording(int cameraIndex) override
    {
        Log("StopRecording", "", cameraIndex);
        return true;
    }
};

class Close : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        MateInbox().clear();
        vcl::SetMessageBoxAnswerer([this](const TMessageBoxRequest& r) {
            boxes.push_back(r);
            if (onBox) onBox();
            if (answers.empty()) return IDOK;
            const int answer = answers.front();
            answers.pop_front();
            return answer;
        });
    }

    void TearDown() override
    {
        if (mate_ != nullptr) DestroyWindow(mate_);
        AppTest::TearDown();
    }

    // The program's forms, shown, with the host above.
    CloseHost* StartForms()
    {
        SetFixedFormats();
        ReadConfig();
        FormCover = vcl::MakeForm<TFormCover>(nullptr);
        CreateForms<CloseHost>();
        FormMain->Show();
        Pump();
        return static_cast<CloseHost*>(FormQNControls);
    }

    static void Pump()
    {
        for (int i = 0; i < 3; ++i) Application->ProcessMessages();
    }

    HWND MateStandIn()
    {
        static bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = MateStandInProc;
            wc.lpszClassName = "MateStandIn";
            return RegisterClassA(&wc) != 0;
        }();
        EXPECT_TRUE(registered);
        if (mate_ == nullptr)
            mate_ = CreateWindowExA(0, "MateStandIn", "Mate", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                    nullptr);
        return mate_;
    }
    static std::vector<UINT> MateMessages()
    {
        std::vector<UINT> out;
        for (const auto& [message, wParam] : MateInbox())
            if (message == WM_CAMWARD_HANDLE || message == WM_CAMWARD_CLOSING || message == WM_MATE_EXIT ||
                message == WM_CAMWARD_RECORDSTOPPED)
                out.push_back(message);
        return out;
    }

    // The mate announces itself, as its window does when it is shown.
    void AnnounceMate()
    {
        ASSERT_TRUE(PostMessageA(HWND_BROADCAST, RegisterWindowMessageA("Daemon of CamWard has been launched!"),
                                 reinterpret_cast<WPARAM>(MateStandIn()), 0));
        Pump();
    }

    // A once row later today: pending.
    static void StorePendingRow()
    {
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add("Insert Into Schedule Values (1, 0, '2024-05-01', '20:00:00', '00:10:00', 89, 1, ' ', 0)");
        q.ExecSQL();
    }

    void InstallMateProgram()
    {
        const fs::path mate = exeDir_ / "CamWardMate";
        std::ofstream(mate) << "#!/bin/sh\n";
        fs::permissions(mate, fs::perms::owner_all);
    }

    static std::vector<std::string> ShellStarts()
    {
        std::vector<std::string> files;
        for (const win32::RecordedCall& c : win32::RecordedCalls())
            if (c.call == "ShellExecute") files.push_back(c.args.at(1));
        return files;
    }

    // -100 when the value (or the key) is not there.
    static int ReadInteger(const char* name)
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        if (!reg.OpenKeyReadOnly(kKey)) return -100;
        return reg.ValueExists(name) ? reg.ReadInteger(name) : -100;
    }

    std::deque<int> answers;
    std::function<void()> onBox;
    HWND mate_ = nullptr;
};

// The companion's messages as the sequence of the protocol brings them:
// the mate's announcement is answered with CamWard's window and makes the
// mate known, its answer to CamWard's own announcement does the same, its
// exit makes it unknown; CamWard's own announcement and other messages are
// left alone. Guards against a mate that CamWard never learns (it is then
// neither told to exit nor kept from being started twice).
TEST_F(Close, CompanionMessagesSetAndClearTheMate)
{
    StartForms();
    const HWND mate = MateStandIn();
    EXPECT_EQ(FormMain->MateWindow, nullptr);
    EXPECT_FALSE(FormMain->MateRunning);

    AnnounceMate();
    EXPECT_EQ(FormMain->MateWindow, mate);
    EXPECT_TRUE(FormMain->MateRunning);
    ASSERT_EQ(MateMessages(), std::vector<UINT>{WM_CAMWARD_HANDLE});
    for (const auto& [message, wParam] : MateInbox())
        if (message == WM_CAMWARD_HANDLE) {
            EXPECT_EQ(wParam, reinterpret_cast<WPARAM>(FormMain->Handle()));
        }

    PostMessageA(FormMain->Handle(), WM_MATE_EXITING, 0, 0);
    Pump();
    EXPECT_EQ(FormMain->MateWindow, nullptr);
    EXPECT_FALSE(FormMain->MateRunning);

    // The mate's answer to CamWard's announcement.
    PostMessageA(FormMain->Handle(), WM_MATE_HANDLE, reinterpret_cast<WPARAM>(mate), 0);
    Pump();
    EXPECT_EQ(FormMain->MateWindow, mate);
    EXPECT_TRUE(FormMain->MateRunning);
    EXPECT_EQ(MateMessages().size(), 1u) << "an answer is not answered";

    // Messages that are not CamWard's: its own announcement reaches the
    // hook and is left to the application, the mate's private ones reach
    // the window procedure and change nothing.
    TMessage own{FormMain->CamWardLaunchedMsg, reinterpret_cast<WPARAM>(FormMain->Handle()), 0};
    EXPECT_FALSE(FormMain->ApplicationHook(own));
    TMessage other{WM_MATE_HANDLE, reinterpret_cast<WPARAM>(mate), 0};
    EXPECT_FALSE(FormMain->ApplicationHook(other));
    for (UINT message : {WM_MATE_HIDE, WM_MATE_RELOADLIST, WM_CAMWARD_CLOSING, WM_CAMWARD_HANDLE, WM_MATE_EXIT})
        PostMessageA(FormMain->Handle(), message, 0, 0);
    Pump();
    EXPECT_EQ(FormMain->MateWindow, mate);
    EXPECT_TRUE(FormMain->MateRunning);
    EXPECT_TRUE(FormMain->Visible());
    EXPECT_FALSE(Application->Terminated());
}

// What a close tells the mate or starts, by the schedule, the mate and the
// program beside CamWard. Guards against reservations nobody starts (no
// mate started while rows are pending), a mate left running with nothing to
// do, and a mate that was killed being taken for a running one.
TEST_F(Close, CloseTellsOrStartsTheMate)
{
    enum class Mate { None, Announced, Killed };
    struct Case {
        const char* name;
        bool pending;
        Mate mate;
        bool program;
        std::vector<UINT> told;
        bool started;
    } cases[] = {
        {"nothing pending, mate known", false, Mate::Announced, true, {WM_MATE_EXIT, WM_CAMWARD_CLOSING}, false},
        {"nothing pending, no mate", false, Mate::None, true, {}, false},
        {"pending, mate known", true, Mate::Announced, true, {WM_CAMWARD_CLOSING}, false},
        {"pending, no mate", true, Mate::None, true, {}, true},
        {"pending, no mate, no program", true, Mate::None, false, {}, false},
        {"pending, mate killed", true, Mate::Killed, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pending) StorePendingRow();
        if (c.program) InstallMateProgram();
        CloseHost* host = StartForms();
        if (c.mate != Mate::None) {
            AnnounceMate();
            ASSERT_TRUE(FormMain->MateRunning);
        }
        if (c.mate == Mate::Killed) {
            DestroyWindow(mate_);
            mate_ = nullptr;
        }
        MateInbox().clear();
        win32::ClearRecordedCalls();

        FormMain->Close();
        Pump();
        EXPECT_TRUE(Application->Terminated());
        EXPECT_EQ(FormMain->SchedulesPending, c.pending);
        EXPECT_EQ(MateMessages(), c.told);
        EXPECT_EQ(ShellStarts(), c.started ? std::vector<std::string>{ExeDir + "CamWardMate.exe"}
                                           : std::vector<std::string>{});
        EXPECT_EQ(host->Count("ShutDownCapture"), 1);
        EXPECT_TRUE(boxes.empty()) << "the mate starts with Windows by default: nobody is asked";

        Restart();
        std::error_code ec;
        fs::remove(exeDir_ / "CamWardMate", ec);
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add("Delete From Schedule");
        q.ExecSQL();
    }
}

// The close decides by the table as it stands at the close, not by the list
// loaded at start-up: CamWardMate books and deletes rows in the table while
// CamWard runs. Guards against a row booked in the mate being lost (the mate
// told to exit with it still to record) and a mate kept for a row it
// deleted. A table that cannot be read leaves the decision to the list, and
// the window still closes.
TEST_F(Close, TheTableAtTheCloseDecidesWhatIsPending)
{
    auto sql = [](const std::string& statement) {
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add(statement);
        q.ExecSQL();
    };
    enum class Change { BookedBehind, DeletedBehind, BookedThenUnreadable };
    struct Case {
        const char* name;
        bool pendingAtStart;
        Change change;
        bool pending;
        std::vector<UINT> told;
    } cases[] = {
        {"a row booked after the start", false, Change::BookedBehind, true, {WM_CAMWARD_CLOSING}},
        {"the only row deleted after the start", true, Change::DeletedBehind, false,
         {WM_MATE_EXIT, WM_CAMWARD_CLOSING}},
        {"a row booked, then the table unreadable", false, Change::BookedThenUnreadable, false,
         {WM_MATE_EXIT, WM_CAMWARD_CLOSING}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pendingAtStart) StorePendingRow();
        CloseHost* host = StartForms();
        AnnounceMate();
        ASSERT_EQ(FormScheduleRec->ListViewSchedule->Items()->Count(), c.pendingAtStart ? 1 : 0);
        switch (c.change) {
        case Change::BookedBehind: StorePendingRow(); break;
        case Change::DeletedBehind: sql("Delete From Schedule"); break;
        case Change::BookedThenUnreadable:
            StorePendingRow();
            sql("Alter Table Schedule Rename To ScheduleAside");
            break;
        }
        MateInbox().clear();

        FormMain->Close();
        Pump();
        if (c.change == Change::BookedThenUnreadable) sql("Alter Table ScheduleAside Rename To Schedule");
        EXPECT_TRUE(Application->Terminated());
        EXPECT_EQ(FormMain->SchedulesPending, c.pending);
        EXPECT_EQ(MateMessages(), c.told);
        EXPECT_EQ(host->Count("ShutDownCapture"), 1);
        // The list on screen is not reloaded by the question.
        EXPECT_EQ(FormScheduleRec->ListViewSchedule->Items()->Count(), c.pendingAtStart ? 1 : 0);

        Restart();
        sql("Delete From Schedule");
    }
}

// With rows pending and the mate not started with Windows, the user is
// asked; Yes makes the mate start with Windows (the Run value and the
// setting), No leaves it. A close the mate asked for asks nobody: it
// comes unattended after a reservation's recording, and the question
// would keep CamWard open until someone answers it.
TEST_F(Close, PendingRowsAskToStartTheMateWithWindows)
{
    StorePendingRow();
    InstallMateProgram();
    for (int answer : {IDYES, IDNO}) {
        SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
        StartForms();
        FormProperties->CheckBoxCamWardMate->SetChecked(false);
        answers = {answer};
        boxes.clear();
        FormMain->Close();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text, kQuestion);
        EXPECT_EQ(boxes[0].Caption, "Attention");
        EXPECT_EQ(boxes[0].Flags, static_cast<UINT>(MB_YESNO));
        EXPECT_EQ(FormProperties->CheckBoxCamWardMate->Checked(), answer == IDYES);
        EXPECT_EQ(ReadInteger("MateAutoRun"), answer == IDYES ? 1 : 0);
        TRegistry run;
        run.RootKey = HKEY_LOCAL_MACHINE;
        const bool runValue = run.OpenKeyReadOnly("\\Software\\Microsoft\\Windows\\CurrentVersion\\Run") &&
                              run.ValueExists("CamWardMate");
        EXPECT_EQ(runValue, answer == IDYES);
        if (runValue) {
            EXPECT_NE(run.ReadString("CamWardMate").find(ExeDir + "CamWardMate.exe"), std::string::npos);
        }
        // Either way the window closed and the mate is started for the rows.
        EXPECT_TRUE(Application->Terminated());
        EXPECT_EQ(ShellStarts().size(), 1u);
        win32::ClearRecordedCalls();
        Restart();
    }

    StartForms();
    FormProperties->CheckBoxCamWardMate->SetChecked(false);
    boxes.clear();
    PostMessageA(FormMain->Handle(), WM_CAMWARD_CLOSE, 0, 0);
    Pump();
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(Application->Terminated());
    EXPECT_FALSE(FormProperties->CheckBoxCamWardMate->Checked());
}

// The close handler's steps: the settings saved, the screen saver on
// again, the cameras' stills of this run deleted (nothing else), the
// capture control and the camera switch released, the camera lists
// emptied.
TEST_F(Close, CloseSavesTheSettingsAndReleasesEverything)
{
    CloseHost* host = StartForms();
    FormProperties->ComboBoxStandard->SetItemIndex(2);
    FormProperties->ComboBoxResolution->SetItemIndex(4);
    FormProperties->ColorModeName = "Night";
    FormProperties->CaptureFormat = 1;
    SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, FALSE, nullptr, SPIF_SENDWININICHANGE);
    for (const char* name : {"Camera1.bmp", "Camera3.bmp", "Camera5.bmp", "AutoPolling.bmp"})
        std::ofstream(exeDir_ / name) << "BM";
    LONG status = 1;
    SHORT a = 0, b = 0, c = 0;
    FormQNControls->CamSwitch->GetVendorMode(a, b, c, status);
    ASSERT_EQ(status, 0) << "the camera switch works before the close";
    // The capture control goes only once the settings are saved.
    int qualityAtShutDown = -1;
    host->onCall = [&](const std::string& what) {
        if (what == "ShutDownCapture") qualityAtShutDown = ReadInteger("Quality");
    };

    FormMain->Close();
    EXPECT_EQ(ReadInteger("Quality"), 2);
    EXPECT_EQ(ReadInteger("Format"), 3);
    EXPECT_EQ(ReadInteger("Resolution"), 4);
    EXPECT_EQ(ReadInteger("PictureFormat"), 1);
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kKey));
    EXPECT_EQ(reg.ReadString("ColorMode"), "Night");
    BOOL active = FALSE;
    SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &active, 0);
    EXPECT_TRUE(active);
    for (const char* name : {"Camera1.bmp", "Camera3.bmp"}) EXPECT_FALSE(fs::exists(exeDir_ / name)) << name;
    for (const char* name : {"Camera5.bmp", "AutoPolling.bmp"}) EXPECT_TRUE(fs::exists(exeDir_ / name)) << name;
    EXPECT_EQ(host->Count("ShutDownCapture"), 1);
    EXPECT_EQ(qualityAtShutDown, 2);
    status = 0;
    FormQNControls->CamSwitch->GetVendorMode(a, b, c, status);
    EXPECT_NE(status, 0) << "the camera switch is released";
    EXPECT_TRUE(FormMain->CameraButtons.empty());
    EXPECT_TRUE(FormMain->QuadPanels.empty());
    EXPECT_TRUE(FormMain->Thumbnails.empty());
}

// A close asked for while the close query waits for its answer (the mate's
// close request arriving meanwhile) does not run the close twice: the
// capture control is released once and the mate told once.
TEST_F(Close, CloseRequestDuringTheQuestionIsNotASecondClose)
{
    StorePendingRow();
    CloseHost* host = StartForms();
    AnnounceMate();
    FormProperties->CheckBoxCamWardMate->SetChecked(false);
    MateInbox().clear();
    onBox = [] {
        PostMessageA(FormMain->Handle(), WM_CAMWARD_CLOSE, 0, 0);
        Pump();
    };
    answers = {IDNO};
    FormMain->Close();
    Pump();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(host->Count("ShutDownCapture"), 1);
    EXPECT_EQ(MateMessages(), std::vector<UINT>{WM_CAMWARD_CLOSING});
    EXPECT_TRUE(Application->Terminated());
}

// A recording that runs when the window is closed is stopped and logged,
// and the mate told of it, before the settings are saved and the capture
// control released. Guards against a recording cut off without its log row
// (the file then never shows in the log) and against the mate missing the
// stop.
TEST_F(Close, RunningRecordingIsStoppedAndLoggedFirst)
{
    CloseHost* host = StartForms();
    AnnounceMate();
    FormMain->SpeedButtonRecordClick(nullptr);
    ASSERT_EQ(FormMain->SpeedButtonRecord->Caption(), "Stop(&R)");
    MateInbox().clear();
    bool savedBeforeStop = true;
    host->onCall = [&](const std::string& what) {
        if (what == "StopRecording") savedBeforeStop = ReadInteger("Quality") != -100;
    };

    FormMain->Close();
    Pump();
    std::vector<std::string> order;
    for (const FakeHost::Call& c : host->calls)
        if (c.what == "StopRecording" || c.what == "ShutDownCapture") order.push_back(c.what);
    EXPECT_EQ(order, (std::vector<std::string>{"StopRecording", "ShutDownCapture"}));
    EXPECT_FALSE(savedBeforeStop);
    EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
    TQuery q(nullptr);
    q.DatabaseName = "Surveillance";
    q.SQL()->Add("Select FileName, Type, FinishDateTime From RecordLog");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("FileName")->AsString(), "Camera1_20240501130509.avi");
    EXPECT_EQ(q.FieldByName("Type")->AsInteger(), 3);
    EXPECT_EQ(q.FieldByName("FinishDateTime")->AsString(), "2024-05-01 13:05:09");
    EXPECT_EQ(MateMessages(), (std::vector<UINT>{WM_CAMWARD_RECORDSTOPPED, WM_MATE_EXIT, WM_CAMWARD_CLOSING}));
}

}  // namespace
}  // namespace camward_test
