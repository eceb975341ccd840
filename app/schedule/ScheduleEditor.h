// The schedule editor without its window: loading the list from the
// table, whether the editor differs from the selected row, the save with
// its checks and confirmations, delete with renumbering and the exchange of
// two neighbours. Both programs' windows read their controls into
// EditorValues, call these, and then do their own selection, buttons and
// status line.
//
// The list and the table stay in step: list row k holds the table row
// numbered k + 1. Every change runs its statements before it touches the
// list, so a failing statement leaves the list as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ScheduleRules.h"
#include "ScheduleTable.h"

namespace schedule {

// Message-box buttons and the one answer that goes on.
inline constexpr unsigned kBoxOk = 0;
inline constexpr unsigned kBoxYesNoCancel = 3;
inline constexpr int kAnswerYes = 6;

// Where the editor asks and tells: the application's message boxes.
class EditorDialogs {
public:
    virtual ~EditorDialogs() = default;
    virtual int MessageBox(std::string_view text, std::string_view caption, unsigned flags) = 0;
    // A plain message, with no caption of the program's choosing.
    virtual void ShowMessage(std::string_view text) = 0;
};

// The editor's texts; each program has its own.
struct EditorTexts {
    StatusTexts Status;
    std::string Attention;      // caption of every box
    std::string WeeklyCaption;  // the weekly radio button's caption, which starts the weekday text
    std::string RecordCount;    // before the row count
    std::string ZeroLength;
    std::string NoWeekday;
    std::string SaveWhileRecording;
    std::string ConfirmUpdate;
    std::string DeleteWhileRecording;
    std::string ConfirmDelete;
    // The status line for the selected row.
    std::string Blank;
    std::string SelectedFinished;
    std::string SelectedRecording;
    std::string SelectedExpired;
    std::string SelectedDisabled;
    std::string SelectedFrozen;
};

// What the editor's controls hold.
struct EditorValues {
    bool Once = true;            // "Once" ticked
    int WeekDays = 0;            // the seven boxes, bit 0 Sunday
    std::string DateText;        // the date picker, 'YYYY-MM-DD'
    std::string BeginText;       // 'HH:mm:ss'
    std::string LengthText;      // 'HH:mm:ss'
    std::string ChannelText;     // "AutoPolling" or "1".."4"; empty with no item
    int ChannelIndex = -1;
    int Minutes = 0;             // the minutes combo's index
    int Seconds = 0;             // the seconds combo's number
    bool IntervalChanged = false;  // the user changed the interval since the row was selected
    std::string PrefixText;      // as typed
    int Quality = 0;
    int Format = 0;
    int Resolution = 0;
};

class ScheduleEditor {
public:
    ScheduleEditor(ScheduleRows& rows, ScheduleTable& table, EditorDialogs& dialogs);

    EditorTexts Texts;
    std::vector<std::string> CameraNames;  // "Camera1".."Camera4", "AutoPolling"
    int CameraAmount = 4;

    // Fills the list from the table; returns the row count. A camera not
    // among `channels` (the camera combo's items) shows as disabled.
    int LoadSchedule(const std::vector<std::string>& channels);
    // The same into other rows, leaving the list alone: the table as it
    // stands now, which the other program may have changed since the list
    // was loaded.
    int LoadRows(ScheduleRows& rows, const std::vector<std::string>& channels) const;

    // True with no row selected (-1); otherwise whether any control differs
    // from the selected row.
    bool EditorChanged(const EditorValues& values, int selected) const;

    // The polling interval the editor stands for: the selected polling
    // row's own until the user changes the interval, so editing another
    // field never rewrites it.
    int EditedInterval(const EditorValues& values, int selected) const;

    enum class SaveOutcome { Refused, Updated, Inserted };
    // Checks, asks and writes the selected row, or appends a new one
    // numbered after the table's highest when none is selected; `row` is
    // the row written.
    SaveOutcome Save(const EditorValues& values, int selected, int& row);

    // Deletes the selected row and closes the gap in the numbering (every
    // table row above moves down); false when refused or not confirmed.
    bool Delete(int selected);

    // Exchanges the contents of two rows, in the table and the list; each
    // keeps its number. Statuses of both are cleared.
    bool Exchange(int selected, int neighbour);

    // The status line for a selected row's status; nothing when it is to
    // stay as it was.
    std::optional<std::string> SelectedStatusText(std::string_view status) const;

private:
    void FillRow(int row, const EditorValues& values, int interval, int days, const std::string& cameraName,
                 const std::string& prefix, int cprs);

    ScheduleRows& rows_;
    ScheduleTable& table_;
    EditorDialogs& dialogs_;
};

}  // namespace schedule
