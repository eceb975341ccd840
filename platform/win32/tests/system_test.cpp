#include "win32/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camward/command.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "window_fixture.h"

namespace {

namespace fs = std::filesystem;

using Call = std::pair<std::string, std::vector<std::string>>;

std::vector<Call> Calls()
{
    std::vector<Call> out;
    for (const win32::RecordedCall& c : win32::RecordedCalls()) out.emplace_back(c.call, c.args);
    return out;
}

std::vector<std::string> Lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A script that writes its working folder and each argument, one per line,
// into a FIFO the test reads (the read ends when the script is done, so the
// test waits for the process itself, never for a time).
fs::path WriteScript(const fs::path& path, const fs::path& fifo)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" << fifo.string()
                        << "'\n";
    chmod(path.c_str(), 0755);
    return path;
}

std::vector<std::string> ReadFifo(const fs::path& fifo)
{
    std::vector<std::string> lines;
    FILE* in = std::fopen(fifo.c_str(), "r");  // blocks until the script opens it
    if (in == nullptr) return lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    std::fclose(in);
    return lines;
}

fs::path MakeFifo(const char* name)
{
    fs::path fifo = win32::MachineRoot() / name;
    fs::remove(fifo);
    mkfifo(fifo.c_str(), 0600);
    return fifo;
}

// ---- sounds ----

// The warning line's "SystemHand" and the shutdown beep are recorded, in
// this process and in the root's log that tests of whole programs read; an
// unknown sound is refused only when no default may play.
TEST(Sounds, AreRecordedNotPlayed)
{
    win32::ClearRecordedCalls();
    EXPECT_TRUE(PlaySoundA("SystemHand", nullptr, SND_ALIAS | SND_ASYNC));
    EXPECT_TRUE(MessageBeep(MB_OK));
    EXPECT_TRUE(Beep(750, 300));
    EXPECT_FALSE(Beep(20, 300));
    EXPECT_TRUE(PlaySoundA("NoSuchSound", nullptr, SND_ALIAS));
    EXPECT_FALSE(PlaySoundA("NoSuchSound", nullptr, SND_ALIAS | SND_NODEFAULT));
    EXPECT_FALSE(PlaySoundA("C:\\missing.wav", nullptr, SND_FILENAME | SND_NODEFAULT));
    std::vector<Call> expected = {
        {"PlaySound", {"SystemHand", "0x10001"}},
        {"MessageBeep", {"0x0"}},
        {"Beep", {"750", "300"}},
        {"PlaySound", {"NoSuchSound", "0x10000"}},
        {"PlaySound", {"NoSuchSound", "0x10002"}},
        {"PlaySound", {"C:\\missing.wav", "0x20002"}},
    };
    EXPECT_EQ(Calls(), expected);
    std::vector<std::string> log = Lines(win32::MachineRoot() / "system-calls.log");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 6], "PlaySound\tSystemHand\t0x10001");
}

// ---- the shell ----

TEST(Shell, SplitsParametersAsWindowsDoes)
{
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"  a   b\tc ", {"a", "b", "c"}},
        {"\"C:\\Program Files\\x\" /s", {"C:\\Program Files\\x", "/s"}},
        {"a\\\\b c\\d", {"a\\\\b", "c\\d"}},
        {"\\\"quoted\\\"", {"\"quoted\""}},
        {"\"a\\\\\" b", {"a\\", "b"}},
        {"\"\" x", {"", "x"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"; rm -rf / $(id) `id` |x", {";", "rm", "-rf", "/", "$(id)", "`id`", "|x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(win32::SplitCommandLine(c.line), c.args) << c.line;
}

// In tests the shell records what it was asked and starts nothing, but
// answers as it would: found, not found, or an operation it cannot do.
TEST(Shell, RecordsInTestsAndAnswersAsItWould)
{
    ASSERT_EQ(win32::CurrentShellMode(), win32::ShellMode::Record);
    fs::path program = *win32::MapPath("C:\\Program Files\\CamWard\\CamWardMate");
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\ntouch started\n";
    chmod(program.c_str(), 0755);
    win32::ClearRecordedCalls();
    auto code = [](HINSTANCE h) { return reinterpret_cast<std::intptr_t>(h); };
    EXPECT_GT(code(ShellExecuteA(nullptr, "open", "C:\\Program Files\\CamWard\\CamWardMate.exe", nullptr, nullptr, 5)),
              32);
    EXPECT_EQ(code(ShellExecuteA(nullptr, "open", "C:\\Program Files\\CamWard\\Missing.exe", nullptr, nullptr, 5)),
              SE_ERR_FNF);
    EXPECT_EQ(code(ShellExecuteA(nullptr, "print", "C:\\Program Files\\CamWard\\CamWardMate.exe", nullptr, nullptr, 5)),
              SE_ERR_NOASSOC);
    EXPECT_GT(code(ShellExecuteA(nullptr, "open", "http://example.com/help.htm", nullptr, nullptr, 1)), 32);
    std::vector<Call> calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], Call("ShellExecute", {"open", "C:\\Program Files\\CamWard\\CamWardMate.exe", "", "", "5"}));
    EXPECT_EQ(calls[3].second[1], "http://example.com/help.htm");
}

