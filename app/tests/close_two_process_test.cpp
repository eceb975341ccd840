// CamWard and CamWardMate as the real programs, each a process of its own on
// this test's machine root, headless, starting each other through the
// shell. This process watches the broadcasts of both from a window of its
// own and plays the user: it starts programs, adds schedule rows and asks
// CamWard to close as the mate would.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <QCoreApplication>
#include <QEventLoop>

#include "CompanionMessages.h"
#include "app_fixture.h"
#include "bde/aliases.h"
#include "camward/program.h"
#include "win32/files.h"
#include "win32/message.h"
#include "win32/transport.h"
#include "win32/window.h"

namespace camward_test {
namespace {

constexpr UINT WM_TRAYICON = 0x464;
constexpr LPARAM kLeftButtonDown = 0x0201;  // WM_LBUTTONDOWN, as the tray reports a click
constexpr uid_t kNobody = 65534;

// The wall clock, in seconds since the epoch.
double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Announcement {
    UINT message;
    HWND window;
};

std::vector<Announcement>& Announcements()
{
    static std::vector<Announcement> seen;
    return seen;
}

LRESULT CALLBACK WatcherProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= 0xC000) Announcements().push_back({message, HandleFromId<HWND>(static_cast<std::uint32_t>(wParam))});
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

class TwoPrograms : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        Announcements().clear();
        programs_ = win32::MachineRoot() / "Programs";
        fs::create_directories(programs_);
        const fs::path bin = fs::path(BuildDir()) / "bin";
        for (const char* program : {"CamWard", "CamWardMate"}) {
            std::error_code ec;
            fs::create_hard_link(bin / program, programs_ / program, ec);
            if (ec) fs::copy_file(bin / program, programs_ / program);
        }
        for (const char* folder : {"Frame", "Help"})
            fs::copy(bin / folder, programs_ / folder, fs::copy_options::recursive);
        fs::copy_file(bin / "TrayIcon.bmp", programs_ / "TrayIcon.bmp");
        // No capture device is needed to close: the start is quicker without.
        std::ofstream(programs_ / "Test.ini") << "\n";
        // Each program starts the other for real, on this root; one started
        // so takes LeakSanitizer's options from this environment.
        setenv("CAMWARD_SHELL_EXECUTE", "run", 1);
        setenv("LSAN_OPTIONS", camward_testing::ProgramProcess::LeakOptions().c_str(), 1);

        static bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = WatcherProc;
            wc.lpszClassName = "TwoProgramsWatcher";
            return RegisterClassA(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        watcher_ = CreateWindowExA(0, "TwoProgramsWatcher", "Watcher", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                   nullptr, nullptr);
        ASSERT_NE(watcher_, nullptr);
        ASSERT_TRUE(win32::MessageTransportRunning());
        camwardLaunched_ = RegisterWindowMessageA(kCamWardLaunchedMessage);
        mateLaunched_ = RegisterWindowMessageA(kMateLaunchedMessage);
    }

    void TearDown() override
    {
        for (const char* program : {"CamWard", "CamWardMate"})
            for (pid_t pid : Running(program)) kill(pid, SIGKILL);
        processes_.clear();
        unsetenv("CAMWARD_SHELL_EXECUTE");
        unsetenv("LSAN_OPTIONS");
        DestroyWindow(watcher_);
        AppTest::TearDown();
    }

    // Starts a program from the folder, as the user would; its output goes
    // to <name>.out on the root, after that of its earlier runs.
    pid_t Launch(const std::string& name)
    {
        auto process = std::make_unique<camward_testing::ProgramProcess>(
            programs_ / name, win32::MachineRoot() / (name + ".out"), camward_testing::ProgramProcess::Output::kAppend);
        const pid_t pid = process->Pid();
        processes_[pid] = std::move(process);
        return pid;
    }

    // The processes of a program of the folder, wherever they were started
    // from (a zombie has no program any more).
    std::vector<pid_t> Running(const std::string& name) const
    {
        std::vector<pid_t> pids;
        const fs::path program = programs_ / name;
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
            const std::string base = e.path().filename().string();
            if (base.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code linkError;
            const fs::path exe = fs::read_symlink(e.path() / "exe", linkError);
            if (!linkError && exe == program) pids.push_back(std::stoi(base));
        }
        return pids;
    }

