// CamWard as a process of its own on a freshly installed machine, on the
// real clock: a once row due a few seconds ahead is recorded by the program
// by itself and stopped at the end of its window; ffprobe reads the file,
// whose length matches the booking, and a frame of it carries the camera
// number, the date and the time the clock showed.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include <QCoreApplication>

#include "app_fixture.h"
#include "bde/aliases.h"
#include "camward/program.h"
#include "gdi/gdi.h"
#include "win32/files.h"
#include "win32/message.h"
#include "win32/window.h"

namespace camward_test {
namespace {

// The stamps as the capture control draws them: the host's font, the text
// green on white; which pixels are text.
struct Stamp {
    int width = 0, height = 0;
    std::vector<bool> on;
};

Stamp Render(const std::string& text)
{
    Stamp s;
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontA(40, 0, 0, 0, 700, 0, 0, 0, ANSI_CHARSET, 0, 0, PROOF_QUALITY, VARIABLE_PITCH, "Arial Narrow");
    SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = size.cx;
    info.bmiHeader.biHeight = size.cy;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    SelectObject(dc, bitmap);
    SetBkColor(dc, RGB(255, 255, 255));
    SetBkMode(dc, OPAQUE);
    SetTextColor(dc, RGB(0, 255, 0));
    SetTextAlign(dc, TA_TOP | TA_NOUPDATECP);
    TextOutA(dc, 0, 0, text.c_str(), static_cast<int>(text.size()));
    GdiFlush();
    s.width = size.cx;
    s.height = size.cy;
    const int stride = (3 * s.width + 3) & ~3;
    const auto* p = static_cast<const BYTE*>(bits);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const BYTE* px = p + (s.height - 1 - y) * stride + 3 * x;  // bottom-up, B G R
            s.on.push_back(px[0] == 0 && px[1] == 255 && px[2] == 0);
        }
    DeleteDC(dc);
    DeleteObject(bitmap);
    DeleteObject(font);
    return s;
}

// A decoded RGB24 frame.
struct Frame {
    int width = 0, height = 0;
    std::string rgb;
    bool Green(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
        return p[1] > 150 && p[0] < 110 && p[2] < 110;
    }
};

// How well the stamp's text pixels cover the green pixels of the frame
// around (x, y): the best overlap ratio within a few pixels.
double Match(const Frame& frame, const Stamp& stamp, int x, int y)
{
    double best = 0;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
            int both = 0, either = 0;
            for (int v = 0; v < stamp.height; ++v)
                for (int u = 0; u < stamp.width; ++u) {
                    const bool t = stamp.on[static_cast<size_t>(v * stamp.width + u)];
                    const bool g = frame.Green(x + dx + u, y + dy + v);
                    both += t && g;
                    either += t || g;
                }
            if (either > 0) best = std::max(best, static_cast<double>(both) / either);
        }
    return best;
}

// Reads a stamp off the frame: `format` gives the stamp's shape ('9' a
// digit, any other character itself); each digit is the one whose glyph,
// drawn where the stamp puts that character, best covers the frame there.
std::string Read(const Frame& frame, int x, int y, const std::string& format)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontA(40, 0, 0, 0, 700, 0, 0, 0, ANSI_CHARSET, 0, 0, PROOF_QUALITY, VARIABLE_PITCH, "Arial Narrow");
    SelectObject(dc, font);
    std::string text;
    for (size_t i = 0; i < format.size(); ++i) {
        // Where character i starts: the width of the text before it (the
        // digits are all as wide).
        const std::string before = std::string(format, 0, i);
        SIZE size{};
        GetTextExtentPoint32A(dc, before.c_str(), static_cast<int>(before.size()), &size);
        if (format[i] != '9') {
            text += format[i];
            continue;
        }
        char best = '?';
        double bestMatch = 0;
        for (char d = '0'; d <= '9'; ++d) {
            const double m = Match(frame, Render(std::string(1, d)), x + size.cx, y);
            if (m > bestMatch) bestMatch = m, best = d;
        }
        text += best;
    }
    DeleteDC(dc);
    DeleteObject(font);
    return text;
}

// Windows of this process that hear CamWard's announcement.
struct Listener {
    static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l)
    {
        if (m == RegisterWindowMessageA("CamWard has been launched!")) Announced() = reinterpret_cast<HWND>(w);
        return DefWindowProcA(h, m, w, l);
    }
    static HWND& Announced()
    {
        static HWND window = nullptr;
        return window;
    }
};

