// The record-schedule window on the real Schedule table: loading, the
// editor's checks, confirmations and statements, delete and reorder, and
// what the sqlite3 shell then finds in the database.
#include <deque>
#include <fstream>

#include <QDateTimeEdit>
#include <QTest>

#include "FormScheduleRec.h"
#include "app_fixture.h"
#include "bde/aliases.h"
#include "vcl/registry.h"
#include "win32/window.h"

namespace camward_test {
namespace {

using namespace schedule;

// The key the window reads its compression defaults from.
constexpr const char* kKey = "\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0";

// One row of the Schedule table, its fields in column order. A once row has days 0; a polling row
// has its seconds times 256 in camera; state is 0 for waiting, 16 for recording and 32 for
// finished.
struct Stored {
    int no;
    int days;
    const char* date;
    const char* begin;
    const char* length;
    int cprs;
    int camera;
    const char* head;
    int state;
};

// Base of the window tests. A test fills the table with Store, builds the forms with MakeForms,
// works the controls through the User helpers and then compares the window's list with what a
// separate sqlite3 process reads from the database.
class ScheduleWindow : public AppTest {
protected:
    // Message boxes are answered by the test instead of a user. Each request is kept in boxes, and
    // the replies are taken from answers in order; with none queued the reply is IDOK.
    void SetUp() override
    {
        AppTest::SetUp();
        vcl::SetMessageBoxAnswerer([this](const TMessageBoxRequest& r) {
            boxes.push_back(r);
            if (answers.empty()) return IDOK;
            const int answer = answers.front();
            answers.pop_front();
            return answer;
        });
    }

    void TearDown() override
    {
        // The next test in this process starts from the installer's tables.
        Shell("Drop Trigger If Exists NoInsert; Drop Trigger If Exists NoRenumber; Drop Trigger If Exists NoSecond;");
        // The shell has to drop the triggers before this, while the test's surroundings still
        // stand. Those triggers are part of the database itself, so closing the connection would
        // not remove them; "If Exists" covers tests that made none.
        AppTest::TearDown();
        bde::CloseDatabases();  // and its temporary triggers go
    }

    // Rows written straight into the table, as an earlier run left them.
    static void Store(const std::vector<Stored>& rows)
    {
        // Rows go in by a query of the test's own, not through the editor, so a test can store
        // states, dates and intervals the window would not write itself.
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        for (const Stored& r : rows) {
            // The query object is used again for every row. Add appends to the text, so the old
            // statement is cleared first, and the parameters are set once the new text is in
            // place.
            q.Close();
            q.SQL()->Clear();
            q.SQL()->Add("Insert Into Schedule Values (:n, :d, :date, :begin, :length, :cprs, :camera, :head, :state)");
            q.ParamByName("n")->SetAsInteger(r.no);
            q.ParamByName("d")->SetAsInteger(r.days);
            q.ParamByName("date")->SetAsString(r.date);
            q.ParamByName("begin")->SetAsString(r.begin);
            q.ParamByName("length")->SetAsString(r.length);
            q.ParamByName("cprs")->SetAsInteger(r.cprs);
            q.ParamByName("camera")->SetAsInteger(r.camera);
            q.ParamByName("head")->SetAsString(r.head);
            q.ParamByName("state")->SetAsInteger(r.state);
            q.ExecSQL();
        }
    }

    // The sqlite3 shell's answer, one line per row, columns joined by '|'.
    std::string Shell(const std::string& sql)
    {
        // The statement goes through a file, so quotes in it need no escaping for the command
        // line. The shell is another process and sees only what has been committed.
        const fs::path script = exeDir_ / "query.sql";
        std::ofstream(script) << sql << "\n";
        std::string out;
        // A failing shell prints its output with the test but does not stop it; the caller still
        // gets the text, and its own comparison fails as well.
        EXPECT_EQ(RunProgram("sqlite3 -batch -separator '|' '" + bde::AliasPath("Surveillance")->string() + "' < '" +
                                 script.string() + "'",
                             &out),
                  0)
            << out;
        return out;
    }
    std::string TableRows()
    {
        // All nine columns, sorted by number, so the text does not depend on the order the rows
        // were written in.
        return Shell("Select ScheduleNo, DaysofWeek, RecordDate, BeginTime, RecordTime, CprsSettings, CameraNo, "
                     "HeadLabel, State From Schedule Order By ScheduleNo;");
    }

    // The window's list as the shell would print the same columns.
    std::string ListRows()
    {
        // Date and camera are left out, because the list shows them in another form: a weekly row
        // has its days in place of the date, and the camera appears as caption and interval.
        std::string out;
        TListItems* items = W()->ListViewSchedule->Items();
        for (int i = 0; i < items->Count(); ++i) {
            const TStrings* s = items->Item(i)->SubItems();
            out += (*s)[siScheduleNo] + "|" + (*s)[siDaysofWeek] + "|" + (*s)[siBeginTime] + "|" + (*s)[siRecordTime] +
                   "|" + (*s)[siCprsSettings] + "|" + (*s)[siHeadLabel] + "|" + (*s)[siState] + "\n";
        }
        return out;
    }
    std::string TableAsList()
    {
        // These seven columns and their order must match ListRows, as the two texts are compared
        // whole.
        return Shell("Select ScheduleNo, DaysofWeek, BeginTime, RecordTime, CprsSettings, HeadLabel, State "
                     "From Schedule Order By ScheduleNo;");
    }

    // The global is read on every call and not kept, since tests build the forms more than once
    // and an earlier pointer would then be stale.
    TFormScheduleRec* W() { return FormScheduleRec; }
    TListItem* Item(int i) { return W()->ListViewSchedule->Items()->Item(i); }
    std::string Sub(int i, int k) { return Item(i)->SubItems()->Strings(k); }
    int Count() { return W()->ListViewSchedule->Items()->Count(); }
    void Select(int i) { W()->ListViewSchedule->SetSelected(Item(i)); }

