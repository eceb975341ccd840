// The one-second poll starting CamWard for a due reservation, with a
// stand-in CamWard that runs as a process of its own and talks to the mate
// through the real message transport: the start, its confirmation by
// CamWard's announcement, a new start when the first never announces
// itself or vanishes, and closing the CamWard the mate started once its
// recording has stopped. The poll runs on the injectable clock; what the
// other process does is waited for.
#include "mate_fixture.h"
#include "win32/transport.h"

namespace mate_test {
namespace {

constexpr UINT kStopRecording = 0xA001;
constexpr UINT kCrash = 0xA002;

class MateLaunch : public MateTest {
protected:
    // A once reservation today, 13:06:00 for a minute (the clock is at
    // 13:05:09).
    TFormMain* StartWithReservation(const char* length = "00:01:00")
    {
        Store({{1, 0, "2024-05-01", "13:06:00", length, 1, " ", 0}});
        InstallFakeCamWard();
        return Start();
    }
    // Moves the clock in one-second poll ticks.
    void Ticks(int seconds)
    {
        for (int i = 0; i < seconds; ++i) clock_.Advance(1000);
    }
    bool Announced(int times) { return WaitFor([&] { return CountEvent("announced") >= times; }); }
};

// The reservation's window opens: within a second CamWard is started,
// announces itself, learns the mate's window in answer, and is not started
// again while it runs. The mate's window goes to the tray and its menu
// items are disabled.
TEST_F(MateLaunch, DueReservationStartsCamWardOnce)
{
    TFormMain* form = StartWithReservation();
    Ticks(50);  // 13:05:59
    EXPECT_EQ(CountEvent("started"), 0);
    EXPECT_FALSE(form->CamWardRunning);
    form->MenuShow->Click();
    Ticks(1);  // 13:06:00
    EXPECT_TRUE(form->CamWardRunning);
    EXPECT_TRUE(form->LaunchedForSchedule);
    EXPECT_FALSE(form->Visible());
    ASSERT_TRUE(Announced(1));
    ASSERT_TRUE(WaitFor([&] { return form->CamWardWindow != nullptr && CountEvent("mate ") == 1; }));
    EXPECT_FALSE(form->LaunchPending);
    EXPECT_EQ(FakeEvents().back(), "mate " + std::to_string(HandleToId(form->Handle())));
    Ticks(40);
    EXPECT_EQ(CountEvent("started"), 1);
    EXPECT_TRUE(form->CamWardRunning) << "a live CamWard is not forgotten";
    form->PopupMenuMainPopup(form->PopupMenuMain);
    EXPECT_FALSE(form->MenuShow->Enabled());
    EXPECT_FALSE(form->MenuLaunch->Enabled());
}

// A start that never announces itself (CamWard failed to start, or ended
// before it could) does not count as a running CamWard for ever: after the
// time-out the poll starts it again for the reservation that is still due.
TEST_F(MateLaunch, UnconfirmedStartIsRetried)
{
    FakeModes("exit\nsilent\nannounce\n");
    TFormMain* form = StartWithReservation("00:10:00");
    Ticks(51);
    ASSERT_TRUE(WaitFor([&] { return CountEvent("started exit") == 1; }));
    EXPECT_TRUE(form->CamWardRunning);
    EXPECT_TRUE(form->LaunchPending);
    Ticks(29);
    EXPECT_EQ(CountEvent("started"), 1) << "no second start while the first may still announce itself";
    Ticks(1);  // 30 s: the first start has failed; the same tick starts again
    ASSERT_TRUE(WaitFor([&] { return CountEvent("started silent") == 1; }));
    EXPECT_TRUE(form->LaunchPending);
    EXPECT_TRUE(form->LaunchedForSchedule);
    // The silent one hangs; it too is given up, and the third start is
    // confirmed (the hung copy still holds CamWard's mutex, as a hung
    // CamWard would, so it is ended here first).
    for (int pid : FakePids()) kill(pid, SIGKILL);
    Ticks(30);
    ASSERT_TRUE(Announced(1));
    ASSERT_TRUE(WaitFor([&] { return !form->LaunchPending; }));
    EXPECT_TRUE(form->CamWardRunning);
    EXPECT_NE(form->CamWardWindow, nullptr);
    EXPECT_EQ(CountEvent("started"), 3);
}

// A CamWard that ends without saying so (a crash) is forgotten at the next
// tick, and the reservation still due starts it again.
TEST_F(MateLaunch, VanishedCamWardIsStartedAgain)
{
    TFormMain* form = StartWithReservation("00:10:00");
    Ticks(51);
    ASSERT_TRUE(Announced(1));
    ASSERT_TRUE(WaitFor([&] { return form->CamWardWindow != nullptr; }));
    const HWND first = form->CamWardWindow;
    PostMessageA(first, kCrash, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return CountEvent("crash") == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(first); }));
    Ticks(1);
    EXPECT_FALSE(form->CamWardWindow == first && form->CamWardRunning && !form->LaunchPending);
    ASSERT_TRUE(WaitFor([&] { return CountEvent("started") == 2; }));
    ASSERT_TRUE(Announced(2));
    // The new CamWard gets the mate's window in answer to its announcement
    // (its window may carry the old one's handle: it took the dead one's
    // place on the machine).
    ASSERT_TRUE(WaitFor([&] { return CountEvent("mate ") == 2 && !form->LaunchPending; }));
    EXPECT_TRUE(form->CamWardRunning);
    EXPECT_TRUE(IsWindow(form->CamWardWindow));
    EXPECT_TRUE(form->LaunchedForSchedule);
}