    // The exit status of a program this test started, once it has ended
    // (-1 while it runs).
    int ExitStatus(pid_t pid) { return processes_.at(pid)->Ended(); }

    // Handles this process's events until `done` holds (at most 30 s).
    static bool WaitFor(const std::function<bool()>& done, int seconds = 30)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            Application->ProcessMessages();
            usleep(5000);
        }
        return done();
    }
    // Handles events for a while: time for a handshake between the other
    // two to finish, which nothing outside them shows.
    static void Settle(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        WaitFor([&] { return std::chrono::steady_clock::now() >= until; });
    }

    // The n-th announcement of a program (1-based), waited for.
    HWND Announced(UINT message, int n, int seconds = 30)
    {
        HWND window = nullptr;
        WaitFor([&] {
            int seen = 0;
            for (const Announcement& a : Announcements())
                if (a.message == message && ++seen == n) window = a.window;
            return window != nullptr;
        }, seconds);
        return window;
    }
    int AnnouncementCount(UINT message) const
    {
        int n = 0;
        for (const Announcement& a : Announcements()) n += a.message == message;
        return n;
    }

    // Shell starts of a program asked for by either program.
    static int ShellStarts(const std::string& file)
    {
        int n = 0;
        std::ifstream log(win32::MachineRoot() / "system-calls.log");
        for (std::string line; std::getline(log, line);)
            n += line.rfind("ShellExecute\t", 0) == 0 && line.find(file) != std::string::npos;
        return n;
    }

    // A weekly row for every day, six hours from now: pending, never due
    // while the test runs.
    static void StorePendingRow()
    {
        std::time_t now = std::time(nullptr) + 6 * 3600;
        std::tm local{};
        localtime_r(&now, &local);
        char begin[16];
        std::snprintf(begin, sizeof begin, "%02d:%02d:00", local.tm_hour, local.tm_min);
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add("Insert Into Schedule Values (1, 127, '2024-04-01', :begin, '00:10:00', 89, 1, ' ', 0)");
        q.ParamByName("begin")->SetAsString(begin);
        q.ExecSQL();
    }
    // A one-off row for camera 1, due `leadSeconds` from now on the real
    // clock and recording for `window` ("hh:mm:ss"). The row keeps whole
    // seconds: it is due at the start of that second, which is returned (UTC
    // milliseconds).
    static std::int64_t BookOneOff(int scheduleNo, int leadSeconds, const char* window, const char* label)
    {
        win32::Clock& real = win32::SystemClock();
        const std::int64_t dueUtc = (real.UtcMs() + leadSeconds * 1000) / 1000 * 1000;
        const SYSTEMTIME due = win32::SystemTimeFromMs(dueUtc + real.LocalOffsetMs(dueUtc));
        char date[32], begin[32];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", due.wYear, due.wMonth, due.wDay);
        std::snprintf(begin, sizeof begin, "%02d:%02d:%02d", due.wHour, due.wMinute, due.wSecond);
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add(
            "Insert Into Schedule (ScheduleNo, DaysofWeek, RecordDate, BeginTime, RecordTime, CprsSettings, CameraNo, "
            "HeadLabel, State) Values (:n, 0, :d, :b, :w, 24, 1, :l, 0)");
        q.ParamByName("n")->SetAsInteger(scheduleNo);
        q.ParamByName("d")->SetAsString(date);
        q.ParamByName("b")->SetAsString(begin);
        q.ParamByName("w")->SetAsString(window);
        q.ParamByName("l")->SetAsString(label);
        q.ExecSQL();
        return dueUtc;
    }
    static void ClearSchedule()
    {
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add("Delete From Schedule");
        q.ExecSQL();
    }

    // The database as the sqlite3 shell reads it.
    static std::string Sql(const std::string& sql)
    {
        const fs::path script = win32::MachineRoot() / "two.sql";
        std::ofstream(script) << sql << "\n";
        std::string out;
        RunProgram("sqlite3 -batch '" + bde::AliasPath("Surveillance")->string() + "' < '" + script.string() + "'", &out);
        return out;
    }

    // Each program's output and the capture control's log, for a failure.
    static std::string Diagnosis()
    {
        std::string text;
        for (const fs::path& f : {win32::MachineRoot() / "CamWard.out", win32::MachineRoot() / "CamWardMate.out",
                                  win32::DriveFolder('c') / "dslog.log"}) {
            std::ifstream in(f);
            text += "--- " + f.filename().string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }

    fs::path programs_;
    HWND watcher_ = nullptr;
    UINT camwardLaunched_ = 0;
    UINT mateLaunched_ = 0;
    // The programs this test started, by process id.
    std::map<pid_t, std::unique_ptr<camward_testing::ProgramProcess>> processes_;
};

