// CamWard and CamWardMate each edit the Schedule table from their own copy
// of the list. New rows are numbered after the table's highest number
// inside the insert's transaction, and a delete moves every table row above
// it down, so the two copies never give one number to two rows; checked
// with the sqlite3 shell, also with two processes inserting at once.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ScheduleEditor.h"
#include "app_fixture.h"
#include "bde/aliases.h"

namespace camward_test {
namespace {

using namespace schedule;

// Every question is answered Yes.
class Yes : public EditorDialogs {
public:
    int MessageBox(std::string_view, std::string_view, unsigned) override { return kAnswerYes; }
    void ShowMessage(std::string_view) override {}
};

// One program's editor: its own list and query on the shared table.
struct Program {
    Program() : table(&query), editor(rows, table, dialogs)
    {
        query.DatabaseName = "Surveillance";
        editor.CameraNames = {"Camera1", "Camera2", "Camera3", "Camera4", "AutoPolling"};
        editor.Texts.WeeklyCaption = "Weekly";
        editor.LoadSchedule({"AutoPolling", "1", "2", "3", "4"});
    }
    // Saves a new once row whose prefix names it.
    int Add(const std::string& prefix)
    {
        EditorValues v;
        v.Once = true;
        v.DateText = "2024-05-02";
        v.BeginText = "10:00:00";
        v.LengthText = "00:10:00";
        v.ChannelText = "1";
        v.ChannelIndex = 1;
        v.PrefixText = prefix;
        v.Quality = 1;
        v.Format = 3;
        v.Resolution = 1;
        int row = -1;
        EXPECT_EQ(editor.Save(v, -1, row), ScheduleEditor::SaveOutcome::Inserted);
        return row;
    }
    int RowOf(const std::string& prefix) const
    {
        for (int i = 0; i < rows.Count(); ++i)
            if (rows.SubItem(i, siHeadLabel) == prefix) return i;
        return -1;
    }

    TQuery query{nullptr};
    ScheduleRowList rows;
    ScheduleTable table;
    Yes dialogs;
    ScheduleEditor editor;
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
        setup.Add("one");
        setup.Add("two");
        setup.Add("three");
    }
    Program camward;
    Program mate;
    ASSERT_EQ(camward.rows.Count(), 3);
    ASSERT_EQ(mate.rows.Count(), 3);

    int row = camward.Add("camward");
    EXPECT_EQ(camward.rows.SubItem(row, siScheduleNo), "4");
    row = mate.Add("mate");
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
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    bde::CloseDatabases();  // the child opens its own connection
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        try {
            Program p;
            for (int i = 0; i < kEach; ++i) p.Add("child" + std::to_string(i));
        } catch (...) {
            _exit(3);
        }
        _exit(testing::Test::HasFailure() ? 4 : 0);
    }
    close(go[0]);
    Program parent;
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    for (int i = 0; i < kEach; ++i) parent.Add("parent" + std::to_string(i));
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Shell("Select Count(*), Count(Distinct ScheduleNo), Min(ScheduleNo), Max(ScheduleNo) From Schedule;"),
              std::to_string(2 * kEach) + "|" + std::to_string(2 * kEach) + "|1|" + std::to_string(2 * kEach) + "\n");
}

}  // namespace
}  // namespace camward_test