// Run for real: a program gets its parameters as a list, exactly - nothing
// a shell would act on is acted on - and runs in the folder asked for.
TEST(Shell, StartsProgramsWithTheirArgumentsAsAList)
{
    win32::SetShellMode(win32::ShellMode::Run);
    fs::path fifo = MakeFifo("args.fifo");
    WriteScript(*win32::MapPath("C:\\Tools\\Echo"), fifo);
    fs::create_directories(*win32::MapPath("C:\\Work"));
    std::string marker = (win32::MachineRoot() / "injected").string();
    std::string parameters = "\"two words\" c\\\"d ; touch '" + marker + "' $(touch " + marker + ") \"\"";
    HINSTANCE h = ShellExecuteA(nullptr, "open", "C:\\Tools\\Echo.exe", parameters.c_str(), "C:\\Work", 1);
    ASSERT_GT(reinterpret_cast<std::intptr_t>(h), 32);
    std::vector<std::string> lines = ReadFifo(fifo);
    std::vector<std::string> expected = {win32::MapPath("C:\\Work")->string(),
                                         "[two words]",
                                         "[c\"d]",
                                         "[;]",
                                         "[touch]",
                                         "['" + marker + "']",
                                         "[$(touch]",
                                         "[" + marker + ")]",
                                         "[]"};
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(fs::exists(marker)) << "a parameter was run by a shell";
    win32::SetShellMode(win32::ShellMode::Record);
}

// A stand-in for xdg-open: writes each argument, one per line, to `log`,
// then ends with `status`; with a `hold` FIFO it first waits for the test
// to open and close that (the opener still showing the document).
fs::path WriteOpener(const fs::path& folder, const fs::path& log, int status, const fs::path& hold = {})
{
    fs::create_directories(folder);
    const fs::path path = folder / "xdg-open";
    std::ofstream script(path);
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" << log.string() << "'\n";
    if (!hold.empty()) script << "cat '" << hold.string() << "' > /dev/null\n";
    script << "exit " << status << "\n";
    script.close();
    chmod(path.c_str(), 0755);
    return path;
}