// Each program announces itself and learns the other's window, whichever
// starts first: from the other's announcement, or from the other's answer
// to its own. CamWard closing with nothing pending then ends the mate,
// which only a CamWard that knows the mate's window can do.
TEST_F(TwoPrograms, EachLearnsTheOtherAndTheCloseEndsTheMate)
{
    for (bool mateFirst : {true, false}) {
        SCOPED_TRACE(mateFirst ? "mate first" : "CamWard first");
        Announcements().clear();
        pid_t mate = -1, camward = -1;
        if (mateFirst) mate = Launch("CamWardMate");
        else camward = Launch("CamWard");
        const HWND first = Announced(mateFirst ? mateLaunched_ : camwardLaunched_, 1);
        ASSERT_NE(first, nullptr) << "the first program announces itself";
        if (mateFirst) camward = Launch("CamWard");
        else mate = Launch("CamWardMate");
        const HWND second = Announced(mateFirst ? camwardLaunched_ : mateLaunched_, 1);
        ASSERT_NE(second, nullptr) << "the second program announces itself";
        const HWND camwardWindow = mateFirst ? second : first;
        EXPECT_NE(win32::WindowSlot(first), win32::WindowSlot(second));
        Settle(1500);

        ASSERT_TRUE(PostMessageA(camwardWindow, WM_CAMWARD_CLOSE, 0, 0));
        ASSERT_TRUE(WaitFor([&] { return ExitStatus(camward) >= 0; })) << "CamWard closes when asked";
        ASSERT_TRUE(WaitFor([&] { return ExitStatus(mate) >= 0; })) << "CamWard told the mate to exit";
        EXPECT_EQ(ExitStatus(camward), 0);
        EXPECT_EQ(ExitStatus(mate), 0);
        EXPECT_TRUE(Running("CamWard").empty());
        EXPECT_TRUE(Running("CamWardMate").empty());
    }
    EXPECT_EQ(ShellStarts("CamWardMate"), 0);
}

// CamWard closing with rows pending starts the mate when none runs, and
// starts no second one when it does; the mate lives on after CamWard.
TEST_F(TwoPrograms, PendingRowsAtCloseStartTheMateOnce)
{
    StorePendingRow();
    pid_t camward = Launch("CamWard");
    HWND camwardWindow = Announced(camwardLaunched_, 1);
    ASSERT_NE(camwardWindow, nullptr);
    ASSERT_TRUE(PostMessageA(camwardWindow, WM_CAMWARD_CLOSE, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return ExitStatus(camward) >= 0; }));
    const HWND mateWindow = Announced(mateLaunched_, 1);
    ASSERT_NE(mateWindow, nullptr) << "CamWard started the mate";
    EXPECT_EQ(ShellStarts("CamWardMate.exe"), 1);
    EXPECT_EQ(Running("CamWardMate").size(), 1u);

    // Again, with the mate running: it is told of the close and left alone.
    camward = Launch("CamWard");
    camwardWindow = Announced(camwardLaunched_, 2);
    ASSERT_NE(camwardWindow, nullptr);
    Settle(1500);
    ASSERT_TRUE(PostMessageA(camwardWindow, WM_CAMWARD_CLOSE, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return ExitStatus(camward) >= 0; }));
    Settle(1500);
    EXPECT_EQ(ShellStarts("CamWardMate.exe"), 1);
    EXPECT_EQ(AnnouncementCount(mateLaunched_), 1);
    EXPECT_EQ(Running("CamWardMate").size(), 1u);
    EXPECT_TRUE(IsWindow(mateWindow));

    // The mate forgot the CamWard that closed: its tray click shows the
    // window again, which announces it.
    ASSERT_TRUE(PostMessageA(mateWindow, WM_TRAYICON, 1, kLeftButtonDown));
    EXPECT_NE(Announced(mateLaunched_, 2), nullptr);
    ASSERT_TRUE(PostMessageA(mateWindow, WM_MATE_EXIT, 0, 0));
    EXPECT_TRUE(WaitFor([&] { return Running("CamWardMate").empty(); }));
}

