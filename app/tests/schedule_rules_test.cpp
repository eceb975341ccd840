// The schedule's rules without a window: the encodings, the timing rule,
// the overlap rule and the statuses, on a plain row list and the
// injectable clock.
#include <cstdio>

#include <gtest/gtest.h>

#include "ScheduleRules.h"
#include "WinMain.h"
#include "win32/clock.h"

namespace {

using namespace schedule;

// The texts go in by position, so their order has to follow the fields of StatusTexts. "Disabled"
// stands there twice: a row carrying it as its caption gets the same word as its status.
const StatusTexts kTexts{"Disabled", "Finished", "Recording", "Disabled", "Expired", "Frozen", "Fine"};

// Days of the week in May 2024: the 5th is a Sunday.
constexpr int kSun = 1 << 0, kMon = 1 << 1, kTue = 1 << 2, kWed = 1 << 3, kFri = 1 << 5, kSat = 1 << 6;

// Base of the rule tests: a hand-set clock in place of the system's and an empty row list for
// every test. A test sets the time with SetNow, builds rows with AddRow and passes Now() to the
// rules, so no result hangs on the day the tests run.
class ScheduleRules : public testing::Test {
protected:
    // Rows hold dates and times as text, written here as 2024-05-01 and 10:00:00, so the formats
    // are fixed before a test has anything converted.
    void SetUp() override { SetFixedFormats(); }

