// RefreshStatus finds the rows a row freezes among the waiting rows' windows
// sorted by start, each row met once, so it grows as n log n where the
// pairwise comparison (RefreshStatusPairwise, beside it) grows with the
// square; it runs after each edit and each stop of a scheduled recording. The engine asks every row's timing once a second.
// Both are set beside the bare reading of the rows' date and time texts,
// which every rule starts with: the ratio shows what the rules add.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "ScheduleRules.h"

namespace {

using namespace schedule;

const StatusTexts kTexts{"Disabled", "Finished", "Recording", "Disabled", "Expired", "Frozen", "Fine"};

// A mixed list: once rows over a month and weekly rows, an hour apart
// through the day, some overlapping their neighbours.
ScheduleRowList MakeRows(int count)
{
    FormatSettings.ShortDateFormat = "YYYY-MM-DD";
    FormatSettings.DateSeparator = '-';
    FormatSettings.LongTimeFormat = "HH:mm:ss";
    FormatSettings.TimeSeparator = ':';
    ScheduleRowList rows;
    for (int i = 0; i < count; ++i) {
        const int row = rows.Add();
        const int days = i % 3 == 0 ? 0 : 1 << (i % 7);
        char date[16], begin[16];
        std::snprintf(date, sizeof date, "2024-05-%02d", 1 + i % 28);
        std::snprintf(begin, sizeof begin, "%02d:%02d:00", i % 24, (i * 7) % 60);
        rows.SetCaption(row, std::to_string(1 + i % 4));
        rows.SetSubItem(row, siRecordDate, days ? WeekDaysText(days, "Weekly") : date);
        rows.SetSubItem(row, siBeginTime, begin);
        rows.SetSubItem(row, siRecordTime, i % 5 == 0 ? "02:00:00" : "00:30:00");
        rows.SetSubItem(row, siState, "0");
        rows.SetSubItem(row, siDaysofWeek, std::to_string(days));
    }
    return rows;
}

const TDateTime kNow = EncodeDate(2024, 5, 1) + EncodeTime(13, 5, 9, 0);

void BM_RefreshStatus(benchmark::State& state)
{
    ScheduleRowList rows = MakeRows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        RefreshStatus(rows, kTexts, kNow);
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RefreshStatus)->Arg(10)->Arg(100)->Arg(1000)->Complexity();

void BM_RefreshStatusPairwise(benchmark::State& state)
{
    ScheduleRowList rows = MakeRows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        RefreshStatusPairwise(rows, kTexts, kNow);
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RefreshStatusPairwise)->Arg(10)->Arg(100)->Arg(1000)->Complexity();

void BM_TickTimingScan(benchmark::State& state)
{
    ScheduleRowList rows = MakeRows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int due = 0;
        for (int i = 0; i < rows.Count(); ++i) due += GetItemTiming(rows, i, kNow) == 2;
        benchmark::DoNotOptimize(due);
    }
}
BENCHMARK(BM_TickTimingScan)->Arg(10)->Arg(100)->Arg(1000);

// The reference: only reading each row's texts, as every rule must.
void BM_ReadRowTexts(benchmark::State& state)
{
    ScheduleRowList rows = MakeRows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < rows.Count(); ++i) {
            RowWindow w = WindowOf(rows, i);
            benchmark::DoNotOptimize(w);
        }
    }
}
BENCHMARK(BM_ReadRowTexts)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
