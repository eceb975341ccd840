#include "ScheduleRules.h"

#include <algorithm>
#include <cmath>
#include <utility>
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

void RefreshStatusPairwise(ScheduleRows& rows, const StatusTexts& texts, TDateTime now)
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

namespace {

// The windows of the rows a scan may still freeze, as intervals sorted by
// their start, each found by its overlap with a query interval. A row
// leaves once frozen or once its own turn has come, so a scan meets each
// waiting row at most once; left entries are skipped by a next-alive link
// that shortens as it is followed.
class WindowIndex {
public:
    void Add(std::int64_t start, std::int64_t end, int row) { entries_.push_back({start, end, row}); }

    void Build(int rowCount)
    {
        std::sort(entries_.begin(), entries_.end(),
                  [](const Entry& a, const Entry& b) { return a.Start < b.Start; });
        next_.resize(entries_.size() + 1);
        for (size_t k = 0; k < next_.size(); ++k) next_[k] = k;
        at_.assign(static_cast<size_t>(rowCount), {});
        for (size_t k = 0; k < entries_.size(); ++k) {
            at_[static_cast<size_t>(entries_[k].Row)].push_back(k);
            longest_ = std::max(longest_, entries_[k].End - entries_[k].Start);
        }
    }

    void Remove(int row)
    {
        for (size_t k : at_[static_cast<size_t>(row)]) next_[k] = k + 1;
    }

    // Calls `found` with the row of every entry left that overlaps
    // [start, end] (bounds included).
    template <class F>
    void Overlapping(std::int64_t start, std::int64_t end, F&& found)
    {
        // Only an entry that starts no earlier than `start` - the longest
        // length can reach `start`.
        auto first = std::lower_bound(entries_.begin(), entries_.end(), start - longest_,
                                      [](const Entry& e, std::int64_t v) { return e.Start < v; });
        for (size_t k = Alive(static_cast<size_t>(first - entries_.begin())); k < entries_.size(); k = Alive(k + 1)) {
            const Entry& e = entries_[k];
            if (e.Start > end) break;
            if (e.End >= start) found(e.Row);
        }
    }

private:
    struct Entry {
        std::int64_t Start, End;
        int Row;
    };
    size_t Alive(size_t k)
    {
        size_t root = k;
        while (next_[root] != root) root = next_[root];
        while (next_[k] != root) k = std::exchange(next_[k], root);
        return root;
    }
    std::vector<Entry> entries_;
    std::vector<size_t> next_;
    std::vector<std::vector<size_t>> at_;
    std::int64_t longest_ = 0;
};

// The week intervals of a window as WindowsConflict lays them out.
template <class F>
void WeekIntervals(const RowWindow& w, F&& each)
{
    const std::int64_t begin = w.Once ? w.Start % kDay : w.Start;
    for (int d = 0; d < 7; ++d)
        if (w.DaysofWeek & (1 << d)) each(d * kDay + begin, d * kDay + begin + w.Length);
}

}  // namespace

