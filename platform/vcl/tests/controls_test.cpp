#include <array>

#include <QAction>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QSlider>
#include <QTest>

#include "vcl/vcl.h"
#include "vcl_fixture.h"
#include "win32/window.h"

namespace {

using Controls = VclTest;

// Setting Checked from code runs OnClick exactly when the state changes,
// the same as a user's click; a handler that ticks its own box again runs
// once more, nested.
TEST_F(Controls, CheckBoxClicksFromCodeAndUser)
{
    TForm form(nullptr);
    auto* box = new TCheckBox(&form);
    box->SetParent(&form);
    std::vector<bool> seen;
    box->OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, box);
        seen.push_back(box->Checked());
        if (!box->Checked() && seen.size() == 4) box->SetChecked(true);  // "cannot be switched off"
    };
    box->SetChecked(false);  // no change
    box->SetChecked(true);
    box->SetChecked(true);
    EXPECT_EQ(seen, std::vector<bool>({true}));

    QTest::mouseClick(box->Widget(), Qt::LeftButton);  // the user unticks
    EXPECT_EQ(seen, std::vector<bool>({true, false}));
    QTest::mouseClick(box->Widget(), Qt::LeftButton);  // and ticks
    QTest::mouseClick(box->Widget(), Qt::LeftButton);  // unticks: the handler re-ticks
    EXPECT_EQ(seen, std::vector<bool>({true, false, true, false, true}));
    EXPECT_TRUE(box->Checked());
}

// Ticking a radio button runs its OnClick, unticking never does; ticking
// one unticks its siblings without theirs; a click on the ticked one does
// nothing.
TEST_F(Controls, RadioButtonsRunOnlyTheTickedOnesClick)
{
    TForm form(nullptr);
    auto* single = new TRadioButton(&form);
    auto* four = new TRadioButton(&form);
    single->SetParent(&form);
    four->SetParent(&form);
    std::string log;
    single->OnClick = [&](TObject*) { log += "S"; };
    four->OnClick = [&](TObject*) { log += "F"; };
    four->SetChecked(true);
    single->SetChecked(true);
    EXPECT_FALSE(four->Checked());
    single->SetChecked(false);
    EXPECT_EQ(log, "FS");
    four->SetChecked(true);
    QTest::mouseClick(four->Widget(), Qt::LeftButton);  // already ticked
    QTest::mouseClick(single->Widget(), Qt::LeftButton);
    EXPECT_EQ(log, "FSFS");
    EXPECT_TRUE(single->Checked());
    EXPECT_FALSE(four->Checked());
}

// ItemIndex from code runs no OnChange; the user's choice does.
TEST_F(Controls, ComboBoxChangesOnlyByTheUser)
{
    TForm form(nullptr);
    auto* combo = new TComboBox(&form);
    combo->SetParent(&form);
    combo->SetStyle(csDropDownList);
    for (const char* t : {"0", "1", "2"}) combo->AddItem(t);
    EXPECT_EQ(combo->ItemIndex(), -1);  // adding selects nothing
    int changes = 0;
    combo->OnChange = [&](TObject*) { ++changes; };
    combo->SetItemIndex(1);
    EXPECT_EQ(combo->Text(), "1");
    EXPECT_EQ(changes, 0);
    QTest::keyClick(combo->Widget(), Qt::Key_Down);
    EXPECT_EQ(combo->ItemIndex(), 2);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(combo->IndexOfItem("2"), 2);
}

// Position from code runs OnChange when it changes, as a move by the user
// does; it stays within Min and Max.
TEST_F(Controls, TrackBarChangesFromCodeAndUser)
{
    TForm form(nullptr);
    auto* bar = new TTrackBar(&form);
    bar->SetParent(&form);
    std::vector<int> seen;
    bar->OnChange = [&](TObject*) { seen.push_back(bar->Position()); };
    bar->SetPosition(4);
    bar->SetPosition(4);
    bar->SetPosition(99);
    QTest::keyClick(bar->Widget(), Qt::Key_Left);
    EXPECT_EQ(seen, std::vector<int>({4, 10, 9}));
}

