/*
 * Turns schedule records into SQL statements on one shared query and turns result rows back into
 * records. A public method builds its text, hands it to Prepare, then either opens the query and
 * copies the rows out or executes it. Because the query is shared, a new statement closes the
 * result set of the one before, so rows are returned by value and not as a live cursor. Database
 * errors pass to the caller, except in RollbackQuietly.
 */
#include "ScheduleTable.h"

namespace schedule {

namespace {

std::string Number(int value) { return std::to_string(value); }

}  // namespace

// Leaves the query closed with the new text as its only statement. Without the Clear, Add would
// append to the previous statement.
void ScheduleTable::Prepare(const std::string& statement)
{
    query_->Close();
    query_->SQL()->Clear();
    query_->SQL()->Add(statement);
}

void ScheduleTable::Execute(const std::string& statement)
{
    Prepare(statement);
    query_->ExecSQL();
}

// Has to run after Prepare, since the parameters come from the statement text. The four names must
// match the colon names in both Insert and Update.
void ScheduleTable::BindTexts(const ScheduleRecord& record)
{
    query_->ParamByName("RecordDate")->SetAsString(record.RecordDate);
    query_->ParamByName("BeginTime")->SetAsString(record.BeginTime);
    query_->ParamByName("RecordTime")->SetAsString(record.RecordTime);
    query_->ParamByName("HeadLabel")->SetAsString(record.HeadLabel);
}

// Reads the row under the cursor, so the query must be open, not at its end, and have selected all
// nine columns.
ScheduleRecord ScheduleTable::Current()
{
    ScheduleRecord r;
    r.ScheduleNo = query_->FieldByName("ScheduleNo")->AsInteger();
    r.DaysofWeek = query_->FieldByName("DaysofWeek")->AsInteger();
    r.RecordDate = query_->FieldByName("RecordDate")->AsString();
    r.BeginTime = query_->FieldByName("BeginTime")->AsString();
    r.RecordTime = query_->FieldByName("RecordTime")->AsString();
    r.CprsSettings = query_->FieldByName("CprsSettings")->AsInteger();
    r.CameraNo = query_->FieldByName("CameraNo")->AsInteger();
    r.HeadLabel = query_->FieldByName("HeadLabel")->AsString();
    r.State = query_->FieldByName("State")->AsInteger();
    return r;
}

std::vector<ScheduleRecord> ScheduleTable::SelectAll()
{
    Prepare("Select * From Schedule");
    query_->Open();
    std::vector<ScheduleRecord> records;
    for (query_->First(); !query_->Eof(); query_->Next()) records.push_back(Current());
    return records;
}

ScheduleRecord ScheduleTable::Select(int scheduleNo)
{
    Prepare("Select * from Schedule Where ScheduleNo = " + Number(scheduleNo));
    query_->Open();
    // Swapping with a row that is not there would copy nothing over a
    // real row.
    if (query_->Eof()) throw EDatabaseError("Schedule has no row " + Number(scheduleNo));
    return Current();
}

void ScheduleTable::Insert(const ScheduleRecord& r)
{
    Prepare("Insert Into Schedule (ScheduleNo, DaysofWeek, RecordDate, BeginTime, RecordTime, CprsSettings, "
            "CameraNo, HeadLabel, State) Values (" +
            Number(r.ScheduleNo) + ", " + Number(r.DaysofWeek) + ", :RecordDate, :BeginTime, :RecordTime, " +
            Number(r.CprsSettings) + ", " + Number(r.CameraNo) + ", :HeadLabel, " + Number(r.State) + ")");
    BindTexts(r);
    query_->ExecSQL();
}

void ScheduleTable::Update(const ScheduleRecord& r)
{
    Prepare("Update Schedule Set DaysofWeek = " + Number(r.DaysofWeek) +
            ", RecordDate = :RecordDate, BeginTime = :BeginTime, RecordTime = :RecordTime, CprsSettings = " +
            Number(r.CprsSettings) + ", CameraNo = " + Number(r.CameraNo) + ", HeadLabel = :HeadLabel, State = " +
            Number(r.State) + " Where ScheduleNo = " + Number(r.ScheduleNo));
    BindTexts(r);
    query_->ExecSQL();
}

void ScheduleTable::Delete(int scheduleNo) { Execute("Delete From Schedule Where ScheduleNo = " + Number(scheduleNo)); }

void ScheduleTable::Renumber(int from, int to)
{
    Execute("Update Schedule Set ScheduleNo = " + Number(to) + " Where ScheduleNo = " + Number(from));
}

int ScheduleTable::MaxScheduleNo()
{
    Prepare("Select Max(ScheduleNo) As MaxNo From Schedule");
    query_->Open();
    // Max over an empty table still yields one row, holding a null that AsInteger reads as 0; the
    // Eof test covers a result without rows.
    return query_->Eof() ? 0 : query_->FieldByName("MaxNo")->AsInteger();
}

std::vector<int> ScheduleTable::NumbersAbove(int scheduleNo)
{
    // With rows 2, 5 and 7, a limit of 4 gives 5 and 7.
    Prepare("Select ScheduleNo From Schedule Where ScheduleNo > " + Number(scheduleNo) + " Order By ScheduleNo");
    query_->Open();
    std::vector<int> numbers;
    for (query_->First(); !query_->Eof(); query_->Next()) numbers.push_back(query_->FieldByName("ScheduleNo")->AsInteger());
    return numbers;
}

// Runs inside the catch block of Atomically while the first error waits to be rethrown. As the
// method is noexcept, an exception leaving it would end the program.
void ScheduleTable::RollbackQuietly() noexcept
{
    try {
        Execute("Rollback Transaction");
    } catch (...) {
        // Nothing was begun, or the database already undid it.
    }
}

}  // namespace schedule
