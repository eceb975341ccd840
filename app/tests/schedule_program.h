// One program's schedule editor on the shared Schedule table, without
// windows: its own list, which it never reloads, and its own query. Used by
// the numbering tests and by their helper program, which plays the second
// program in a process of its own.
#pragma once

#include <string>
#include <string_view>

#include "ScheduleEditor.h"
#include "bde/dbtables.h"

namespace schedule_test {

// Every question is answered Yes.
class Yes : public schedule::EditorDialogs {
public:
    int MessageBox(std::string_view, std::string_view, unsigned) override { return schedule::kAnswerYes; }
    void ShowMessage(std::string_view) override {}
};

struct Program {
    Program() : table(&query), editor(rows, table, dialogs)
    {
        query.DatabaseName = "Surveillance";
        editor.CameraNames = {"Camera1", "Camera2", "Camera3", "Camera4", "AutoPolling"};
        editor.Texts.WeeklyCaption = "Weekly";
        editor.LoadSchedule({"AutoPolling", "1", "2", "3", "4"});
    }

    // Saves a new once row whose prefix names it; the list row it got, -1
    // when the save did not insert.
    int Add(const std::string& prefix)
    {
        schedule::EditorValues v;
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
        if (editor.Save(v, -1, row) != schedule::ScheduleEditor::SaveOutcome::Inserted) return -1;
        return row;
    }

    int RowOf(const std::string& prefix) const
    {
        for (int i = 0; i < rows.Count(); ++i)
            if (rows.SubItem(i, schedule::siHeadLabel) == prefix) return i;
        return -1;
    }

    TQuery query{nullptr};
    schedule::ScheduleRowList rows;
    schedule::ScheduleTable table;
    Yes dialogs;
    schedule::ScheduleEditor editor;
};

}  // namespace schedule_test