// In a group one speed button is down; the user's click presses and runs
// OnClick, Click() from code only runs OnClick, Down from code only presses.
TEST_F(Controls, SpeedButtonGroup)
{
    TForm form(nullptr);
    std::vector<TSpeedButton*> buttons;
    std::string log;
    for (int i = 0; i < 3; ++i) {
        auto* b = new TSpeedButton(&form);
        b->SetParent(&form);
        b->SetBounds(i * 40, 0, 36, 24);
        b->SetGroupIndex(1);
        b->OnClick = [&log, i](TObject*) { log += std::to_string(i); };
        buttons.push_back(b);
    }
    buttons[0]->SetDown(true);
    buttons[2]->Click();
    EXPECT_TRUE(buttons[0]->Down());
    EXPECT_FALSE(buttons[2]->Down());
    QTest::mouseClick(buttons[1]->Widget(), Qt::LeftButton);
    EXPECT_FALSE(buttons[0]->Down());
    EXPECT_TRUE(buttons[1]->Down());
    QTest::mouseClick(buttons[1]->Widget(), Qt::LeftButton);  // stays down
    EXPECT_TRUE(buttons[1]->Down());
    EXPECT_EQ(log, "211");
    buttons[1]->SetEnabled(false);
    QTest::mouseClick(buttons[1]->Widget(), Qt::LeftButton);
    EXPECT_EQ(log, "211");
}

// A disabled control writes its text in the system's grey, whatever the
// font of its form or its own: on a form whose font is set, as every form
// of the programs sets it, a disabled button, box or label must not look
// like one the user can use. Both the colour the control's palette gives
// its text and the pixels drawn are checked; enabled again, it looks as
// before.
TEST_F(Controls, DisabledControlsWriteInGrey)
{
    TForm form(nullptr);
    form.SetBounds(0, 0, 400, 300);
    form.SetFont({"Liberation Sans", 10, clWindowText, fsBold});
    auto place = [&form](auto* control, int top) {
        control->SetParent(&form);
        control->SetBounds(10, top, 200, 26);
        control->SetCaption("WWWW WWWW");
        return control;
    };
    auto* blue = place(new TLabel(&form), 130);
    blue->SetFont({"Liberation Sans", 10, clBlue, fsBold});
    auto* combo = new TComboBox(&form);
    combo->SetParent(&form);
    combo->SetBounds(10, 160, 200, 26);
    combo->AddItem("WWWW WWWW");
    combo->SetItemIndex(0);
    const struct {
        const char* name;
        TControl* control;
        QPalette::ColorRole role;
        QColor text;
    } cases[] = {
        {"speed button", place(new TSpeedButton(&form), 10), QPalette::ButtonText, Qt::black},
        {"button", place(new TButton(&form), 40), QPalette::ButtonText, Qt::black},
        {"check box", place(new TCheckBox(&form), 70), QPalette::WindowText, Qt::black},
        {"label", place(new TLabel(&form), 100), QPalette::WindowText, Qt::black},
        {"label with its own colour", blue, QPalette::WindowText, Qt::blue},
        {"combo box", combo, QPalette::ButtonText, Qt::black},
    };
    form.Show();
    // Pixels near the text's colour: the letters' strokes.
    auto strokes = [](TControl* c, const QColor& text) {
        const QImage image = c->Widget()->grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor p = image.pixelColor(x, y);
                n += std::abs(p.red() - text.red()) + std::abs(p.green() - text.green()) +
                         std::abs(p.blue() - text.blue()) <
                     60;
            }
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* w = c.control->Widget();
        ASSERT_EQ(w->palette().color(QPalette::Active, c.role), c.text);
        const int enabled = strokes(c.control, c.text);
        EXPECT_GT(enabled, 20) << "the enabled text is drawn in its colour";

        c.control->SetEnabled(false);
        const QColor grey = w->palette().color(QPalette::Disabled, c.role);
        EXPECT_NE(grey, c.text);
        EXPECT_EQ(grey, vcl::ToQColor(clGrayText));
        EXPECT_LT(strokes(c.control, c.text), enabled / 4) << "the disabled text is not drawn in the same colour";

        c.control->SetEnabled(true);
        EXPECT_EQ(strokes(c.control, c.text), enabled);
    }
}

