// The record log and the storage rules in a test: logged files in folders
// of drive C:, the database read back with the sqlite3 shell, list rows as
// text.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataModuleMain.h"
#include "RecordLog.h"
#include "app_fixture.h"
#include "bde/aliases.h"
#include "win32/files.h"

namespace camward_test {

class LogTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        fs::create_directories(Folder("Rec"));
    }

    void TearDown() override
    {
        win32::SetFileFault(nullptr);
        win32::SetDriveSpace('c', std::nullopt, std::nullopt);
        AppTest::TearDown();
        std::error_code ec;
        for (const fs::path& made : made_) fs::remove_all(made, ec);
    }

    // A folder of drive C: (removed after the test).
    fs::path Folder(const std::string& name)
    {
        fs::path p = win32::DriveFolder('c') / name;
        made_.push_back(p);
        return p;
    }

    // An entry of a file in C:\<folder>, written to disk when `onDisk`.
    TRecordLogEntry Entry(const std::string& name, int type, const std::string& finish, bool onDisk = true,
                          const std::string& folder = "Rec")
    {
        TRecordLogEntry e;
        e.FileName = name;
        e.Description = "Default";
        e.FilePath = "C:\\" + folder;
        e.FinishDateTime = finish;
        e.BeginDateTime = finish;
        e.State = type;
        e.Type = type;
        e.ResolutionIndex = 2;
        if (onDisk) {
            fs::create_directories(Folder(folder));
            std::ofstream(win32::DriveFolder('c') / folder / name) << "data";
        }
        return e;
    }

    static bool OnDisk(const std::string& folder, const std::string& name)
    {
        return fs::exists(win32::DriveFolder('c') / folder / name);
    }

    // A row straight into the table, as an earlier run left it.
    static void InsertRow(const std::string& name, const std::string& path, const std::string& finish, int state, int type)
    {
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add(
            "Insert Into RecordLog (FileName, Description, FilePath, FinishDateTime, BeginDateTime, State, Type, "
            "ResolutionIndex) Values (:n, 'Default', :p, :f, :f, :s, :t, 2)");
        q.ParamByName("n")->SetAsString(name);
        q.ParamByName("p")->SetAsString(path);
        q.ParamByName("f")->SetAsString(finish);
        q.ParamByName("s")->SetAsInteger(state);
        q.ParamByName("t")->SetAsInteger(type);
        q.ExecSQL();
    }

    // The output of the sqlite3 shell for `sql` on the database, one line a
    // row, columns joined by '|'.
    std::string Shell(const std::string& sql)
    {
        fs::path script = exeDir_ / "query.sql";
        std::ofstream(script) << sql << "\n";
        std::string out;
        int rc = RunProgram("sqlite3 -batch '" + bde::AliasPath("Surveillance")->string() + "' < '" + script.string() + "'",
                            &out);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }

    // "caption image" of each row.
    static std::vector<std::string> Rows(TListView* list)
    {
        std::vector<std::string> rows;
        for (int i = 0; i < list->Items()->Count(); ++i) {
            TListItem* item = list->Items()->Item(i);
            rows.push_back(item->Caption() + " " + std::to_string(item->ImageIndex()));
        }
        return rows;
    }

    static std::vector<std::string> SubItems(TListItem* item)
    {
        std::vector<std::string> out;
        for (int i = 0; i < item->SubItems()->Count(); ++i) out.push_back((*item->SubItems())[i]);
        return out;
    }

    // The shell calls asked for.
    static std::vector<std::string> ShellOpens()
    {
        std::vector<std::string> opens;
        for (const win32::RecordedCall& c : win32::RecordedCalls())
            if (c.call == "ShellExecute") opens.push_back(c.args.at(0) + " " + c.args.at(1));
        return opens;
    }

private:
    std::vector<fs::path> made_;
};

}  // namespace camward_test