    // Changes as the user makes them: the control, then its handler.
    void UserSetBegin(const char* text)
    {
        // The value alone does not stand for a user's change; the handler is called with the
        // control as sender, as it would be after an edit in the window.
        W()->DateTimePickerBeginTime->SetTime(StrToTime(text));
        W()->DateTimePickerDayChange(W()->DateTimePickerBeginTime);
    }
    void UserSetLength(const char* text)
    {
        W()->DateTimePickerRecordTime->SetTime(StrToTime(text));
        W()->DateTimePickerDayChange(W()->DateTimePickerRecordTime);
    }
    void UserSetDate(const char* text)
    {
        W()->DateTimePickerDay->SetDate(StrToDate(text));
        W()->DateTimePickerDayChange(W()->DateTimePickerDay);
    }
    void UserSetChannel(const char* text)
    {
        // The choice is made by its text, because the items depend on the number of cameras.
        W()->ComboBoxChannelNo->SetItemIndex(W()->ComboBoxChannelNo->IndexOfItem(text));
        W()->ComboBoxChannelNoChange(W()->ComboBoxChannelNo);
    }
    void UserSetInterval(int minutes, int seconds)
    {
        // In both combos the index equals the number shown. The minute handler runs while the old
        // seconds still stand: going from 1:30 to 2:05 passes through 150 seconds before it
        // reaches 125.
        W()->ComboBoxMin->SetItemIndex(minutes);
        W()->ComboBoxMinChange(W()->ComboBoxMin);
        W()->ComboBoxSec->SetItemIndex(seconds);
        W()->ComboBoxSecChange(W()->ComboBoxSec);
    }
    void UserPickCombo(TComboBox* box, int index)
    {
        // Runs whatever handler the box has been given, so one helper serves the quality and
        // resolution boxes.
        box->SetItemIndex(index);
        box->OnChange(box);
    }
    bool SaveEnabled() { return W()->ToolButtonSave->Enabled(); }

    // Replies for the coming message boxes, the next one at the front.
    std::deque<int> answers;
};

// ---- Creation and loading ------------------------------------------------------

TEST_F(ScheduleWindow, CreationDefaultsWithoutSettingsKey)
{
    MakeForms();
    EXPECT_EQ(W()->Caption(), "Schedule");
    EXPECT_TRUE(W()->RadioButtonDay->Checked());
    EXPECT_TRUE(W()->PanelDate->Visible());
    EXPECT_EQ(DateToStr(W()->DateTimePickerDay->Date()), "2024-05-01");
    // The test clock stands at 13:05:09; a new row is offered a start half an hour later.
    EXPECT_EQ(TimeToStr(W()->DateTimePickerBeginTime->Time()), "13:35:09");
    // 2024-05-01 is a Wednesday: only its box is ticked.
    EXPECT_EQ(W()->GetWeekDays(), 1 << 3);
    EXPECT_EQ(W()->ComboBoxQuality->Text(), "Medium");
    EXPECT_EQ(W()->ComboBoxCprsFormat->Text(), "MPEG4");
    EXPECT_EQ(W()->ComboBoxResolution->Text(), "640*480");
    // The format is shown but cannot be changed by the user, so it stays at the value the window
    // was created with or loaded from a row.
    EXPECT_FALSE(W()->ComboBoxCprsFormat->Enabled());
    // Four cameras and the AutoPolling entry.
    EXPECT_EQ(W()->ComboBoxChannelNo->ItemCount(), 5);
    EXPECT_EQ(W()->ComboBoxChannelNo->Text(), "AutoPolling");
    EXPECT_TRUE(W()->GroupBoxInterval->Visible());
    // 0 minutes 5 seconds.
    EXPECT_EQ(W()->ComboBoxMin->ItemIndex(), 0);
    EXPECT_EQ(W()->ComboBoxSec->Text(), "5");
    EXPECT_EQ(W()->EditHeadLabel->MaxLength(), 32);
    EXPECT_FALSE(W()->ToolButtonNew->Enabled());
    EXPECT_TRUE(W()->ToolButtonSave->Enabled());
    // With no row selected there is nothing to delete or move. Save is enabled all the same, as it
    // would add a new row.
    for (TToolButton* b : {W()->ToolButtonDelete, W()->ToolButtonUp, W()->ToolButtonDown, W()->ToolButtonOrder})
        EXPECT_FALSE(b->Enabled());
    EXPECT_FALSE(W()->ToolButtonOrder->Visible());
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(0), "Record count : 0");
    EXPECT_EQ(Count(), 0);
    EXPECT_FALSE(W()->HasPendingSchedule());
}

TEST_F(ScheduleWindow, CompressionChoicesFromTheSettingsKey)
{
    // A missing value falls back by itself: with only Quality stored, format and resolution still
    // take their defaults. The last case has the key but no values, unlike the test above, where
    // the key is absent.
    struct Case {
        std::vector<std::pair<const char*, int>> values;
        const char *quality, *format, *resolution;
    } cases[] = {
        {{{"Quality", 2}, {"Format", 0}, {"Resolution", 4}}, "Low", "MJPEG", "176*144"},
        {{{"Quality", 0}}, "High", "MPEG4", "640*480"},  // each missing value its default
        {{}, "Medium", "MPEG4", "640*480"},              // a key with no values
    };
    for (const Case& c : cases) {
        // Removes the values of the case before, which would otherwise fill in for those this case
        // leaves out.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quentar Corporation");
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        // True creates the key when it is missing, as it is after the deletion above.
        ASSERT_TRUE(reg.OpenKey(kKey, true));
        for (const auto& [name, value] : c.values) reg.WriteInteger(name, value);
        reg.CloseKey();
        // The forms are made only after the values are written and the key is closed, because the
        // choices are read at creation.
        MakeForms();
        EXPECT_EQ(W()->ComboBoxQuality->Text(), c.quality);
        EXPECT_EQ(W()->ComboBoxCprsFormat->Text(), c.format);
        EXPECT_EQ(W()->ComboBoxResolution->Text(), c.resolution);
        Restart();
    }
}

// One camera: the camera list holds "1" alone; rows of other cameras load
// as disabled and never become due; a polling row still loads.
TEST_F(ScheduleWindow, ListFromTheTableWithOneCamera)
{
    // Written before the forms are made, since the camera list is filled from it at creation.
    WriteConfig("[CameraAmount]\nCameraAmount=1\n");
    Store({
        {1, 0, "2024-05-01", "07:05:00", "00:10:00", 89, 1, " ", 32},
        {2, 2, "2024-04-01", "07:05:00", "00:30:00", 89, 2, " ", 0},
        {3, 2, "2024-04-01", "07:05:00", "00:30:00", 18, 2, "gate", 0},
        {4, 127, "2024-04-01", "20:00:00", "01:00:00", 89, 75 * 256, " ", 0},
        {5, 0, "2024-05-01", "07:05:00", "00:10:00", 89, 3, "front door", 0},
    });
    MakeForms();
    // With a single camera there is nothing to switch between, so AutoPolling is not offered
    // either.
    ASSERT_EQ(W()->ComboBoxChannelNo->ItemCount(), 1);
    EXPECT_EQ(W()->ComboBoxChannelNo->Text(), "1");
    EXPECT_FALSE(W()->GroupBoxInterval->Visible());
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(0), "Record count : 5");
    // The first row's window is long past at 13:05, but Finished comes before Expired; the last
    // row is past as well, and there Disabled wins. Reference names keep the stored camera even
    // when it is not installed.
    struct Expect {
        const char *caption, *interval, *date, *status, *reference;
    } rows[] = {
        {"1", "", "2024-05-01", "Finished", "Camera1_20240501070500.avi"},
        {"Disabled", "Disabled", "Weekly1 ", "Disabled", "Camera2_xxx070500.avi"},
        {"Disabled", "Disabled", "Weekly1 ", "Disabled", "gate_Camera2_xxx070500.avi"},
        {"AutoPolling", "75 Sec", "Weekly7 1 2 3 4 5 6 ", "Fine", "AutoPolling_xxx200000.avi"},
        {"Disabled", "Disabled", "2024-05-01", "Disabled", "front door_Camera3_20240501070500.avi"},
    };
    ASSERT_EQ(Count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Item(i)->Caption(), rows[i].caption) << i;
        EXPECT_EQ(Sub(i, siInterval), rows[i].interval) << i;
        EXPECT_EQ(Sub(i, siRecordDate), rows[i].date) << i;
        EXPECT_EQ(Sub(i, siStatus), rows[i].status) << i;
        EXPECT_EQ(Sub(i, siReferenceName), rows[i].reference) << i;
    }
    // Values the list does not show in a column of their own are still carried with the row, as
    // the editor and the statements need them.
    EXPECT_EQ(Sub(2, siHeadLabel), "gate");
    EXPECT_EQ(Sub(2, siCprsSettings), "18");
    EXPECT_EQ(Sub(0, siState), "32");
    // The list holds what the shell finds in the table.
    EXPECT_EQ(ListRows(), TableAsList());
    // The polling row alone is waiting; the finished and the disabled ones do not count.
    EXPECT_TRUE(W()->HasPendingSchedule());
    // Column captions, as the user sees them.
    EXPECT_EQ(W()->ListViewSchedule->ColumnCount(), 7);
    EXPECT_EQ(W()->ListViewSchedule->Column(6)->Caption, "Reference File Name");
}