// Aligned children fill the parent in the runtime's order; a hidden one
// takes no room; a resize of the parent realigns them.
TEST_F(Controls, AlignmentFillsTheClientArea)
{
    TForm form(nullptr);
    form.SetBounds(0, 0, 800, 570);
    auto make = [&](TAlign align, int w, int h) {
        auto* p = new TPanel(&form);
        p->SetBounds(0, 0, w, h);
        p->SetAlign(align);
        p->SetParent(&form);
        return p;
    };
    TPanel* client = make(alClient, 10, 10);
    TPanel* top = make(alTop, 10, 22);
    TPanel* left = make(alLeft, 4, 10);
    TPanel* right = make(alRight, 200, 10);
    TPanel* bottom = make(alBottom, 10, 60);
    EXPECT_EQ((std::array{top->Left(), top->Top(), top->Width(), top->Height()}), (std::array{0, 0, 800, 22}));
    EXPECT_EQ((std::array{bottom->Top(), bottom->Width()}), (std::array{510, 800}));
    EXPECT_EQ((std::array{left->Top(), left->Height()}), (std::array{22, 488}));
    EXPECT_EQ((std::array{right->Left(), right->Height()}), (std::array{600, 488}));
    EXPECT_EQ((std::array{client->Left(), client->Top(), client->Width(), client->Height()}),
              (std::array{4, 22, 596, 488}));
    right->SetVisible(false);
    EXPECT_EQ(client->Width(), 796);
    form.SetBounds(0, 0, 1000, 600);
    EXPECT_EQ((std::array{client->Width(), client->Height()}), (std::array{996, 518}));
}

// OnResize waits for the control's window: made for the whole form when it
// is first shown, parents before children, one OnResize each; after that
// every size change runs it.
TEST_F(Controls, ResizeRunsOnceWindowsExist)
{
    auto* form = new TForm(nullptr);
    form->SetBounds(0, 0, 300, 200);
    auto* outer = new TPanel(form);
    outer->SetAlign(alClient);
    outer->SetParent(form);
    auto* inner = new TPanel(form);
    inner->SetBounds(0, 0, 50, 50);
    inner->SetParent(outer);
    std::string log;
    outer->OnResize = [&](TObject*) { log += "O" + std::to_string(outer->Width()) + " "; };
    inner->OnResize = [&](TObject*) { log += "I" + std::to_string(inner->Width()) + " "; };
    form->SetBounds(0, 0, 320, 200);
    EXPECT_EQ(log, "");
    EXPECT_NE(inner->Handle(), nullptr);  // the whole form's windows appear
    EXPECT_EQ(log, "O320 I50 ");
    inner->SetWidth(60);
    inner->SetWidth(60);
    EXPECT_EQ(log, "O320 I50 I60 ");
    EXPECT_NE(form->Handle(), inner->Handle());
    delete form;  // nothing runs while it goes
    EXPECT_EQ(log, "O320 I50 I60 ");
}

// A form given a parent window lives inside it: its window is a child of
// that window, placed relative to it; inside one of the library's own
// windows its widget is a child of that control's widget; given before the
// window exists or after.
TEST_F(Controls, FormInsideAParentWindow)
{
    TForm host(nullptr);
    host.SetBounds(200, 100, 400, 300);
    host.Show();
    HWND hostWindow = host.Handle();
    RECT hostRect{};
    GetWindowRect(hostWindow, &hostRect);

    auto* page = new TForm(nullptr);
    page->SetBorderStyle(bsNone);
    page->SetParentWindow(hostWindow);
    page->SetBounds(10, 20, 100, 50);
    HWND pageWindow = page->Handle();
    EXPECT_EQ(GetParent(pageWindow), hostWindow);
    EXPECT_TRUE((GetWindowLongA(pageWindow, GWL_STYLE) & WS_CHILD) != 0);
    RECT r{};
    GetWindowRect(pageWindow, &r);
    EXPECT_EQ((std::array{r.left - hostRect.left, r.top - hostRect.top, r.right - r.left, r.bottom - r.top}),
              (std::array<LONG, 4>{10, 20, 100, 50}));
    EXPECT_EQ(page->Widget()->parentWidget(), host.Widget());
    EXPECT_FALSE(page->Widget()->isWindow());
    page->Show();
    EXPECT_TRUE(IsWindowVisible(pageWindow));
    EXPECT_EQ(page->Left(), 10) << "not placed on the screen";
    delete page;
    EXPECT_FALSE(IsWindow(pageWindow));

    // A window of no control: the window is its child, the widget stands
    // alone; moved in after its window was made.
    HWND foreign = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr, nullptr,
                                   nullptr);
    TForm alone(nullptr);
    alone.SetBorderStyle(bsNone);
    HWND aloneWindow = alone.Handle();
    EXPECT_EQ(GetParent(aloneWindow), nullptr);
    alone.SetParentWindow(foreign);
    EXPECT_EQ(GetParent(aloneWindow), foreign);
    EXPECT_TRUE((GetWindowLongA(aloneWindow, GWL_STYLE) & WS_CHILD) != 0);
    EXPECT_EQ(alone.Widget()->parentWidget(), nullptr);
    DestroyWindow(foreign);
}

