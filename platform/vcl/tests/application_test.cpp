#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include <QTimer>

#include "vcl/vcl.h"
#include "camward/command.h"
#include "camward/program.h"
#include "vcl_fixture.h"
#include "win32/clock.h"
#include "win32/display.h"
#include "win32/paths.h"
#include "win32/system.h"

namespace {

using ApplicationTest = VclTest;

struct LoggingForm : TForm {
    explicit LoggingForm(TComponent* owner) : TForm(owner)
    {
        SetBounds(0, 0, 200, 100);
        panel = new TPanel(this);
        panel->SetAlign(alClient);
        panel->SetParent(this);
        panel->OnResize = [this](TObject*) { Log("resize "); };
        OnCreate = [this](TObject*) { Log(Global() == this ? "create(global) " : "create "); };
        OnShow = [this](TObject*) { Log("show "); };
    }
    static LoggingForm*& Global()
    {
        static LoggingForm* global = nullptr;
        return global;
    }
    static std::string& Log()
    {
        static std::string log;
        return log;
    }
    static void Log(const std::string& s) { Log() += s; }
    TPanel* panel;
};

struct Module : TDataModule {
    explicit Module(TComponent* owner) : TDataModule(owner)
    {
        OnCreate = [](TObject*) { LoggingForm::Log("module "); };
    }
};

// The first form made is the main form; the global reference is set before
// its OnCreate runs; Run makes its windows (resizes) before OnShow and ends
// when it closes.
TEST_F(ApplicationTest, CreateFormRunAndCloseTheMainForm)
{
    LoggingForm::Log().clear();
    LoggingForm* second = nullptr;
    Module* module = nullptr;
    Application->CreateForm(LoggingForm::Global());
    Application->CreateForm(module);
    Application->CreateForm(second);
    EXPECT_EQ(Application->MainForm(), LoggingForm::Global());
    QTimer::singleShot(0, [] { LoggingForm::Global()->Close(); });
    Application->Run();
    EXPECT_TRUE(Application->Terminated());
    EXPECT_EQ(LoggingForm::Log(), "create(global) module create resize show ");
}

TEST_F(ApplicationTest, CloseQueryCanKeepTheProgramRunning)
{
    LoggingForm* form = nullptr;
    Application->CreateForm(form);
    int queries = 0;
    form->OnCloseQuery = [&](TObject*, bool& canClose) { canClose = ++queries > 1; };
    TCloseAction seen = caNone;
    form->OnClose = [&](TObject*, TCloseAction& action) { seen = action; };
    QTimer::singleShot(0, [form] {
        form->Close();  // refused
        EXPECT_FALSE(Application->Terminated());
        form->Close();
    });
    Application->Run();
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(seen, caHide);
}

// A timer ticks on the injectable clock, once per interval; a late tick is
// not made up; an exception in it is reported and the timer goes on.
TEST_F(ApplicationTest, TimerTicksOnTheInjectableClock)
{
    win32::ManualClock clock;
    win32::ScopedClock scoped(clock);
    TForm form(nullptr);
    auto* timer = new TTimer(&form);
    timer->SetEnabled(false);
    timer->SetInterval(1000);
    int ticks = 0;
    timer->SetOnTimer([&](TObject* sender) {
        EXPECT_EQ(sender, timer);
        if (++ticks == 2) throw Exception("tick failed");
    });
    clock.Advance(5000);
    EXPECT_EQ(ticks, 0);
    timer->SetEnabled(true);
    clock.Advance(999);
    EXPECT_EQ(ticks, 0);
    clock.Advance(2001);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(boxes.size(), 1u);
    timer->SetInterval(1200);
    clock.Advance(1199);
    EXPECT_EQ(ticks, 3);
    clock.Advance(1);
    EXPECT_EQ(ticks, 4);
    timer->SetEnabled(false);
    clock.Advance(10000);
    EXPECT_EQ(ticks, 4);
}

TEST_F(ApplicationTest, MessageBoxesGoToTheAnswerer)
{
    answer = IDYES;
    EXPECT_EQ(Application->MessageBox("Are you sure?", "Attention", MB_YESNO), IDYES);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Caption, "Attention");
    EXPECT_EQ(boxes[0].Flags, MB_YESNO);
}