class EngineEndToEnd : public AppTest {
protected:
    void TearDown() override
    {
        process_.reset();
        AppTest::TearDown();
    }

    // The program the installer put into the machine root's program folder,
    // as the run command starts it.
    void Launch()
    {
        program_ = win32::DriveFolder('c') / "Program Files" / "CamWard" / "CamWard";
        ASSERT_TRUE(fs::is_regular_file(program_)) << program_ << " was not installed";
        process_.emplace(program_, OutputFile(), camward_testing::ProgramProcess::Output::kTruncate);
    }

    static fs::path OutputFile() { return win32::MachineRoot() / "camward.out"; }

    // What went wrong: the program's output and the capture control's log.
    static std::string Diagnosis()
    {
        std::string text;
        for (const fs::path& f : {OutputFile(), win32::DriveFolder('c') / "dslog.log"}) {
            std::ifstream in(f);
            text += "--- " + f.filename().string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }

    // Its exit status once it ended (-1 while it runs).
    int Ended() { return process_ ? process_->Ended() : -1; }

    // Waits on the real clock, serving this process's messages.
    bool WaitFor(const std::function<bool()>& done, int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            Application->ProcessMessages();
            poll(nullptr, 0, 50);
        }
        return done();
    }

    // The local date and time of the real clock, `ahead` milliseconds on.
    static SYSTEMTIME RealLocalTime(std::int64_t ahead = 0)
    {
        win32::Clock& real = win32::SystemClock();
        const std::int64_t utc = real.UtcMs() + ahead;
        return win32::SystemTimeFromMs(utc + real.LocalOffsetMs(utc));
    }

    static std::string Shell(const std::string& sql)
    {
        const fs::path script = win32::MachineRoot() / "e2e.sql";
        std::ofstream(script) << sql << "\n";
        std::string out;
        RunProgram("sqlite3 -batch '" + bde::AliasPath("Surveillance")->string() + "' < '" + script.string() + "'", &out);
        return out;
    }

    fs::path program_;
    std::optional<camward_testing::ProgramProcess> process_;
};

std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
std::string DateText(const SYSTEMTIME& t) { return std::to_string(t.wYear) + "-" + Two(t.wMonth) + "-" + Two(t.wDay); }
std::string TimeText(const SYSTEMTIME& t) { return Two(t.wHour) + ":" + Two(t.wMinute) + ":" + Two(t.wSecond); }

