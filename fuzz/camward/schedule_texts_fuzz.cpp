// The texts CamWard and CamWardMate read back from the Schedule and
// RecordLog tables, of any content: the schedule rules on rows made of
// them either work or refuse a text with EConvertError, and a log date
// accepted reads back as the same text.
//
// The input is split at line ends into the texts of up to three rows
// (camera, interval, date, begin, length, state, days, compression,
// prefix), then the log's date-and-time text. Seeds: rows as the editor
// stores them, e.g.
//   printf '1\n90 Sec\n2024-05-01\n13:05:12\n00:00:05\n0\n0\n24\ngate\n2024-05-01 13:05:12\n' > seeds/once
//   schedule_texts_fuzz -max_len=512 corpus seeds
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "RecordLog.h"
#include "ScheduleRules.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> texts;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
        texts.emplace_back(rest.substr(0, nl));
    texts.emplace_back(rest);
    size_t next = 0;
    auto text = [&] { return next < texts.size() ? texts[next++] : std::string(); };

    using namespace schedule;
    ScheduleRowList rows;
    for (int r = 0; r < 3 && next < texts.size(); ++r) {
        const int row = rows.Add();
        rows.SetCaption(row, text());
        for (int item : {siInterval, siRecordDate, siBeginTime, siRecordTime, siState, siDaysofWeek, siCprsSettings,
                         siHeadLabel})
            rows.SetSubItem(row, item, text());
        rows.SetSubItem(row, siScheduleNo, std::to_string(row + 1));
    }
    const StatusTexts status{"Disabled", "Finished", "Recording", "Off", "Expired", "Frozen", "Fine"};
    const TDateTime now = 45413.5;  // 2024-05-01 12:00
    try {
        RefreshStatus(rows, status, now);
        HasPendingSchedule(rows, status);
        for (int a = 0; a < rows.Count(); ++a) {
            const int timing = GetItemTiming(rows, a, now);
            Check(timing == 0 || timing == 2 || timing == 3);
            for (int b = 0; b < rows.Count(); ++b) Check(ItemsConflict(rows, a, b) == ItemsConflict(rows, b, a));
        }
    } catch (const EConvertError&) {
    }
    for (int r = 0; r < rows.Count(); ++r) {
        const int seconds = IntervalFromText(rows.SubItem(r, siInterval));
        Check(seconds >= -1);
        if (seconds >= 0) Check(IntervalFromText(IntervalText(seconds)) == seconds);
        ReferenceFileName(rows.SubItem(r, siHeadLabel), "Camera1", 0, rows.SubItem(r, siRecordDate),
                          rows.SubItem(r, siBeginTime));
    }

    const std::string stamp = text();
    long long seconds = 0;
    if (ParseLogDateTime(stamp, seconds)) Check(LogDateTimeText(seconds / 86400.0) == stamp);
    return 0;
}