TEST_F(ApplicationTest, HooksOnTheApplicationWindowSeeMessagesFirst)
{
    std::string log;
    Application->HookMainWindow([&](TMessage& m) {
        log += "a" + std::to_string(m.Msg);
        return m.Msg == 7;
    });
    Application->HookMainWindow([&](TMessage& m) {
        log += "b" + std::to_string(m.Msg);
        return false;
    });
    TMessage m{7, 0, 0, 0};
    Application->DispatchAppMessage(m);
    m.Msg = 8;
    Application->DispatchAppMessage(m);
    EXPECT_EQ(log, "a7a8b8");
}

}  // namespace

#include "win32/message.h"
#include "win32/window.h"

namespace {

// A form's handle is a window of the Win32 stand-in that follows the form;
// messages posted to it reach WindowProc from the Qt loop; WM_CLOSE closes
// the form; a broadcast reaches the application's hooks.
TEST_F(ApplicationTest, HandlesAreWindowsAndMessagesArriveThroughTheLoop)
{
    TForm form(nullptr);
    form.SetBounds(10, 20, 300, 200);
    auto* panel = new TPanel(&form);
    panel->SetBounds(5, 6, 50, 40);
    panel->SetParent(&form);
    HWND window = form.Handle();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(GetParent(panel->Handle()), window);
    RECT r;
    GetWindowRect(window, &r);
    EXPECT_EQ((std::array{r.left, r.top, r.right, r.bottom}), (std::array<LONG, 4>{10, 20, 310, 220}));
    panel->SetWidth(70);
    GetClientRect(panel->Handle(), &r);
    EXPECT_EQ(r.right, 70);

    std::vector<UINT> seen;
    form.WindowProc = [&](TMessage& m) {
        if (m.Msg >= WM_USER) seen.push_back(m.Msg);
        form.WndProc(m);
    };
    const UINT registered = RegisterWindowMessageA("CamWard has been launched!");
    std::vector<WPARAM> hooked;
    Application->HookMainWindow([&](TMessage& m) {
        if (m.Msg != registered) return false;
        hooked.push_back(m.WParam);
        return true;
    });
    (void)Application->Handle();
    ASSERT_TRUE(PostMessageA(window, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostMessageA(HWND_BROADCAST, registered, reinterpret_cast<WPARAM>(window), 0));
    EXPECT_TRUE(seen.empty());  // nothing before the loop runs
    Application->ProcessMessages();
    EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, registered}));
    EXPECT_EQ(hooked, (std::vector<WPARAM>{reinterpret_cast<WPARAM>(window)}));

    form.Show();
    int closes = 0;
    form.OnClose = [&](TObject*, TCloseAction&) { ++closes; };
    PostMessageA(window, WM_CLOSE, 0, 0);
    Application->ProcessMessages();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(form.Visible());
    EXPECT_TRUE(IsWindow(window));  // closing hides, the window stays
}

TEST_F(ApplicationTest, SetWindowPosOnTheHandleMovesTheFormAndMakesItTopMost)
{
    TForm form(nullptr);
    form.SetBounds(0, 0, 300, 200);
    form.Show();
    SetWindowPos(form.Handle(), HWND_TOPMOST, 40, 50, 320, 210, SWP_SHOWWINDOW);
    EXPECT_TRUE(form.TopMost());
    EXPECT_EQ((std::array{form.Left(), form.Top(), form.Width(), form.Height()}), (std::array{40, 50, 320, 210}));
    EXPECT_TRUE(form.Widget()->windowFlags() & Qt::WindowStaysOnTopHint);
    SetWindowPos(form.Handle(), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_FALSE(form.TopMost());
}

}  // namespace