// An exception in a handler the user set off is reported by the default
// exception report and the loop goes on; from code it reaches the caller.
TEST_F(Controls, HandlerExceptionsFromTheUserAreReported)
{
    Application->Title = "CamWard";
    TForm form(nullptr);
    auto* box = new TCheckBox(&form);
    box->SetParent(&form);
    box->OnClick = [](TObject*) { throw Exception("Table does not exist"); };
    QTest::mouseClick(box->Widget(), Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "Table does not exist.");
    EXPECT_EQ(boxes[0].Caption, "CamWard");
    EXPECT_EQ(boxes[0].Flags, MB_OK | MB_ICONSTOP);
    EXPECT_THROW(box->SetChecked(false), Exception);
}

TEST_F(Controls, ListViewItemsSortFindAndSelect)
{
    TForm form(nullptr);
    auto* list = new TListView(&form);
    list->SetParent(&form);
    list->AddColumn("Recent Files :", 243);
    for (const char* name : {"b.avi", "A.bmp", "c.avi"}) {
        TListItem* item = list->Items()->Add();
        item->SetCaption(name);
        item->SubItems()->Add("C:\\Rec");
        item->SubItems()->Add(std::string("2024-05-0") + name[0]);
    }
    std::string log;
    list->OnSelectItem = [&](TObject*, TListItem* item, bool selected) { log += item->Caption() + (selected ? "+ " : "- "); };
    list->Items()->Item(0)->SetSelected(true);
    list->Items()->Item(2)->SetSelected(true);
    EXPECT_EQ(log, "b.avi+ b.avi- c.avi+ ");
    EXPECT_EQ(list->Selected(), list->Items()->Item(2));

    list->Tag = -1;
    list->OnCompare = [&](TObject*, TListItem* a, TListItem* b, int, int& result) {
        result = AnsiCompareText((*a->SubItems())[1], (*b->SubItems())[1]) * static_cast<int>(list->Tag);
    };
    list->AlphaSort();
    EXPECT_EQ(list->Items()->Item(0)->Caption(), "c.avi");
    EXPECT_EQ(list->Items()->Item(2)->Caption(), "A.bmp");
    EXPECT_EQ(list->Selected()->Caption(), "c.avi");

    EXPECT_EQ(list->FindCaption(0, "a.BMP", false, true, false), list->Items()->Item(2));
    EXPECT_EQ(list->FindCaption(0, "a", false, true, false), nullptr);
    EXPECT_EQ(list->FindCaption(1, "c.avi", false, true, false), nullptr);  // no wrap
    EXPECT_EQ(list->FindCaption(1, "c.avi", false, true, true), list->Items()->Item(0));
    list->Items()->Delete(0);
    EXPECT_EQ(list->Selected(), nullptr);
    EXPECT_EQ(log, "b.avi+ b.avi- c.avi+ c.avi- ");
}

// A "-" item is a bare line in the shown menu (no stray "-" beside it) and
// keeps its caption; the other items show theirs.
TEST_F(Controls, MenuLinesAreBareSeparators)
{
    TPopupMenu menu(nullptr);
    auto* item = new TMenuItem(&menu);
    auto* line = new TMenuItem(&menu);
    item->SetCaption("Camera &1");
    line->SetCaption("-");
    menu.Items()->Add(item);
    menu.Items()->Add(line);
    EXPECT_TRUE(line->IsLine());
    EXPECT_EQ(line->Caption(), "-");
    EXPECT_TRUE(line->Action()->isSeparator());
    EXPECT_TRUE(line->Action()->text().isEmpty());
    EXPECT_FALSE(item->Action()->isSeparator());
    EXPECT_EQ(item->Action()->text(), "Camera &1");
    line->SetCaption("Logs");
    EXPECT_FALSE(line->Action()->isSeparator());
    EXPECT_EQ(line->Action()->text(), "Logs");
}

}  // namespace

