#include "ScheduleRules.h"

#include <cmath>
#include <optional>

namespace schedule {

namespace {

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kWeek = 7 * kDay;

std::int64_t Ms(TDateTime value) { return std::llround(value * static_cast<double>(kDay)); }

// Characters `first` (1-based) .. `first + count - 1` of a text, as far as
// it reaches: a short text gives a short stamp rather than an error.
std::string_view Copy(std::string_view text, size_t first, size_t count)
{
    if (first - 1 >= text.size()) return {};
    return text.substr(first - 1, count);
}

bool Overlap(std::int64_t startA, std::int64_t endA, std::int64_t startB, std::int64_t endB)
{
    return !(startA > endB || startB > endA);
}

}  // namespace

// ---- Encodings -----------------------------------------------------------

std::string WeekDaysText(int mask, std::string_view weeklyCaption)
{
    std::string text(weeklyCaption);
    if (mask & 1) text += "7 ";
    for (int day = 1; day <= 6; ++day)
        if (mask & (1 << day)) text += std::to_string(day) + " ";
    return text;
}

int IntervalFromText(std::string_view text)
{
    const size_t end = text.find(" Sec");
    int seconds = 0;
    // A damaged row's camera number can give a negative interval: no
    // polling row waits less than nothing, so it reads as no interval.
    if (end == std::string_view::npos || !TryStrToInt(text.substr(0, end), seconds) || seconds < 0) return -1;
    return seconds;
}

std::string ReferenceFileName(std::string_view headLabel, std::string_view cameraName, int daysOfWeek,
                              std::string_view recordDate, std::string_view beginTime)
{
    std::string stamp;
    if (daysOfWeek != 0) {
        stamp = "xxx";
    } else {
        stamp.append(Copy(recordDate, 1, 4)).append(Copy(recordDate, 6, 2)).append(Copy(recordDate, 9, 2));
    }
    stamp.append(Copy(beginTime, 1, 2)).append(Copy(beginTime, 4, 2)).append(Copy(beginTime, 7, 2));
    std::string name;
    if (!Trim(headLabel).empty()) name.append(headLabel).append("_");
    name.append(cameraName).append("_").append(stamp).append(".avi");
    return name;
}

std::string StoredPrefix(std::string_view editText) { return Trim(editText).empty() ? " " : std::string(editText); }

// ---- Rows ------------------------------------------------------------------

ScheduleRowList::Row& ScheduleRowList::At(int row)
{
    if (row < 0 || row >= Count()) throw Exception("List index out of bounds (" + std::to_string(row) + ")");
    return rows_[static_cast<size_t>(row)];
}

const ScheduleRowList::Row& ScheduleRowList::At(int row) const { return const_cast<ScheduleRowList*>(this)->At(row); }

std::string ScheduleRowList::SubItem(int row, int index) const
{
    return At(row).SubItems.at(static_cast<size_t>(index));
}

void ScheduleRowList::SetSubItem(int row, int index, std::string_view text)
{
    At(row).SubItems.at(static_cast<size_t>(index)) = text;
}

int ScheduleRowList::Add()
{
    rows_.emplace_back();
    return Count() - 1;
}

void ScheduleRowList::Delete(int row)
{
    At(row);
    rows_.erase(rows_.begin() + row);
}

// ---- Timing and status -----------------------------------------------------

RowWindow WindowOf(const ScheduleRows& rows, int row)
{
    RowWindow w;
    w.DaysofWeek = StrToInt(rows.SubItem(row, siDaysofWeek));
    w.Once = w.DaysofWeek == 0;
    w.Start = Ms(StrToTime(rows.SubItem(row, siBeginTime)));
    w.Length = Ms(StrToTime(rows.SubItem(row, siRecordTime)));
    if (w.Once) {
        const TDateTime date = StrToDate(rows.SubItem(row, siRecordDate));
        w.Start += Ms(date);
        w.DaysofWeek = WeekdayBit(DayOfWeek(date));
    }
    return w;
}

int GetItemTiming(const ScheduleRows& rows, int row, TDateTime now) { return WindowTiming(WindowOf(rows, row), now); }

int WindowTiming(const RowWindow& w, TDateTime now)
{
    const std::int64_t nowMs = Ms(now);
    if (w.Once) {
        if (nowMs < w.Start) return 0;
        return nowMs > w.Start + w.Length ? 3 : 2;
    }
    // Day d (1 Sunday .. 7 Saturday) starts at d days into the week.
    const std::int64_t today = DayOfWeek(now);
    const std::int64_t timeOfDay = nowMs - Ms(std::floor(now));
    const std::int64_t weekNow = today * kDay + timeOfDay;
    for (int d = 1; d <= 7; ++d) {
        if (!(w.DaysofWeek & WeekdayBit(d))) continue;
        const std::int64_t start = d * kDay + w.Start;
        if (start <= weekNow && weekNow <= start + w.Length) return 2;
    }
    // Saturday's window running into Sunday: Sunday is day 8 of that week.
    if (today == 1 && (w.DaysofWeek & WeekdayBit(7))) {
        const std::int64_t start = 7 * kDay + w.Start;
        const std::int64_t sunday = 8 * kDay + timeOfDay;
        if (start <= sunday && sunday <= start + w.Length) return 2;
    }
    return 0;
}

bool ItemsConflict(const ScheduleRows& rows, int a, int b) { return WindowsConflict(WindowOf(rows, a), WindowOf(rows, b)); }

bool WindowsConflict(const RowWindow& wa, const RowWindow& wb)
{
    if (wa.Once && wb.Once) return Overlap(wa.Start, wa.Start + wa.Length, wb.Start, wb.Start + wb.Length);
    // On the week: a once row keeps only its weekday and time of day. A
    // window that runs past midnight must meet the next day's windows too,
    // Saturday's meeting Sunday's across the end of the week.
    const std::int64_t beginA = wa.Once ? wa.Start % kDay : wa.Start;
    const std::int64_t beginB = wb.Once ? wb.Start % kDay : wb.Start;
    for (int da = 0; da < 7; ++da) {
        if (!(wa.DaysofWeek & (1 << da))) continue;
        const std::int64_t startA = da * kDay + beginA;
        for (int db = 0; db < 7; ++db) {
            if (!(wb.DaysofWeek & (1 << db))) continue;
            for (std::int64_t shift : {-kWeek, std::int64_t{0}, kWeek}) {
                const std::int64_t startB = db * kDay + beginB + shift;
                if (Overlap(startA, startA + wa.Length, startB, startB + wb.Length)) return true;
            }
        }
    }
    return false;
}

void RefreshStatus(ScheduleRows& rows, const StatusTexts& texts, TDateTime now)
{
    const int count = rows.Count();
    for (int i = 0; i < count; ++i) rows.SetSubItem(i, siStatus, "");
    // Each row's window is read once, when a rule first needs it.
    std::vector<std::optional<RowWindow>> windows(static_cast<size_t>(count));
    auto window = [&](int row) -> const RowWindow& {
        auto& w = windows[static_cast<size_t>(row)];
        if (!w) w = WindowOf(rows, row);
        return *w;
    };
    for (int i = 0; i < count; ++i) {
        const int state = StrToInt(rows.SubItem(i, siState));
        if (state == kStateFinished) {
            rows.SetSubItem(i, siStatus, texts.Finished);
            continue;
        }
        // A row being recorded stays "Recording" whatever else holds: the
        // engine stops only rows it finds so, and would never stop this one.
        const bool recording = state == kStateRecording;
        if (recording) {
            rows.SetSubItem(i, siStatus, texts.Recording);
        } else if (rows.Caption(i) == texts.DisabledCaption) {
            rows.SetSubItem(i, siStatus, texts.Disabled);
            continue;
        } else if (WindowTiming(window(i), now) == 3) {
            rows.SetSubItem(i, siStatus, texts.Expired);
            continue;
        } else if (rows.SubItem(i, siStatus) == texts.Frozen) {
            continue;  // frozen by a row above
        }
        bool frozenByRecording = false;
        for (int j = i + 1; j < count; ++j) {
            if (!WindowsConflict(window(i), window(j))) continue;
            if (StrToInt(rows.SubItem(j, siState)) == kStateRecording) {
                frozenByRecording = true;
                break;
            }
            rows.SetSubItem(j, siStatus, texts.Frozen);
        }
        if (recording) continue;
        rows.SetSubItem(i, siStatus, frozenByRecording ? texts.Frozen : texts.Fine);
    }
}

bool HasPendingSchedule(const ScheduleRows& rows, const StatusTexts& texts)
{
    for (int i = 0; i < rows.Count(); ++i)
        if (rows.SubItem(i, siStatus) == texts.Fine) return true;
    return false;
}

}  // namespace schedule