namespace {

// The process starts with the user's formats and follows their changes,
// unless it keeps its own.
TEST_F(ApplicationTest, FormatsFollowTheRegionalSettingsUnlessKept)
{
    ASSERT_TRUE(SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, "dd.MM.yyyy"));
    ASSERT_TRUE(SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDATE, "."));
    ASSERT_TRUE(SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, "h:mm:ss tt"));
    Application->Initialize();
    const TDateTime t = EncodeDate(2024, 5, 1) + EncodeTime(13, 5, 9, 0);
    EXPECT_EQ(DateTimeToStr(t), "01.05.2024 1:05:09 PM");
    EXPECT_EQ(FormatDateTime("t", t), "1:05 PM");

    Application->UpdateFormatSettings = false;
    FormatSettings.ShortDateFormat = "yyyy-mm-dd";
    FormatSettings.DateSeparator = '-';
    SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, "M/d/yyyy");
    PostMessageA(Application->Handle(), WM_SETTINGCHANGE, 0, 0);
    Application->ProcessMessages();
    EXPECT_EQ(DateToStr(t), "2024-05-01");
    Application->UpdateFormatSettings = true;
    PostMessageA(Application->Handle(), WM_SETTINGCHANGE, 0, 0);
    Application->ProcessMessages();
    EXPECT_EQ(DateToStr(t), "5.1.2024");
    GetFormatSettings();
}

}  // namespace

namespace {

// The machine's screen is the display's: its size, and the strip along the
// side the desktop keeps for itself as the task bar (none when the whole
// screen is free). On a real display (an X server of this test's own, with
// no desktop on it) a program sees the full screen and no task bar.
TEST_F(ApplicationTest, TheScreenIsTheDisplays)
{
    struct Case {
        const char* what;
        RECT available;
        std::optional<RECT> bar;
    } cases[] = {
        {"all free", {0, 0, 1280, 1024}, std::nullopt},
        {"panel at the top", {0, 27, 1280, 1024}, RECT{0, 0, 1280, 27}},
        {"task bar at the bottom", {0, 0, 1280, 994}, RECT{0, 994, 1280, 1024}},
        {"dock at the left", {64, 0, 1280, 1024}, RECT{0, 0, 64, 1024}},
        {"dock at the right", {0, 0, 1216, 1024}, RECT{1216, 0, 1280, 1024}},
    };
    for (const Case& c : cases) {
        vcl::DescribeScreen(RECT{0, 0, 1280, 1024}, c.available);
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280) << c.what;
        EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1024) << c.what;
        const std::optional<RECT> bar = win32::TaskbarRect();
        ASSERT_EQ(bar.has_value(), c.bar.has_value()) << c.what;
        if (bar) {
            EXPECT_EQ((std::array{bar->left, bar->top, bar->right, bar->bottom}),
                      (std::array{c.bar->left, c.bar->top, c.bar->right, c.bar->bottom}))
                << c.what;
        }
        const RECT work = win32::WorkArea();
        EXPECT_EQ((std::array{work.left, work.top, work.right, work.bottom}),
                  (std::array{c.available.left, c.available.top, c.available.right, c.available.bottom}))
            << c.what;
    }
    win32::SetScreenSize(1024, 768);
    win32::SetTaskbarRect(RECT{0, 738, 1024, 768});

    // An X server picks a free display itself (-displayfd), so runs beside
    // this one do not meet; the probe is a program on it.
    const std::string probe = std::string(std::getenv("CAMWARD_BUILD_DIR")) + "/bin/vcl_screen_probe";
    const std::string display = (win32::MachineRoot() / "display").string();
    std::string out;
    const int rc = camward_testing::RunCommand(
        "Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>'" + display + "' 2>/dev/null & server=$!; "
        "for i in $(seq 600); do [ -s '" + display + "' ] && break; sleep 0.1; done; "
        "DISPLAY=:$(cat '" + display + "') QT_QPA_PLATFORM=xcb LSAN_OPTIONS='" +
            camward_testing::ProgramProcess::LeakOptions() + "' '" + probe + "'; status=$?; "
        "kill $server; wait $server 2>/dev/null; exit $status",
        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "screen 1280x1024\ntaskbar none\nwork 0,0,1280,1024\n");
    win32::SetScreenSize(1024, 768);
    win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
}

}  // namespace
