// ProgramProcess, the way tests start the suite's programs, with system
// programs in their place: what the program gets (stdin, output file,
// LeakSanitizer's options), what the test learns (exit status without
// waiting), and that no process outlives the object.
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "camward/program.h"

namespace {

namespace fs = std::filesystem;
using camward_testing::ProgramProcess;

// Its exit status, waiting as long as a loaded machine may need.
int Finished(ProgramProcess& process)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (process.Ended() < 0 && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 10);
    return process.Ended();
}

std::string Text(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Guards the output file's modes and the leak options every program gets:
// appended runs keep what earlier ones wrote, a truncating one starts the
// file afresh, and LSAN_OPTIONS names a file that suppresses fontconfig.
TEST(ProgramProcess, OutputFileAndLeakOptions)
{
    const fs::path out = fs::path(std::getenv("CAMWARD_ROOT")) / "env.out";
    const std::string options = "LSAN_OPTIONS=" + ProgramProcess::LeakOptions() + "\n";
    for (auto [mode, runs] : {std::pair{ProgramProcess::Output::kAppend, 1}, std::pair{ProgramProcess::Output::kAppend, 2},
                              std::pair{ProgramProcess::Output::kTruncate, 1}}) {
        ProgramProcess env("/usr/bin/env", out, mode);
        ASSERT_EQ(Finished(env), 0);
        EXPECT_EQ(Count(Text(out), options), runs) << Text(out);
    }
    EXPECT_EQ(Text(ProgramProcess::LeakOptions().substr(std::string("suppressions=").size())), "leak:libfontconfig.so\n");
}

// Guards what the test learns: the program's own status, 127 for one that
// cannot be started, and no wait on the program's stdin (it has none).
TEST(ProgramProcess, EndedGivesTheExitStatus)
{
    ProgramProcess fails("/bin/false");
    EXPECT_EQ(Finished(fails), 1);
    EXPECT_EQ(fails.Ended(), 1) << "asked again";
    ProgramProcess missing(fs::path(std::getenv("CAMWARD_ROOT")) / "no-such-program");
    EXPECT_EQ(Finished(missing), 127);
    ProgramProcess reader("/bin/cat");
    EXPECT_EQ(Finished(reader), 0) << "stdin is /dev/null";
}

// Guards the end of a program that runs on: it is killed and reaped when the
// object goes, leaving no process and no zombie behind.
TEST(ProgramProcess, ARunningProgramIsKilledAndReaped)
{
    pid_t pid = -1;
    {
        ProgramProcess endless("/usr/bin/yes", "/dev/null", ProgramProcess::Output::kTruncate);
        pid = endless.Pid();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(endless.Ended(), -1);
    }
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