TEST_F(ScheduleWindow, FourCamerasMakeEveryCameraRowSelectable)
{
    Store({{1, 0, "2024-05-02", "07:05:00", "00:10:00", 89, 3, " ", 0}});
    MakeForms();
    EXPECT_EQ(Item(0)->Caption(), "3");
    EXPECT_EQ(Sub(0, siInterval), "");
    EXPECT_EQ(Sub(0, siStatus), "Fine");
    EXPECT_EQ(W()->GetItemTiming(Item(0)), 0);
    // Eighteen hours on from 13:05:09 falls nine seconds into the row's window. The timing goes
    // from 0 to 2 without a refresh, as it is worked out from the clock at each call.
    clock_.Advance(24 * 3600 * 1000 - 6 * 3600 * 1000);  // 2024-05-02 07:05:09
    EXPECT_EQ(W()->GetItemTiming(Item(0)), 2);
}

// ---- Selecting a row loads the editor -------------------------------------------

TEST_F(ScheduleWindow, SelectingLoadsTheEditorAndSetsTheButtons)
{
    // Three kinds of row: a coming once row on camera 2, a weekly polling row for Monday and
    // Friday with 90 seconds, and a once row whose date has passed.
    Store({
        {1, 0, "2024-05-03", "07:05:00", "00:10:00", EncodeCprsSettings(2, 3, 4), 2, "gate", 0},
        {2, (1 << 1) | (1 << 5), "2024-01-01", "22:00:00", "01:30:00", 89, 90 * 256, " ", 0},
        {3, 0, "2024-04-01", "07:05:00", "00:10:00", 89, 1, " ", 0},
    });
    MakeForms();
    // Selecting copies the row into every control. Editor and row are then equal, so Save is off;
    // Up is off because there is no row above.
    Select(0);
    EXPECT_TRUE(W()->RadioButtonDay->Checked());
    EXPECT_TRUE(W()->PanelDate->Visible());
    EXPECT_EQ(DateToStr(W()->DateTimePickerDay->Date()), "2024-05-03");
    // The Wednesday ticked at creation must go: a once row has mask 0, and a tick left over would
    // count as a change.
    EXPECT_EQ(W()->GetWeekDays(), 0);
    EXPECT_EQ(TimeToStr(W()->DateTimePickerBeginTime->Time()), "07:05:00");
    EXPECT_EQ(TimeToStr(W()->DateTimePickerRecordTime->Time()), "00:10:00");
    EXPECT_EQ(W()->ComboBoxChannelNo->Text(), "2");
    EXPECT_FALSE(W()->GroupBoxInterval->Visible());
    EXPECT_EQ(W()->EditHeadLabel->Text(), "gate");
    EXPECT_EQ(W()->ComboBoxQuality->Text(), "Low");
    EXPECT_EQ(W()->ComboBoxResolution->Text(), "176*144");
    EXPECT_TRUE(W()->ToolButtonNew->Enabled());
    EXPECT_FALSE(W()->ToolButtonSave->Enabled());
    EXPECT_TRUE(W()->ToolButtonDelete->Enabled());
    EXPECT_FALSE(W()->ToolButtonUp->Enabled());
    EXPECT_TRUE(W()->ToolButtonDown->Enabled());
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(1), "");

    // From a once row to a weekly polling one: the date panel gives way and the interval box
    // appears. 90 seconds are split into 1 minute and 30.
    Select(1);
    EXPECT_TRUE(W()->RadioButtonWeek->Checked());
    EXPECT_FALSE(W()->PanelDate->Visible());
    EXPECT_EQ(W()->GetWeekDays(), (1 << 1) | (1 << 5));
    EXPECT_TRUE(W()->GroupBoxInterval->Visible());
    // The window shows the row's own interval.
    EXPECT_EQ(W()->ComboBoxMin->ItemIndex(), 1);
    EXPECT_EQ(W()->ComboBoxSec->Text(), "30");
    EXPECT_EQ(W()->EditHeadLabel->Text(), " ");
    EXPECT_TRUE(W()->ToolButtonUp->Enabled());
    EXPECT_TRUE(W()->ToolButtonDown->Enabled());
    EXPECT_FALSE(SaveEnabled());

    // The last row has none below it, so Down is off. Its date is a month before the clock's,
    // hence the overdue message.
    Select(2);
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(1), "This reserved record is already overdue at present.");
    EXPECT_FALSE(W()->ToolButtonDown->Enabled());

    // New only drops the selection, and the buttons return to their state without a row. The
    // values stay, so a similar row can be saved from them.
    W()->ToolButtonNew->Click();
    EXPECT_EQ(W()->ListViewSchedule->Selected(), nullptr);
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(1), "Blank record");
    EXPECT_FALSE(W()->ToolButtonNew->Enabled());
    EXPECT_TRUE(SaveEnabled());
    EXPECT_FALSE(W()->ToolButtonDelete->Enabled());
    // The editor keeps what it held.
    EXPECT_EQ(TimeToStr(W()->DateTimePickerBeginTime->Time()), "07:05:00");
}

