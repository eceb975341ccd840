// The schedule's rows as both programs keep them, and the rules that read
// them: the encodings of a Schedule row, the list row layout, the timing
// rule that says whether a row is due, the overlap rule between two rows
// and the status of every row.
//
// No widgets here: the rules work on ScheduleRows, which CamWard's and
// CamWardMate's windows give over their list views, and tests over a plain
// list. Dates and times are the process's fixed text forms (2024-05-01,
// 13:05:09); a text that is not one raises EConvertError.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/sysutils.h"

namespace schedule {

// Sub-items of a list row (the caption is the camera).
enum SubItem {
    siInterval = 0,      // "90 Sec" for a polling row
    siRecordDate = 1,    // the date of a once row, the weekday text of a weekly one
    siBeginTime = 2,
    siRecordTime = 3,    // the length
    siStatus = 4,
    siReferenceName = 5,
    siState = 6,
    siScheduleNo = 7,
    siDaysofWeek = 8,
    siCprsSettings = 9,
    siHeadLabel = 10,
};
inline constexpr int kSubItemCount = 11;

// State: in the table 0 or 32; 16 only in the list, while the engine
// records the row.
inline constexpr int kStatePending = 0;
inline constexpr int kStateRecording = 16;
inline constexpr int kStateFinished = 32;

inline constexpr const char* kAutoPolling = "AutoPolling";

// ---- Encodings -----------------------------------------------------------

// DaysofWeek: bit 0 Sunday .. bit 6 Saturday; 0 marks a once row.
// `dayOfWeek` is the runtime's 1 (Sunday) .. 7 (Saturday).
inline int WeekdayBit(int dayOfWeek) { return 1 << (dayOfWeek - 1); }

// "Weekly" followed by "7 " for Sunday, then "1 " .. "6 " for Monday ..
// Saturday: the weekly caption is the radio button's.
std::string WeekDaysText(int mask, std::string_view weeklyCaption);

// CprsSettings = quality + format * 8 + resolution * 64 (combo item indexes).
struct CprsParts {
    int Quality;
    int Format;
    int Resolution;
};
inline int EncodeCprsSettings(int quality, int format, int resolution) { return quality + format * 8 + resolution * 64; }
inline CprsParts DecodeCprsSettings(int value) { return {value % 8, value % 64 / 8, value / 64}; }

// CameraNo: camera 1..4 in the low byte; 0 there is automatic polling with
// its interval in seconds above it.
inline int CameraOf(int cameraNo) { return cameraNo % 256; }
inline int PollingIntervalOf(int cameraNo) { return cameraNo / 256; }
inline int EncodePollingCamera(int intervalSeconds) { return intervalSeconds * 256; }
// The interval column: "90 Sec".
inline std::string IntervalText(int seconds) { return std::to_string(seconds) + " Sec"; }
// The seconds of an interval column; -1 when it is not one.
int IntervalFromText(std::string_view text);

// The name the recording of a row will carry: [prefix "_"] camera "_" stamp
// ".avi", the stamp being YYYYMMDDhhmmss of a once row or "xxx" hhmmss of a
// weekly one. The prefix counts only when it is not blank, and then goes
// in as stored.
std::string ReferenceFileName(std::string_view headLabel, std::string_view cameraName, int daysOfWeek,
                              std::string_view recordDate, std::string_view beginTime);

// A blank prefix is kept as a single space.
std::string StoredPrefix(std::string_view editText);

// ---- Rows ------------------------------------------------------------------

// The list a window shows: rows with a caption and kSubItemCount sub-items,
// in ScheduleNo order. The list, not the table, is the working copy every
// rule reads.
class ScheduleRows {
public:
    virtual ~ScheduleRows() = default;
    virtual int Count() const = 0;
    virtual std::string Caption(int row) const = 0;
    virtual void SetCaption(int row, std::string_view text) = 0;
    virtual std::string SubItem(int row, int index) const = 0;
    virtual void SetSubItem(int row, int index, std::string_view text) = 0;
    // A row at the end with every sub-item empty; its index.
    virtual int Add() = 0;
    virtual void Delete(int row) = 0;
    virtual void Clear() = 0;
};

// Rows in memory: tests, and code that has no window.
class ScheduleRowList : public ScheduleRows {
public:
    struct Row {
        std::string Caption;
        std::array<std::string, kSubItemCount> SubItems;
    };
    int Count() const override { return static_cast<int>(rows_.size()); }
    std::string Caption(int row) const override { return At(row).Caption; }
    void SetCaption(int row, std::string_view text) override { At(row).Caption = text; }
    std::string SubItem(int row, int index) const override;
    void SetSubItem(int row, int index, std::string_view text) override;
    int Add() override;
    void Delete(int row) override;
    void Clear() override { rows_.clear(); }

private:
    Row& At(int row);
    const Row& At(int row) const;
    std::vector<Row> rows_;
};

// The status texts and the caption of a row whose camera is not installed;
// each program has its own (compared by value).
struct StatusTexts {
    std::string DisabledCaption;
    std::string Finished;
    std::string Recording;
    std::string Disabled;
    std::string Expired;
    std::string Frozen;
    std::string Fine;
};

// ---- Timing and status -----------------------------------------------------

// When a row records: once rows on their date, weekly rows on each of their
// weekdays. Milliseconds, so bounds compare exactly.
struct RowWindow {
    bool Once = false;
    int DaysofWeek = 0;       // a once row: the bit of its date's weekday
    std::int64_t Start = 0;   // once: since the runtime's day 0; weekly: into the day
    std::int64_t Length = 0;
};
RowWindow WindowOf(const ScheduleRows& rows, int row);

// 2 while `now` lies in the row's window (bounds included), 3 once a once
// row's window has passed, 0 otherwise. A weekly window that runs past
// midnight reaches into the next day, Saturday's into Sunday.
int GetItemTiming(const ScheduleRows& rows, int row, TDateTime now);
int WindowTiming(const RowWindow& window, TDateTime now);

// Whether the windows of two rows overlap (touching windows do). Two once
// rows compare by date and time; otherwise a once row stands for its
// weekday, and the windows compare as intervals on the week, so one that
// runs past midnight meets the next day's.
bool ItemsConflict(const ScheduleRows& rows, int a, int b);
bool WindowsConflict(const RowWindow& a, const RowWindow& b);

// The status (sub-item 4) of every row, from the top: finished, recording,
// disabled, expired, frozen (overlapping a row above that is waiting or
// recording, or one below that is recording) or fine.
void RefreshStatus(ScheduleRows& rows, const StatusTexts& texts, TDateTime now);
// The same statuses found by comparing every row with every row below it;
// RefreshStatus falls back on it for rows whose texts do not read.
void RefreshStatusPairwise(ScheduleRows& rows, const StatusTexts& texts, TDateTime now);

// Whether any row waits for its window.
bool HasPendingSchedule(const ScheduleRows& rows, const StatusTexts& texts);

}  // namespace schedule
