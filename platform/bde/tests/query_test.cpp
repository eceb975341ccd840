#include "bde/dbtables.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bde/aliases.h"
#include "camward/command.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

// A database made the way the set-up step makes it, with the program's
// tables.
class Query : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(win32::DriveFolder('c') / "Data");
        file_ = win32::DriveFolder('c') / "Data" / "Surveillance.db";
        sqlite3* db;
        ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "Create Table Schedule (ScheduleNo Integer, DaysofWeek Integer, RecordDate Text, "
                               "BeginTime Text, RecordTime Text, CprsSettings Integer, CameraNo Integer, "
                               "HeadLabel Text, State Integer);"
                               "Create Table RecordLog (FileName Text, Description Text, FilePath Text, "
                               "FinishDateTime Text, BeginDateTime Text, State Integer, Type Integer, "
                               "ResolutionIndex Integer);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        ASSERT_TRUE(bde::DefineAlias("Surveillance", "C:\\Data\\Surveillance.db"));
        q_.DatabaseName = "Surveillance";
    }
    void TearDown() override { bde::CloseDatabases(); }

    void SetSql(const std::string& text)
    {
        q_.Close();
        q_.SQL()->Clear();
        q_.SQL()->Add(text);
    }
    void Run(const std::string& text, bool select)
    {
        SetSql(text);
        if (select) q_.Open();
        else q_.ExecSQL();
    }

    // What the sqlite3 shell reads from the file.
    std::string Shell(const std::string& sql)
    {
        return camward_testing::CommandOutput("sqlite3 '" + file_.string() + "' \"" + sql + "\"");
    }

    fs::path file_;
    TQuery q_{nullptr};
};

// Rows come back in the table's order (the order they were inserted), and
// the cursor walks them as the programs expect.
TEST_F(Query, SelectKeepsTableOrderAndWalksRows)
{
    for (int no : {3, 1, 2})
        Run("Insert Into Schedule (ScheduleNo, BeginTime, HeadLabel) Values (" + std::to_string(no) + ", '10:00:00', ' ')",
            false);
    EXPECT_EQ(q_.RowsAffected(), 1);
    Run("Select * From Schedule", true);
    EXPECT_TRUE(q_.Active());
    EXPECT_EQ(q_.RecordCount(), 3);
    EXPECT_EQ(q_.FieldCount(), 9);
    std::string order;
    for (; !q_.Eof(); q_.Next()) order += q_.FieldByName("scheduleno")->AsString();
    EXPECT_EQ(order, "312");
    EXPECT_EQ(q_.FieldByName("ScheduleNo")->AsInteger(), 2);  // the last row stays current
    q_.First();
    EXPECT_EQ(q_.FieldByName("ScheduleNo")->AsInteger(), 3);
    EXPECT_EQ(q_.FieldByName("HeadLabel")->AsString(), " ");
    EXPECT_TRUE(q_.FieldByName("RecordDate")->IsNull());
    EXPECT_EQ(q_.FieldByName("RecordDate")->AsString(), "");
    EXPECT_THROW(q_.FieldByName("Nope"), EDatabaseError);

    Run("Select * From Schedule Where ScheduleNo > 9", true);
    EXPECT_TRUE(q_.Eof());
    EXPECT_EQ(q_.RecordCount(), 0);
}