TEST_F(ScheduleWindow, StatusLineForEachStatusOfTheSelectedRow)
{
    // Two cameras, so the second row's camera 4 does not exist. The fourth row starts at 16:30,
    // inside the third row's hour, and is frozen by it.
    WriteConfig("[CameraAmount]\nCameraAmount=2\n");
    Store({
        {1, 0, "2024-05-01", "07:05:00", "00:10:00", 89, 1, " ", 32},
        {2, 0, "2024-05-01", "15:00:00", "00:10:00", 89, 4, " ", 0},
        {3, 0, "2024-05-01", "16:00:00", "01:00:00", 89, 1, " ", 0},
        {4, 0, "2024-05-01", "16:30:00", "01:00:00", 89, 2, " ", 0},
    });
    MakeForms();
    const char* texts[] = {"Current recording has been finished.",
                           "The channel specified in current reservation doesn't exist!", "",
                           "Recording time in current reservation is conflicting with one of the above items."};
    for (int i = 0; i < 4; ++i) {
        // A marker is planted first, because the third row expects an empty line: without it, a
        // line that was not rewritten could pass for a cleared one.
        W()->StatusBarSchedule->SetPanelText(1, "?");
        Select(i);
        EXPECT_EQ(W()->StatusBarSchedule->PanelText(1), texts[i]) << i;
    }
    // The state is changed in the list alone, as happens to a row while it records. The status has
    // to be refreshed before the selection is made; row 3 is selected at this point, so choosing
    // row 2 is a real change.
    Item(2)->SubItems()->SetString(siState, "16");
    W()->RefreshStatus();
    Select(2);
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(1), "Current item is in process of recording.");
}


// ---- Save ------------------------------------------------------------------------

// A new row: number count + 1, every value as the editor held it, written
// to the table before it is listed and selected.
TEST_F(ScheduleWindow, SaveWithNothingSelectedAppendsTheNextNumber)
{
    // One row is stored beforehand, so the new one has to come out as number 2.
    Store({{1, 0, "2024-05-01", "07:05:00", "00:10:00", 89, 1, " ", 0}});
    MakeForms();
    UserSetDate("2024-05-02");
    UserSetBegin("08:15:00");
    UserSetLength("00:45:00");
    UserSetChannel("3");
    W()->EditHeadLabel->SetText("porch");
    // Quality 0 in place of 1 turns the default 89 into 88, the number expected in the table.
    UserPickCombo(W()->ComboBoxQuality, 0);
    W()->ToolButtonSave->Click();
    // Adding a row asks nothing; only overwriting a selected one needs a confirmation.
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(Count(), 2);
    // The new row becomes the selected one. The editor now equals it, so Save goes off and a
    // second click cannot add it twice.
    EXPECT_EQ(W()->ListViewSchedule->Selected(), Item(1));
    EXPECT_FALSE(SaveEnabled());
    EXPECT_TRUE(W()->ToolButtonNew->Enabled());
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(0), "Record count : 2");
    EXPECT_EQ(Item(1)->Caption(), "3");
    EXPECT_EQ(Sub(1, siRecordDate), "2024-05-02");
    EXPECT_EQ(Sub(1, siStatus), "Fine");
    EXPECT_EQ(Sub(1, siReferenceName), "porch_Camera3_20240502081500.avi");
    EXPECT_EQ(Sub(1, siScheduleNo), "2");
    EXPECT_EQ(TableRows(), "1|0|2024-05-01|07:05:00|00:10:00|89|1| |0\n"
                           "2|0|2024-05-02|08:15:00|00:45:00|88|3|porch|0\n");
    EXPECT_EQ(ListRows(), TableAsList());
    // Any change enables Save again.
    UserSetBegin("08:16:00");
    EXPECT_TRUE(SaveEnabled());
}

// Weekly rows keep the picker's date; a polling row of 1 minute 30 seconds
// stores 90 x 256; a blank prefix is one space and leaves the name
// unprefixed.
TEST_F(ScheduleWindow, SaveWeeklyPollingRowWithBlankPrefix)
{
    // No row is stored: the first one in an empty table gets number 1.
    MakeForms();
    W()->RadioButtonWeek->SetChecked(true);
    W()->CheckBoxMonday->SetChecked(true);
    W()->CheckBoxSaturday->SetChecked(true);  // Wednesday is ticked already
    UserSetBegin("23:00:00");
    UserSetLength("02:00:00");
    UserSetChannel("AutoPolling");
    UserSetInterval(1, 30);
    W()->EditHeadLabel->SetText("   ");
    W()->ToolButtonSave->Click();
    ASSERT_EQ(Count(), 1);
    EXPECT_EQ(Item(0)->Caption(), "AutoPolling");
    EXPECT_EQ(Sub(0, siInterval), "90 Sec");
    EXPECT_EQ(Sub(0, siRecordDate), "Weekly1 3 6 ");
    EXPECT_EQ(Sub(0, siReferenceName), "AutoPolling_xxx230000.avi");
    // The mask is Monday 2 + Wednesday 8 + Saturday 64 = 74. The date column still holds the
    // picker's day although the list shows the weekdays.
    EXPECT_EQ(TableRows(), "1|74|2024-05-01|23:00:00|02:00:00|89|23040| |0\n");
}

// A begin time typed whole over the picker's selected hour is the one
// saved, and so is a length typed over the whole text.
TEST_F(ScheduleWindow, TypedTimesAreTheOnesSaved)
{
    MakeForms();
    // The window has to be shown before its widgets can take the focus and the keys typed into
    // them.
    W()->Show();
    // The keys go to the Qt widget beneath the control, so its own editing and its change signals
    // are tested, which the User helpers pass by.
    auto* begin = static_cast<QDateTimeEdit*>(W()->DateTimePickerBeginTime->Widget());
    begin->setFocus();
    // Only the hour is selected, as when a user enters the field; the whole time typed over it
    // must still arrive in full.
    begin->setSelectedSection(QDateTimeEdit::HourSection);
    QTest::keyClicks(begin, "14:40:00");
    auto* length = static_cast<QDateTimeEdit*>(W()->DateTimePickerRecordTime->Widget());
    length->setFocus();
    length->selectAll();
    QTest::keyClicks(length, "01:05:30");
    ASSERT_TRUE(SaveEnabled());
    W()->ToolButtonSave->Click();
    EXPECT_TRUE(boxes.empty());
    // The camera was left alone, so the row polls at the default interval: 5 * 256 = 1280.
    EXPECT_EQ(TableRows(), "1|0|2024-05-01|14:40:00|01:05:30|89|1280| |0\n");
}