// Run for real: documents, folders and URLs go to xdg-open, one argument
// each. The answer is its verdict: success when it opened the document or
// still shows it after the wait, "no association" when it failed (nothing on
// the desktop opens the file) or when there is no xdg-open at all.
TEST(Shell, OpensDocumentsAndUrlsWithXdgOpen)
{
    win32::SetShellMode(win32::ShellMode::Run);
    const fs::path log = win32::MachineRoot() / "opened.log";
    const fs::path opens = win32::MachineRoot() / "opens";
    const fs::path fails = win32::MachineRoot() / "fails";
    const fs::path stays = win32::MachineRoot() / "stays";
    const fs::path hold = MakeFifo("hold.fifo");
    WriteOpener(opens, log, 0);
    WriteOpener(fails, log, 3);
    WriteOpener(stays, log, 0, hold);
    fs::path document = *win32::MapPath("C:\\Help\\index.htm");
    fs::create_directories(document.parent_path());
    std::ofstream(document) << "<html></html>";
    auto code = [](HINSTANCE h) { return reinterpret_cast<std::intptr_t>(h); };
    const std::string path = std::getenv("PATH");
    auto open = [&](const fs::path& folder, const char* file) {
        setenv("PATH", (folder.string() + ":" + path).c_str(), 1);
        const std::intptr_t result = code(ShellExecuteA(nullptr, "open", file, nullptr, nullptr, 1));
        setenv("PATH", path.c_str(), 1);
        return result;
    };

    EXPECT_GT(open(opens, "C:\\Help\\index.htm"), 32);
    EXPECT_GT(open(opens, "http://example.com/a b?x=1;y"), 32);
    EXPECT_EQ(open(fails, "C:\\Help\\index.htm"), SE_ERR_NOASSOC);
    EXPECT_EQ(open(win32::MachineRoot() / "empty", "C:\\Help\\index.htm"), SE_ERR_NOASSOC);
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"[" + document.string() + "]", "[http://example.com/a b?x=1;y]",
                                                    "[" + document.string() + "]"}));

    // An opener still at work when the wait is over is taken as showing the
    // file: the wait is on the process's clock.
    {
        win32::ManualClock clock;
        win32::ScopedClock scoped(clock);
        std::atomic<std::intptr_t> result{0};
        std::thread caller([&] { result = open(stays, "C:\\Help\\index.htm"); });
        clock.WaitForWaiters(1);
        clock.Advance(1999);
        EXPECT_EQ(result, 0);
        clock.Advance(1);
        caller.join();
        EXPECT_GT(result, 32);
        std::ofstream(hold).close();  // lets the opener end
    }
    win32::SetShellMode(win32::ShellMode::Record);
}

// An opener still at work when the wait is over (slow to find that nothing
// opens the file, as the desktop's is on a busy machine) is taken as showing
// the file, but not forgotten: when it then fails, the caller's window gets
// the shell's registered message naming the call by the value it answered;
// one that ends well, or one that failed within the wait, posts nothing.
// Guards against a failure that reaches only the terminal.
TEST(Shell, AnOpenerFailingAfterTheWaitTellsTheCallersWindow)
{
    win32::SetShellMode(win32::ShellMode::Run);
    const fs::path log = win32::MachineRoot() / "late.log";
    // An opener that answers only once the test lets it: it notes its
    // start, waits for its FIFO to be opened and closed, notes its end and
    // ends with `status`.
    auto slowOpener = [&](const char* name, int status) {
        const fs::path folder = win32::MachineRoot() / name;
        const fs::path hold = MakeFifo((std::string(name) + ".fifo").c_str());
        fs::create_directories(folder);
        std::ofstream script(folder / "xdg-open");
        script << "#!/bin/sh\necho " << name << " >> '" << log.string() << "'\ncat '" << hold.string()
               << "' > /dev/null\necho " << name << " ends >> '" << log.string() << "'\nexit " << status << "\n";
        script.close();
        chmod((folder / "xdg-open").c_str(), 0755);
        return std::pair{folder, hold};
    };
    const auto [opens, holdOpens] = slowOpener("late-opens", 0);
    const auto [fails, holdFails] = slowOpener("late-fails", 3);
    const fs::path failsAtOnce = win32::MachineRoot() / "fails-at-once";
    WriteOpener(failsAtOnce, log, 3);
    fs::path document = *win32::MapPath("C:\\Help\\index.htm");
    fs::create_directories(document.parent_path());
    std::ofstream(document) << "<html></html>";
    win32_test::Recorder recorder;
    const HWND window = win32_test::MakeWindow(recorder);
    ASSERT_NE(window, nullptr);
    const UINT failed = RegisterWindowMessageA(win32::kShellOpenFailedMessage);
    ASSERT_NE(failed, 0u);
    const std::string path = std::getenv("PATH");

    win32::ManualClock clock;
    win32::ScopedClock scoped(clock);
    // The call as a caller makes it; when `runOut`, the wait is run out on
    // the clock while the opener has not answered.
    auto open = [&](const fs::path& folder, bool runOut) {
        setenv("PATH", (folder.string() + ":" + path).c_str(), 1);
        std::atomic<std::intptr_t> result{0};
        std::thread caller([&] {
            result = reinterpret_cast<std::intptr_t>(
                ShellExecuteA(window, "open", "C:\\Help\\index.htm", nullptr, nullptr, 1));
        });
        if (runOut) {
            while (!clock.Waiting(caller.get_id())) std::this_thread::yield();
            clock.Advance(2000);
        }
        caller.join();
        setenv("PATH", path.c_str(), 1);
        return result.load();
    };
    // This thread's messages handled until `done` holds (a real process
    // has to end first; 30 s at most).
    auto pumpUntil = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        MSG msg;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    auto logged = [&](const std::string& line) {
        const std::vector<std::string> lines = Lines(log);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };

    EXPECT_EQ(open(failsAtOnce, false), SE_ERR_NOASSOC);
    const std::intptr_t first = open(opens, true);
    const std::intptr_t second = open(fails, true);
    EXPECT_GT(first, 32);
    EXPECT_GT(second, 32);
    EXPECT_NE(first, second) << "each call answers a value of its own";

    // The one that opened ends well: nothing to tell. Then the other fails.
    std::ofstream(holdOpens).close();
    ASSERT_TRUE(pumpUntil([&] { return logged("late-opens ends"); }));
    std::ofstream(holdFails).close();
    ASSERT_TRUE(pumpUntil([&] { return !recorder.Only({failed}).empty(); })) << "the late failure was not told";
    const std::vector<win32_test::Received> told = recorder.Only({failed});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].hwnd, window);
    EXPECT_EQ(static_cast<std::intptr_t>(told[0].wParam), second);
    EXPECT_EQ(told[0].lParam, SE_ERR_NOASSOC);
    DestroyWindow(window);
    win32::SetShellMode(win32::ShellMode::Record);
}

