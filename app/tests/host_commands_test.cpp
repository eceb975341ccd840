// The host under the main window's record and capture commands, against
// the scripted capture control: what reaches the record log.
#include "host_scripted.h"

namespace camward_test {
namespace {

// Guards against a recording cut short by the loss of the camera never
// reaching the log: the partial file gets its row, the window goes back to
// idle, and capture stays off.
TEST_F(ScriptedHostTest, LostDeviceDuringRecordingLogsThePartialFile)
{
    RecordingHost* host = StartedHost();
    MakeStorage();
    FormMain->SpeedButtonRecordClick(nullptr);
    ASSERT_EQ(FormMain->SpeedButtonRecord->Caption(), "Stop(&R)");
    const std::string name = FormMain->RecordEntry.FileName;
    ASSERT_FALSE(name.empty());
    clock_.Advance(3000);

    pilot->FireCaptureError("usbqn740 Wireless Camera");
    EXPECT_FALSE(host->CaptureEnabled);
    EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
    EXPECT_FALSE(FormMain->LabelRecording->Visible());
    ASSERT_FALSE(host->warnings.empty());
    EXPECT_EQ(host->warnings.front(), "Error : 0019");
    EXPECT_EQ(LogRows(), name + "|C:\\Record|3|3\n");
    EXPECT_EQ(FormMain->RecordEntry.FinishDateTime, "2024-05-01 13:05:12");
    // The control is not asked to rebuild anything once capture is off.
    EXPECT_TRUE(pilot->CallsOf("initPrvFilter").empty());

    // Without a recording, the loss logs nothing.
    Restart();
    host = StartedHost();
    pilot->FireCaptureError("usbqn740 Wireless Camera");
    EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
    EXPECT_EQ(LogRows(), name + "|C:\\Record|3|3\n");
}

// Guards against a record start the control refused showing the window as
// recording, and a stop then logging a file that was never written.
TEST_F(ScriptedHostTest, RefusedRecordStartLeavesTheWindowIdle)
{
    RecordingHost* host = StartedHost();
    MakeStorage();
    ScriptedPilot::Statuses() = {{"initDsRec", -1}};
    FormMain->SpeedButtonRecordClick(nullptr);
    EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
    EXPECT_FALSE(FormMain->LabelRecording->Visible());
    EXPECT_EQ(host->warnings.front(), "Error : 0012");
    EXPECT_EQ(LogRows(), "");
}

// Guards against a still that was not grabbed being logged or announced.
TEST_F(ScriptedHostTest, FailedStillIsNotLogged)
{
    RecordingHost* host = StartedHost();
    MakeStorage();
    ScriptedPilot::Statuses() = {{"stillTapToDisk", -1}};
    FormMain->SpeedButtonCaptureClick(nullptr);
    EXPECT_FALSE(FormMain->LabelCapture->Visible());
    EXPECT_EQ(host->warnings, std::vector<std::string>{"Error : 0016"});
    EXPECT_EQ(LogRows(), "");
    // A grab that works is logged under its file's name.
    ScriptedPilot::Statuses().clear();
    FormMain->SpeedButtonCaptureClick(nullptr);
    EXPECT_TRUE(FormMain->LabelCapture->Visible());
    EXPECT_EQ(LogRows(), "Camera1_20240501130509.bmp|C:\\Record|1|1\n");
}

}  // namespace
}  // namespace camward_test
