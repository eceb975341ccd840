// The log window's fill (every row) and the recent list's fill (the newest
// few rows) as the log grows, set beside SQLite reading the same rows on its
// own: the ratio is what the query layer and the lists add. And the storage
// rules' tick, which runs every second and walks both log lists: here every
// row is a recent greyed one, so the walk finds nothing to do, the case that
// costs most without deleting.
//
// The log window's fill is linear in the log (it shows every row); its
// lists take the rows in one step each at the end of the fill. The
// recent list reads its rows through the FinishDateTime index and the query
// fetches only the rows it shows: its time does not grow with the log (the
// figure to watch: LoadRecentFiles at 100 000 rows against 1 000).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "DataModuleMain.h"
#include "FormMain.h"
#include "FormProperties.h"
#include "Globals.h"
#include "RecordLog.h"
#include "bde/aliases.h"
#include "bde/dbtables.h"

namespace {

namespace fs = std::filesystem;

// A machine root of its own with the database, and the three forms the log
// needs (made, not shown).
struct Machine {
    fs::path root;
    int rows = -1;
    int state = -1;

    Machine()
    {
        char pattern[] = "/tmp/recordlog-bench-XXXXXX";
        root = mkdtemp(pattern);
        setenv("CAMWARD_ROOT", root.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        bde::DefineAlias("Surveillance", "C:\\Surveillance\\Surveillance.db");
        fs::create_directories(bde::AliasPath("Surveillance")->parent_path());
        // The table and its index as the set-up step makes them.
        Exec("CREATE TABLE RecordLog (FileName TEXT, Description TEXT, FilePath TEXT, FinishDateTime TEXT, "
             "BeginDateTime TEXT, State INTEGER, Type INTEGER, ResolutionIndex INTEGER);"
             "CREATE INDEX RecordLogFinishDateTime ON RecordLog (FinishDateTime DESC);");
        Application->Initialize();
        InitGlobals();
        ExeDir = (root / "CamWard").string() + "/";
        fs::create_directories(ExeDir);
        FormatSettings.ShortDateFormat = "YYYY-MM-DD";
        FormatSettings.DateSeparator = '-';
        FormatSettings.LongTimeFormat = "HH:mm:ss";
        FormatSettings.TimeSeparator = ':';
        DataModuleMain = new TDataModuleMain(nullptr);
        FormMain = new TFormMain(nullptr);
        FormMain->FileRows = 7;
        RecordLog = new TRecordLog(nullptr);
        FormProperties = new TFormProperties(nullptr);
    }
    ~Machine()
    {
        bde::CloseDatabases();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void Exec(const std::string& sql)
    {
        sqlite3* db = nullptr;
        sqlite3_open(bde::AliasPath("Surveillance")->c_str(), &db);
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::fprintf(stderr, "%s\n", error);
            std::abort();
        }
        sqlite3_close(db);
    }

    // `count` rows, recordings and pictures by turns, a minute apart up to
    // now; `gray` marks every file deleted.
    void Fill(int count, bool gray)
    {
        const int wanted = gray ? 1 : 0;
        if (count == rows && wanted == state) return;
        std::string sql = "BEGIN; DELETE FROM RecordLog;";
        const TDateTime now = Now();
        for (int i = 0; i < count; ++i) {
            const int type = i % 2 == 0 ? 3 : 1;
            const std::string finish = LogDateTimeText(now - (count - i) / 1440.0);
            char row[256];
            std::snprintf(row, sizeof row,
                          "INSERT INTO RecordLog VALUES ('Camera%d_%06d.%s', 'Default', 'C:\\Rec', '%s', '%s', %d, %d, 2);",
                          1 + i % 4, i, type == 3 ? "avi" : "bmp", finish.c_str(), finish.c_str(), gray ? type - 1 : type,
                          type);
            sql += row;
        }
        Exec(sql + "COMMIT;");
        rows = count;
        state = wanted;
    }
};

Machine& TheMachine()
{
    static Machine machine;
    return machine;
}

void BM_LoadLog(benchmark::State& state)
{
    TheMachine().Fill(static_cast<int>(state.range(0)), false);
    for (auto _ : state) RecordLog->LoadLog();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadRecentFiles(benchmark::State& state)
{
    TheMachine().Fill(static_cast<int>(state.range(0)), false);
    for (auto _ : state) FormMain->LoadRecentFiles();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The reference: SQLite alone reading every column of every row as text.
void BM_SqliteReadsTheRows(benchmark::State& state)
{
    TheMachine().Fill(static_cast<int>(state.range(0)), false);
    sqlite3* db = nullptr;
    sqlite3_open_v2(bde::AliasPath("Surveillance")->c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "Select * From RecordLog", -1, &stmt, nullptr);
        size_t bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                bytes += text ? std::string(reinterpret_cast<const char*>(text)).size() : 0;
            }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One second of the engine's storage work on a log of greyed recent rows:
// the safeguard measures the disk, the deletion rules walk both lists.
void BM_StorageTick(benchmark::State& state)
{
    Machine& machine = TheMachine();
    machine.Fill(static_cast<int>(state.range(0)), true);
    RecordLog->LoadLog();
    FormProperties->ComboBoxRecDir->SetText(ExeDir);
    FormProperties->ComboBoxRecDirChange(nullptr);
    FormProperties->RdBtnDelAfter->SetChecked(true);
    FormProperties->CSpinEditDelAfter->SetValue(1);
    FormProperties->RdBtnLogDel->SetChecked(true);
    FormProperties->CSpinEditDelLog->SetValue(30);
    for (auto _ : state) {
        FormProperties->CheckDiskSpace();
        FormProperties->AutoDeleteFiles();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_LoadLog)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRecentFiles)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteReadsTheRows)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageTick)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
