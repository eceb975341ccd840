// The CamWardMate program as a process of its own, with this test process
// playing CamWard through the real message transport: it announces itself,
// a second copy ends silently, and CamWard's WM_MATE_EXIT ends it after it
// has told CamWard it is exiting.
#include "camward/program.h"
#include "mate_fixture.h"
#include "win32/transport.h"

namespace mate_test {
namespace {

// The program from the build, started as CamWard's shell start would.
class Program : public camward_testing::ProgramProcess {
public:
    Program() : ProgramProcess(BuildDir() + "/bin/CamWardMate") {}
};

using MateProgram = MateTest;

TEST_F(MateProgram, AnnouncesEndsASecondCopyAndExitsWhenCamWardSaysSo)
{
    HWND camward = CamWardStandIn();
    const UINT mateLaunched = RegisterWindowMessageA("Daemon of CamWard has been launched!");
    auto announcements = [&] {
        int n = 0;
        for (const Received& r : CamWardInbox()) n += r.message == mateLaunched;
        return n;
    };
    Program mate;
    ASSERT_TRUE(WaitFor([&] { return announcements() == 1; })) << "the mate's window announces itself when shown";
    const HWND mateWindow = reinterpret_cast<HWND>(CamWardInbox().front().wParam);
    EXPECT_TRUE(IsWindow(mateWindow));
    EXPECT_NE(win32::WindowSlot(mateWindow), win32::ProcessSlot());
    // It set its date and time forms for the user, as CamWard does.
    char format[32] = {};
    GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, format, sizeof format);
    EXPECT_STREQ(format, "HH:mm:ss");
    GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, format, sizeof format);
    EXPECT_STREQ(format, "yyyy-MM-dd");

    // CamWard's answer makes this window the mate's CamWard.
    ASSERT_TRUE(PostMessageA(mateWindow, WM_CAMWARD_HANDLE, reinterpret_cast<WPARAM>(camward), 0));

    Program second;
    ASSERT_TRUE(WaitFor([&] { return second.Ended() >= 0; }));
    EXPECT_EQ(second.Ended(), 0);

    // CamWard closes with nothing pending: the mate exits and says so first.
    ASSERT_TRUE(PostMessageA(mateWindow, WM_MATE_EXIT, 0, 0));
    ASSERT_TRUE(WaitFor([&] {
        for (const Received& r : CamWardInbox())
            if (r.message == WM_MATE_EXITING) return true;
        return false;
    }));
    ASSERT_TRUE(WaitFor([&] { return mate.Ended() >= 0; }));
    EXPECT_EQ(mate.Ended(), 0);
    // Posts arrive in the order they were made: had the second copy
    // announced itself, that would have come before the mate's exit.
    EXPECT_EQ(announcements(), 1) << "a second copy ends before it shows anything";
    EXPECT_FALSE(IsWindow(mateWindow));
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(mateWindow, WM_MATE_EXIT, 0, 0));
}

}  // namespace
}  // namespace mate_test