// Text from the user travels as bound values: quotes and statement text in
// it are stored as they are and change nothing else.
TEST_F(Query, ParametersAreBoundNeverSpliced)
{
    const std::string name = "gate'); Drop Table RecordLog; --.avi";
    SetSql("Insert Into RecordLog (FileName, Description, FilePath, FinishDateTime, BeginDateTime, State, Type, "
           "ResolutionIndex) Values (:FileName, :Description, :FilePath, :Finish, :Begin, :State, :Type, :Res)");
    EXPECT_THROW(q_.ExecSQL(), EDatabaseError);  // no values yet
    q_.ParamByName("FileName")->SetAsString(name);
    q_.ParamByName("description")->SetAsString("O'Brien \"x\" :notaparam");
    q_.ParamByName("FilePath")->SetAsString("C:\\Rec ords");
    q_.ParamByName("Finish")->SetAsString("2024-05-01 13:05:09");
    q_.ParamByName("Begin")->SetAsString("2024-05-01 13:00:00");
    q_.ParamByName("State")->SetAsInteger(3);
    q_.ParamByName("Type")->SetAsInteger(3);
    q_.ParamByName("Res")->SetAsInteger(2);
    q_.ExecSQL();
    EXPECT_EQ(Shell("select FileName || '|' || Description || '|' || State from RecordLog;"),
              name + "|O'Brien \"x\" :notaparam|3\n");

    SetSql("Update RecordLog Set State = State - 1 Where FileName = :FileName");
    q_.ParamByName("FileName")->SetAsString(name);
    q_.ExecSQL();
    EXPECT_EQ(q_.RowsAffected(), 1);
    EXPECT_EQ(Shell("select State from RecordLog;"), "2\n");
    EXPECT_THROW(q_.ParamByName("Other"), EDatabaseError);
}

TEST_F(Query, NamesInQuotesOrCommentsAreNoParameters)
{
    q_.SQL()->Add("Select ':a' As x, :b As y, [:d] -- :c");
    ASSERT_EQ(q_.ParamCount(), 1);
    q_.ParamByName("B")->SetAsInteger(5);
    EXPECT_THROW(q_.Open(), EDBEngineError);  // no column [:d]
    q_.SQL()->Clear();
    q_.SQL()->Add("Select ':a' As x, :b As y -- :c");
    q_.ParamByName("b")->SetAsInteger(5);
    q_.Open();
    EXPECT_EQ(q_.FieldByName("x")->AsString(), ":a");
    EXPECT_EQ(q_.FieldByName("y")->AsInteger(), 5);
}

TEST_F(Query, DatabaseErrorsRaise)
{
    EXPECT_THROW(Run("Select * From NoSuchTable", true), EDBEngineError);
    try {
        Run("Select * From NoSuchTable", true);
    } catch (const EDBEngineError& e) {
        EXPECT_NE(e.Message.find("no such table: NoSuchTable"), std::string::npos) << e.Message;
    }
    EXPECT_FALSE(q_.Active());
    // One statement per run: a second one is refused, not run.
    EXPECT_THROW(Run("Delete From Schedule; Drop Table Schedule", false), EDatabaseError);
    EXPECT_EQ(Shell("select count(*) from sqlite_master where name = 'Schedule';"), "1\n");
    EXPECT_THROW(Run("Delete From Schedule", true), EDatabaseError);  // Open needs a select
    EXPECT_THROW(q_.Next(), EDatabaseError);                            // closed
}

// The program never makes a database: an unknown alias or a missing file
// fails the first statement, and nothing is created.
TEST_F(Query, MissingAliasOrFileIsAnErrorNotANewDatabase)
{
    TQuery other(nullptr);
    other.DatabaseName = "QNTV";
    other.SQL()->Add("Select 1");
    EXPECT_THROW(other.Open(), EDBEngineError);

    ASSERT_TRUE(bde::DefineAlias("Gone", "C:\\Data\\Gone.db"));
    other.DatabaseName = "Gone";
    EXPECT_THROW(other.Open(), EDBEngineError);
    EXPECT_FALSE(fs::exists(win32::DriveFolder('c') / "Data" / "Gone.db"));
    EXPECT_EQ(*bde::AliasPath("surveillance"), file_);
}