void RefreshStatus(ScheduleRows& rows, const StatusTexts& texts, TDateTime now)
{
    const int count = rows.Count();
    // Every row read up front; a row whose texts do not read takes the
    // pairwise way, which fails at the same row and leaves the same
    // statuses behind.
    std::vector<RowWindow> windows(static_cast<size_t>(count));
    std::vector<int> states(static_cast<size_t>(count));
    try {
        for (int i = 0; i < count; ++i) {
            states[static_cast<size_t>(i)] = StrToInt(rows.SubItem(i, siState));
            windows[static_cast<size_t>(i)] = WindowOf(rows, i);
        }
    } catch (...) {
        RefreshStatusPairwise(rows, texts, now);
        return;
    }
    for (int i = 0; i < count; ++i) rows.SetSubItem(i, siStatus, "");

    // Only a waiting row keeps a Frozen mark: every other row's own turn
    // writes its status over the mark. Those are the rows in the indexes:
    // once rows by date and time and by week, weekly rows by week.
    std::vector<bool> waiting(static_cast<size_t>(count));
    std::vector<int> recordingRows;
    WindowIndex onceByDate, onceByWeek, weeklyByWeek;
    for (int i = 0; i < count; ++i) {
        const size_t k = static_cast<size_t>(i);
        const RowWindow& w = windows[k];
        if (states[k] == kStateRecording) recordingRows.push_back(i);
        waiting[k] = states[k] != kStateFinished && states[k] != kStateRecording &&
                     rows.Caption(i) != texts.DisabledCaption && WindowTiming(w, now) != 3;
        if (!waiting[k]) continue;
        if (w.Once) {
            onceByDate.Add(w.Start, w.Start + w.Length, i);
            WeekIntervals(w, [&](std::int64_t s, std::int64_t e) { onceByWeek.Add(s, e, i); });
        } else {
            WeekIntervals(w, [&](std::int64_t s, std::int64_t e) { weeklyByWeek.Add(s, e, i); });
        }
    }
    onceByDate.Build(count);
    onceByWeek.Build(count);
    weeklyByWeek.Build(count);
    auto leave = [&](int row) {
        onceByDate.Remove(row);
        onceByWeek.Remove(row);
        weeklyByWeek.Remove(row);
    };

    size_t nextRecording = 0;
    for (int i = 0; i < count; ++i) {
        const size_t k = static_cast<size_t>(i);
        leave(i);
        while (nextRecording < recordingRows.size() && recordingRows[nextRecording] <= i) ++nextRecording;
        if (states[k] == kStateFinished) {
            rows.SetSubItem(i, siStatus, texts.Finished);
            continue;
        }
        const bool recording = states[k] == kStateRecording;
        if (recording) {
            rows.SetSubItem(i, siStatus, texts.Recording);
        } else if (rows.Caption(i) == texts.DisabledCaption) {
            rows.SetSubItem(i, siStatus, texts.Disabled);
            continue;
        } else if (WindowTiming(windows[k], now) == 3) {
            rows.SetSubItem(i, siStatus, texts.Expired);
            continue;
        } else if (rows.SubItem(i, siStatus) == texts.Frozen) {
            continue;  // frozen by a row above
        }
        // The scan down the list stops at the first row being recorded that
        // the row meets; it freezes every row it meets before that one.
        const RowWindow& w = windows[k];
        int stop = count;
        for (size_t r = nextRecording; r < recordingRows.size(); ++r)
            if (WindowsConflict(w, windows[static_cast<size_t>(recordingRows[r])])) {
                stop = recordingRows[r];
                break;
            }
        std::vector<int> met;
        auto meet = [&](int j) {
            if (j < stop) met.push_back(j);
        };
        auto byWeek = [&](WindowIndex& index) {
            WeekIntervals(w, [&](std::int64_t s, std::int64_t e) {
                for (std::int64_t shift : {-kWeek, std::int64_t{0}, kWeek}) index.Overlapping(s + shift, e + shift, meet);
            });
        };
        if (w.Once) onceByDate.Overlapping(w.Start, w.Start + w.Length, meet);
        else byWeek(onceByWeek);
        byWeek(weeklyByWeek);
        for (int j : met) {
            if (!waiting[static_cast<size_t>(j)]) continue;
            waiting[static_cast<size_t>(j)] = false;
            rows.SetSubItem(j, siStatus, texts.Frozen);
            leave(j);
        }
        if (recording) continue;
        rows.SetSubItem(i, siStatus, stop < count ? texts.Frozen : texts.Fine);
    }
}

bool HasPendingSchedule(const ScheduleRows& rows, const StatusTexts& texts)
{
    for (int i = 0; i < rows.Count(); ++i)
        if (rows.SubItem(i, siStatus) == texts.Fine) return true;
    return false;
}

}  // namespace schedule