TEST_F(EngineEndToEnd, ScheduledRowRecordsByItselfWithItsStamps)
{
    constexpr int kLengthSeconds = 5;
    WNDCLASSA wc{};
    wc.lpfnWndProc = Listener::Proc;
    wc.lpszClassName = "EngineE2EListener";
    RegisterClassA(&wc);
    HWND listener = CreateWindowExA(0, "EngineE2EListener", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(listener, nullptr);

    // A once row for camera 1 at High, MPEG4, 720 x 576, due 20 s from now
    // (a start-up on a busy machine takes a good part of that).
    constexpr int kLeadSeconds = 20;
    const SYSTEMTIME begin = RealLocalTime(kLeadSeconds * 1000);
    {
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add(
            "Insert Into Schedule (ScheduleNo, DaysofWeek, RecordDate, BeginTime, RecordTime, CprsSettings, CameraNo, "
            "HeadLabel, State) Values (1, 0, :d, :b, '00:00:05', 24, 1, 'e2e', 0)");
        q.ParamByName("d")->SetAsString(DateText(begin));
        q.ParamByName("b")->SetAsString(TimeText(begin));
        q.ExecSQL();
    }
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitFor([&] { return Listener::Announced() != nullptr || Ended() >= 0; }, 60))
        << "CamWard did not announce itself";
    ASSERT_EQ(Ended(), -1) << "CamWard ended at start-up\n" << Diagnosis();
    const SYSTEMTIME announced = RealLocalTime();
    ASSERT_LT(win32::MsFromSystemTime(announced), win32::MsFromSystemTime(begin))
        << "the start-up took longer than the lead time";

    // It records by itself and logs the file at the end of the window.
    const std::string logSql = "Select FilePath, FileName, BeginDateTime, FinishDateTime From RecordLog Where Type = 3;";
    ASSERT_TRUE(WaitFor([&] { return !Shell(logSql).empty() || Ended() >= 0; }, kLeadSeconds + kLengthSeconds + 30))
        << "no recording was logged\n" << Diagnosis();
    ASSERT_EQ(Ended(), -1) << "CamWard ended while recording\n" << Diagnosis();

    std::string row = Shell(logSql);
    row.pop_back();
    std::vector<std::string> cols;
    std::stringstream split(row);
    for (std::string c; std::getline(split, c, '|');) cols.push_back(c);
    ASSERT_EQ(cols.size(), 4u) << row;
    // The row is finished and its length is the time recorded from its
    // begin to the stop, taken before the stop's log time (the graph's stop
    // lies between them): at least the booked five seconds.
    int recorded = 0;
    {
        const std::string stored = Shell("Select State, RecordTime From Schedule;");
        ASSERT_EQ(stored.size(), 12u) << stored;
        EXPECT_EQ(stored.substr(0, 3), "32|");
        const auto seconds = [](const std::string& hms) {
            return std::stoi(hms.substr(0, 2)) * 3600 + std::stoi(hms.substr(3, 2)) * 60 + std::stoi(hms.substr(6, 2));
        };
        recorded = seconds(stored.substr(3, 8));
        int untilLog = seconds(cols[3].substr(11, 8)) - seconds(TimeText(begin));
        if (untilLog < 0) untilLog += 86400;
        EXPECT_GE(recorded, kLengthSeconds) << stored;
        EXPECT_LE(recorded, untilLog) << "logged " << untilLog << " s after the begin";
    }
    EXPECT_EQ(cols[1].substr(0, 12), "e2e_Camera1_");
    const SYSTEMTIME next = win32::SystemTimeFromMs(win32::MsFromSystemTime(begin) + 1000);
    EXPECT_TRUE(cols[2] == DateText(begin) + " " + TimeText(begin) || cols[2] == DateText(next) + " " + TimeText(next))
        << "started at " << cols[2] << ", booked for " << TimeText(begin);
    std::string path = cols[0] + "\\" + cols[1];
    std::replace(path.begin(), path.end(), '\\', '/');
    ASSERT_TRUE(fs::exists(path)) << path;

    // The program closes as asked.
    PostMessageA(Listener::Announced(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return Ended() >= 0; }, 30)) << "CamWard did not close";
    EXPECT_EQ(Ended(), 0) << Diagnosis();
    DestroyWindow(listener);

    // ffprobe: an AVI of 720 x 576 as long as the booking.
    std::string probe;
    ASSERT_EQ(RunProgram("ffprobe -v error -select_streams v:0 -show_entries stream=width,height:format=duration,format_name "
                         "-of default=nw=1 '" + path + "'",
                         &probe),
              0)
        << probe;
    EXPECT_NE(probe.find("width=720"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=576"), std::string::npos) << probe;
    EXPECT_NE(probe.find("format_name=avi"), std::string::npos) << probe;
    const double duration = std::stod(probe.substr(probe.find("duration=") + 9));
    // The file holds the time its graph ran: no longer than the recorded
    // span, and as long as the file was open for writing but for the graph's
    // own run-up and stop, which a loaded machine can stretch past a second
    // (an encoder to start under the sanitizers); the rest of the booking's
    // seconds went into building the graph before the file was opened.
    struct statx times{};
    ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &times), 0);
    auto at = [](const statx_timestamp& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
    const std::int64_t beginLocalMs = win32::MsFromSystemTime(begin);
    const double begun =
        static_cast<double>(beginLocalMs - win32::SystemClock().LocalOffsetMs(beginLocalMs)) / 1000.0;
    // Without a creation time, the booked begin, which is no later.
    const double created = (times.stx_mask & STATX_BTIME) != 0 ? at(times.stx_btime) : begun;
    const double written = at(times.stx_mtime);  // its index, written at the stop
    const std::string spans = "file written from +" + std::to_string(created - begun) + " s to +" +
                              std::to_string(written - begun) + " s after the booked begin, recorded " +
                              std::to_string(recorded) + " s, " + probe;
    constexpr double kFrame = 0.04;
    constexpr double kGraphRunUpAndStop = 2;
    EXPECT_GT(duration, 0.5) << spans;
    EXPECT_LE(duration, recorded + 1 + kFrame) << spans;
    EXPECT_GE(duration, written - created - kGraphRunUpAndStop) << spans;

    // A frame 2.5 s in carries the stamps of that moment: camera 1, the date,
    // and the time about 2.5 seconds after the booked start.
    const fs::path raw = win32::MachineRoot() / "frame.rgb";
    std::string out;
    ASSERT_EQ(RunProgram("ffmpeg -v error -y -ss 2.5 -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" +
                         raw.string() + "'",
                         &out),
              0)
        << out;
    Frame frame{720, 576, {}};
    std::ifstream in(raw, std::ios::binary);
    frame.rgb.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(frame.rgb.size(), 720u * 576u * 3u);

    EXPECT_EQ(Read(frame, 660, 10, "9"), "1");
    EXPECT_EQ(Read(frame, 560, 540, "9999-99-99"), DateText(begin));
    const std::string time = Read(frame, 560, 505, "99:99:99");
    std::vector<std::string> clock;
    for (int offset = 1; offset <= 4; ++offset)
        clock.push_back(TimeText(win32::SystemTimeFromMs(win32::MsFromSystemTime(begin) + offset * 1000LL)));
    EXPECT_NE(std::find(clock.begin(), clock.end(), time), clock.end())
        << "the frame reads " << time << ", the clock showed " << clock.front() << " to " << clock.back();
}