// A once row booked in the table while both run (in CamWardMate's window,
// behind CamWard's list, which was loaded at its start) and due now: closing
// CamWard keeps the mate for it, and the mate starts CamWard again, which
// records the row (it is finished in the table). Guards against the close
// deciding from the list and telling the mate to exit with the booking
// still to record.
TEST_F(TwoPrograms, ARowBookedWhileCamWardRunsOutlivesItsClose)
{
    const pid_t mate = Launch("CamWardMate");
    ASSERT_NE(Announced(mateLaunched_, 1), nullptr) << Diagnosis();
    const pid_t camward = Launch("CamWard");
    const HWND camwardWindow = Announced(camwardLaunched_, 1);
    ASSERT_NE(camwardWindow, nullptr) << Diagnosis();
    Settle(1500);

    // Due from now on for ten minutes: however slowly a loaded machine runs
    // the rest, the row waits for its recording.
    BookOneOff(1, 0, "00:10:00", "booked");

    ASSERT_TRUE(PostMessageA(camwardWindow, WM_CAMWARD_CLOSE, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return ExitStatus(camward) >= 0; })) << Diagnosis();
    EXPECT_EQ(ExitStatus(camward), 0);
    // The mate stays and starts CamWard for the row.
    const HWND again = Announced(camwardLaunched_, 2, 60);
    ASSERT_NE(again, nullptr) << "the booking was lost with the mate\n" << Diagnosis();
    EXPECT_EQ(ExitStatus(mate), -1);
    EXPECT_EQ(ShellStarts("CamWard.exe"), 1);
    EXPECT_EQ(ShellStarts("CamWardMate.exe"), 0) << "the mate that ran was kept, not started again";
    ASSERT_TRUE(WaitFor([&] { return Sql("Select State From Schedule Where ScheduleNo = 1;") == "32\n"; }, 60))
        << "the row was not recorded\n" << Diagnosis();
}

// A program killed while the other posts to it leaves the other running:
// CamWard closing tells a killed mate and then starts a new one for the
// rows; a mate exiting tells a killed CamWard and ends normally, and before
// that it has forgotten the CamWard that vanished.
TEST_F(TwoPrograms, KillingOneLeavesTheOtherRunning)
{
    StorePendingRow();
    pid_t mate = Launch("CamWardMate");
    ASSERT_NE(Announced(mateLaunched_, 1), nullptr);
    pid_t camward = Launch("CamWard");
    HWND camwardWindow = Announced(camwardLaunched_, 1);
    ASSERT_NE(camwardWindow, nullptr);
    Settle(1500);
    kill(mate, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ExitStatus(mate) >= 0; }));
    ASSERT_TRUE(PostMessageA(camwardWindow, WM_CAMWARD_CLOSE, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return ExitStatus(camward) >= 0; }));
    EXPECT_EQ(ExitStatus(camward), 0) << "posting to a killed mate harms nothing";
    const HWND newMate = Announced(mateLaunched_, 2);
    ASSERT_NE(newMate, nullptr) << "a mate that was killed is not taken for a running one";

    camward = Launch("CamWard");
    camwardWindow = Announced(camwardLaunched_, 2);
    ASSERT_NE(camwardWindow, nullptr);
    Settle(1500);
    kill(camward, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ExitStatus(camward) >= 0; }));
    // Once it has seen CamWard gone, the mate's tray click shows its window.
    ASSERT_TRUE(WaitFor([&] {
        PostMessageA(newMate, WM_TRAYICON, 1, kLeftButtonDown);
        Settle(300);
        return AnnouncementCount(mateLaunched_) >= 3;
    }));
    ASSERT_TRUE(PostMessageA(newMate, WM_MATE_EXIT, 0, 0));
    EXPECT_TRUE(WaitFor([&] { return Running("CamWardMate").empty(); }));
}