// The CamWard the mate started records the reservation; when the recording
// stops and nothing else is due, the mate asks it to close, and forgets it
// once CamWard says it closes; the finished once row then reads Finished.
TEST_F(MateLaunch, CamWardStartedForAReservationIsClosedAfterItsRecording)
{
    TFormMain* form = StartWithReservation();
    Ticks(51);
    ASSERT_TRUE(Announced(1));
    ASSERT_TRUE(WaitFor([&] { return form->CamWardWindow != nullptr && CountEvent("mate ") == 1; }));
    // CamWard marks the once row finished as its recording starts, and
    // stops it when the window is over.
    ExecSql("Update Schedule Set State = 32 Where ScheduleNo = 1");
    Ticks(61);  // 13:07:01
    PostMessageA(form->CamWardWindow, kStopRecording, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return CountEvent("close") == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !form->CamWardRunning; }));
    EXPECT_EQ(form->CamWardWindow, nullptr);
    EXPECT_FALSE(form->LaunchedForSchedule);
    EXPECT_EQ(form->ListViewSchedule->Items()->Item(0)->SubItems()->Strings(schedule::siStatus), "Finished");
    Ticks(5);
    EXPECT_EQ(CountEvent("started"), 1) << "a finished reservation starts nothing";
}

// A CamWard the user started is not closed when its recording stops; the
// mate started while CamWard runs learns its window from CamWard's answer.
TEST_F(MateLaunch, CamWardStartedByTheUserStaysOpen)
{
    InstallFakeCamWard();
    ASSERT_GT(reinterpret_cast<std::intptr_t>(ShellExecuteA(nullptr, nullptr, (ExeDir + "CamWard.exe").c_str(), nullptr,
                                                            nullptr, SW_SHOWNORMAL)),
              32);
    ASSERT_TRUE(WaitFor([&] { return CountEvent("announced") == 1; }));
    TFormMain* form = Start();  // after CamWard: its announcement was missed
    ASSERT_TRUE(WaitFor([&] { return form->CamWardWindow != nullptr; }));
    EXPECT_TRUE(form->CamWardRunning);
    EXPECT_FALSE(form->LaunchedForSchedule);
    EXPECT_EQ(CountEvent("mate-announced"), 1);
    PostMessageA(form->CamWardWindow, kStopRecording, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return CountEvent("stopped") == 1; }));
    // Whatever the mate does with it is done once its queue is handled.
    ASSERT_TRUE(WaitFor([&] { return win32::MessageTransportCounters().delivered >= 3; }));
    Pump();
    EXPECT_EQ(CountEvent("close"), 0);
    EXPECT_TRUE(form->CamWardRunning);
    // Exiting the mate tells that CamWard.
    form->MenuExit->Click();
    ASSERT_TRUE(WaitFor([&] { return CountEvent("mate-exiting") == 1; }));
}

// Without CamWard.exe beside the mate nothing is started, and no start is
// remembered that could later close a CamWard the user starts.
TEST_F(MateLaunch, NoProgramNoStart)
{
    Store({{1, 0, "2024-05-01", "13:06:00", "00:01:00", 1, " ", 0}});
    win32::SetShellMode(win32::ShellMode::Run);
    TFormMain* form = Start();
    Ticks(55);
    EXPECT_FALSE(form->CamWardRunning);
    EXPECT_FALSE(form->LaunchedForSchedule);
    EXPECT_EQ(ShellStarts(), 0);
    // The tool button and the menu item do nothing either.
    form->ToolButtonCamWard->Click();
    form->MenuLaunch->Click();
    EXPECT_EQ(ShellStarts(), 0);
}

}  // namespace
}  // namespace mate_test
