// The one-second engine and the record and capture commands, on the test
// clock with the real schedule table and log table: scheduled rows start and
// stop recordings, manual recordings give way, the stamps follow the clock,
// and ticks that come inside a modal box of an open tick.
#include "CompanionMessages.h"
#include "FormProperties.h"
#include "FormScheduleRec.h"
#include "ScheduleRules.h"
#include "recordlog_fixture.h"
#include "win32/window.h"

namespace camward_test {
namespace {

using schedule::siRecordTime;
using schedule::siState;
using schedule::siStatus;

// The host with the recording side: it names the file as the real one does
// (prefix, camera, start time) and can be told to fail.
class EngineHost : public FakeHost {
public:
    explicit EngineHost(TComponent* owner) : FakeHost(owner) {}

    bool startOk = true;
    bool stopOk = true;
    bool captureOk = true;
    std::function<void()> onStart;

    bool StartRecording(int cameraIndex, const std::string& prefix, int bitrate, int format, int resolution) override
    {
        Log("StartRecording", prefix, cameraIndex, bitrate);
        starts.push_back({cameraIndex, prefix, bitrate, format, resolution});
        if (onStart) onStart();
        if (!startOk) return false;
        Describe(FormMain->RecordEntry, prefix, ".avi", 3);
        return true;
    }
    bool StopRecording(int cameraIndex) override
    {
        Log("StopRecording", "", cameraIndex);
        return stopOk;
    }
    bool CaptureStill(int cameraIndex, int pictureFormat) override
    {
        Log("CaptureStill", "", cameraIndex, pictureFormat);
        if (!captureOk) return false;
        Describe(FormMain->CaptureEntry, "", pictureFormat == 1 ? ".jpg" : ".bmp", 1);
        return true;
    }

