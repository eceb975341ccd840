// The failure log C:\dslog.log: which lines are written, what a line looks
// like, how long it may be, when the file starts again, and that threads
// logging at once never mix their lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(win32::DriveFolder('c'));
        SetLogMask(LOG_LEVEL_ERROR);
    }

    static fs::path File() { return win32::DriveFolder('c') / "dslog.log"; }

    static std::string Contents()
    {
        std::ifstream in(File(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        std::string all = Contents(), line;
        std::istringstream in(all);
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
};

// "Mmm dd yyyy hh:mm:ss <file> <line> \t<message>", the day padded with a
// blank as the build's date is.
const std::regex kHead(R"(^[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} (\S+) ([0-9]+) \t)");

TEST_F(Log, LineCarriesBuildStampSourceAndMessageLiterally)
{
    // A message is never a format: conversions in it stay as they are.
    WriteLog(kLogFileName, LOG_LEVEL_ERROR, "Run Failed 100% %s %d %n", "AuxFunc.cpp", 412);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, kHead)) << lines[0];
    EXPECT_EQ(m[1], "AuxFunc.cpp");
    EXPECT_EQ(m[2], "412");
    EXPECT_EQ(m.suffix().str(), "Run Failed 100% %s %d %n");
    EXPECT_EQ(Contents().back(), '\n');
}

TEST_F(Log, OnlyLevelsInTheMaskAreWritten)
{
    struct Case {
        DWORD mask, level;
        bool written;
    };
    const Case cases[] = {
        {LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, true},
        {LOG_LEVEL_ERROR, LOG_LEVEL_DETAIL, false},  // the compressors' names are dropped by default
        {LOG_LEVEL_ERROR, LOG_LEVEL_ERROR | LOG_LEVEL_DETAIL, true},
        {LOG_LEVEL_ERROR | LOG_LEVEL_DETAIL, LOG_LEVEL_DETAIL, true},
        {0, LOG_LEVEL_ERROR, false},  // no control made yet
    };
    for (const Case& c : cases) {
        fs::remove(File());
        SetLogMask(c.mask);
        WriteLog(kLogFileName, c.level, "message", "x.cpp", 1);
        EXPECT_EQ(Lines().size(), c.written ? 1u : 0u) << "mask " << c.mask << " level " << c.level;
    }
}

// A line is at most 1023 bytes with its break; a cut never splits a
// character.
TEST_F(Log, LongMessagesAreCutToWholeCharacters)
{
    WriteLog(kLogFileName, LOG_LEVEL_ERROR, std::string(3000, 'x').c_str(), "AuxFunc.cpp", 1);
    std::string all = Contents();
    EXPECT_EQ(all.size(), kMaxLogLine);
    EXPECT_EQ(all.back(), '\n');

    for (size_t shift = 0; shift < 3; ++shift) {
        fs::remove(File());
        std::string message(shift, 'a');
        for (int i = 0; i < 600; ++i) message += "\xE2\x82\xAC";  // the euro sign, three bytes
        WriteLog(kLogFileName, LOG_LEVEL_ERROR, message.c_str(), "AuxFunc.cpp", 1);
        all = Contents();
        EXPECT_LE(all.size(), kMaxLogLine);
        EXPECT_GE(all.size(), kMaxLogLine - 2);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(all, m, kHead));
        std::string body = m.suffix().str();
        body.pop_back();
        EXPECT_EQ((body.size() - shift) % 3, 0u) << "a euro sign was split (shift " << shift << ")";
    }
}

// Once a write leaves the file past 1 MiB it is emptied; the next line
// starts a fresh file.
TEST_F(Log, FilePastOneMebibyteStartsAgain)
{
    {
        std::ofstream out(File(), std::ios::binary);
        out << std::string(kLogRollOver - 10, 'o');
    }
    WriteLog(kLogFileName, LOG_LEVEL_ERROR, "crosses the limit", "AuxFunc.cpp", 1);
    EXPECT_EQ(fs::file_size(File()), 0u);
    WriteLog(kLogFileName, LOG_LEVEL_ERROR, "first of the new file", "AuxFunc.cpp", 2);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("first of the new file"), std::string::npos);

    // Exactly at the limit is not past it.
    fs::remove(File());
    WriteLog(kLogFileName, LOG_LEVEL_ERROR, "", "AuxFunc.cpp", 3);
    size_t line = fs::file_size(File());
    {
        std::ofstream out(File(), std::ios::binary | std::ios::trunc);
        out << std::string(kLogRollOver - line, 'o');
    }
    WriteLog(kLogFileName, LOG_LEVEL_ERROR, "", "AuxFunc.cpp", 3);
    EXPECT_EQ(fs::file_size(File()), static_cast<uintmax_t>(kLogRollOver));
}

TEST_F(Log, EightThreadsWritingAtOnceLeaveWholeLines)
{
    constexpr int kThreads = 8, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                std::string message = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                      std::string(static_cast<size_t>(40 + (i * 7) % 90), static_cast<char>('a' + t));
                WriteLog(kLogFileName, LOG_LEVEL_ERROR, message.c_str(), "AuxFunc.cpp", t);
            }
        });
    for (auto& th : threads) th.join();

    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    const std::regex body(R"(^thread ([0-7]) line ([0-9]+) ([a-h]+)$)");
    for (const std::string& line : lines) {
        std::smatch head, m;
        ASSERT_TRUE(std::regex_search(line, head, kHead)) << line;
        std::string rest = head.suffix().str();
        ASSERT_TRUE(std::regex_match(rest, m, body)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++) << "each thread's lines in its order";
        EXPECT_EQ(m[3].str(), std::string(m[3].length(), static_cast<char>('a' + t)));
    }
}

// Every line names the statement that wrote it, from the top of the tree
// whatever folder the build is in: a device's name in the ANSI code page
// and a plain failure alike.
TEST_F(Log, LinesNameTheLoggingStatement)
{
    const int wideLine = __LINE__ + 1;
    LOG_WIDE_TEXT(LOG_LEVEL_ERROR, u"Kamera Zürich");
    const int plainLine = __LINE__ + 1;
    LOG_FAILURE("Run Failed");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, kHead));
    EXPECT_EQ(m[1], "capture/tests/log_test.cpp");
    EXPECT_EQ(m[2], std::to_string(wideLine));
    EXPECT_EQ(m.suffix().str(), "Kamera Zürich");
    ASSERT_TRUE(std::regex_search(lines[1], m, kHead));
    EXPECT_EQ(m[1], "capture/tests/log_test.cpp");
    EXPECT_EQ(m[2], std::to_string(plainLine));
    EXPECT_EQ(m.suffix().str(), "Run Failed");
}

// The log never fails its caller: no drive, or a path with no place on
// this machine, is passed by.
TEST_F(Log, UnwritableFileIsPassedBySilently)
{
    fs::remove_all(win32::DriveFolder('c'));
    WriteLog(kLogFileName, LOG_LEVEL_ERROR, "nowhere to go", "AuxFunc.cpp", 1);
    EXPECT_FALSE(fs::exists(win32::DriveFolder('c')));
    WriteLog("\\\\server\\share\\dslog.log", LOG_LEVEL_ERROR, "no network", "AuxFunc.cpp", 1);
    WriteLog(nullptr, LOG_LEVEL_ERROR, nullptr, nullptr, 0);
}

}  // namespace