// A new user's machine: the first run records, the program is closed and
// started again. The second start keeps the first run's recording and its
// log row: the created-before deletion rule, on by default, starts at the
// first run and is not moved to each later start.
TEST_F(EngineEndToEnd, TheFirstRunsRecordingSurvivesTheSecondStart)
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = Listener::Proc;
    wc.lpszClassName = "EngineE2ERestartListener";
    RegisterClassA(&wc);
    HWND listener =
        CreateWindowExA(0, "EngineE2ERestartListener", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(listener, nullptr);

    // A once row whose window opened a moment ago and lasts long: the first
    // run records from its first tick until it is closed.
    const SYSTEMTIME begin = RealLocalTime(-2000);
    {
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add(
            "Insert Into Schedule (ScheduleNo, DaysofWeek, RecordDate, BeginTime, RecordTime, CprsSettings, CameraNo, "
            "HeadLabel, State) Values (1, 0, :d, :b, '00:30:00', 24, 1, 'first', 0)");
        q.ParamByName("d")->SetAsString(DateText(begin));
        q.ParamByName("b")->SetAsString(TimeText(begin));
        q.ExecSQL();
    }
    const std::string logSql = "Select FilePath || '\\' || FileName, State From RecordLog Where Type = 3;";

    Listener::Announced() = nullptr;
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitFor([&] { return Listener::Announced() != nullptr || Ended() >= 0; }, 60))
        << "CamWard did not announce itself";
    ASSERT_EQ(Ended(), -1) << "CamWard ended at start-up\n" << Diagnosis();
    // The once row is marked done as its recording starts.
    ASSERT_TRUE(WaitFor([&] { return Shell("Select State From Schedule;") != "0\n" || Ended() >= 0; }, 60))
        << "the recording did not start\n" << Diagnosis();
    WaitFor([] { return false; }, 2);
    PostMessageA(Listener::Announced(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return Ended() >= 0; }, 60)) << "CamWard did not close";
    ASSERT_EQ(Ended(), 0) << Diagnosis();
    std::string row = Shell(logSql);
    ASSERT_FALSE(row.empty()) << "the recording was not logged\n" << Diagnosis();
    ASSERT_EQ(row.substr(row.size() - 3), "|3\n") << row;
    std::string path = row.substr(0, row.size() - 3);
    std::replace(path.begin(), path.end(), '\\', '/');
    ASSERT_TRUE(fs::exists(path)) << path;

    // The second start, a little later, runs its engine for a few seconds:
    // the deletion rule is checked every second.
    WaitFor([] { return false; }, 2);
    Listener::Announced() = nullptr;
    process_.reset();
    process_.emplace(program_, OutputFile(), camward_testing::ProgramProcess::Output::kAppend);
    ASSERT_TRUE(WaitFor([&] { return Listener::Announced() != nullptr || Ended() >= 0; }, 60))
        << "CamWard did not announce itself the second time";
    ASSERT_EQ(Ended(), -1) << "CamWard ended at its second start\n" << Diagnosis();
    WaitFor([] { return false; }, 4);
    EXPECT_TRUE(fs::exists(path)) << path << " was deleted by the second start";
    EXPECT_EQ(Shell(logSql), row);
    PostMessageA(Listener::Announced(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return Ended() >= 0; }, 60)) << "CamWard did not close";
    EXPECT_EQ(Ended(), 0) << Diagnosis();
    EXPECT_TRUE(fs::exists(path)) << path;
    DestroyWindow(listener);
}

}  // namespace
}  // namespace camward_test