// A database file that is damaged, or empty where the tables should be,
// fails with a message that names the file and the repair, and is left as
// it is.
TEST_F(Query, DamagedOrEmptyFileIsNamedWithItsRepair)
{
    std::string garbage(5000, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
    for (const std::string& content : {garbage, std::string()}) {
        SCOPED_TRACE(content.empty() ? "empty" : "garbage");
        bde::CloseDatabases();
        for (const char* suffix : {"-wal", "-shm"}) fs::remove(file_.string() + suffix);
        {
            std::ofstream out(file_, std::ios::binary | std::ios::trunc);
            out << content;
        }
        try {
            Run("Select * From Schedule", true);
            ADD_FAILURE() << "no error";
        } catch (const EDBEngineError& e) {
            EXPECT_NE(e.Message.find(file_.string()), std::string::npos) << e.Message;
            EXPECT_NE(e.Message.find("damaged"), std::string::npos) << e.Message;
            EXPECT_NE(e.Message.find("--repair-database"), std::string::npos) << e.Message;
        }
        EXPECT_EQ(fs::file_size(file_), content.size());
    }
}

// A database file its owner may not write is read as it is; a statement
// that changes it fails naming the file (not only the alias), and the
// file stays as it was.
TEST_F(Query, ReadOnlyFileIsReadAndAChangeNamesIt)
{
    Run("Insert Into Schedule (ScheduleNo, HeadLabel) Values (1, 'gate')", false);
    bde::CloseDatabases();
    ASSERT_EQ(Shell("PRAGMA wal_checkpoint(TRUNCATE);").substr(0, 1), "0");
    fs::permissions(file_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string before = Shell("Select ScheduleNo, HeadLabel From Schedule");

    Run("Select ScheduleNo, HeadLabel From Schedule", true);
    ASSERT_FALSE(q_.Eof());
    EXPECT_EQ(q_.FieldByName("HeadLabel")->AsString(), "gate");
    for (const char* change : {"Update Schedule Set State = 32 Where ScheduleNo = 1",
                               "Insert Into RecordLog (FileName) Values ('x.avi')", "Delete From Schedule"}) {
        SCOPED_TRACE(change);
        try {
            Run(change, false);
            ADD_FAILURE() << "the change went through";
        } catch (const EDBEngineError& e) {
            EXPECT_NE(e.Message.find(file_.string()), std::string::npos) << e.Message;
            EXPECT_NE(e.Message.find("read-only"), std::string::npos) << e.Message;
        }
    }
    bde::CloseDatabases();
    EXPECT_EQ(Shell("Select ScheduleNo, HeadLabel From Schedule"), before);
    fs::permissions(file_, fs::perms::owner_write, fs::perm_options::add);
}

// An alias that cannot be found names the alias file and says what is
// wrong with it and what to do: missing, unreadable (here a folder) or
// without the alias (a damaged file).
TEST_F(Query, UnknownAliasNamesTheAliasFile)
{
    bde::CloseDatabases();
    const fs::path aliases = bde::AliasesFile();
    const fs::path saved = aliases.string() + ".saved";
    fs::rename(aliases, saved);
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"missing", [] {}, "does not exist"},
        {"a folder", [&] { fs::create_directories(aliases / "inside"); }, "folder"},
        {"damaged",
         [&] {
             static const char kJunk[] = "\x00\xff[Surv\x01eillance]\nPath";
             std::ofstream(aliases, std::ios::binary) << std::string(kJunk, sizeof kJunk - 1);
         },
         "does not define it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        try {
            Run("Select * From Schedule", true);
            ADD_FAILURE() << "no error";
        } catch (const EDBEngineError& e) {
            EXPECT_NE(e.Message.find("Surveillance"), std::string::npos) << e.Message;
            EXPECT_NE(e.Message.find(aliases.string()), std::string::npos) << e.Message;
            EXPECT_NE(e.Message.find(c.says), std::string::npos) << e.Message;
            EXPECT_NE(e.Message.find("camward-install"), std::string::npos) << e.Message;
        }
        fs::remove_all(aliases);
    }
    fs::rename(saved, aliases);
    Run("Select * From Schedule", true);
}