TEST_F(ScheduleWindow, SavesThatAreRefused)
{
    Store({{1, 0, "2024-05-01", "15:00:00", "00:10:00", 89, 1, " ", 0}});
    const std::string before = "1|0|2024-05-01|15:00:00|00:10:00|89|1| |0\n";
    // Every case changes the editor, clicks Save, expects one box and leaves list and table
    // untouched. Two are refused by a check of the values, two by the user's answer and one by the
    // row's state.
    struct Case {
        const char* what;
        std::function<void()> edit;
        int answer;
        const char* text;
        const char* caption;  // nullptr: the application's title
        UINT flags;
    } cases[] = {
        {"zero length", [&] { UserSetLength("00:00:00"); }, IDOK, "Record time can't be zero!", nullptr, MB_OK},
        {"weekly without a day",
         [&] {
             // A proper length comes first, so that the box which appears is the one about the
             // missing day and not the one about zero length.
             UserSetLength("00:10:00");
             W()->RadioButtonWeek->SetChecked(true);
             W()->SetWeekDays(0);
         },
         IDOK, "Please specify recording date in the <Timing/Repeat mode>!", "Attention!", 0},
        {"update answered No",
         [&] {
             Select(0);
             UserSetBegin("15:30:00");
         },
         IDNO, "Are you sure to override current recording information?", "Attention!", 3},
        {"update cancelled",
         [&] {
             Select(0);
             UserSetBegin("15:30:00");
         },
         IDCANCEL, "Are you sure to override current recording information?", "Attention!", 3},
        {"row being recorded",
         [&] {
             Select(0);
             // Only the list knows of the recording here, while the table still says 0: the check
             // has to go by the list. The one box is the refusal, and no override question
             // follows.
             Item(0)->SubItems()->SetString(siState, "16");
             UserSetBegin("15:30:00");
         },
         IDOK, "Current item is in process of recording! Please stop recording first before modifying it.",
         "Attention!", 0},
    };
    for (const Case& c : cases) {
        // Forms are built afresh for every case, so neither the edited controls nor the altered
        // state of the case before carry over.
        MakeForms();
        c.edit();
        // Cleared after the edit, so that only boxes raised by Save are counted. The queue is
        // assigned whole, which also discards an unused reply.
        boxes.clear();
        answers = {c.answer};
        W()->ToolButtonSave->Click();
        ASSERT_EQ(boxes.size(), 1u) << c.what;
        EXPECT_EQ(boxes[0].Text, c.text) << c.what;
        EXPECT_EQ(boxes[0].Caption, c.caption ? c.caption : Application->Title) << c.what;
        EXPECT_EQ(boxes[0].Flags, c.flags) << c.what;
        EXPECT_EQ(Count(), 1) << c.what;
        // The list keeps the old begin time while the editor holds the new one, so a refused save
        // has not written half a row.
        EXPECT_EQ(Sub(0, siBeginTime), "15:00:00") << c.what;
        EXPECT_EQ(TableRows(), before) << c.what;
        Restart();
    }
}

// Yes over a finished once row: every column rewritten, by its number, and
// the row pending again.
TEST_F(ScheduleWindow, UpdateConfirmedRewritesTheSelectedRow)
{
    // The rows around the selected one must come through unchanged, which shows that the update is
    // limited to a single number.
    Store({
        {1, 0, "2024-05-01", "07:00:00", "00:10:00", 89, 1, " ", 0},
        {2, 0, "2024-05-01", "08:00:00", "00:10:00", 89, 2, "old", 32},
        {3, 0, "2024-05-01", "09:00:00", "00:10:00", 89, 1, " ", 0},
    });
    MakeForms();
    Select(1);
    EXPECT_EQ(Sub(1, siStatus), "Finished");
    UserSetBegin("18:00:00");
    UserSetChannel("4");
    // A quote and a statement inside the prefix: joined into the SQL text it would end the string
    // early, while as a parameter it is stored letter for letter.
    W()->EditHeadLabel->SetText("x'); Drop Table Schedule;--");
    // Resolution 3 changes the stored number to 1 + 3 * 8 + 3 * 64 = 217.
    UserPickCombo(W()->ComboBoxResolution, 3);
    ASSERT_TRUE(SaveEnabled());
    answers = {IDYES};
    W()->ToolButtonSave->Click();
    ASSERT_EQ(boxes.size(), 1u);
    // 3 is MB_YESNOCANCEL, so there are two ways to decline.
    EXPECT_EQ(boxes[0].Flags, 3u);
    EXPECT_EQ(W()->ListViewSchedule->Selected(), Item(1));
    EXPECT_FALSE(SaveEnabled());
    EXPECT_EQ(Item(1)->Caption(), "4");
    // The save has put the state back from 32 to 0. Had it stayed, the row would still show
    // Finished and would not record at 18:00.
    EXPECT_EQ(Sub(1, siStatus), "Fine");
    EXPECT_EQ(Sub(1, siState), "0");
    EXPECT_EQ(Sub(1, siScheduleNo), "2");
    EXPECT_EQ(Sub(1, siReferenceName), "x'); Drop Table Schedule;--_Camera4_20240501180000.avi");
    // The prefix is data, never statement text.
    EXPECT_EQ(TableRows(), "1|0|2024-05-01|07:00:00|00:10:00|89|1| |0\n"
                           "2|0|2024-05-01|18:00:00|00:10:00|217|4|x'); Drop Table Schedule;--|0\n"
                           "3|0|2024-05-01|09:00:00|00:10:00|89|1| |0\n");
    EXPECT_EQ(ListRows(), TableAsList());
}

