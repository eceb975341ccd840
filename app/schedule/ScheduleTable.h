// The statements on the Schedule table of the alias "Surveillance". Each
// runs on the program's schedule query as every statement does: close,
// clear the text, add the statement, then open or execute. Texts (dates,
// times, the prefix the user typed) go as bound parameters; the numbers are
// the program's own and go in the text.
#pragma once

#include <string>
#include <vector>

#include "bde/dbtables.h"

namespace schedule {

struct ScheduleRecord {
    int ScheduleNo = 0;
    int DaysofWeek = 0;
    std::string RecordDate;  // 'YYYY-MM-DD'
    std::string BeginTime;   // 'HH:mm:ss'
    std::string RecordTime;  // 'HH:mm:ss'
    int CprsSettings = 0;
    int CameraNo = 0;
    std::string HeadLabel;
    int State = 0;
};

class ScheduleTable {
public:
    explicit ScheduleTable(TQuery* query) : query_(query) {}

    // The whole table in its order ("Select * From Schedule").
    std::vector<ScheduleRecord> SelectAll();
    // One row; EDatabaseError when the table has no row of that number.
    ScheduleRecord Select(int scheduleNo);
    void Insert(const ScheduleRecord& record);
    // Every column but the number, of the row numbered record.ScheduleNo.
    void Update(const ScheduleRecord& record);
    void Delete(int scheduleNo);
    // The row numbered `from` takes the number `to`.
    void Renumber(int from, int to);
    // The highest number in the table (0 when it is empty).
    int MaxScheduleNo();
    // The numbers above `scheduleNo`, lowest first.
    std::vector<int> NumbersAbove(int scheduleNo);

    // Runs `work` as one transaction: a failing statement undoes the
    // statements before it, and the error goes on to the caller.
    template <typename Work>
    void Atomically(Work&& work)
    {
        Execute("Begin Immediate Transaction");
        try {
            work();
            Execute("Commit Transaction");
        } catch (...) {
            RollbackQuietly();
            throw;
        }
    }

private:
    void Execute(const std::string& statement);
    void Prepare(const std::string& statement);
    void BindTexts(const ScheduleRecord& record);
    ScheduleRecord Current();
    void RollbackQuietly() noexcept;

    TQuery* query_;
};

}  // namespace schedule