// A select reads its rows as the query moves: the first rows of a result
// whose later rows fail come back, and the failure only comes with reading
// on (or counting, which reads the rest).
TEST_F(Query, SelectReadsRowsAsTheQueryMoves)
{
    // Rows 1, 2, ... 5000; from row 3001 on, a malformed JSON text fails.
    const std::string walk =
        "With Recursive n(x) As (Select 1 Union All Select x + 1 From n Limit 5000) "
        "Select Case When x > 3000 Then json('not json') Else x End As v From n";
    Run(walk, true);
    std::string first;
    for (int i = 0; i < 5; ++i, q_.Next()) first += q_.FieldByName("v")->AsString() + " ";
    EXPECT_EQ(first, "1 2 3 4 5 ");
    q_.First();
    EXPECT_EQ(q_.FieldByName("v")->AsInteger(), 1);
    EXPECT_THROW(q_.RecordCount(), EDBEngineError);

    Run(walk, true);
    int rows = 0;
    try {
        for (; !q_.Eof(); q_.Next()) ++rows;
        ADD_FAILURE() << "the failing row was never read";
    } catch (const EDBEngineError& e) {
        EXPECT_NE(e.Message.find("malformed JSON"), std::string::npos) << e.Message;
    }
    EXPECT_EQ(rows, 3000);
}

// An open select keeps the rows it had when it was opened, whatever this
// program writes, rolls back or drops meanwhile; and in WAL mode (as the
// set-up step makes the databases) another program writes while it is open.
TEST_F(Query, OpenSelectKeepsItsRowsWhileTheDatabaseChanges)
{
    EXPECT_EQ(Shell("pragma journal_mode = wal;"), "wal\n");
    for (int no = 1; no <= 5; ++no) Run("Insert Into Schedule (ScheduleNo) Values (" + std::to_string(no) + ")", false);
    TQuery other(nullptr), third(nullptr);
    other.DatabaseName = third.DatabaseName = "Surveillance";
    auto exec = [](TQuery& q, const std::string& text) {
        q.Close();
        q.SQL()->Clear();
        q.SQL()->Add(text);
        q.ExecSQL();
    };
    Run("Select ScheduleNo From Schedule", true);
    third.SQL()->Add("Select ScheduleNo From Schedule Order By ScheduleNo Desc");
    third.Open();
    EXPECT_EQ(q_.FieldByName("ScheduleNo")->AsInteger(), 1);
    EXPECT_EQ(Shell("insert into RecordLog (FileName) values ('outside.avi'); select count(*) from RecordLog;"), "1\n");
    exec(other, "Begin");
    exec(other, "Delete From Schedule Where ScheduleNo > 1");
    exec(other, "Rollback");
    exec(other, "Delete From Schedule Where ScheduleNo < 5");
    exec(other, "Drop Table Schedule");
    std::string seen;
    for (; !q_.Eof(); q_.Next()) seen += q_.FieldByName("ScheduleNo")->AsString();
    EXPECT_EQ(seen, "12345");
    EXPECT_EQ(third.RecordCount(), 5);
    EXPECT_EQ(third.FieldByName("ScheduleNo")->AsInteger(), 5);
    EXPECT_EQ(Shell("select count(*) from sqlite_master where name = 'Schedule';"), "0\n");
}

TEST_F(Query, ChangingTheTextClosesAndRemakesParameters)
{
    q_.SQL()->Add("Select * From Schedule Where ScheduleNo = :No");
    q_.ParamByName("No")->SetAsInteger(1);
    q_.Open();
    EXPECT_TRUE(q_.Active());
    EXPECT_EQ(q_.ParamCount(), 1);
    q_.SQL()->Clear();
    EXPECT_EQ(q_.ParamCount(), 0);
    EXPECT_FALSE(q_.Active());
}

}  // namespace