// Editing another field of a polling row keeps its interval; only a change
// of the interval itself rewrites it.
TEST_F(ScheduleWindow, PollingRowKeepsItsIntervalUnlessTheUserChangesIt)
{
    Store({
        {1, 4, "2024-05-01", "07:00:00", "00:10:00", 89, 2000 * 256, " ", 0},  // beyond the combos
        {2, 4, "2024-05-01", "09:00:00", "00:10:00", 89, 90 * 256, " ", 0},
    });
    MakeForms();
    for (int row : {0, 1}) {
        // Leaves 7 seconds in the combos before the row is selected. If saving read the combos
        // without asking whether the user had changed them, this or a cut-down value could end up
        // in the row.
        UserSetInterval(0, 7);
        Select(row);
        EXPECT_FALSE(SaveEnabled()) << row;
        UserSetBegin("20:00:00");
        EXPECT_TRUE(SaveEnabled()) << row;
        answers = {IDYES};
        W()->ToolButtonSave->Click();
    }
    // Both intervals are as stored: 2000 * 256 = 512000 and 90 * 256 = 23040, although the begin
    // times were rewritten.
    EXPECT_EQ(Shell("Select CameraNo From Schedule Order By ScheduleNo;"), "512000\n23040\n");
    EXPECT_EQ(Sub(0, siInterval), "2000 Sec");
    EXPECT_EQ(Sub(1, siInterval), "90 Sec");

    // The second row is still selected after its save. 2 minutes 5 seconds are 125 seconds, stored
    // as 125 * 256 = 32000.
    UserSetInterval(2, 5);
    EXPECT_TRUE(SaveEnabled());
    answers = {IDYES};
    W()->ToolButtonSave->Click();
    EXPECT_EQ(Sub(1, siInterval), "125 Sec");
    EXPECT_EQ(Shell("Select CameraNo From Schedule Where ScheduleNo = 2;"), "32000\n");
}

// Save is enabled exactly while the editor differs from the selected row.
TEST_F(ScheduleWindow, EditorChangedFieldByField)
{
    Store({{1, 0, "2024-05-03", "07:05:00", "00:10:00", 89, 2, "gate", 0},
           {2, 0, "2024-05-03", "09:05:00", "00:10:00", 89, 20 * 256, " ", 0}});
    MakeForms();
    // Each change is followed by its undoing. Save must go off again then, so it depends on
    // comparing the values with the row and not on whether anything was touched.
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
    } cases[] = {
        {"weekly",
         [&] {
             W()->RadioButtonWeek->SetChecked(true);
             W()->CheckBoxFriday->SetChecked(true);
         },
         [&] {
             // The tick is taken off before the mode goes back, so the mask is 0 again, as in the
             // once row.
             W()->CheckBoxFriday->SetChecked(false);
             W()->RadioButtonDay->SetChecked(true);
         }},
        {"date", [&] { UserSetDate("2024-05-04"); }, [&] { UserSetDate("2024-05-03"); }},
        {"begin", [&] { UserSetBegin("07:05:01"); }, [&] { UserSetBegin("07:05:00"); }},
        {"length", [&] { UserSetLength("00:10:01"); }, [&] { UserSetLength("00:10:00"); }},
        {"quality", [&] { UserPickCombo(W()->ComboBoxQuality, 2); }, [&] { UserPickCombo(W()->ComboBoxQuality, 1); }},
        {"resolution", [&] { UserPickCombo(W()->ComboBoxResolution, 0); },
         [&] { UserPickCombo(W()->ComboBoxResolution, 1); }},
        {"camera", [&] { UserSetChannel("3"); }, [&] { UserSetChannel("2"); }},
        {"prefix", [&] { W()->EditHeadLabel->SetText("gate2"); }, [&] { W()->EditHeadLabel->SetText("gate"); }},
    };
    Select(0);
    for (const Case& c : cases) {
        // Proves that the case before was undone completely; a leftover difference would make the
        // next one pass for the wrong reason.
        ASSERT_FALSE(SaveEnabled()) << c.what;
        c.change();
        EXPECT_TRUE(SaveEnabled()) << c.what;
        c.undo();
        EXPECT_FALSE(SaveEnabled()) << c.what;
    }
    // The interval counts for a polling row only.
    Select(1);
    // Stored are 20 seconds. 21 differs and 20 is equal again, both above the shortest interval,
    // so the combos are not corrected on the way.
    UserSetInterval(0, 21);
    EXPECT_TRUE(SaveEnabled());
    UserSetInterval(0, 20);
    EXPECT_FALSE(SaveEnabled());
    // A blank prefix equals the stored single space.
    W()->EditHeadLabel->SetText("");
    EXPECT_FALSE(SaveEnabled());

    // With nothing selected the compression combos leave Save alone.
    W()->ToolButtonNewClick(nullptr);
    // Save is switched off by hand, as it is normally on without a selection; only so can it be
    // seen whether a combo turns it on.
    W()->ToolButtonSave->SetEnabled(false);
    UserPickCombo(W()->ComboBoxQuality, 0);
    UserPickCombo(W()->ComboBoxResolution, 2);
    EXPECT_FALSE(SaveEnabled());
    // The begin time does enable Save without a selection, unlike the two combos above.
    UserSetBegin("11:00:00");
    EXPECT_TRUE(SaveEnabled());
}

// The shortest polling interval: 1 second, 2 in the four-monitor view.
TEST_F(ScheduleWindow, MinimumPollingInterval)
{
    // The new window stands on AutoPolling, so the interval counts from the start.
    MakeForms();
    ASSERT_TRUE(FormMain->RadioButtonFour->Checked());
    UserSetInterval(0, 1);
    // The handlers raise the seconds themselves: 0:01 is below the 2 seconds of the four-monitor
    // view and becomes 0:02.
    EXPECT_EQ(W()->ComboBoxSec->Text(), "2");
    UserSetInterval(0, 0);
    EXPECT_EQ(W()->ComboBoxSec->Text(), "2");
    // The limit is looked up when the interval changes, so the new view applies from the next
    // choice on.
    FormMain->RadioButtonSingle->SetChecked(true);
    UserSetInterval(0, 0);
    EXPECT_EQ(W()->ComboBoxSec->Text(), "1");
    UserSetInterval(0, 1);
    EXPECT_EQ(W()->ComboBoxSec->Text(), "1");
    UserSetInterval(1, 0);
    // A whole minute is above the limit, so 0 seconds are allowed: it is the sum that is checked
    // and not the seconds box alone.
    EXPECT_EQ(W()->ComboBoxSec->Text(), "0");
}