// A message from another user's process does not close CamWard nor end the
// mate, even with the socket's doors opened so that only the receiver's
// check of the peer stands; the same message from this user does. Without
// the rights to play another user, this process's receiver plays one and
// refuses CamWard's announcement.
TEST_F(TwoPrograms, ForeignPeerIsRefused)
{
    if (geteuid() != 0) {
        // This process's receiver plays another user's program: CamWard's
        // announcement does not get in, and CamWard runs on.
        win32::SetMessagePeerUser(geteuid() + 1);
        pid_t camward = Launch("CamWard");
        EXPECT_TRUE(win32::WaitForMessageTransport([](const win32::TransportCounters& c) { return c.refused >= 1; },
                                                   30000));
        Settle(500);
        win32::SetMessagePeerUser(geteuid());
        EXPECT_EQ(AnnouncementCount(camwardLaunched_), 0);
        EXPECT_EQ(ExitStatus(camward), -1);
        return;
    }

    pid_t mate = Launch("CamWardMate");
    const HWND mateWindow = Announced(mateLaunched_, 1);
    ASSERT_NE(mateWindow, nullptr);
    pid_t camward = Launch("CamWard");
    const HWND camwardWindow = Announced(camwardLaunched_, 1);
    ASSERT_NE(camwardWindow, nullptr);
    Settle(1500);

    // The forged record, as another user's process sends it.
    auto forge = [&](HWND window, UINT message, uid_t user) {
        const std::string socket = (win32::MachineRoot() / "objects" / "windows" /
                                    ("slot-" + std::to_string(win32::WindowSlot(window)) + ".sock"))
                                       .string();
        struct {
            std::uint32_t magic, kind, window, message;
            std::uint64_t wParam, lParam;
        } record{0x314D5743, 1, HandleToId(window), message, 0, 0};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        pid_t child = fork();
        if (child == 0) {
            if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(3);
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
            const bool sent = send(fd, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record);
            // Until the receiver has taken or refused it.
            char reply;
            if (sent && recv(fd, &reply, 1, 0) < 0) _exit(6);
            _exit(sent ? 0 : 5);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // Only the peer check stands between the other user and the programs.
    for (const fs::path& p : {win32::MachineRoot(), win32::MachineRoot() / "objects",
                              win32::MachineRoot() / "objects" / "windows"})
        fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    for (HWND window : {camwardWindow, mateWindow})
        fs::permissions(win32::MachineRoot() / "objects" / "windows" /
                            ("slot-" + std::to_string(win32::WindowSlot(window)) + ".sock"),
                        fs::perms::all);

    // 3: no other user to play; 4: the socket could not be reached. The
    // write itself may fail when the receiver shuts the connection first.
    for (auto [window, message] : {std::pair{camwardWindow, WM_CAMWARD_CLOSE}, std::pair{mateWindow, WM_MATE_EXIT}}) {
        const int result = forge(window, message, kNobody);
        EXPECT_TRUE(result == 0 || result == 5 || result == 6) << result;
    }
    Settle(2000);
    EXPECT_EQ(ExitStatus(camward), -1) << "CamWard still runs";
    EXPECT_EQ(ExitStatus(mate), -1) << "the mate still runs";

    // The same record from this user closes CamWard, which tells the mate
    // to exit.
    EXPECT_EQ(forge(camwardWindow, WM_CAMWARD_CLOSE, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return ExitStatus(camward) >= 0; }));
    EXPECT_TRUE(WaitFor([&] { return ExitStatus(mate) >= 0; }));
}

// The whole round on the wall clock, each program reading the real clock:
// the mate, running alone, starts CamWard when a once row falls due;
// CamWard records through the real capture control on the simulated
// cameras, stops at the window's end, logs the file and tells the mate,
// which closes the CamWard it started and runs on for the row still
// pending.
TEST_F(TwoPrograms, TheMateStartsCamWardForADueRowAndClosesItAfterTheRecording)
{
    fs::remove(programs_ / "Test.ini");  // this time CamWard captures
    StorePendingRow();
    // Due a few seconds after the mate's start, a window long enough for a
    // start-up on a busy machine and a recording after it.
    constexpr int kLeadSeconds = 8;
    constexpr int kWindowSeconds = 30;
    win32::Clock& real = win32::SystemClock();
    const std::int64_t dueUtc = BookOneOff(2, kLeadSeconds, "00:00:30", "mate");

    const pid_t mate = Launch("CamWardMate");
    const HWND mateWindow = Announced(mateLaunched_, 1);
    ASSERT_NE(mateWindow, nullptr) << Diagnosis();
    EXPECT_TRUE(Running("CamWard").empty()) << "nothing is due yet";

    // The mate starts CamWard once the row is due, not before.
    const HWND camwardWindow = Announced(camwardLaunched_, 1, kLeadSeconds + 60);
    ASSERT_NE(camwardWindow, nullptr) << "the mate did not start CamWard\n" << Diagnosis();
    EXPECT_GE(real.UtcMs(), dueUtc);
    EXPECT_EQ(ShellStarts("CamWard.exe"), 1);
    const std::vector<pid_t> camward = Running("CamWard");
    ASSERT_EQ(camward.size(), 1u);

    // CamWard records and, once the window is over, the mate closes it.
    // Meanwhile: when the recording's file first showed in the storage
    // folder, for a file system that keeps no creation time.
    std::optional<double> seenAt;
    ASSERT_TRUE(WaitFor([&] {
        std::error_code ec;
        if (!seenAt)
            for (const fs::directory_entry& e : fs::directory_iterator(programs_ / "Record", ec))
                if (e.path().extension() == ".avi") seenAt = WallSeconds();
        return Running("CamWard").empty();
    }, kLeadSeconds + kWindowSeconds + 60))
        << "CamWard was not closed\n" << Diagnosis();
    EXPECT_GE(real.UtcMs(), dueUtc + kWindowSeconds * 1000) << "closed before the window's end";
    EXPECT_EQ(Sql("Select State From Schedule Where ScheduleNo = 2;"), "32\n");

    std::string row = Sql("Select FilePath, FileName, BeginDateTime, FinishDateTime From RecordLog Where Type = 3;");
    ASSERT_FALSE(row.empty()) << "no recording was logged\n" << Diagnosis();
    row.pop_back();
    std::vector<std::string> cols;
    std::stringstream split(row);
    for (std::string c; std::getline(split, c, '|');) cols.push_back(c);
    ASSERT_EQ(cols.size(), 4u) << row;
    EXPECT_EQ(cols[1].substr(0, 13), "mate_Camera1_");
    std::string path = cols[0] + "\\" + cols[1];
    std::replace(path.begin(), path.end(), '\\', '/');
    ASSERT_TRUE(fs::exists(path)) << path;

    // The log says when the recording began (when its file was named,
    // before the record graph was built) and when it finished (once the
    // preview was back), in whole seconds; the file holds the time the
    // graph ran. So the file's writing lies inside the logged span, the file
    // is no longer than that span, and it lasts as long as its file was open
    // for writing but for the graph's own run-up and stop.
    auto seconds = [](const std::string& stamp) {
        std::tm t{};
        std::istringstream(stamp) >> std::get_time(&t, "%Y-%m-%d %H:%M:%S");
        t.tm_isdst = -1;
        return static_cast<double>(std::mktime(&t));
    };
    const double begin = seconds(cols[2]), finish = seconds(cols[3]);
    const double logged = finish - begin;
    EXPECT_GE(logged, 3) << "the recording began too late to tell anything: " << cols[2] << " to " << cols[3];
    std::string probe;
    ASSERT_EQ(RunProgram("ffprobe -v error -show_entries format=duration,format_name -of default=nw=1 '" + path + "'",
                         &probe),
              0)
        << probe;
    EXPECT_NE(probe.find("format_name=avi"), std::string::npos) << probe;
    const double duration = std::stod(probe.substr(probe.find("duration=") + 9));

    struct statx times{};
    ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &times), 0);
    auto at = [](const statx_timestamp& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
    ASSERT_TRUE((times.stx_mask & STATX_BTIME) != 0 || seenAt.has_value()) << "the file never showed";
    // Created when the graph opened it; without a creation time, when this
    // test first saw it, which is no earlier.
    const double created = (times.stx_mask & STATX_BTIME) != 0 ? at(times.stx_btime) : *seenAt;
    const double written = at(times.stx_mtime);  // its index, written at the stop
    const std::string spans = "logged " + cols[2] + " to " + cols[3] + ", file written from +" +
                              std::to_string(created - begin) + " s to +" + std::to_string(written - begin) +
                              " s, " + probe;
    EXPECT_GE(created, begin) << spans;
    EXPECT_LT(written, finish + 1) << spans;
    constexpr double kFrame = 0.04;
    EXPECT_LE(duration, logged + 1 + kFrame) << spans;
    // The graph opens the file before it runs and writes the index after it
    // stopped; the samples still on their way when it stops are let go.
    constexpr double kGraphRunUpAndStop = 2;
    EXPECT_GE(duration, written - created - kGraphRunUpAndStop) << spans;

    // The mate runs on for the pending row; it forgot the closed CamWard, so
    // its tray click shows its window again.
    EXPECT_EQ(ExitStatus(mate), -1);
    EXPECT_EQ(ShellStarts("CamWard.exe"), 1);
    ASSERT_TRUE(WaitFor([&] {
        PostMessageA(mateWindow, WM_TRAYICON, 1, kLeftButtonDown);
        Settle(300);
        return AnnouncementCount(mateLaunched_) >= 2;
    }));
    ASSERT_TRUE(PostMessageA(mateWindow, WM_MATE_EXIT, 0, 0));
    EXPECT_TRUE(WaitFor([&] { return ExitStatus(mate) >= 0; }));
    EXPECT_EQ(ExitStatus(mate), 0);
}

