/*
 * Applies the editing rules of a recording schedule to two copies of it, the database table and
 * the visible rows. Loading turns records into row texts, and the change check compares those
 * texts with the control values that arrive as one EditorValues. Save, Delete and Exchange check
 * first, then change the table, and only then repeat the change on the rows. The number in
 * siScheduleNo ties a row to its record. The status column is only emptied here, so callers run
 * RefreshStatus afterwards.
 */
#include "ScheduleEditor.h"

#include <algorithm>

namespace schedule {

namespace {

// The columns that move with a row's contents in Exchange. siScheduleNo is left out because each
// row keeps its number, and siStatus because it is emptied instead. A further column taken from
// the record belongs here too, or it would stay behind.
constexpr int kSwappedSubItems[] = {siInterval,      siRecordDate, siBeginTime,    siRecordTime, siReferenceName,
                                    siState,         siDaysofWeek, siCprsSettings, siHeadLabel};

}  // namespace

ScheduleEditor::ScheduleEditor(ScheduleRows& rows, ScheduleTable& table, EditorDialogs& dialogs)
    : rows_(rows), table_(table), dialogs_(dialogs)
{
}

int ScheduleEditor::LoadSchedule(const std::vector<std::string>& channels) { return LoadRows(rows_, channels); }

// Works on whichever rows it is given, so a caller can look at the table without disturbing the
// visible list. Rows come in the order SelectAll returns the records, and siStatus is left unset.
int ScheduleEditor::LoadRows(ScheduleRows& rows, const std::vector<std::string>& channels) const
{
    rows.Clear();
    const std::vector<ScheduleRecord> records = table_.SelectAll();
    for (const ScheduleRecord& r : records) {
        const int row = rows.Add();
        const int n = CameraOf(r.CameraNo);
        std::string cameraName;
        if (n != 0) {
            const std::string text = std::to_string(n);
            // Compared as text, since channels holds the combo's items. With the items
            // AutoPolling, 1 and 2, a record for camera 3 becomes a disabled row.
            if (std::find(channels.begin(), channels.end(), text) == channels.end()) {
                rows.SetCaption(row, Texts.Status.DisabledCaption);
                rows.SetSubItem(row, siInterval, Texts.Status.DisabledCaption);
            } else {
                rows.SetCaption(row, text);
            }
            // A number beyond the four cameras (the row is disabled) still
            // gets a name rather than a read past the table.
            cameraName = n >= 1 && n <= 4 && CameraNames.size() > 4 ? CameraNames[static_cast<size_t>(n - 1)]
                                                                     : "Camera" + text;
        } else {
            rows.SetCaption(row, kAutoPolling);
            rows.SetSubItem(row, siInterval, IntervalText(PollingIntervalOf(r.CameraNo)));
            cameraName = CameraNames.size() > 4 ? CameraNames[4] : kAutoPolling;
        }
        rows.SetSubItem(row, siRecordDate, r.DaysofWeek != 0 ? WeekDaysText(r.DaysofWeek, Texts.WeeklyCaption)
                                                             : r.RecordDate);
        rows.SetSubItem(row, siBeginTime, r.BeginTime);
        rows.SetSubItem(row, siRecordTime, r.RecordTime);
        rows.SetSubItem(row, siReferenceName,
                        ReferenceFileName(r.HeadLabel, cameraName, r.DaysofWeek, r.RecordDate, r.BeginTime));
        rows.SetSubItem(row, siState, std::to_string(r.State));
        rows.SetSubItem(row, siScheduleNo, std::to_string(r.ScheduleNo));
        rows.SetSubItem(row, siDaysofWeek, std::to_string(r.DaysofWeek));
        rows.SetSubItem(row, siCprsSettings, std::to_string(r.CprsSettings));
        rows.SetSubItem(row, siHeadLabel, r.HeadLabel);
    }
    return static_cast<int>(records.size());
}

// The row's stored interval counts only while a polling row is selected and the user has left the
// interval alone. A negative result from IntervalFromText means the text gave none, and the combos
// decide: 2 minutes and 5 seconds make 125.
int ScheduleEditor::EditedInterval(const EditorValues& v, int selected) const
{
    if (selected >= 0 && !v.IntervalChanged && rows_.Caption(selected) == kAutoPolling) {
        const int stored = IntervalFromText(rows_.SubItem(selected, siInterval));
        if (stored >= 0) return stored;
    }
    return v.Minutes * 60 + v.Seconds;
}

bool ScheduleEditor::EditorChanged(const EditorValues& v, int selected) const
{
    if (selected < 0) return true;
    const std::string days = v.Once ? "0" : std::to_string(v.WeekDays);
    if (days != rows_.SubItem(selected, siDaysofWeek)) return true;
    // Only a one-time row has a date in siRecordDate; a weekly row has its weekday text there,
    // which cannot be compared with the picker.
    if (days == "0" && v.DateText != rows_.SubItem(selected, siRecordDate)) return true;
    if (v.BeginText != rows_.SubItem(selected, siBeginTime)) return true;
    if (v.LengthText != rows_.SubItem(selected, siRecordTime)) return true;
    const CprsParts cprs = DecodeCprsSettings(StrToInt(rows_.SubItem(selected, siCprsSettings)));
    if (v.Quality != cprs.Quality || v.Format != cprs.Format || v.Resolution != cprs.Resolution) return true;
    if (v.ChannelText != rows_.Caption(selected)) return true;
    // Item 0 is AutoPolling only when there are several cameras; with a single camera it is camera
    // 1, which has no interval to compare.
    if (v.ChannelIndex == 0 && CameraAmount > 1 &&
        IntervalText(EditedInterval(v, selected)) != rows_.SubItem(selected, siInterval))
        return true;
    return StoredPrefix(v.PrefixText) != rows_.SubItem(selected, siHeadLabel);
}

// siScheduleNo is not written: an updated row keeps its number, and Save sets it for an inserted
// one. The interval column is emptied for a plain camera, so a row switched from polling to camera
// 2 keeps no old interval.
void ScheduleEditor::FillRow(int row, const EditorValues& v, int interval, int days, const std::string& cameraName,
                             const std::string& prefix, int cprs)
{
    const bool polling = v.ChannelText == kAutoPolling;
    rows_.SetCaption(row, v.ChannelText);
    rows_.SetSubItem(row, siInterval, polling ? IntervalText(interval) : "");
    rows_.SetSubItem(row, siRecordDate, days == 0 ? v.DateText : WeekDaysText(days, Texts.WeeklyCaption));
    rows_.SetSubItem(row, siBeginTime, v.BeginText);
    rows_.SetSubItem(row, siRecordTime, v.LengthText);
    rows_.SetSubItem(row, siStatus, "");
    rows_.SetSubItem(row, siReferenceName, ReferenceFileName(prefix, cameraName, days, v.DateText, v.BeginText));
    rows_.SetSubItem(row, siState, "0");
    rows_.SetSubItem(row, siDaysofWeek, std::to_string(days));
    rows_.SetSubItem(row, siCprsSettings, std::to_string(cprs));
    rows_.SetSubItem(row, siHeadLabel, prefix);
}

// The checks go from the editor's own values to the row's state and then to the question, so the
// user is not asked to confirm what would be refused. A Refused result leaves table and list
// untouched.
ScheduleEditor::SaveOutcome ScheduleEditor::Save(const EditorValues& v, int selected, int& row)
{
    row = selected;
    // 1.
    if (v.LengthText == "00:00:00") {
        dialogs_.ShowMessage(Texts.ZeroLength);
        return SaveOutcome::Refused;
    }
    // 2. A disabled row leaves no camera chosen: its empty text is no
    // number, and the conversion error ends the save before anything is
    // written.
    int interval = 0;
    int camera = 1;
    std::string cameraName = CameraNames.empty() ? "Camera1" : CameraNames[0];
    if (v.ChannelText == kAutoPolling) {
        interval = EditedInterval(v, selected);
        // The interval has no field of its own: it is packed into CameraNo, from which LoadRows
        // takes it with PollingIntervalOf.
        camera = EncodePollingCamera(interval);
        cameraName = kAutoPolling;
    } else if (CameraAmount > 1) {
        camera = StrToInt(v.ChannelText);
        cameraName = "Camera" + v.ChannelText;
    }
    // 3.
    const int days = v.Once ? 0 : v.WeekDays;
    // A weekly record without days would be stored with 0, which marks a one-time record, and
    // would come back as the wrong kind.
    if (!v.Once && days == 0) {
        dialogs_.MessageBox(Texts.NoWeekday, Texts.Attention, kBoxOk);
        return SaveOutcome::Refused;
    }
    // 4.
    ScheduleRecord record;
    record.DaysofWeek = days;
    record.RecordDate = v.DateText;
    record.BeginTime = v.BeginText;
    record.RecordTime = v.LengthText;
    record.CprsSettings = EncodeCprsSettings(v.Quality, v.Format, v.Resolution);
    record.CameraNo = camera;
    record.HeadLabel = StoredPrefix(v.PrefixText);
    // An edited record goes back to pending just like a new one.
    record.State = kStatePending;

    if (selected >= 0) {
        // 5.
        if (StrToInt(rows_.SubItem(selected, siState)) == kStateRecording) {
            dialogs_.MessageBox(Texts.SaveWhileRecording, Texts.Attention, kBoxOk);
            return SaveOutcome::Refused;
        }
        if (dialogs_.MessageBox(Texts.ConfirmUpdate, Texts.Attention, kBoxYesNoCancel) != kAnswerYes)
            return SaveOutcome::Refused;
        record.ScheduleNo = StrToInt(rows_.SubItem(selected, siScheduleNo));
        table_.Update(record);
        FillRow(selected, v, interval, days, cameraName, record.HeadLabel, record.CprsSettings);
        return SaveOutcome::Updated;
    }
    // 6. The number follows the table's highest, taken and used in one
    // transaction: the other program keeps its own copy of the list, so
    // counting this list's rows could hand out a number it has just used.
    table_.Atomically([&] {
        record.ScheduleNo = table_.MaxScheduleNo() + 1;
        table_.Insert(record);
    });
    row = rows_.Add();
    FillRow(row, v, interval, days, cameraName, record.HeadLabel, record.CprsSettings);
    rows_.SetSubItem(row, siScheduleNo, std::to_string(record.ScheduleNo));
    return SaveOutcome::Inserted;
}

bool ScheduleEditor::Delete(int selected)
{
    if (selected < 0) return false;
    if (StrToInt(rows_.SubItem(selected, siState)) == kStateRecording) {
        dialogs_.MessageBox(Texts.DeleteWhileRecording, Texts.Attention, kBoxOk);
        return false;
    }
    if (dialogs_.MessageBox(Texts.ConfirmDelete, Texts.Attention, kBoxYesNoCancel) != kAnswerYes) return false;
    // Read now, because the row that holds it is gone by the time the list is renumbered.
    const int first = StrToInt(rows_.SubItem(selected, siScheduleNo));
    // The delete and the renumbering stand or fall together: half a
    // renumbering would leave two rows with one number, or a gap. Every row
    // above moves down, also one the other program added that this list
    // does not show.
    table_.Atomically([&] {
        table_.Delete(first);
        // With 3 deleted, 4 becomes 3 and then 5 becomes 4. Ascending order matters: moving 5
        // first would put two records under 4.
        for (int n : table_.NumbersAbove(first)) table_.Renumber(n, n - 1);
    });
    rows_.Delete(selected);
    for (int row = 0; row < rows_.Count(); ++row) {
        const int n = StrToInt(rows_.SubItem(row, siScheduleNo));
        if (n > first) rows_.SetSubItem(row, siScheduleNo, std::to_string(n - 1));
    }
    return true;
}

bool ScheduleEditor::Exchange(int selected, int neighbour)
{
    if (selected < 0 || neighbour < 0 || neighbour >= rows_.Count() || neighbour == selected) return false;
    const int selectedNo = StrToInt(rows_.SubItem(selected, siScheduleNo));
    const int neighbourNo = StrToInt(rows_.SubItem(neighbour, siScheduleNo));
    // Both records are read before either is written, since the first update overwrites the record
    // the second one needs.
    ScheduleRecord neighbourRow = table_.Select(neighbourNo);
    ScheduleRecord selectedRow = table_.Select(selectedNo);
    // Both updates or neither: after only the first, one row's contents
    // would be in the table twice and the other's lost.
    table_.Atomically([&] {
        // The contents travel by changing the number on each copy: the record read as 2 is written
        // over 3, and the other over 2.
        selectedRow.ScheduleNo = neighbourNo;
        table_.Update(selectedRow);
        neighbourRow.ScheduleNo = selectedNo;
        table_.Update(neighbourRow);
    });
    const std::string caption = rows_.Caption(selected);
    rows_.SetCaption(selected, rows_.Caption(neighbour));
    rows_.SetCaption(neighbour, caption);
    for (int index : kSwappedSubItems) {
        const std::string text = rows_.SubItem(selected, index);
        rows_.SetSubItem(selected, index, rows_.SubItem(neighbour, index));
        rows_.SetSubItem(neighbour, index, text);
    }
    // The old statuses belonged to the contents that have just moved.
    rows_.SetSubItem(selected, siStatus, "");
    rows_.SetSubItem(neighbour, siStatus, "");
    return true;
}

// Matches on the displayed status text, so the texts in Texts.Status have to differ from one
// another. An empty string clears the status line, while nullopt, given for a text that is none of
// these, leaves it alone.
std::optional<std::string> ScheduleEditor::SelectedStatusText(std::string_view status) const
{
    const StatusTexts& s = Texts.Status;
    if (status == s.Fine) return std::string();
    if (status == s.Finished) return Texts.SelectedFinished;
    if (status == s.Recording) return Texts.SelectedRecording;
    if (status == s.Expired) return Texts.SelectedExpired;
    if (status == s.Disabled) return Texts.SelectedDisabled;
    if (status == s.Frozen) return Texts.SelectedFrozen;
    return std::nullopt;
}

}  // namespace schedule
