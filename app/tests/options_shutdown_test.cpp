// The timed shutdown, tick by tick on the test clock: the count-down panel
// in the last 30 seconds, "Yes", "No", passing the time unanswered,
// unticking, a target already past, a refused privilege, and the dialog
// shown while armed. Every shutdown reaches the recording power control,
// exactly once per arming.
#include "options_fixture.h"

namespace camward_test {
namespace {

using PowerCall = std::pair<win32::PowerAction, bool>;
const std::vector<PowerCall> kOneShutdown = {{win32::PowerAction::PowerOff, true}};

class TimedShutdown : public OptionsTest {
protected:
    void SetUp() override
    {
        OptionsTest::SetUp();
        StartWithPictures();
        panel = FormMain->PanelShutDown;
    }

    // Arms the shutdown for `target`, as the user does: pickers, then the box.
    void Arm(TDateTime target)
    {
        FormProperties->DateTimePickerDate->SetDateTime(target);
        FormProperties->DateTimePickerTime->SetDateTime(target);
        FormProperties->CheckBoxShutDown->SetChecked(true);
    }
    static TDateTime At(int hour, int minute, int second, int ms = 0)
    {
        return EncodeDate(2024, 5, 1) + EncodeTime(hour, minute, second, ms);
    }
    bool Armed() const { return FormProperties->CheckBoxShutDown->Checked() && FormProperties->TimerShutDown->Enabled(); }
    int Beeps() const { return Recorded("MessageBeep"); }
    std::string Seconds() const { return FormMain->LabelShutSeconds->Caption(); }