// CamWard killed in the middle of a scheduled recording: nothing is logged
// while it lies dead, the next start logs the file it left with the length
// it reached, and records the rest of the row's window in a new file; at
// the close every recording on the disk is in the log.
TEST_F(TwoPrograms, ARecordingKilledMidwayIsLoggedAtTheNextStartAndItsRowRetried)
{
    fs::remove(programs_ / "Test.ini");  // this time CamWard captures
    // Due at once, with a window no loaded machine can close on the test.
    BookOneOff(2, 0, "00:03:00", "kill");
    const fs::path record = programs_ / "Record";
    const fs::path journal = programs_ / "Recording.ini";
    auto recordings = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(record, ec))
            if (e.path().extension() == ".avi") names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto journalSays = [&](const std::string& key) {
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        return std::string();
    };

    pid_t camward = Launch("CamWard");
    ASSERT_NE(Announced(camwardLaunched_, 1, 60), nullptr) << Diagnosis();
    // Killed once its file holds pictures and a tick has seen it recording.
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<std::string> names = recordings();
        std::error_code ec;
        return names.size() == 1 && fs::file_size(record / names[0], ec) > 64 * 1024 &&
               journalSays("LastSeen") > journalSays("BeginDateTime");
    }, 90))
        << Diagnosis();
    const std::string first = recordings().at(0);
    kill(camward, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ExitStatus(camward) >= 0; }));
    EXPECT_EQ(Sql("Select Count(*) From RecordLog;"), "0\n");
    EXPECT_EQ(Sql("Select State From Schedule Where ScheduleNo = 2;"), "32\n");
    ASSERT_TRUE(fs::exists(journal));

    camward = Launch("CamWard");
    const HWND camwardWindow = Announced(camwardLaunched_, 2, 60);
    ASSERT_NE(camwardWindow, nullptr) << Diagnosis();
    const std::string row = Sql("Select FileName, BeginDateTime < FinishDateTime From RecordLog Where Type = 3;");
    EXPECT_EQ(row, first + "|1\n") << Diagnosis();
    std::string probe;
    EXPECT_EQ(RunProgram("ffprobe -v error -show_entries format=format_name -of default=nw=1 '" +
                             (record / first).string() + "'",
                         &probe),
              0)
        << probe;

    // The row waits again and, its window open, records anew.
    ASSERT_TRUE(WaitFor([&] {
        std::error_code ec;
        const std::vector<std::string> names = recordings();
        return names.size() == 2 && fs::file_size(record / names[1], ec) > 64 * 1024;
    }, 90))
        << Diagnosis();
    EXPECT_EQ(Sql("Select State From Schedule Where ScheduleNo = 2;"), "32\n");
    ASSERT_TRUE(PostMessageA(camwardWindow, WM_CAMWARD_CLOSE, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return ExitStatus(camward) >= 0; }, 60)) << Diagnosis();
    EXPECT_EQ(ExitStatus(camward), 0);
    std::string logged;
    for (const std::string& name : recordings()) logged += name + "\n";
    EXPECT_EQ(Sql("Select FileName From RecordLog Where Type = 3 Order By FileName;"), logged);
    EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace camward_test