// ---- version ----

// Windows XP with Service Pack 2 unless the machine says otherwise; the
// record's size is checked as Windows checks it.
TEST(Version, DefaultAndConfigured)
{
    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_TRUE(GetVersionExA(&ex));
    EXPECT_EQ(ex.dwMajorVersion, 5u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.dwBuildNumber, 2600u);
    EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(ex.wServicePackMajor, 2);
    EXPECT_STREQ(ex.szCSDVersion, "Service Pack 2");
    EXPECT_EQ(GetVersion(), 5u | (1u << 8) | (2600u << 16));

    ASSERT_TRUE(win32::SetWindowsVersion(5, 0, 2195, 4, "Service Pack 4"));
    OSVERSIONINFOA plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    ASSERT_TRUE(GetVersionExA(&plain));
    EXPECT_EQ(plain.dwMinorVersion, 0u);
    EXPECT_STREQ(plain.szCSDVersion, "Service Pack 4");
    ASSERT_TRUE(GetVersionExA(&ex));
    EXPECT_EQ(ex.wServicePackMajor, 4);

    plain.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExA(&plain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// ---- locale ----

std::string Sql(const std::string& query)
{
    return camward_testing::CommandOutput("sqlite3 '" + (win32::MachineRoot() / "registry.db").string() + "' \"" +
                                          query + "\"");
}

// CamWard writes its formats into the user's settings: they land in the
// root's registry store (read back here with the sqlite3 shell), never the
// host's, and are what the locale calls answer from then on.
TEST(Locale, UserFormatsLiveInTheRootsRegistry)
{
    char text[64];
    ASSERT_GT(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, text, sizeof text), 0);
    EXPECT_STREQ(text, "M/d/yyyy");
    ASSERT_TRUE(SetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_STIMEFORMAT, "HH:mm:ss"));
    ASSERT_TRUE(SetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SSHORTDATE, "yyyy-MM-dd"));
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, text, sizeof text), 9);
    EXPECT_STREQ(text, "HH:mm:ss");
    GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SSHORTDATE, text, sizeof text);
    EXPECT_STREQ(text, "yyyy-MM-dd");
    GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE | LOCALE_NOUSEROVERRIDE, text, sizeof text);
    EXPECT_STREQ(text, "M/d/yyyy");

    win32::CloseRegistryStore();
    EXPECT_EQ(Sql("SELECT CAST(substr(data, 1, length(data) - 1) AS TEXT) FROM vals WHERE name = 'sTimeFormat'"),
              "HH:mm:ss\n");

    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, nullptr, 0), 11);
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, text, 5), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, 0x7777, text, sizeof text), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_FALSE(SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, "yyyy\nMM"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