    TPanel* panel = nullptr;
};

// Armed ten seconds ahead, the panel comes at the first tick, centred over
// the live video with the seconds left and a beep each tick; unanswered,
// the count-down reaching 0 shuts down once, and the passed target disarms.
TEST_F(TimedShutdown, UnansweredCountDownShutsDownOnceAtZero)
{
    Advance(500);  // ticks at half seconds: the target second starts between two
    Arm(At(13, 5, 19));
    EXPECT_FALSE(panel->Visible());
    Advance(1000);  // 13:05:10.5
    ASSERT_TRUE(panel->Visible());
    EXPECT_EQ(Seconds(), "8");
    TPanel* frame = FormMain->PanelFrame5;
    EXPECT_EQ(panel->Left(), frame->Left() + (frame->Width() - panel->Width()) / 2);
    EXPECT_EQ(panel->Top(), frame->Top() + (frame->Height() - panel->Height()) / 2);
    EXPECT_EQ(Beeps(), 1);
    Advance(7000);  // 13:05:17.5
    EXPECT_EQ(Seconds(), "1");
    EXPECT_EQ(Beeps(), 8);
    EXPECT_TRUE(power.shutdowns.empty());
    Advance(1000);  // 13:05:18.5: half a second left
    EXPECT_EQ(Seconds(), "0");
    EXPECT_EQ(power.shutdowns, kOneShutdown);
    Advance(1000);  // 13:05:19.5: the target's own second passes without a second request
    EXPECT_FALSE(Armed());
    EXPECT_FALSE(panel->Visible());
    Advance(5000);
    EXPECT_EQ(power.shutdowns, kOneShutdown);
    EXPECT_EQ(Recorded("ExitWindowsEx"), 1);
    EXPECT_EQ(Beeps(), 9);
}

// "Yes" hides the panel for good; the machine goes down when the target
// second comes, once; then the shutdown disarms and its answers reset.
TEST_F(TimedShutdown, YesShutsDownWhenTheTargetSecondComes)
{
    Arm(At(13, 5, 19));
    Advance(1000);  // 13:05:10
    ASSERT_TRUE(panel->Visible());
    EXPECT_EQ(Seconds(), "9");
    FormMain->LabelShutYes->Click();
    EXPECT_FALSE(panel->Visible());
    EXPECT_TRUE(FormMain->ShutDownConfirmed);
    EXPECT_TRUE(FormMain->ShutDownAnswered);
    Advance(8000);  // 13:05:18
    EXPECT_FALSE(panel->Visible());
    EXPECT_EQ(Beeps(), 1);
    EXPECT_TRUE(power.shutdowns.empty());
    Advance(1000);  // 13:05:19
    EXPECT_EQ(power.shutdowns, kOneShutdown);
    Advance(3000);
    EXPECT_EQ(power.shutdowns, kOneShutdown);
    EXPECT_FALSE(Armed());
    EXPECT_TRUE(FormMain->ShutDownConfirmed);
    EXPECT_FALSE(FormMain->ShutDownAnswered);
}

// "No" hides the panel and disarms: the target passes quietly. Armed again,
// the question comes again, and "Yes" then shuts down.
TEST_F(TimedShutdown, NoDisarmsAndTheNextArmingAsksAgain)
{
    Arm(At(13, 5, 19));
    Advance(3000);
    ASSERT_TRUE(panel->Visible());
    FormMain->LabelShutNo->Click();
    EXPECT_FALSE(panel->Visible());
    EXPECT_FALSE(FormProperties->CheckBoxShutDown->Checked());
    EXPECT_FALSE(FormProperties->TimerShutDown->Enabled());
    EXPECT_FALSE(FormMain->ShutDownConfirmed);
    Advance(30000);
    EXPECT_TRUE(power.shutdowns.empty());
    EXPECT_FALSE(panel->Visible());

    Arm(At(13, 5, 52));  // now 13:05:42
    Advance(1000);
    ASSERT_TRUE(panel->Visible());
    FormMain->LabelShutYes->Click();
    Advance(10000);
    EXPECT_EQ(power.shutdowns, kOneShutdown);
}

// Unticking the box hides the panel and stops the timer; nothing happens at
// the target.
TEST_F(TimedShutdown, UntickingDisarms)
{
    Arm(At(13, 5, 19));
    Advance(2000);
    ASSERT_TRUE(panel->Visible());
    FormProperties->CheckBoxShutDown->SetChecked(false);
    EXPECT_FALSE(panel->Visible());
    EXPECT_FALSE(FormProperties->TimerShutDown->Enabled());
    Advance(20000);
    EXPECT_TRUE(power.shutdowns.empty());
    EXPECT_EQ(Recorded("ExitWindowsEx"), 0);
}

// A target already past disarms at the next tick, without a question.
TEST_F(TimedShutdown, PastTargetDisarmsAtTheNextTick)
{
    Arm(At(13, 4, 0));
    Advance(1000);
    EXPECT_FALSE(Armed());
    EXPECT_FALSE(panel->Visible());
    EXPECT_EQ(Beeps(), 0);
    EXPECT_TRUE(power.shutdowns.empty());
}

// Without the privilege there is no shutdown: the request is made once,
// refused, and the timer goes on until the target has passed.
TEST_F(TimedShutdown, RefusedPrivilegeMeansNoShutdownAndDisarms)
{
    power.permitted = false;
    EXPECT_FALSE(FormProperties->ShutDownWindows());
    EXPECT_EQ(power.privilegeAsked, 1);
    Arm(At(13, 5, 19));
    Advance(1000);
    FormMain->LabelShutYes->Click();
    Advance(9000);  // 13:05:19: the request
    EXPECT_EQ(power.privilegeAsked, 2);
    Advance(1000);
    EXPECT_FALSE(Armed());
    Advance(5000);
    EXPECT_EQ(power.privilegeAsked, 2);
    EXPECT_TRUE(power.shutdowns.empty());
    EXPECT_EQ(Recorded("ExitWindowsEx"), 0);
}

// Showing the dialog while armed keeps the target (it would otherwise move
// to this moment and shut down at the next tick without a count-down); not
// armed, the pickers show the moment of showing.
TEST_F(TimedShutdown, ShowingTheDialogKeepsAnArmedTarget)
{
    Arm(At(13, 10, 0));
    Advance(2000);
    FormProperties->Show();
    EXPECT_DOUBLE_EQ(FormProperties->DateTimePickerDate->Date() + FormProperties->DateTimePickerTime->Time(),
                     At(13, 10, 0));
    Advance(3000);
    EXPECT_TRUE(Armed());
    EXPECT_FALSE(panel->Visible());
    EXPECT_TRUE(power.shutdowns.empty());

    FormProperties->CheckBoxShutDown->SetChecked(false);
    FormProperties->Hide();
    FormProperties->Show();
    EXPECT_NEAR(FormProperties->DateTimePickerTime->Time(), EncodeTime(13, 5, 14, 0), 1e-9);
    EXPECT_DOUBLE_EQ(FormProperties->DateTimePickerDate->Date(), EncodeDate(2024, 5, 1));
}

// A target that comes before any count-down was shown (armed for the next
// second, or moved onto the present while armed) passes and disarms: the
// machine never goes down unwarned.
TEST_F(TimedShutdown, NoShutdownWithoutTheCountDown)
{
    Arm(At(13, 5, 10));
    Advance(1000);  // 13:05:10, the target's second
    Advance(1000);
    EXPECT_FALSE(Armed());
    EXPECT_TRUE(power.shutdowns.empty());

    Arm(At(13, 30, 0));
    Advance(1000);  // 13:05:12
    FormProperties->DateTimePickerTime->SetDateTime(At(13, 5, 13));
    Advance(1000);  // 13:05:13
    Advance(1000);
    EXPECT_FALSE(Armed());
    EXPECT_TRUE(power.shutdowns.empty());
}

// A target moved away during the count-down hides the panel; a new
// count-down comes for the new target.
TEST_F(TimedShutdown, TargetMovedAwayHidesThePanel)
{
    Arm(At(13, 5, 19));
    Advance(2000);
    ASSERT_TRUE(panel->Visible());
    FormProperties->DateTimePickerTime->SetDateTime(At(13, 6, 30));
    Advance(1000);  // 13:05:12
    EXPECT_FALSE(panel->Visible());
    Advance(48000);  // 13:06:00: more than 30 seconds left
    EXPECT_FALSE(panel->Visible());
    Advance(1000);  // 13:06:01
    EXPECT_TRUE(panel->Visible());
    EXPECT_EQ(Seconds(), "29");
    Advance(29000);
    EXPECT_EQ(power.shutdowns, kOneShutdown);
}

// A tick that comes late (the program was busy) still finds an answered
// target second just passed; a much later one disarms without a shutdown.
TEST_F(TimedShutdown, LateTickStillFindsTheTargetSecond)
{
    for (int lateMs : {1700, 3500}) {
        Restart();
        StartWithPictures();
        power.shutdowns.clear();
        const TDateTime target = Now() + EncodeTime(0, 0, 10, 0);
        Arm(target);
        Advance(1000);
        FormMain->LabelShutYes->Click();
        FormProperties->TimerShutDown->SetEnabled(false);  // the ticks stall
        Advance(9000 + lateMs);
        FormProperties->TimerShutDownTimer(nullptr);
        EXPECT_EQ(power.shutdowns.size(), lateMs < 2000 ? 1u : 0u) << lateMs;
        EXPECT_FALSE(FormProperties->CheckBoxShutDown->Checked());
    }
}

}  // namespace
}  // namespace camward_test