    struct Start {
        int camera;
        std::string prefix;
        int bitrate, format, resolution;
    };
    std::vector<Start> starts;

private:
    void Describe(TRecordLogEntry& e, const std::string& prefix, const char* ext, int type)
    {
        const std::string now = DateTimeToStr(Now());
        const std::string stamp = now.substr(0, 4) + now.substr(5, 2) + now.substr(8, 2) + now.substr(11, 2) +
                                  now.substr(14, 2) + now.substr(17, 2);
        const bool named = Trim(prefix) != "";
        const std::string camera =
            CameraNames[static_cast<size_t>(FormMain->CheckBoxAuto->Checked() ? 4 : FormMain->CurrentCameraIndex())];
        e.FileName = (named ? prefix + "_" : "") + camera + "_" + stamp + ext;
        e.Description = named ? prefix : "Default";
        e.FilePath = "C:\\Rec";
        e.BeginDateTime = now;
        e.Type = e.State = type;
        e.ResolutionIndex = FormProperties->ComboBoxResolution->ItemIndex();
    }
};

// A window standing in for CamWardMate: counts "recording stopped".
struct MateStandIn {
    static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l)
    {
        if (m == WM_CAMWARD_RECORDSTOPPED) ++Stops();
        return DefWindowProcA(h, m, w, l);
    }
    static int& Stops()
    {
        static int stops = 0;
        return stops;
    }
    static HWND Make()
    {
        WNDCLASSA wc{};
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = "EngineMateStandIn";
        RegisterClassA(&wc);
        Stops() = 0;
        return CreateWindowExA(0, "EngineMateStandIn", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
};

constexpr int kWed = 1 << 3;

class Engine : public LogTest {
protected:
    void TearDown() override
    {
        // A test that took a table away gives it back for the next.
        for (const std::string& table : tablesAway_) Shell("Alter Table " + table + "Away Rename To " + table + ";");
        LogTest::TearDown();
    }

    // A Schedule row as the editor saves it.
    static void AddRow(int no, int days, const std::string& date, const std::string& begin, const std::string& length,
                       int cprs, int cameraNo, const std::string& head = " ", int state = 0)
    {
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add(
            "Insert Into Schedule (ScheduleNo, DaysofWeek, RecordDate, BeginTime, RecordTime, CprsSettings, CameraNo, "
            "HeadLabel, State) Values (" +
            std::to_string(no) + ", " + std::to_string(days) + ", :d, :b, :l, " + std::to_string(cprs) + ", " +
            std::to_string(cameraNo) + ", :h, " + std::to_string(state) + ")");
        q.ParamByName("d")->SetAsString(date);
        q.ParamByName("b")->SetAsString(begin);
        q.ParamByName("l")->SetAsString(length);
        q.ParamByName("h")->SetAsString(head);
        q.ExecSQL();
    }

    // The program started at `local`, storing in C:\Rec (chosen earlier,
    // so in the folder list, as a storage folder kept across runs is), on
    // the recording host.
    EngineHost* StartAt(SYSTEMTIME local)
    {
        TIniFile(ExeDir + "Cam_Ward.ini").WriteString("RecordDir", "0", "C:\\Rec");
        clock_.SetLocalTime(local);
        SetFixedFormats();
        ReadConfig();
        FormCover = vcl::MakeForm<TFormCover>(nullptr);
        CreateForms<EngineHost>();
        auto* host = static_cast<EngineHost*>(FormQNControls);
        FormMain->Show();
        FormProperties->ComboBoxRecDir->SetText("C:\\Rec");
        FormProperties->ComboBoxRecDirChange(FormProperties->ComboBoxRecDir);
        return host;
    }

    static TListItem* Row(int index) { return FormScheduleRec->ListViewSchedule->Items()->Item(index); }
    static std::string Status(int index) { return Row(index)->SubItems()->Strings(siStatus); }
    static bool Recording() { return FormMain->SpeedButtonRecord->Caption() == "Stop(&R)"; }

    // Ticks until the clock reads `time` (HH:mm:ss) today.
    void TickUntil(const std::string& time)
    {
        for (int guard = 0; TimeToStr(Time()) != time && guard < 100000; ++guard) Advance(1000);
        ASSERT_EQ(TimeToStr(Time()), time);
    }

    std::string LogRows() { return Shell("Select FileName, Description, BeginDateTime, FinishDateTime, State, Type From RecordLog;"); }

    // Makes the statements on `table` fail from now on.
    void TakeAway(const std::string& table)
    {
        Shell("Alter Table " + table + " Rename To " + table + "Away;");
        tablesAway_.push_back(table);
    }

    std::vector<std::string> tablesAway_;
};

// The road of a once row: due at its begin, the camera chosen, the row's
// compression settings and prefix, the bitrate of config.ini; "Recording"
// in the list and finished in the table at once; stopped at the first tick
// past its window, logged from start to stop, the companion told; the time
// it recorded stored as its length.
TEST_F(Engine, OnceRowRecordsItsWindowAndIsFinished)
{
    WriteConfig("[MPEG4_Bitrate_Low]\n176_144=512\n");
    AddRow(1, 0, "2024-05-01", "13:05:12", "00:00:05", schedule::EncodeCprsSettings(2, 3, 4), 2, "gate");
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    HWND mate = MateStandIn::Make();
    FormMain->MateWindow = mate;
    EXPECT_EQ(Status(0), "Fine");

    TickUntil("13:05:11");
    EXPECT_TRUE(host->starts.empty());
    Advance(1000);  // 13:05:12
    ASSERT_EQ(host->starts.size(), 1u);
    EXPECT_EQ(host->starts[0].camera, 1);
    EXPECT_EQ(host->starts[0].prefix, "gate");
    EXPECT_EQ(host->starts[0].bitrate, 512);
    EXPECT_EQ(host->starts[0].format, 3);
    EXPECT_EQ(host->starts[0].resolution, 4);
    EXPECT_EQ(FormMain->CurrentCameraIndex(), 1);
    EXPECT_EQ(FormProperties->ComboBoxStandard->ItemIndex(), 2);
    EXPECT_FALSE(FormProperties->ComboBoxStandard->Enabled());
    EXPECT_FALSE(FormProperties->ComboBoxResolution->Enabled());
    EXPECT_TRUE(Recording());
    EXPECT_EQ(FormMain->MenuRecord->Caption(), "Stop &Recording");
    EXPECT_TRUE(FormMain->LabelRecording->Visible());
    EXPECT_TRUE(FormMain->LabelSchedule->Visible());
    EXPECT_EQ(Status(0), "Recording");
    EXPECT_EQ(Row(0)->SubItems()->Strings(siState), "16");
    EXPECT_EQ(Shell("Select State, RecordTime From Schedule;"), "32|00:00:05\n");

    TickUntil("13:05:17");  // the end is inside the window
    EXPECT_TRUE(Recording());
    EXPECT_EQ(host->Count("StopRecording"), 0);
    Advance(1000);  // 13:05:18
    EXPECT_EQ(host->Count("StopRecording"), 1);
    EXPECT_FALSE(Recording());
    EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
    EXPECT_EQ(FormMain->MenuRecord->Caption(), "&Record");
    EXPECT_FALSE(FormMain->LabelRecording->Visible());
    EXPECT_FALSE(FormMain->LabelSchedule->Visible());
    EXPECT_TRUE(FormProperties->ComboBoxStandard->Enabled());
    EXPECT_EQ(RecordPrefix, "");
    EXPECT_EQ(Status(0), "Finished");
    EXPECT_EQ(Row(0)->SubItems()->Strings(siState), "32");
    EXPECT_EQ(Row(0)->SubItems()->Strings(siRecordTime), "00:00:06");
    EXPECT_EQ(Shell("Select State, RecordTime From Schedule;"), "32|00:00:06\n");
    EXPECT_EQ(LogRows(), "gate_Camera2_20240501130512.avi|gate|2024-05-01 13:05:12|2024-05-01 13:05:18|3|3\n");
    EXPECT_EQ(FormMain->ListViewFiles->Items()->Item(0)->Caption(), "gate_Camera2_20240501130512.avi");
    Application->ProcessMessages();
    EXPECT_EQ(MateStandIn::Stops(), 1);

    Advance(5000);  // finished for good
    EXPECT_EQ(host->starts.size(), 1u);
    DestroyWindow(mate);
}

// A weekly row's stop stores the time recorded since its begin as its
// length, in the list and the table: stopped by hand, its window ends there
// and it does not start again; the next week's window lasts as long as that
// recording did, and the engine's own stop at the first tick past it stores
// that one.
TEST_F(Engine, WeeklyRowStoresTheTimeItRecorded)
{
    AddRow(1, kWed, "2024-04-01", "13:05:10", "01:00:00", schedule::EncodeCprsSettings(1, 3, 2), 1);
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    HWND mate = MateStandIn::Make();
    FormMain->MateWindow = mate;
    Advance(1000);
    ASSERT_TRUE(Recording());
    Advance(9000);
    FormMain->SpeedButtonRecord->Click();  // the user stops it at 13:05:19
    EXPECT_FALSE(Recording());
    EXPECT_EQ(Status(0), "Fine");
    EXPECT_EQ(Row(0)->SubItems()->Strings(siState), "0");
    EXPECT_EQ(Row(0)->SubItems()->Strings(siRecordTime), "00:00:09");
    EXPECT_EQ(Shell("Select State, RecordTime From Schedule;"), "0|00:00:09\n");
    Application->ProcessMessages();
    EXPECT_EQ(MateStandIn::Stops(), 1);
    Advance(10000);
    EXPECT_EQ(host->starts.size(), 1u) << "started again in the window it was stopped in";

    // Next Wednesday the window opens again, as long as the last recording.
    clock_.SetLocalTime({2024, 5, 3, 8, 13, 5, 9, 0});
    Advance(1000);
    ASSERT_EQ(host->starts.size(), 2u);
    TickUntil("13:05:19");
    EXPECT_TRUE(Recording()) << "the window ends inclusive";
    Advance(1000);
    EXPECT_FALSE(Recording());
    EXPECT_EQ(Status(0), "Fine");
    EXPECT_EQ(Shell("Select RecordTime From Schedule;"), "00:00:10\n");
    Advance(5000);
    EXPECT_EQ(host->starts.size(), 2u);
    DestroyWindow(mate);
}

// A window running past midnight: 23:30:00 for 01:00:00, stopped by a late
// tick at 00:30:10, stores 01:00:10 (a day less the begin, plus the stop).
TEST_F(Engine, WeeklyRowPastMidnightStoresTheTimeOverMidnight)
{
    AddRow(1, kWed, "2024-04-01", "23:30:00", "01:00:00", schedule::EncodeCprsSettings(1, 3, 2), 3);
    EngineHost* host = StartAt({2024, 5, 3, 8, 23, 29, 59, 0});
    Advance(1000);
    ASSERT_TRUE(Recording());
    EXPECT_EQ(FormMain->CurrentCameraIndex(), 2);
    clock_.SetLocalTime({2024, 5, 4, 9, 0, 30, 9, 0});
    Advance(1000);  // the first tick past the window comes at 00:30:10
    EXPECT_FALSE(Recording());
    EXPECT_EQ(Row(0)->SubItems()->Strings(siRecordTime), "01:00:10");
    EXPECT_EQ(Shell("Select RecordTime From Schedule;"), "01:00:10\n");
    EXPECT_EQ(Shell("Select FinishDateTime From RecordLog;"), "2024-05-09 00:30:10\n");
    Advance(3000);
    EXPECT_EQ(host->starts.size(), 1u);
}

// Stopped in the second it began, a row stores no time at all: its window
// is over at once and it does not start again.
TEST_F(Engine, RowStoppedInItsFirstSecondStoresNoTime)
{
    AddRow(1, kWed, "2024-04-01", "13:05:10", "00:01:00", 0, 1);
    EngineHost* host = StartAt({2024, 5, 3, 8, 13, 5, 9, 0});
    Advance(1000);
    ASSERT_TRUE(Recording());
    FormMain->SpeedButtonRecord->Click();
    EXPECT_EQ(Shell("Select RecordTime From Schedule;"), "00:00:00\n");
    EXPECT_EQ(Status(0), "Fine");
    Advance(5000);
    EXPECT_EQ(host->starts.size(), 1u);
}

// A manual recording running when a row becomes due is stopped and logged,
// and the row's recording starts in the same tick.
TEST_F(Engine, DueRowStopsAManualRecording)
{
    AddRow(1, 0, "2024-05-01", "13:05:12", "00:01:00", schedule::EncodeCprsSettings(0, 3, 0), 1, "door");
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    HWND mate = MateStandIn::Make();
    FormMain->MateWindow = mate;
    FormMain->SpeedButtonRecord->Click();
    ASSERT_TRUE(Recording());
    EXPECT_EQ(host->starts.at(0).prefix, "");
    host->calls.clear();
    TickUntil("13:05:12");
    std::vector<std::string> order;
    for (const FakeHost::Call& c : host->calls)
        if (c.what == "StartRecording" || c.what == "StopRecording") order.push_back(c.what);
    EXPECT_EQ(order, (std::vector<std::string>{"StopRecording", "StartRecording"}));
    EXPECT_EQ(host->starts.at(1).prefix, "door");
    EXPECT_TRUE(Recording());
    EXPECT_TRUE(FormMain->LabelSchedule->Visible());
    EXPECT_EQ(LogRows(), "Camera1_20240501130509.avi|Default|2024-05-01 13:05:09|2024-05-01 13:05:12|3|3\n");
    Application->ProcessMessages();
    EXPECT_EQ(MateStandIn::Stops(), 1);
    DestroyWindow(mate);
}

// A polling row sets the interval combos from its seconds, turns automatic
// switching on and records; the cameras then change at that interval. A
// camera row turns it off again.
TEST_F(Engine, PollingRowSwitchesAtItsInterval)
{
    AddRow(1, 0, "2024-05-01", "13:05:10", "00:00:09", 0, schedule::EncodePollingCamera(75));
    AddRow(2, 0, "2024-05-01", "13:05:30", "00:00:09", 0, 4);
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    FormMain->RadioButtonSingle->SetChecked(true);
    Advance(1000);
    ASSERT_TRUE(Recording());
    EXPECT_TRUE(FormMain->CheckBoxAuto->Checked());
    EXPECT_EQ(FormMain->ComboBoxMin->ItemIndex(), 1);
    EXPECT_EQ(FormMain->ComboBoxSec->Text(), "15");
    EXPECT_EQ(FormMain->PollInterval, 75);
    EXPECT_EQ(FormMain->PanelInterval->Visible(), true);
    EXPECT_EQ(host->starts.size(), 1u);
    FormMain->SpeedButtonRecord->Click();
    EXPECT_EQ(Status(0), "Finished");

    // At 3 seconds the selection moves every third tick.
    FormMain->ComboBoxMin->SetItemIndex(0);
    FormMain->ComboBoxSec->SetItemIndex(3);
    FormMain->ComboBoxMinChange(nullptr);
    std::string seen;
    for (int tick = 0; tick < 6; ++tick) {
        Advance(1000);
        seen += std::to_string(FormMain->CurrentCameraIndex() + 1);
    }
    EXPECT_EQ(seen, "112223");

    TickUntil("13:05:30");
    ASSERT_TRUE(Recording());
    EXPECT_FALSE(FormMain->CheckBoxAuto->Checked());
    EXPECT_EQ(FormMain->PollInterval, 0);
    EXPECT_EQ(FormMain->CurrentCameraIndex(), 3);
}

// A camera row whose camera box is unticked stays "Fine" and waits; once the
// box is ticked the next tick starts it.
TEST_F(Engine, RowOfAnUntickedCameraWaits)
{
    AddRow(1, 0, "2024-05-01", "13:05:10", "00:01:00", 0, 3);
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    FormMain->CheckBoxCamera3->SetChecked(false);
    Advance(3000);
    EXPECT_TRUE(host->starts.empty());
    EXPECT_EQ(Status(0), "Fine");
    EXPECT_EQ(Shell("Select State From Schedule;"), "0\n");
    FormMain->CheckBoxCamera3->SetChecked(true);
    Advance(1000);
    ASSERT_EQ(host->starts.size(), 1u);
    EXPECT_EQ(host->starts[0].camera, 2);
}

// A scheduled start that fails (its warning shown by the host) marks
// nothing: the row stays waiting, the table untouched, and the next tick
// tries again; a stop that fails closes the row but logs nothing and tells
// nobody.
TEST_F(Engine, FailedStartRetriesAndFailedStopLogsNothing)
{
    AddRow(1, 0, "2024-05-01", "13:05:10", "00:00:03", 0, 1, "yard");
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    HWND mate = MateStandIn::Make();
    FormMain->MateWindow = mate;
    host->startOk = false;
    Advance(2000);
    EXPECT_EQ(host->starts.size(), 2u);
    EXPECT_FALSE(Recording());
    EXPECT_FALSE(FormMain->LabelSchedule->Visible());
    EXPECT_EQ(Status(0), "Fine");
    EXPECT_EQ(Shell("Select State From Schedule;"), "0\n");
    EXPECT_EQ(RecordPrefix, "") << "a later manual recording would carry the row's prefix";

    host->startOk = true;
    host->stopOk = false;
    Advance(1000);  // 13:05:12
    ASSERT_TRUE(Recording());
    EXPECT_EQ(Shell("Select State From Schedule;"), "32\n");
    TickUntil("13:05:14");
    EXPECT_FALSE(Recording());
    EXPECT_EQ(Status(0), "Finished");
    EXPECT_EQ(LogRows(), "");
    Application->ProcessMessages();
    EXPECT_EQ(MateStandIn::Stops(), 0);
    DestroyWindow(mate);
}

// A program that dies while recording never reaches its stop: the next start
// logs the file as far as the last tick saw it recording, and the once row
// the recording had marked finished waits again, so a window still open
// starts a new recording. A journal naming a file that never reached the
// disk logs nothing; either way the journal is used once.
TEST_F(Engine, RecordingCutShortByADeathIsLoggedAndItsRowRetried)
{
    for (bool fileWritten : {true, false}) {
        SCOPED_TRACE(fileWritten ? "file on disk" : "no file");
        if (!fileWritten) {
            Restart();
            Shell("Delete From RecordLog; Delete From Schedule;");
        }
        AddRow(1, 0, "2024-05-01", "13:05:12", "00:01:00", 0, 2, "gate");
        EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
        TickUntil("13:05:12");
        ASSERT_TRUE(Recording());
        const fs::path file = win32::DriveFolder('c') / "Rec" / "gate_Camera2_20240501130512.avi";
        fs::create_directories(file.parent_path());
        fs::remove(file);
        if (fileWritten) std::ofstream(file) << "RIFF";
        TickUntil("13:05:20");
        ASSERT_TRUE(fs::exists(exeDir_ / "Recording.ini"));
        EXPECT_EQ(host->Count("StopRecording"), 0);

        // The death: the forms go without a stop.
        Restart();
        EXPECT_EQ(LogRows(), "");
        EXPECT_EQ(Shell("Select State From Schedule;"), "32\n");

        host = StartAt({2024, 5, 3, 1, 13, 5, 40, 0});
        EXPECT_EQ(LogRows(), fileWritten ? "gate_Camera2_20240501130512.avi|gate|2024-05-01 13:05:12|2024-05-01 "
                                           "13:05:20|3|3\n"
                                         : "");
        if (fileWritten) {
            ASSERT_EQ(FormMain->ListViewFiles->Items()->Count(), 1);
            EXPECT_EQ(FormMain->ListViewFiles->Items()->Item(0)->Caption(), "gate_Camera2_20240501130512.avi");
            EXPECT_EQ(::RecordLog->ListViewRec->Items()->Count(), 1);
        }
        EXPECT_EQ(Shell("Select State From Schedule;"), "0\n");
        EXPECT_EQ(Status(0), "Fine");
        EXPECT_FALSE(fs::exists(exeDir_ / "Recording.ini"));

        // The rest of the window is recorded, and that recording ends as any.
        Advance(1000);  // 13:05:41
        ASSERT_TRUE(Recording());
        ASSERT_EQ(host->starts.size(), 1u);
        EXPECT_EQ(host->starts[0].prefix, "gate");
        EXPECT_EQ(Shell("Select State From Schedule;"), "32\n");
        TickUntil("13:06:13");
        EXPECT_FALSE(Recording());
        EXPECT_EQ(Status(0), "Finished");
        EXPECT_EQ(Shell("Select BeginDateTime, FinishDateTime From RecordLog Where FileName Like '%130541.avi';"),
                  "2024-05-01 13:05:41|2024-05-01 13:06:13\n");
        EXPECT_FALSE(fs::exists(exeDir_ / "Recording.ini"));
    }
}

// The storage folder deleted under a recording stops it with a message that
// says so (not the full-disk one), and no log row names the lost file.
TEST_F(Engine, StorageFolderDeletedUnderARecordingStopsItAndLogsNothing)
{
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    FormMain->SpeedButtonRecord->Click();
    ASSERT_TRUE(Recording());
    Advance(1000);
    ASSERT_TRUE(Recording());
    fs::remove_all(win32::DriveFolder('c') / "Rec");
    Advance(1000);
    EXPECT_FALSE(Recording());
    EXPECT_EQ(host->Count("StopRecording"), 1);
    EXPECT_EQ(LogRows(), "");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].Text.find("C:\\Rec was deleted during recording"), std::string::npos) << boxes[0].Text;
    EXPECT_EQ(boxes[0].Text.find("safeguard"), std::string::npos) << boxes[0].Text;
    EXPECT_FALSE(fs::exists(exeDir_ / "Recording.ini"));
}

// The date stamp turns with the day even when no tick falls in the first
// seconds of the new one, and is not rewritten on the other ticks.
TEST_F(Engine, DateStampTurnsOnALateTick)
{
    EngineHost* host = StartAt({2024, 5, 3, 1, 23, 59, 57, 0});
    auto dates = [&] {
        std::vector<std::string> texts;
        for (const FakeHost::Call& c : host->calls)
            if (c.what == "SetOverlayText" && c.a == DateEffectId) texts.push_back(c.text);
        return texts;
    };
    Advance(2000);  // 23:59:59
    host->calls.clear();
    Advance(1000);  // 00:00:00
    EXPECT_EQ(dates(), (std::vector<std::string>{"2024-05-02"}));
    EXPECT_EQ(host->Count("ShowOverlay"), 2);  // time and date
    host->calls.clear();
    Advance(5000);
    EXPECT_TRUE(dates().empty());

    // The machine was busy over the next midnight: the first tick of
    // 3 May comes at 00:00:04.
    FormMain->CheckBoxDate->SetChecked(false);
    clock_.SetLocalTime({2024, 5, 5, 3, 0, 0, 3, 0});
    host->calls.clear();
    Advance(1000);
    EXPECT_EQ(dates(), (std::vector<std::string>{"2024-05-03"}));
    EXPECT_EQ(host->Count("HideOverlay"), 1);
}

// A still: the host's capture is logged as a picture and "Captured !"
// shows until the third tick; a failed capture logs and shows nothing.
TEST_F(Engine, CaptureLogsThePictureAndShowsTheLabel)
{
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    FormProperties->CaptureFormat = 1;
    FormMain->MenuCapture->Click();
    ASSERT_EQ(host->Count("CaptureStill"), 1);
    EXPECT_EQ(host->calls.back().b, 1);
    EXPECT_TRUE(FormMain->LabelCapture->Visible());
    EXPECT_EQ(LogRows(), "Camera1_20240501130509.jpg|Default|2024-05-01 13:05:09|2024-05-01 13:05:09|1|1\n");
    Advance(2000);
    EXPECT_TRUE(FormMain->LabelCapture->Visible());
    Advance(1000);
    EXPECT_FALSE(FormMain->LabelCapture->Visible());

    host->captureOk = false;
    FormMain->SpeedButtonCapture->Click();
    EXPECT_FALSE(FormMain->LabelCapture->Visible());
    EXPECT_EQ(Shell("Select Count(*) From RecordLog;"), "1\n");
}

// A modal box inside a tick keeps the timer running: the ticks under it
// keep the time stamp moving but run neither the disk check, the camera
// switching nor the schedule, so a failing step cannot open a box every
// second. Here the table refuses the once row's update: the report comes
// once, the recording stays the schedule's and stops with its window.
TEST_F(Engine, TicksUnderAModalBoxOnlyKeepTheStamps)
{
    AddRow(1, 0, "2024-05-01", "13:05:10", "00:00:10", 0, 1);
    AddRow(2, 0, "2024-05-01", "13:05:11", "00:00:01", 0, 2);
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    TakeAway("Schedule");
    std::vector<std::string> timesUnderBox;
    vcl::SetMessageBoxAnswerer([&](const TMessageBoxRequest& r) {
        boxes.push_back(r);
        host->calls.clear();
        Advance(5000);  // the user reads the report for five seconds
        for (const FakeHost::Call& c : host->calls)
            if (c.what == "SetOverlayText" && c.a == TimeEffectId) timesUnderBox.push_back(c.text);
        return IDOK;
    });
    Advance(1000);  // 13:05:10
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(timesUnderBox, (std::vector<std::string>{"13:05:11", "13:05:12", "13:05:13", "13:05:14", "13:05:15"}));
    EXPECT_EQ(host->starts.size(), 1u) << "the row due under the box was started by a nested tick";
    EXPECT_TRUE(Recording());
    EXPECT_TRUE(FormMain->LabelSchedule->Visible());
    EXPECT_EQ(Status(0), "Recording");

    vcl::SetMessageBoxAnswerer([&](const TMessageBoxRequest& r) {
        boxes.push_back(r);
        return IDOK;
    });
    TickUntil("13:05:21");
    EXPECT_FALSE(Recording()) << "the window is over";
    EXPECT_EQ(host->Count("StopRecording"), 1);
    EXPECT_EQ(Shell("Select Count(*) From RecordLog;"), "1\n") << "the refused length cut the stop short";
    EXPECT_EQ(boxes.size(), 2u) << "the refused length is reported once";
    EXPECT_EQ(Status(0), "Finished");
    EXPECT_EQ(Row(0)->SubItems()->Strings(siRecordTime), "00:00:11");
}

// A step that fails every second (here the deletion of old grey log rows,
// the log table gone) is reported once while its report is open, not once
// more by each tick under the box.
TEST_F(Engine, FailingStepIsNotReportedAgainUnderItsOwnReport)
{
    InsertRow("old.bmp", "C:\\Rec", "2024-04-01 10:00:00", 0, 1);
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    FormProperties->RdBtnLogDel->SetChecked(true);
    TakeAway("RecordLog");
    int depth = 0;
    vcl::SetMessageBoxAnswerer([&](const TMessageBoxRequest& r) {
        boxes.push_back(r);
        if (++depth == 1) {
            host->calls.clear();
            Advance(5000);
        }
        --depth;
        return IDOK;
    });
    Advance(1000);
    EXPECT_EQ(boxes.size(), 1u);
    int times = 0;
    for (const FakeHost::Call& c : host->calls) times += c.what == "SetOverlayText" && c.a == TimeEffectId;
    EXPECT_EQ(times, 5) << "the time stamp stopped under the box";
    Advance(1000);
    EXPECT_EQ(boxes.size(), 2u) << "the next tick of its own runs the step again";
}

// The disk safeguard's box while a scheduled weekly recording runs: the
// recording is stopped before the box, the ticks under the box do not start
// the row again, nor does the open tick once the box is closed. The cameras,
// switching every second, do not move under the box, and the seconds it
// stayed open are not made up afterwards.
TEST_F(Engine, SafeguardStopIsNotUndoneByTheSchedule)
{
    AddRow(1, kWed, "2024-04-01", "13:05:10", "01:00:00", 0, 1);
    EngineHost* host = StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    win32::SetDriveSpace('c', 100000 * 1024ULL * 1024ULL, 200000 * 1024ULL * 1024ULL);
    FormProperties->RdBtnFullStop->SetChecked(true);
    Advance(1000);
    ASSERT_TRUE(Recording());
    FormMain->RadioButtonSingle->SetChecked(true);
    FormMain->ComboBoxSec->SetItemIndex(1);
    FormMain->CheckBoxAuto->SetChecked(true);
    ASSERT_EQ(FormMain->PollInterval, 1);
    int camerasUnderBox = -1;
    vcl::SetMessageBoxAnswerer([&](const TMessageBoxRequest& r) {
        boxes.push_back(r);
        const int before = FormMain->CurrentCameraIndex();
        Advance(3000);
        camerasUnderBox = FormMain->CurrentCameraIndex() - before;
        return IDOK;
    });
    win32::SetDriveSpace('c', 10 * 1024ULL * 1024ULL);
    Advance(1000);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(Recording());
    EXPECT_EQ(host->starts.size(), 1u);
    EXPECT_EQ(camerasUnderBox, 0);
    EXPECT_EQ(FormMain->CurrentCameraIndex(), 1) << "one switch for the open tick";
    win32::SetDriveSpace('c', 100000 * 1024ULL * 1024ULL);
    Advance(1000);
    EXPECT_EQ(FormMain->CurrentCameraIndex(), 2) << "the seconds under the box were made up";
    Advance(4000);
    EXPECT_EQ(host->starts.size(), 1u);
    EXPECT_EQ(Status(0), "Fine");
    EXPECT_EQ(Shell("Select RecordTime From Schedule;"), "00:00:01\n");
}

// The bitrate of the combos' entry in config.ini, 4096 without it or
// without the file; two digits below ten.
TEST_F(Engine, BitrateFromConfigAndTwoDigits)
{
    StartAt({2024, 5, 3, 1, 13, 5, 9, 0});
    struct Case {
        const char* config;
        int quality, format, resolution;
        int bitrate;
    } cases[] = {
        {"[MPEG4_Bitrate_High]\n720_576=6000\n", 0, 3, 0, 6000},
        {"[MPEG4_Bitrate_High]\n720_576=6000\n", 1, 3, 0, 4096},
        {"[MJPEG_Bitrate_Medium]\n352_288=900\n", 1, 0, 2, 900},
        {nullptr, 0, 3, 0, 4096},
    };
    for (const Case& c : cases) {
        fs::remove(exeDir_ / "config.ini");
        if (c.config) WriteConfig(c.config);
        FormProperties->ComboBoxStandard->SetItemIndex(c.quality);
        FormProperties->ComboBoxFormat->SetItemIndex(c.format);
        FormProperties->ComboBoxResolution->SetItemIndex(c.resolution);
        FormMain->LoadBitrate();
        EXPECT_EQ(FormMain->Bitrate, c.bitrate) << (c.config ? c.config : "no file");
    }
    EXPECT_EQ(TFormMain::TwoDigits(0), "00");
    EXPECT_EQ(TFormMain::TwoDigits(9), "09");
    EXPECT_EQ(TFormMain::TwoDigits(10), "10");
    EXPECT_EQ(TFormMain::TwoDigits(123), "123");
}

}  // namespace
}  // namespace camward_test