    // "2024-05-07 00:30:00[.mmm]" on the program's clock.
    void SetNow(const char* text)
    {
        // Zeroed first because only the date and time fields are filled below; wDayOfWeek stays 0
        // whatever the date is.
        SYSTEMTIME t{};
        int y, mo, d, h, mi, s, ms = 0;
        // Six fields are enough, as the milliseconds are optional and ms starts at 0. A text that
        // does not read fails the test, but ASSERT leaves only this helper: the caller goes on
        // with the clock as it was.
        ASSERT_GE(std::sscanf(text, "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms), 6) << text;
        t.wYear = static_cast<WORD>(y);
        t.wMonth = static_cast<WORD>(mo);
        t.wDay = static_cast<WORD>(d);
        t.wHour = static_cast<WORD>(h);
        t.wMinute = static_cast<WORD>(mi);
        t.wSecond = static_cast<WORD>(s);
        t.wMilliseconds = static_cast<WORD>(ms);
        clock_.SetLocalTime(t);
    }

    // A list row as the window loads it: once rows carry their date, weekly
    // rows their mask.
    int AddRow(int days, const char* date, const char* begin, const char* length, int state = 0,
               const char* caption = "1")
    {
        // The texts are stored without any check, which lets a test plant one that cannot be read.
        // The result is the row's index, counted from 0.
        const int row = rows_.Add();
        rows_.SetCaption(row, caption);
        // A mask other than 0 makes the row weekly and the date argument is dropped: kMon | kWed
        // shows as "Weekly1 3 ". With mask 0 the date itself is stored.
        rows_.SetSubItem(row, siRecordDate, days ? WeekDaysText(days, "Weekly") : date);
        rows_.SetSubItem(row, siBeginTime, begin);
        rows_.SetSubItem(row, siRecordTime, length);
        rows_.SetSubItem(row, siState, std::to_string(state));
        // Numbers run from 1 while list indexes run from 0, so the row at index 2 carries number
        // 3.
        rows_.SetSubItem(row, siScheduleNo, std::to_string(row + 1));
        rows_.SetSubItem(row, siDaysofWeek, std::to_string(days));
        return row;
    }

    // Recomputes the statuses for the clock's present time and returns them in list order.
    // HasPendingSchedule is given no time, so the tests call this first and then ask it about the
    // statuses left in rows_.
    std::vector<std::string> Statuses()
    {
        RefreshStatus(rows_, kTexts, Now());
        std::vector<std::string> out;
        for (int i = 0; i < rows_.Count(); ++i) out.push_back(rows_.SubItem(i, siStatus));
        return out;
    }

    // Declared before scoped_, which is built on it: members are destroyed in reverse order, so
    // the scope ends while its clock still exists.
    win32::ManualClock clock_;
    win32::ScopedClock scoped_{clock_};
    ScheduleRowList rows_;
};

using Texts = std::vector<std::string>;

// ---- Encodings ---------------------------------------------------------------

TEST_F(ScheduleRules, CompressionNumberRoundTripsEveryChoice)
{
    // All 3 * 4 * 5 = 60 choices. A round trip shows that no two choices share a number, but it
    // would still pass if encoder and decoder changed together; the fixed number after the loops
    // guards against that.
    for (int q = 0; q < 3; ++q)
        for (int f = 0; f < 4; ++f)
            for (int r = 0; r < 5; ++r) {
                const CprsParts p = DecodeCprsSettings(EncodeCprsSettings(q, f, r));
                EXPECT_EQ(p.Quality, q);
                EXPECT_EQ(p.Format, f);
                EXPECT_EQ(p.Resolution, r);
            }
    // Medium, MPEG4, 640x480: the defaults.
    EXPECT_EQ(EncodeCprsSettings(1, 3, 1), 89);
}

// One number holds either a camera or a polling interval: 90 seconds is 90 * 256 = 23040, whose
// remainder by 256 is 0, and camera 0 marks the polling row. A plain camera such as 3 stays as it
// is.
TEST_F(ScheduleRules, PollingCameraCarriesItsInterval)
{
    EXPECT_EQ(EncodePollingCamera(90), 23040);  // 1 minute 30 seconds
    EXPECT_EQ(CameraOf(23040), 0);
    EXPECT_EQ(PollingIntervalOf(23040), 90);
    EXPECT_EQ(CameraOf(3), 3);
    EXPECT_EQ(IntervalText(90), "90 Sec");
    EXPECT_EQ(IntervalFromText("90 Sec"), 90);
    // Text without a readable interval gives -1, and so does a negative one. 0 is a proper result,
    // so a caller has to test for less than 0 and not for zero.
    EXPECT_EQ(IntervalFromText("Disabled"), -1);
    EXPECT_EQ(IntervalFromText(""), -1);
    EXPECT_EQ(IntervalFromText("-190 Sec"), -1);
    EXPECT_EQ(IntervalFromText("0 Sec"), 0);
}

// Bit 0 of the mask is Sunday, written as 7 and ahead of the others; bits 1 to 6 follow under
// their own numbers. Each day ends with a space, the last one too, and mask 0 leaves the bare
// caption.
TEST_F(ScheduleRules, WeekDaysTextPutsSundayFirstAsSeven)
{
    EXPECT_EQ(WeekDaysText(127, "Weekly"), "Weekly7 1 2 3 4 5 6 ");
    EXPECT_EQ(WeekDaysText(kSun | kWed, "Weekly"), "Weekly7 3 ");
    EXPECT_EQ(WeekDaysText(kSat, "Weekly"), "Weekly6 ");
    EXPECT_EQ(WeekDaysText(0, "Weekly"), "Weekly");
}

// The name is prefix, camera, then date and begin time run together. An empty prefix and the
// stored single space both leave the prefix and its underscore out.
TEST_F(ScheduleRules, ReferenceFileNames)
{
    // A weekly row has no single date, so "xxx" takes the place of the eight digits even where a
    // date is passed: 07:05:00 gives xxx070500 for a weekly row and 20240501070500 for a once row.
    struct Case {
        const char* prefix;
        const char* camera;
        int days;
        const char* date;
        const char* begin;
        const char* name;
    } cases[] = {
        {" ", "Camera2", kMon, "2024-05-01", "07:05:00", "Camera2_xxx070500.avi"},
        {"gate", "Camera2", kMon, "2024-05-01", "07:05:00", "gate_Camera2_xxx070500.avi"},
        {" ", "Camera1", 0, "2024-05-01", "07:05:00", "Camera1_20240501070500.avi"},
        {"", "AutoPolling", 0, "2024-12-31", "23:59:59", "AutoPolling_20241231235959.avi"},
        // The prefix goes in as stored, blanks and all.
        {"front door", "Camera3", 0, "2024-05-01", "07:05:00", "front door_Camera3_20240501070500.avi"},
        {" x ", "Camera1", kSun, "", "10:00:00", " x _Camera1_xxx100000.avi"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReferenceFileName(c.prefix, c.camera, c.days, c.date, c.begin), c.name) << c.name;
}

// Only a prefix made of nothing but blanks is reduced, three spaces becoming one. Blanks around or
// inside other text stay, so " a " is not trimmed.
TEST_F(ScheduleRules, BlankPrefixIsStoredAsOneSpace)
{
    EXPECT_EQ(StoredPrefix(""), " ");
    EXPECT_EQ(StoredPrefix("   "), " ");
    EXPECT_EQ(StoredPrefix("a b"), "a b");
    EXPECT_EQ(StoredPrefix(" a "), " a ");
}

// ---- Timing ----------------------------------------------------------------------

TEST_F(ScheduleRules, TimingOfOnceRowsWithInclusiveBounds)
{
    // The window runs from 10:00:00 to 10:10:00. Timing 0 means it has not begun, 2 that it is
    // open and 3 that it is over.
    const int row = AddRow(0, "2024-05-01", "10:00:00", "00:10:00");
    struct Case {
        const char* now;
        int timing;
    } cases[] = {
        {"2024-05-01 09:59:59", 0},
        {"2024-05-01 10:00:00", 2},      // the start counts
        {"2024-05-01 10:00:30", 2},
        {"2024-05-01 10:09:59", 2},
        {"2024-05-01 10:10:00", 2},      // so does the end
        {"2024-05-01 10:10:00.001", 3},  // a millisecond later it is over
        {"2024-05-01 10:10:01", 3},
        {"2024-04-30 10:05:00", 0},      // the day before
        {"2024-05-02 10:05:00", 3},      // the day after
    };
    // The row stays the same and only the clock moves, so each result comes from the time handed
    // in and not from an earlier call.
    for (const Case& c : cases) {
        SetNow(c.now);
        EXPECT_EQ(GetItemTiming(rows_, row, Now()), c.timing) << c.now;
    }
}

TEST_F(ScheduleRules, TimingOfWeeklyRowsAcrossMidnightAndTheWeekSeam)
{
    // 23:00 plus two hours ends at 01:00 on the next day, so the row is open on a day whose own
    // bit is not set. After the window a weekly row goes back to 0, not to 3, since it comes round
    // again.
    const int monday = AddRow(kMon, "", "23:00:00", "02:00:00");
    // Saturday is the highest bit, 6, and its window spills into Sunday, bit 0. Looking for
    // yesterday's bit has to wrap round the week here.
    const int saturday = AddRow(kSat, "", "23:00:00", "02:00:00");
    const int sunWed = AddRow(kSun | kWed, "", "10:00:00", "01:00:00");
    struct Case {
        int row;
        const char* now;
        int timing;
    } cases[] = {
        {monday, "2024-05-06 22:59:59", 0},
        {monday, "2024-05-06 23:00:00", 2},
        {monday, "2024-05-07 00:30:00", 2},  // into Tuesday
        {monday, "2024-05-07 01:00:00", 2},
        {monday, "2024-05-07 01:00:01", 0},
        {monday, "2024-05-14 00:30:00", 2},  // any Tuesday
        {monday, "2024-05-08 00:30:00", 0},
        {saturday, "2024-05-12 00:30:00", 2},  // Saturday's window into Sunday
        {saturday, "2024-05-12 01:00:01", 0},
        {saturday, "2024-05-07 00:30:00", 0},  // not Tuesday,
        {saturday, "2024-05-09 00:30:00", 0},  // Thursday
        {saturday, "2024-05-11 00:30:00", 0},  // or Saturday at 00:30
        {saturday, "2024-05-11 23:30:00", 2},
        {sunWed, "2024-05-05 10:30:00", 2},
        {sunWed, "2024-05-08 11:00:00", 2},
        {sunWed, "2024-05-09 10:30:00", 0},
    };
    for (const Case& c : cases) {
        SetNow(c.now);
        EXPECT_EQ(GetItemTiming(rows_, c.row, Now()), c.timing) << "row " << c.row << " at " << c.now;
    }
}

TEST_F(ScheduleRules, BadTimeTextIsAConversionError)
{
    // AddRow takes the text as it is; the error comes only when the timing rule converts it. A
    // caller that walks a whole list must expect EConvertError from a single bad row.
    const int row = AddRow(0, "2024-05-01", "10 o'clock", "00:10:00");
    EXPECT_THROW(GetItemTiming(rows_, row, Now()), EConvertError);
}

// ---- Overlaps --------------------------------------------------------------------

TEST_F(ScheduleRules, ItemsConflictTable)
{
    // A weekly row leaves its date empty and a once row has mask 0, as AddRow expects.
    struct Row {
        int days;
        const char* date;
        const char* begin;
        const char* length;
    };
    // Window ends are inclusive here too: 10:00:00 plus ten minutes meets a row starting at
    // 10:10:00 but not one starting at 10:10:01. For windows over midnight, Monday 23:30 plus one
    // hour ends on Tuesday at 00:30:00, so 00:30:01 is free.
    struct Case {
        Row a, b;
        bool conflict;
        const char* why;
    } cases[] = {
        {{0, "2024-05-01", "10:00:00", "00:10:00"}, {0, "2024-05-01", "10:09:00", "00:10:00"}, true, "once, same date"},
        {{0, "2024-05-01", "10:00:00", "00:10:00"}, {0, "2024-05-01", "10:10:00", "00:05:00"}, true, "windows that touch"},
        {{0, "2024-05-01", "10:00:00", "00:10:00"}, {0, "2024-05-01", "10:10:01", "00:05:00"}, false, "a second apart"},
        {{0, "2024-05-01", "10:00:00", "00:10:00"}, {0, "2024-05-02", "10:09:00", "00:10:00"}, false, "once, other dates"},
        {{0, "2024-05-01", "23:50:00", "00:20:00"}, {0, "2024-05-02", "00:05:00", "00:05:00"}, true, "once, over midnight"},
        {{0, "2024-05-06", "10:00:00", "00:30:00"}, {kMon, "", "10:15:00", "00:10:00"}, true, "once Monday, weekly Monday"},
        {{0, "2024-06-03", "10:00:00", "00:30:00"}, {kMon, "", "10:15:00", "00:10:00"}, true, "whatever the Monday"},
        {{0, "2024-05-06", "10:00:00", "00:30:00"}, {kTue, "", "10:15:00", "00:10:00"}, false, "once Monday, weekly Tuesday"},
        {{kSat, "", "23:30:00", "01:00:00"}, {kSun, "", "00:10:00", "00:05:00"}, true, "Saturday into Sunday"},
        {{kSun, "", "00:10:00", "00:05:00"}, {kSat, "", "23:30:00", "01:00:00"}, true, "the same, other order"},
        {{kSun, "", "00:10:00", "00:05:00"}, {kSat, "", "23:30:00", "00:20:00"}, false, "Saturday ends before midnight"},
        // A window that runs past midnight meets the next day's: missed
        // before, so both rows showed Fine and the second never recorded.
        {{kMon, "", "23:30:00", "01:00:00"}, {kTue, "", "00:10:00", "00:05:00"}, true, "Monday into Tuesday"},
        {{kTue, "", "00:10:00", "00:05:00"}, {kMon, "", "23:30:00", "01:00:00"}, true, "the same, other order"},
        {{0, "2024-05-06", "23:30:00", "01:00:00"}, {kTue, "", "00:10:00", "00:05:00"}, true, "once Monday into Tuesday"},
        {{kFri, "", "23:30:00", "01:00:00"}, {0, "2024-05-11", "00:10:00", "00:05:00"}, true, "Friday into once Saturday"},
        {{kMon, "", "23:30:00", "01:00:00"}, {kTue, "", "00:30:01", "00:05:00"}, false, "after the spill"},
        {{kFri, "", "10:00:00", "01:00:00"}, {kSat, "", "10:00:00", "01:00:00"}, false, "other days"},
        {{kMon | kWed, "", "10:00:00", "01:00:00"}, {kWed, "", "10:30:00", "00:10:00"}, true, "one day in common"},
    };
    // The list is emptied for every case, so the pair is compared without leftovers and sits at
    // indexes 0 and 1.
    for (const Case& c : cases) {
        rows_.Clear();
        const int a = AddRow(c.a.days, c.a.date, c.a.begin, c.a.length);
        const int b = AddRow(c.b.days, c.b.date, c.b.begin, c.b.length);
        EXPECT_EQ(ItemsConflict(rows_, a, b), c.conflict) << c.why;
    }
}

// ---- Statuses --------------------------------------------------------------------

TEST_F(ScheduleRules, FirstOfOverlappingRowsIsFineTheOthersFrozen)
{
    // The first row, 10:00 to 11:00, freezes the second and the third. The fourth starts at 11:15
    // and meets only the second, which ends at 11:30; a frozen row does not record, so it freezes
    // nothing itself.
    SetNow("2024-05-01 08:00:00");
    AddRow(0, "2024-05-01", "10:00:00", "01:00:00");
    AddRow(0, "2024-05-01", "10:30:00", "01:00:00");
    AddRow(0, "2024-05-01", "10:45:00", "00:10:00");
    AddRow(0, "2024-05-01", "11:15:00", "00:10:00");  // overlaps the second only, which is frozen
    EXPECT_EQ(Statuses(), (Texts{"Fine", "Frozen", "Frozen", "Fine"}));
    EXPECT_TRUE(HasPendingSchedule(rows_, kTexts));
}

// A running recording outranks list order: the third row, 10:45 to 10:55, freezes even the first,
// which stands above it and whose window is open at 10:50. With no row left Fine, nothing is
// pending.
TEST_F(ScheduleRules, RowBeingRecordedFreezesTheRowsAboveAndBelow)
{
    SetNow("2024-05-01 10:50:00");
    AddRow(0, "2024-05-01", "10:00:00", "01:00:00");
    AddRow(0, "2024-05-01", "10:30:00", "01:00:00");
    AddRow(0, "2024-05-01", "10:45:00", "00:10:00", kStateRecording);
    AddRow(0, "2024-05-01", "10:50:00", "00:10:00");
    EXPECT_EQ(Statuses(), (Texts{"Frozen", "Frozen", "Recording", "Frozen"}));
    EXPECT_FALSE(HasPendingSchedule(rows_, kTexts));
}

// A row whose recording still runs when its window has passed (the engine
// stops it on its next tick) keeps "Recording": as "Expired" the engine
// would never stop it. The same for a camera no longer installed.
TEST_F(ScheduleRules, RunningRowKeepsRecordingWhateverElseHolds)
{
    // One second after the first row's window closed. The second row, a Wednesday one from 10:30
    // to 11:30, is still frozen by it, because the running state counts and not the clock.
    SetNow("2024-05-01 11:00:01");
    AddRow(0, "2024-05-01", "10:00:00", "01:00:00", kStateRecording);
    AddRow(kWed, "", "10:30:00", "01:00:00");
    AddRow(kWed, "", "09:00:00", "00:10:00", kStateRecording, "Disabled");
    EXPECT_EQ(Statuses(), (Texts{"Recording", "Frozen", "Recording"}));
}

// The last row covers 06:30 to 10:30 and overlaps every row above it, yet stays Fine: rows that
// will not record do not hold their time. The third row ended at 07:00, an hour before the clock's
// time.
TEST_F(ScheduleRules, FinishedDisabledAndExpiredRowsFreezeNothing)
{
    SetNow("2024-05-01 08:00:00");
    AddRow(0, "2024-05-01", "10:00:00", "01:00:00", kStateFinished);
    AddRow(0, "2024-05-01", "10:00:00", "01:00:00", 0, "Disabled");
    AddRow(0, "2024-05-01", "06:00:00", "01:00:00");  // past
    AddRow(kWed, "", "06:30:00", "04:00:00");         // overlaps all three
    EXPECT_EQ(Statuses(), (Texts{"Finished", "Disabled", "Expired", "Fine"}));
}

TEST_F(ScheduleRules, WindowPastMidnightFreezesTheNextDaysRow)
{
    // A Monday at noon. The first row runs from 23:30 to 00:30 on Tuesday, which takes in the
    // second row's 00:10 to 00:15 although the two masks share no day.
    SetNow("2024-05-06 12:00:00");
    AddRow(kMon, "", "23:30:00", "01:00:00");
    AddRow(kTue, "", "00:10:00", "00:05:00");
    EXPECT_EQ(Statuses(), (Texts{"Fine", "Frozen"}));
}

// The statuses of long mixed lists are the ones found by comparing every
// row with every row below it: once and weekly rows over a few days around
// the week's seam, windows that touch, run past midnight or last nothing,
// rows being recorded, finished, disabled and expired; with the usual texts
// and with texts that collide (an empty Frozen text freezes every waiting
// row at its turn). A row whose texts do not read fails as before, leaving
// the same statuses.
TEST_F(ScheduleRules, StatusesMatchThePairwiseComparison)
{
    // Finished and Fine share the text "Done" here, so code that recognises a row by its status
    // text meets a doubtful one. Both ways of computing must still agree on it.
    const StatusTexts colliding{"Off", "Done", "Rec", "Off", "Old", "", "Done"};
    const StatusTexts* textSets[] = {&kTexts, &colliding};
    const char* lengths[] = {"00:00:00", "00:10:00", "00:30:00", "01:00:00", "02:00:00", "23:59:59"};
    // Four of the six entries are 0, so most rows wait for their turn; 16 is a row being recorded
    // and 32 a finished one.
    const int states[] = {0, 0, 0, 0, 16, 32};
    // The seed is fixed, so every run builds the same lists and a failing list number can be found
    // again. The unsigned arithmetic wraps by definition, and the low eight bits are dropped
    // because they repeat soonest in such a generator.
    unsigned seed = 12345;
    auto next = [&seed](unsigned bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    // The dates drawn below run from 2 to 6 May, Thursday to Monday, so rows fall on both sides of
    // this moment and of the seam between Saturday and Sunday.
    SetNow("2024-05-04 22:00:00");  // a Saturday evening
    int malformed = 0;
    for (int list = 0; list < 400; ++list) {
        const StatusTexts& texts = *textSets[list % 2];
        // Lists 0 to 379 have 1 to 60 rows, the last twenty only 1 to 4.
        const int count = 1 + static_cast<int>(next(list < 380 ? 60 : 4));
        ScheduleRowList fast, pairwise;
        for (int r = 0; r < count; ++r) {
            // About one row in three is a once row. The others draw a mask from 1 to 127, so a
            // weekly row has at least one day.
            const int days = next(3) == 0 ? 0 : static_cast<int>(1 + next(127));
            char date[32], begin[32];
            std::snprintf(date, sizeof date, "2024-05-%02u", 2 + next(5));
            std::snprintf(begin, sizeof begin, "%02u:%02u:00", next(24), 10 * next(6));
            std::string state = std::to_string(states[next(6)]);
            std::string beginText = begin;
            // The last lists carry a row that does not read.
            if (list >= 390 && r == count - 1) {
                (next(2) ? state : beginText) = "x";
                // Lists 390 to 399 get one such row each, its last, with either the state or the
                // begin time unreadable.
                ++malformed;
            }
            const std::string caption = next(8) == 0 ? texts.DisabledCaption : "1";
            const char* length = lengths[next(6)];
            // All values are drawn before this loop, so both lists get the same row. Drawing
            // inside it would advance the generator and make the lists differ.
            for (ScheduleRowList* rows : {&fast, &pairwise}) {
                const int row = rows->Add();
                rows->SetCaption(row, caption);
                rows->SetSubItem(row, siRecordDate, days ? WeekDaysText(days, "Weekly") : date);
                rows->SetSubItem(row, siBeginTime, beginText);
                rows->SetSubItem(row, siRecordTime, length);
                rows->SetSubItem(row, siState, state);
                rows->SetSubItem(row, siDaysofWeek, std::to_string(days));
            }
        }
        bool fastFailed = false, pairwiseFailed = false;
        try {
            RefreshStatus(fast, texts, Now());
        } catch (const EConvertError&) {
            fastFailed = true;
        }
        try {
            // The plain comparison of every row with those below it is the measure; RefreshStatus
            // has to reach the same statuses and the same failure.
            RefreshStatusPairwise(pairwise, texts, Now());
        } catch (const EConvertError&) {
            pairwiseFailed = true;
        }
        // Both have to fail or neither. The statuses are compared after a failure as well, since
        // the ones written before the exception must match too.
        ASSERT_EQ(fastFailed, pairwiseFailed) << "list " << list;
        for (int r = 0; r < count; ++r)
            ASSERT_EQ(fast.SubItem(r, siStatus), pairwise.SubItem(r, siStatus)) << "list " << list << " row " << r;
    }
    // Guards the test itself: if a change to the loop stopped making unreadable rows, the failure
    // path would go untested without notice.
    EXPECT_EQ(malformed, 10);
}

TEST_F(ScheduleRules, StatusesAreComputedAfresh)
{
    SetNow("2024-05-01 08:00:00");
    AddRow(0, "2024-05-01", "10:00:00", "01:00:00");
    AddRow(0, "2024-05-01", "10:30:00", "01:00:00");
    // The planted statuses are the reverse of the right ones. Were old texts taken into account,
    // the first row would stay Frozen and free the second.
    rows_.SetSubItem(0, siStatus, "Frozen");
    rows_.SetSubItem(1, siStatus, "Fine");
    EXPECT_EQ(Statuses(), (Texts{"Fine", "Frozen"}));
    rows_.Clear();
    EXPECT_EQ(Statuses(), Texts{});
    EXPECT_FALSE(HasPendingSchedule(rows_, kTexts));
}

}  // namespace