// A failing insert leaves the list as it was and reaches the caller (the
// default exception report when the user clicked).
TEST_F(ScheduleWindow, FailedInsertLeavesTheListAlone)
{
    MakeForms();
    // A length other than zero, so that the save gets past the editor's checks and reaches the
    // insert.
    UserSetLength("00:10:00");
    Shell("Create Trigger NoInsert Before Insert On Schedule Begin Select Raise(Abort, 'disk full'); End;");
    // Raise(Abort) fails the statement inside the database. The row is listed only after a
    // successful insert, hence the count of 0 below.
    EXPECT_THROW(W()->ToolButtonSave->Click(), EDBEngineError);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(0), "Record count : 0");
}

// ---- Delete and reorder -------------------------------------------------------------

std::vector<Stored> FourRows()
{
    // Four waiting rows with numbers 1 to 4. Their times do not overlap, so all are Fine, and the
    // letters tell the rows apart after numbers have moved.
    return {
        {1, 0, "2024-05-02", "01:00:00", "00:10:00", 89, 1, "a", 0},
        {2, 0, "2024-05-02", "02:00:00", "00:10:00", 89, 2, "b", 0},
        {3, 0, "2024-05-02", "03:00:00", "00:10:00", 89, 3, "c", 0},
        {4, 0, "2024-05-02", "04:00:00", "00:10:00", 89, 4, "d", 0},
    };
}

TEST_F(ScheduleWindow, DeleteClosesTheGapInTableAndList)
{
    Store(FourRows());
    MakeForms();
    // Index 1 is number 2, "b". After it goes, "c" and "d" must move from 3 and 4 to 2 and 3, in
    // the table as well as in the list.
    Select(1);
    answers = {IDYES};
    W()->ToolButtonDelete->Click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "Are you sure to delete current recording information?");
    EXPECT_EQ(boxes[0].Caption, "Attention!");
    EXPECT_EQ(boxes[0].Flags, 3u);
    EXPECT_EQ(Shell("Select ScheduleNo, HeadLabel From Schedule Order By ScheduleNo;"), "1|a\n2|c\n3|d\n");
    ASSERT_EQ(Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Sub(i, siScheduleNo), std::to_string(i + 1));
    EXPECT_EQ(Sub(1, siHeadLabel), "c");
    EXPECT_EQ(ListRows(), TableAsList());
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(0), "Record count : 3");
    // The row that moves up into the gap is not selected in its place, so a second click on Delete
    // cannot remove it.
    EXPECT_EQ(W()->ListViewSchedule->Selected(), nullptr);
    EXPECT_EQ(W()->StatusBarSchedule->PanelText(1), "Blank record");
    EXPECT_FALSE(W()->ToolButtonDelete->Enabled());
    // Every row has its status again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Sub(i, siStatus), "Fine");
}

// The last row goes without any renumbering statement.
TEST_F(ScheduleWindow, DeletingTheLastRowRenumbersNothing)
{
    Store(FourRows());
    MakeForms();
    // Counts the updates this process's connection makes.
    TQuery q(nullptr);
    // The same database name as the window's own query. The temporary trigger belongs to the
    // connection, so it counts the window's updates only as long as both share it.
    q.DatabaseName = "Surveillance";
    for (const char* sql : {"Create Temp Table Updates (n Integer)",
                            "Create Temp Trigger CountUpdates After Update On main.Schedule Begin "
                            "Insert Into Updates Values (Old.ScheduleNo); End"}) {
        q.SQL()->Clear();
        q.SQL()->Add(sql);
        q.ExecSQL();
    }
    // Every updated row adds one entry to Updates, so the count is of rows changed and not of
    // statements run.
    auto updates = [&] {
        q.SQL()->Clear();
        q.SQL()->Add("Select Count(*) As n From Updates");
        q.Open();
        return q.FieldByName("n")->AsInteger();
    };
    // Index 3 is number 4, the highest, so no row stands above it and no number changes.
    Select(3);
    answers = {IDYES};
    W()->ToolButtonDelete->Click();
    EXPECT_EQ(updates(), 0);
    EXPECT_EQ(Shell("Select ScheduleNo From Schedule Order By ScheduleNo;"), "1\n2\n3\n");
    Select(0);
    answers = {IDYES};
    W()->ToolButtonDelete->Click();
    // Deleting number 1 of the three left moves 2 and 3 down: two updates, on top of none before.
    EXPECT_EQ(updates(), 2);
    EXPECT_EQ(Shell("Select ScheduleNo, HeadLabel From Schedule Order By ScheduleNo;"), "1|b\n2|c\n");
}

TEST_F(ScheduleWindow, DeletesThatAreRefused)
{
    Store(FourRows());
    MakeForms();
    const std::string before = TableRows();
    Select(2);
    // No and Cancel both decline, and the row stays selected for the next try.
    for (int answer : {IDNO, IDCANCEL}) {
        answers = {answer};
        W()->ToolButtonDelete->Click();
    }
    // With the row marked as recording, the single box is the refusal: the question whether to
    // delete is not asked at all.
    Item(2)->SubItems()->SetString(siState, "16");
    boxes.clear();
    W()->ToolButtonDelete->Click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "Current item is in process of recording! Please stop recording first before delete it.");
    EXPECT_EQ(boxes[0].Flags, 0u);
    EXPECT_EQ(Count(), 4);
    EXPECT_EQ(TableRows(), before);
    // Nothing selected: nothing happens.
    W()->ListViewSchedule->SetSelected(nullptr);
    boxes.clear();
    // The handlers are called directly, because the buttons are disabled without a selection and
    // would not show whether the handlers check for it themselves.
    W()->ToolButtonDeleteClick(nullptr);
    W()->ToolButtonUpClick(nullptr);
    W()->ToolButtonDownClick(nullptr);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(TableRows(), before);
}

// A renumbering that fails half way undoes the delete too: the table keeps
// its numbers 1..n and the list its rows.
TEST_F(ScheduleWindow, FailedRenumberingLeavesTableAndListWhole)
{
    Store(FourRows());
    MakeForms();
    const std::string before = TableRows();
    // Deleting number 2 means that 3 and 4 have to move. The trigger refuses only the move of 4,
    // so the failure comes when the delete itself has already been done.
    Shell("Create Trigger NoRenumber Before Update Of ScheduleNo On Schedule When Old.ScheduleNo = 4 "
          "Begin Select Raise(Abort, 'locked'); End;");
    Select(1);
    answers = {IDYES};
    // The error reaches the caller, and the table is as before it: delete and renumbering stand or
    // fall together. The list is changed only once both have succeeded.
    EXPECT_THROW(W()->ToolButtonDelete->Click(), EDBEngineError);
    EXPECT_EQ(TableRows(), before);
    EXPECT_EQ(Count(), 4);
    EXPECT_EQ(ListRows(), TableAsList());
    // The next statement runs normally.
    Shell("Drop Trigger NoRenumber;");
    // The row is still selected, so the same click can be repeated. That another process could
    // drop the trigger and this delete goes through shows that no transaction was left open.
    answers = {IDYES};
    W()->ToolButtonDelete->Click();
    EXPECT_EQ(Shell("Select ScheduleNo, HeadLabel From Schedule Order By ScheduleNo;"), "1|a\n2|c\n3|d\n");
}

