// CamWard and CamWardMate each edit the Schedule table from their own copy
// of the list. New rows are numbered after the table's highest number
// inside the insert's transaction, and a delete moves every table row above
// it down, so the two copies never give one number to two rows; checked
// with the sqlite3 shell, also with two processes inserting at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "app_fixture.h"
#include "bde/aliases.h"
#include "schedule_program.h"

extern char** environ;

namespace camward_test {
namespace {

using namespace schedule;
using schedule_test::Program;

// The helper program schedule_insert_helper as the second program: started
// by exec, so it shares nothing with this process but the machine root in
// the environment, talked to over its input and output, and ended when the
// test ends however it ends.
class Inserter {
public:
    Inserter(const std::string& prefix, int count)
    {
        const std::string path = BuildDir() + "/bin/schedule_insert_helper";
        const std::string number = std::to_string(count);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(prefix.c_str()),
                                   const_cast<char*>(number.c_str()), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Inserter()
    {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Inserter(const Inserter&) = delete;
    Inserter& operator=(const Inserter&) = delete;

    // Its next line; "eof" when it ended, "timeout" when it wrote nothing
    // for a minute (a stuck helper fails the test instead of hanging it).
    std::string Line()
    {
        std::string line;
        for (;;) {
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return "timeout";
            char c;
            if (read(fromChild_, &c, 1) != 1) return line.empty() ? "eof" : line;
            if (c == '\n') return line;
            line += c;
        }
    }
    bool Go() { return write(toChild_, "go\n", 3) == 3; }
    // Its exit status, or 128 + the signal that ended it.
    int Wait()
    {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool reaped_ = false;
};

class ScheduleNumbering : public AppTest {
protected:
    std::string Shell(const std::string& sql)
    {
        const fs::path script = exeDir_ / "query.sql";
        std::ofstream(script) << sql << "\n";
        std::string out;
        EXPECT_EQ(RunProgram("sqlite3 -batch -separator '|' '" + bde::AliasPath("Surveillance")->string() + "' < '" +
                                 script.string() + "'",
                             &out),
                  0)
            << out;
        return out;
    }
    // Number and prefix of every table row, by number.
    std::string Numbers() { return Shell("Select ScheduleNo, HeadLabel From Schedule Order By ScheduleNo;"); }
    // Whether each list row's number is that of the table row it shows.
    void ExpectListMatchesTable(const Program& p)
    {
        for (int i = 0; i < p.rows.Count(); ++i)
            EXPECT_EQ(Shell("Select HeadLabel From Schedule Where ScheduleNo = " + p.rows.SubItem(i, siScheduleNo) + ";"),
                      p.rows.SubItem(i, siHeadLabel) + "\n")
                << "list row " << i;
    }
};

// Both programs loaded the same three rows; each adds one. Counting its own
// list would give both the number 4. Then a delete in one program moves the
// other's new row down too.
TEST_F(ScheduleNumbering, TwoCopiesOfTheListNeverShareANumber)
{
    {
        Program setup;
        for (const char* prefix : {"one", "two", "three"}) ASSERT_GE(setup.Add(prefix), 0) << prefix;
    }
    Program camward;
    Program mate;
    ASSERT_EQ(camward.rows.Count(), 3);
    ASSERT_EQ(mate.rows.Count(), 3);

    int row = camward.Add("camward");
    ASSERT_GE(row, 0);
    EXPECT_EQ(camward.rows.SubItem(row, siScheduleNo), "4");
    row = mate.Add("mate");
    ASSERT_GE(row, 0);
    EXPECT_EQ(mate.rows.SubItem(row, siScheduleNo), "5");
    EXPECT_EQ(Numbers(), "1|one\n2|two\n3|three\n4|camward\n5|mate\n");

    // The mate deletes "two": every row above it moves down, CamWard's new
    // row as well, which the mate's list does not show.
    ASSERT_TRUE(mate.editor.Delete(mate.RowOf("two")));
    EXPECT_EQ(Numbers(), "1|one\n2|three\n3|camward\n4|mate\n");
    ExpectListMatchesTable(mate);
    EXPECT_EQ(mate.rows.SubItem(mate.RowOf("mate"), siScheduleNo), "4");

    // Deleting the last row renumbers nothing.
    ASSERT_TRUE(mate.editor.Delete(mate.RowOf("mate")));
    EXPECT_EQ(Numbers(), "1|one\n2|three\n3|camward\n");
    // A program that reloads sees the table as it is.
    Program later;
    ExpectListMatchesTable(later);
    EXPECT_EQ(later.Add("later"), 3);
    EXPECT_EQ(later.rows.SubItem(3, siScheduleNo), "4");
}

// Two processes, each with a list it never reloads, insert at the same
// time: every row gets a number of its own.
TEST_F(ScheduleNumbering, TwoProcessesInsertingAtOnceGetDistinctNumbers)
{
    constexpr int kEach = 25;
    Inserter other("other", kEach);
    ASSERT_EQ(other.Line(), "ready");
    Program here;
    ASSERT_TRUE(other.Go());
    for (int i = 0; i < kEach; ++i) ASSERT_GE(here.Add("here" + std::to_string(i)), 0) << i;
    EXPECT_EQ(other.Line(), "done");
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(Shell("Select Count(*), Count(Distinct ScheduleNo), Min(ScheduleNo), Max(ScheduleNo) From Schedule;"),
              std::to_string(2 * kEach) + "|" + std::to_string(2 * kEach) + "|1|" + std::to_string(2 * kEach) + "\n");
}

}  // namespace
}  // namespace camward_test