namespace {

// Typing into a picker: each field takes its digits and the next one
// follows, a separator right after a full field only confirms the move, the
// whole text selected starts at the first field, and a value a field cannot
// hold is refused with a beep, the field keeping its value.
TEST_F(Controls, DateTimePickersTakeWhatIsTypedOrRefuseIt)
{
    const TFormatSettings saved = FormatSettings;
    FormatSettings.DateSeparator = '-';
    FormatSettings.ShortDateFormat = "YYYY-MM-DD";
    FormatSettings.LongTimeFormat = "HH:mm:ss";
    enum Start { kHour, kMinute, kAll, kDay };
    const struct {
        TDateTimeKind kind;
        TDTDateFormat format;
        Start start;
        const char* typed;
        const char* shown;
        int beeps;
    } cases[] = {
        {dtkTime, dfShort, kHour, "14:40:00", "14:40:00", 0},
        {dtkTime, dfShort, kAll, "14:40:00", "14:40:00", 0},
        {dtkTime, dfShort, kHour, "144000", "14:40:00", 0},
        {dtkTime, dfShort, kAll, "9:5:7", "09:05:07", 0},
        {dtkTime, dfShort, kMinute, "07", "15:07:20", 0},
        {dtkTime, dfShort, kHour, "1", "01:30:20", 0},
        {dtkTime, dfShort, kHour, "25", "15:30:20", 1},
        {dtkTime, dfShort, kHour, "24", "15:30:20", 1},
        {dtkTime, dfShort, kMinute, "61", "15:06:01", 0},
        {dtkTime, dfShort, kHour, "x", "15:30:20", 1},
        {dtkDate, dfShort, kAll, "2024-02-29", "2024-02-29", 0},
        {dtkDate, dfShort, kAll, "2023-02-29", "2023-02-28", 1},
        {dtkDate, dfShort, kAll, "2025-1-9", "2025-01-09", 0},
        {dtkDate, dfShort, kDay, "31", "2024-04-30", 1},
        {dtkDate, dfLong, kAll, "2024-12-24", "Tuesday, 2024-12-24", 0},
    };
    TForm form(nullptr);
    form.Show();
    for (const auto& c : cases) {
        auto* picker = new TDateTimePicker(&form);
        picker->SetParent(&form);
        picker->SetKind(c.kind);
        picker->SetDateFormat(c.format);
        picker->SetDateTime(EncodeDate(2024, 4, 30) + EncodeTime(15, 30, 20, 0));
        int changes = 0;
        TDateTime told = 0;
        picker->OnChange = [&](TObject*) {
            ++changes;
            told = picker->DateTime();
        };
        auto* edit = static_cast<QDateTimeEdit*>(picker->Widget());
        edit->setFocus();
        switch (c.start) {
        case kHour: edit->setSelectedSection(QDateTimeEdit::HourSection); break;
        case kMinute: edit->setSelectedSection(QDateTimeEdit::MinuteSection); break;
        case kDay: edit->setSelectedSection(QDateTimeEdit::DaySection); break;
        case kAll: edit->selectAll(); break;
        }
        win32::ClearRecordedCalls();
        QTest::keyClicks(edit, c.typed);
        EXPECT_EQ(edit->text().toStdString(), c.shown) << c.typed;
        int beeps = 0;
        for (const win32::RecordedCall& call : win32::RecordedCalls()) beeps += call.call == "MessageBeep";
        EXPECT_EQ(beeps, c.beeps) << c.typed;
        // The value is what is shown, and a change of it was told.
        const std::string value = c.kind == dtkTime ? TimeToStr(picker->Time())
                                                    : FormatDateTime(c.format == dfLong ? "dddd, yyyy-mm-dd" : "yyyy-mm-dd",
                                                                     picker->Date());
        EXPECT_EQ(value, c.shown) << c.typed;
        if (c.beeps == 0) {
            EXPECT_GT(changes, 0) << c.typed;
        }
        if (changes > 0) {
            EXPECT_EQ(told, picker->DateTime()) << c.typed;
        }
        delete picker;
    }
    FormatSettings = saved;
}

}  // namespace