// Up on the last row exchanges the contents of numbers 2 and 3 and leaves
// number 2 selected; the state moves with its row, the numbers stay.
TEST_F(ScheduleWindow, UpExchangesWithTheRowAbove)
{
    // The two rows to be exchanged differ in mask, date, times, compression, camera, prefix and
    // state, so a column forgotten in the exchange would show.
    Store({
        {1, 0, "2024-05-02", "01:00:00", "00:10:00", 89, 1, "a", 0},
        {2, 4, "2024-01-01", "02:00:00", "00:20:00", 18, 2, "b", 0},
        {3, 0, "2024-05-02", "03:00:00", "00:30:00", 89, 30 * 256, "c", 32},
    });
    MakeForms();
    Select(2);
    boxes.clear();
    W()->ToolButtonUp->Click();
    // Moving a row asks for no confirmation.
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(TableRows(), "1|0|2024-05-02|01:00:00|00:10:00|89|1|a|0\n"
                           "2|0|2024-05-02|03:00:00|00:30:00|89|7680|c|32\n"
                           "3|4|2024-01-01|02:00:00|00:20:00|18|2|b|0\n");
    EXPECT_EQ(ListRows(), TableAsList());
    // The selection goes with the contents, from index 2 to 1, so pressing Up again would carry
    // the same row further.
    EXPECT_EQ(W()->ListViewSchedule->Selected(), Item(1));
    EXPECT_EQ(Item(1)->Caption(), "AutoPolling");
    EXPECT_EQ(Sub(1, siInterval), "30 Sec");
    EXPECT_EQ(Sub(1, siReferenceName), "c_AutoPolling_20240502030000.avi");
    // The state 32 came along with the row, so it stays Finished at its new place.
    EXPECT_EQ(Sub(1, siStatus), "Finished");
    EXPECT_EQ(Item(2)->Caption(), "2");
    EXPECT_EQ(Sub(2, siRecordDate), "Weekly2 ");
    // The editor follows the moved row.
    EXPECT_EQ(TimeToStr(W()->DateTimePickerBeginTime->Time()), "03:00:00");
    EXPECT_TRUE(W()->ToolButtonDown->Enabled());

    // Down undoes the move, and the selection returns to the last place.
    W()->ToolButtonDown->Click();
    EXPECT_EQ(Shell("Select HeadLabel From Schedule Order By ScheduleNo;"), "a\nb\nc\n");
    EXPECT_EQ(W()->ListViewSchedule->Selected(), Item(2));
    EXPECT_EQ(ListRows(), TableAsList());
}

// After a move the statuses follow the new order: of two overlapping
// pending rows, the one on top is Fine.
TEST_F(ScheduleWindow, StatusesFollowTheNewOrder)
{
    // 10:00 to 11:00 and 10:30 to 11:30 overlap, and neither row is recording, so only their order
    // decides which one is Fine.
    Store({
        {1, 0, "2024-05-02", "10:00:00", "01:00:00", 89, 1, "first", 0},
        {2, 0, "2024-05-02", "10:30:00", "01:00:00", 89, 2, "second", 0},
    });
    MakeForms();
    EXPECT_EQ(Sub(0, siStatus), "Fine");
    EXPECT_EQ(Sub(1, siStatus), "Frozen");
    Select(1);
    // The exchange has to be followed by a refresh: the statuses belong to places in the list and
    // would be wrong for the rows that now stand there.
    W()->ToolButtonUp->Click();
    EXPECT_EQ(Sub(0, siHeadLabel), "second");
    EXPECT_EQ(Sub(0, siStatus), "Fine");
    EXPECT_EQ(Sub(1, siStatus), "Frozen");
}

// An exchange whose second update fails changes neither row.
TEST_F(ScheduleWindow, FailedExchangeLeavesBothRows)
{
    Store(FourRows());
    MakeForms();
    const std::string before = TableRows();
    // Up on number 3 writes numbers 2 and 3, and the trigger refuses the write to 2. Without a
    // transaction around both, one row's contents could be in the table twice and the other's
    // lost.
    Shell("Create Trigger NoSecond Before Update On Schedule When Old.ScheduleNo = 2 "
          "Begin Select Raise(Abort, 'locked'); End;");
    Select(2);
    EXPECT_THROW(W()->ToolButtonUp->Click(), EDBEngineError);
    EXPECT_EQ(TableRows(), before);
    // The list is not exchanged ahead of the table, so the two still agree after the error, and
    // the selection has not moved.
    EXPECT_EQ(ListRows(), TableAsList());
    EXPECT_EQ(Sub(2, siHeadLabel), "c");
    EXPECT_EQ(W()->ListViewSchedule->Selected(), Item(2));
}

// ---- Show and close ---------------------------------------------------------------------

TEST_F(ScheduleWindow, ShowStartsANewRowAndCloseLeavesTheTopBand)
{
    Store(FourRows());
    MakeForms();
    // A row is selected beforehand, so that the test can see the selection being dropped when the
    // window is shown.
    Select(2);
    clock_.Advance(3600 * 1000);  // 14:05:09
    // The window takes over the main window's place above the others: shown while OnTop is set, it
    // becomes topmost itself.
    FormMain->OnTop = true;
    FormMain->SpeedButtonScheduleClick(nullptr);
    EXPECT_TRUE(W()->Visible());
    EXPECT_TRUE(W()->TopMost());
    EXPECT_EQ(W()->ListViewSchedule->Selected(), nullptr);
    // The proposed start is worked out again at every show, half an hour after the present
    // 14:05:09, and not kept from creation or from the row selected before.
    EXPECT_EQ(TimeToStr(W()->DateTimePickerBeginTime->Time()), "14:35:09");
    EXPECT_EQ(DateToStr(W()->DateTimePickerDay->Date()), "2024-05-01");
    // Closing only hides the window and takes it out of the topmost band.
    W()->ToolButtonClose->Click();
    EXPECT_FALSE(W()->Visible());
    EXPECT_FALSE(W()->TopMost());
    // Hidden, not gone: the list lives on for the engine.
    EXPECT_EQ(FormScheduleRec->ListViewSchedule->Items()->Count(), 4);
}

}  // namespace
}  // namespace camward_test
