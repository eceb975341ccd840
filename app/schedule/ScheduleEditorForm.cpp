/*
 * Builds the schedule window and carries data between its controls and the ScheduleEditor behind
 * it. Selecting a row fills the controls from the row's texts; changes in the controls are
 * gathered into EditorValues and compared with that row to decide whether Save is enabled. The
 * buttons call the editor and then bring statuses, selection and record count up to date. The
 * controls have to exist before AttachEditor, which wraps the list view, and AttachEditor has to
 * run before the handlers, FillChannelList and LoadSchedule. FillChannelList comes before
 * LoadSchedule, as the combo's items decide which cameras count as present.
 */
#include "ScheduleEditorForm.h"

#include "SettingsKey.h"

// The application's message boxes, as the editor asks and tells.
class TScheduleEditorForm::Dialogs : public schedule::EditorDialogs {
public:
    // Flags and answer pass through unchanged, so the constants in ScheduleEditor.h have to be the
    // ones the box understands: 3 asks for Yes, No and Cancel, and 6 is the answer Yes, as in the
    // Windows message box.
    int MessageBox(std::string_view text, std::string_view caption, unsigned flags) override
    {
        return Application->MessageBox(text, caption, flags);
    }
    // The leading :: picks the global function; without it the method would call itself.
    void ShowMessage(std::string_view text) override { ::ShowMessage(text); }
};

// ---- Construction ----------------------------------------------------------

TScheduleEditorForm::TScheduleEditorForm(TComponent* owner) : TForm(owner) {}

// Defaulted below the definition of Dialogs, because a unique_ptr can delete an object only where
// its type is complete.
TScheduleEditorForm::~TScheduleEditorForm() = default;

// Also sets the window's size and font. The result is the left edge for a further button: five
// buttons at a step of 52, starting from 2, give 262.
int TScheduleEditorForm::CreateEditToolBar(TToolBar*& bar, const char* name)
{
    SetBounds(0, 0, 590, 467);
    SetFont({"Liberation Sans", 8, clWindowText, 0});
    bar = Make<TToolBar>(this, name, 0, 0, 590, 29);
    bar->SetAlign(alTop);
    int left = 2;
    auto button = [&](TToolButton*& b, const char* name, const char* caption) {
        b = Make<TToolButton>(bar, name, left, 2, 50, 25);
        b->SetCaption(caption);
        left += 52;
    };
    button(ToolButtonNew, "ToolButtonNew", "New");
    button(ToolButtonSave, "ToolButtonSave", "Save");
    button(ToolButtonDelete, "ToolButtonDelete", "Delete");
    button(ToolButtonUp, "ToolButtonUp", "Up");
    button(ToolButtonDown, "ToolButtonDown", "Down");
    ToolButtonNew->SetEnabled(false);
    ToolButtonDelete->SetEnabled(false);
    return left;
}

void TScheduleEditorForm::CreateEditorControls(const TScheduleEditorCaptions& captions)
{
    ListViewSchedule = Make<TListView>(this, "ListViewSchedule", 0, 29, 590, 200);
    ListViewSchedule->ViewStyle = vsReport;
    ListViewSchedule->SetReadOnly(true);
    ListViewSchedule->SetRowSelect(true);
    ListViewSchedule->SetMultiSelect(false);
    ListViewSchedule->SetGridLines(true);
    const int widths[] = {66, 55, 90, 60, 60, 50, 168};
    ListViewSchedule->AddColumn(captions.Columns[0], widths[0]);
    for (int i = 1; i < 7; ++i) ListViewSchedule->AddColumn(captions.Columns[i], widths[i], taCenter);

    // Timing.
    GroupBoxTiming = Make<TGroupBox>(this, "GroupBoxTiming", 6, 232, 290, 140);
    GroupBoxTiming->SetCaption(captions.Timing);
    RadioButtonDay = Make<TRadioButton>(GroupBoxTiming, "RadioButtonDay", 12, 18, 80, 17);
    RadioButtonDay->SetCaption(captions.Once);
    RadioButtonWeek = Make<TRadioButton>(GroupBoxTiming, "RadioButtonWeek", 100, 18, 80, 17);
    RadioButtonWeek->SetCaption(captions.Weekly);
    const struct {
        TCheckBox** box;
        const char* name;
    } days[] = {{&CheckBoxSunday, "CheckBoxSunday"},     {&CheckBoxMonday, "CheckBoxMonday"},
                {&CheckBoxTuesday, "CheckBoxTuesday"},   {&CheckBoxWednesday, "CheckBoxWednesday"},
                {&CheckBoxThursday, "CheckBoxThursday"}, {&CheckBoxFriday, "CheckBoxFriday"},
                {&CheckBoxSaturday, "CheckBoxSaturday"}};
    // Four boxes in the first row, three in the second, in the window's
    // order of the week.
    for (int place = 0; place < 7; ++place) {
        // place is the position on the screen and day the box that goes there. With the week from
        // Monday, place 0 takes day 1 and place 6 wraps round to day 0, Sunday. Only the layout
        // changes, so weekday masks keep their meaning.
        const int day = captions.WeekFromMonday ? (place + 1) % 7 : place;
        TCheckBox*& box = *days[day].box;
        box = Make<TCheckBox>(GroupBoxTiming, days[day].name, 12 + place % 4 * 68, 42 + place / 4 * 20, 64, 17);
        box->SetCaption(captions.Days[static_cast<size_t>(day)]);
    }
    // Over the weekday boxes while "Once" is ticked.
    PanelDate = Make<TPanel>(GroupBoxTiming, "PanelDate", 8, 38, 276, 42);
    PanelDate->SetBevelOuter(bvNone);
    DateTimePickerDay = Make<TDateTimePicker>(PanelDate, "DateTimePickerDay", 4, 3, 200, 21);
    DateTimePickerDay->SetKind(dtkDate);
    DateTimePickerDay->SetDateFormat(dfLong);
    LabelBeginTime = Make<TLabel>(GroupBoxTiming, "LabelBeginTime", 12, 90, 64, 15);
    LabelBeginTime->SetCaption("Begin At : ");
    DateTimePickerBeginTime = Make<TDateTimePicker>(GroupBoxTiming, "DateTimePickerBeginTime", 80, 86, 100, 21);
    DateTimePickerBeginTime->SetKind(dtkTime);
    LabelRecordTime = Make<TLabel>(GroupBoxTiming, "LabelRecordTime", 12, 116, 64, 15);
    LabelRecordTime->SetCaption("Length : ");
    DateTimePickerRecordTime = Make<TDateTimePicker>(GroupBoxTiming, "DateTimePickerRecordTime", 80, 112, 100, 21);
    DateTimePickerRecordTime->SetKind(dtkTime);

    // Camera.
    GroupBoxCamera = Make<TGroupBox>(this, "GroupBoxCamera", 302, 232, 282, 72);
    GroupBoxCamera->SetCaption(captions.Camera);
    ComboBoxChannelNo = Make<TComboBox>(GroupBoxCamera, "ComboBoxChannelNo", 10, 26, 100, 21);
    ComboBoxChannelNo->SetStyle(csDropDownList);
    GroupBoxInterval = Make<TGroupBox>(GroupBoxCamera, "GroupBoxInterval", 120, 10, 154, 54);
    GroupBoxInterval->SetCaption("Interval : ");
    ComboBoxMin = Make<TComboBox>(GroupBoxInterval, "ComboBoxMin", 8, 22, 44, 21);
    ComboBoxMin->SetStyle(csDropDownList);
    LabelMin = Make<TLabel>(GroupBoxInterval, "LabelMin", 55, 26, 22, 15);
    LabelMin->SetCaption("Min");
    ComboBoxSec = Make<TComboBox>(GroupBoxInterval, "ComboBoxSec", 80, 22, 44, 21);
    ComboBoxSec->SetStyle(csDropDownList);
    LabelSec = Make<TLabel>(GroupBoxInterval, "LabelSec", 127, 26, 22, 15);
    LabelSec->SetCaption("Sec");

    // Prefix.
    GroupBoxPrefix = Make<TGroupBox>(this, "GroupBoxPrefix", 302, 308, 282, 64);
    GroupBoxPrefix->SetCaption(captions.Prefix);
    EditHeadLabel = Make<TEdit>(GroupBoxPrefix, "EditHeadLabel", 10, 26, 262, 21);
    EditHeadLabel->SetMaxLength(32);

    // Compression.
    GroupBoxCompression = Make<TGroupBox>(this, "GroupBoxCompression", 6, 376, 578, 68);
    GroupBoxCompression->SetCaption(captions.Compression);
    auto combo = [&](TLabel*& label, const char* labelName, const char* caption, TComboBox*& box, const char* boxName,
                     int left, int labelWidth) {
        label = Make<TLabel>(GroupBoxCompression, labelName, left, 30, labelWidth, 15);
        label->SetCaption(caption);
        box = Make<TComboBox>(GroupBoxCompression, boxName, left + labelWidth, 26, 100, 21);
        box->SetStyle(csDropDownList);
    };
    combo(LabelQuality, "LabelQuality", "Quality : ", ComboBoxQuality, "ComboBoxQuality", 12, 52);
    combo(LabelCprsFormat, "LabelCprsFormat", captions.Format, ComboBoxCprsFormat, "ComboBoxCprsFormat", 186, 48);
    combo(LabelResolution, "LabelResolution", captions.Resolution, ComboBoxResolution, "ComboBoxResolution", 358, 64);
    // The format is never chosen here.
    ComboBoxCprsFormat->SetEnabled(false);

    StatusBarSchedule = Make<TStatusBar>(this, "StatusBarSchedule", 0, 448, 590, 19);
    StatusBarSchedule->SetAlign(alBottom);
    // Panel 0 takes the record count, panel 1 the text for the selected row.
    StatusBarSchedule->AddPanel(120);
    StatusBarSchedule->AddPanel(500, taRightJustify);
}

// Needs the controls to exist. Handlers compare through editor_, so no event may arrive before
// AttachEditor has set it.
void TScheduleEditorForm::ConnectEditorEvents()
{
    ToolButtonNew->OnClick = [this](TObject* s) { ToolButtonNewClick(s); };
    ToolButtonSave->OnClick = [this](TObject* s) { ToolButtonSaveClick(s); };
    ToolButtonDelete->OnClick = [this](TObject* s) { ToolButtonDeleteClick(s); };
    ToolButtonUp->OnClick = [this](TObject* s) { ToolButtonUpClick(s); };
    ToolButtonDown->OnClick = [this](TObject* s) { ToolButtonDownClick(s); };
    ListViewSchedule->OnSelectItem = [this](TObject* s, TListItem* i, bool on) { ListViewScheduleSelectItem(s, i, on); };
    RadioButtonDay->OnClick = [this](TObject* s) { RadioButtonDayClick(s); };
    RadioButtonWeek->OnClick = [this](TObject* s) { RadioButtonWeekClick(s); };
    const TNotifyEvent changed = [this](TObject* s) { DateTimePickerDayChange(s); };
    for (int d = 1; d <= 7; ++d) WeekDayBox(d)->OnClick = changed;
    DateTimePickerDay->OnChange = changed;
    DateTimePickerBeginTime->OnChange = changed;
    DateTimePickerRecordTime->OnChange = changed;
    EditHeadLabel->OnChange = changed;
    ComboBoxChannelNo->OnChange = [this](TObject* s) { ComboBoxChannelNoChange(s); };
    ComboBoxMin->OnChange = [this](TObject* s) { ComboBoxMinChange(s); };
    ComboBoxSec->OnChange = [this](TObject* s) { ComboBoxSecChange(s); };
    ComboBoxQuality->OnChange = [this](TObject* s) { ComboBoxQualityChange(s); };
    ComboBoxCprsFormat->OnChange = [this](TObject* s) { ComboBoxCprsFormatChange(s); };
    ComboBoxResolution->OnChange = [this](TObject* s) { ComboBoxResolutionChange(s); };
}

// The editor keeps references to the rows, table and dialogs, so they are created first and have
// to live as long as it does. It gets its own copy of the names and the amount, but the window
// also keeps the address of cameraAmount for FillChannelList, so the caller's variable has to stay
// alive.
void TScheduleEditorForm::AttachEditor(TQuery* query, const std::vector<std::string>& cameraNames,
                                       const int& cameraAmount)
{
    rows_ = std::make_unique<schedule::ListViewRows>(ListViewSchedule);
    table_ = std::make_unique<schedule::ScheduleTable>(query);
    dialogs_ = std::make_unique<Dialogs>();
    editor_ = std::make_unique<schedule::ScheduleEditor>(*rows_, *table_, *dialogs_);
    editor_->CameraNames = cameraNames;
    editor_->CameraAmount = cameraAmount;
    cameraAmount_ = &cameraAmount;
}

// Runs after CreateEditorControls, because the weekly caption is taken from the radio button; the
// weekday text in the list then starts with the word the window shows. Attention, RecordCount and
// the Status texts are not set here.
void TScheduleEditorForm::LoadEditorTexts()
{
    schedule::EditorTexts& t = Texts();
    t.WeeklyCaption = RadioButtonWeek->Caption();
    t.ZeroLength = "Record time can't be zero!";
    t.NoWeekday = "Please specify recording date in the <Timing/Repeat mode>!";
    t.SaveWhileRecording =
        "Current item is in process of recording! Please stop recording first before modifying it.";
    t.ConfirmUpdate = "Are you sure to override current recording information?";
    t.DeleteWhileRecording = "Current item is in process of recording! Please stop recording first before delete it.";
    t.ConfirmDelete = "Are you sure to delete current recording information?";
    t.Blank = "Blank record";
    t.SelectedFinished = "Current recording has been finished.";
    t.SelectedRecording = "Current item is in process of recording.";
    t.SelectedDisabled = "The channel specified in current reservation doesn't exist!";
}

// Both lists start at 0 and go up by one, so an item's index is its number; EditorValues relies on
// this for the minutes. The default is 0 minutes 5 seconds, and the handler is called directly so
// that it is treated like a user's choice.
void TScheduleEditorForm::FillIntervalCombos()
{
    for (int i = 0; i <= 32; ++i) ComboBoxMin->AddItem(std::to_string(i));
    ComboBoxMin->SetItemIndex(0);
    for (int i = 0; i <= 59; ++i) ComboBoxSec->AddItem(std::to_string(i));
    ComboBoxSec->SetItemIndex(5);
    ComboBoxSecChange(ComboBoxSec);
}

// The values 1, 3 and 1 stand wherever the key or one of its values is absent. What is read goes
// straight to the combos as an item index, so their items have to be in the order the stored
// numbers mean.
void TScheduleEditorForm::ReadCompressionSettings()
{
    int quality = 1, format = 3, resolution = 1;
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (reg.OpenKeyReadOnly(kSettingsKey)) {
        if (reg.ValueExists("Quality")) quality = reg.ReadInteger("Quality");
        if (reg.ValueExists("Format")) format = reg.ReadInteger("Format");
        if (reg.ValueExists("Resolution")) resolution = reg.ReadInteger("Resolution");
        reg.CloseKey();
    }
    ComboBoxQuality->SetItemIndex(quality);
    ComboBoxCprsFormat->SetItemIndex(format);
    ComboBoxResolution->SetItemIndex(resolution);
}

// Offers today's date and a start half an hour ahead: at 14:10 the time picker shows 14:40.
void TScheduleEditorForm::ClearForNewRow()
{
    ListViewSchedule->SetSelected(nullptr);
    DateTimePickerDay->SetDate(Date());
    DateTimePickerBeginTime->SetDateTime(Now() + StrToTime("00:30:00"));
}

// ---- The list --------------------------------------------------------------

void TScheduleEditorForm::FillChannelList()
{
    ComboBoxChannelNo->ClearItems();
    // AutoPolling goes first because EditorChanged takes index 0 for polling when there are
    // several cameras. Four cameras give five items, AutoPolling and 1 to 4; a single camera gives
    // only 1.
    if (*cameraAmount_ > 1) {
        ComboBoxChannelNo->AddItem(schedule::kAutoPolling);
        for (int n = 1; n <= *cameraAmount_; ++n) ComboBoxChannelNo->AddItem(std::to_string(n));
    } else {
        ComboBoxChannelNo->AddItem("1");
    }
    ComboBoxChannelNo->SetItemIndex(0);
    // The interval belongs to the polling item, which is now chosen or gone.
    GroupBoxInterval->SetVisible(ComboBoxChannelNo->Text() == schedule::kAutoPolling);
}

// Read back from the combo, so the cameras LoadRows accepts are those the user can choose. The
// AutoPolling item does no harm there, as only camera numbers are looked up.
std::vector<std::string> TScheduleEditorForm::Channels() const
{
    std::vector<std::string> channels;
    for (int i = 0; i < ComboBoxChannelNo->ItemCount(); ++i) channels.push_back(ComboBoxChannelNo->Item(i));
    return channels;
}

void TScheduleEditorForm::LoadSchedule()
{
    ShowRecordCount(editor_->LoadSchedule(Channels()));
    // Has to follow the load, which leaves the status column unset.
    RefreshStatus();
}

void TScheduleEditorForm::ShowRecordCount(int count)
{
    StatusBarSchedule->SetPanelText(0, Texts().RecordCount + std::to_string(count));
}

// Takes 1 for Sunday to 7 for Saturday; another number would read outside the array.
TCheckBox* TScheduleEditorForm::WeekDayBox(int dayOfWeek) const
{
    TCheckBox* const boxes[] = {CheckBoxSunday,   CheckBoxMonday, CheckBoxTuesday, CheckBoxWednesday,
                                CheckBoxThursday, CheckBoxFriday, CheckBoxSaturday};
    return boxes[dayOfWeek - 1];
}

// Reads the boxes even when Once is ticked; Save and EditorChanged then ignore the mask. Monday
// and Wednesday, bits 1 and 3, give 10.
int TScheduleEditorForm::GetWeekDays() const
{
    int mask = 0;
    for (int d = 1; d <= 7; ++d)
        if (WeekDayBox(d)->Checked()) mask |= schedule::WeekdayBit(d);
    return mask;
}

// Sets each box either way, so a mask of 0 clears the ticks of the row shown before.
void TScheduleEditorForm::SetWeekDays(int mask)
{
    for (int d = 1; d <= 7; ++d) WeekDayBox(d)->SetChecked((mask & schedule::WeekdayBit(d)) != 0);
}

std::string TScheduleEditorForm::WeekDaysText(int mask) const
{
    return schedule::WeekDaysText(mask, RadioButtonWeek->Caption());
}

// Statuses are worked out from the rows and the present time. Loading, saving, deleting and
// exchanging each call this once the rows have changed.
void TScheduleEditorForm::RefreshStatus() { schedule::RefreshStatus(*rows_, Texts().Status, Now()); }

// Loads the table into rows of its own, so the visible list and its selection stay put while
// changes by the other program are seen. The statuses have to be worked out before
// HasPendingSchedule looks at the rows.
bool TScheduleEditorForm::TableHasPendingSchedule() const
{
    schedule::ScheduleRowList rows;
    editor_->LoadRows(rows, Channels());
    schedule::RefreshStatus(rows, Texts().Status, Now());
    return schedule::HasPendingSchedule(rows, Texts().Status);
}

bool TScheduleEditorForm::ItemsConflict(TListItem* a, TListItem* b) const
{
    return schedule::ItemsConflict(*rows_, a->Index(), b->Index());
}

int TScheduleEditorForm::GetItemTiming(TListItem* item) const
{
    return schedule::GetItemTiming(*rows_, item->Index(), Now());
}

// ---- The editor --------------------------------------------------------------

int TScheduleEditorForm::SelectedIndex() const
{
    TListItem* item = ListViewSchedule->Selected();
    return item ? item->Index() : -1;
}

// The date and time texts are compared with stored texts, and the length with 00:00:00, so
// DateToStr and TimeToStr have to give the formats named in the EditorValues struct. Otherwise
// unchanged rows would look edited.
schedule::EditorValues TScheduleEditorForm::EditorValues() const
{
    schedule::EditorValues v;
    v.Once = RadioButtonDay->Checked();
    v.WeekDays = GetWeekDays();
    v.DateText = DateToStr(DateTimePickerDay->Date());
    v.BeginText = TimeToStr(DateTimePickerBeginTime->Time());
    v.LengthText = TimeToStr(DateTimePickerRecordTime->Time());
    v.ChannelText = ComboBoxChannelNo->Text();
    v.ChannelIndex = ComboBoxChannelNo->ItemIndex();
    v.Minutes = ComboBoxMin->ItemIndex();
    // The interval combos may still be empty while a window is being made.
    v.Seconds = ComboBoxSec->ItemIndex() >= 0 ? StrToInt(ComboBoxSec->Text()) : 0;
    v.IntervalChanged = intervalEdited_;
    v.PrefixText = EditHeadLabel->Text();
    v.Quality = ComboBoxQuality->ItemIndex();
    v.Format = ComboBoxCprsFormat->ItemIndex();
    v.Resolution = ComboBoxResolution->ItemIndex();
    return v;
}

bool TScheduleEditorForm::EditorChanged() { return editor_->EditorChanged(EditorValues(), SelectedIndex()); }

// The panel covers the weekday boxes, so showing it is what turns the view to a single date.
// Selecting a row calls this directly as well.
void TScheduleEditorForm::RadioButtonDayClick(TObject*)
{
    PanelDate->SetVisible(true);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TScheduleEditorForm::RadioButtonWeekClick(TObject*)
{
    PanelDate->SetVisible(false);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TScheduleEditorForm::DateTimePickerDayChange(TObject*) { ToolButtonSave->SetEnabled(EditorChanged()); }

void TScheduleEditorForm::ComboBoxChannelNoChange(TObject*)
{
    GroupBoxInterval->SetVisible(ComboBoxChannelNo->Text() == schedule::kAutoPolling);
    ToolButtonSave->SetEnabled(EditorChanged());
}

// The flag goes first: while it is false, EditedInterval returns the selected polling row's own
// interval, and the comparison would see no change. ApplyMinimumInterval also runs before the
// comparison, which then judges the combos as they are left.
void TScheduleEditorForm::ComboBoxMinChange(TObject*)
{
    intervalEdited_ = true;
    ApplyMinimumInterval();
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TScheduleEditorForm::ComboBoxQualityChange(TObject*)
{
    // Without a selected row Save stays as it is, since a new record has nothing to differ from.
    if (ListViewSchedule->Selected()) ToolButtonSave->SetEnabled(EditorChanged());
}

void TScheduleEditorForm::ComboBoxCprsFormatChange(TObject*)
{
    CprsFormatChosen();
    if (ListViewSchedule->Selected()) ToolButtonSave->SetEnabled(EditorChanged());
}

void TScheduleEditorForm::ComboBoxResolutionChange(TObject*)
{
    if (ListViewSchedule->Selected()) ToolButtonSave->SetEnabled(EditorChanged());
}

// Handles both the loss and the gain of a selection. For a selected row it copies the row's texts
// into the controls, calling some handlers directly on the way. Those judge a half-filled editor
// and may enable Save, so the buttons are set at the end.
void TScheduleEditorForm::ListViewScheduleSelectItem(TObject*, TListItem* Item, bool Selected)
{
    if (!Selected) {
        ToolButtonNew->SetEnabled(false);
        // With no row selected a save appends a record, so Save is available, while deleting and
        // moving have nothing to act on.
        ToolButtonSave->SetEnabled(true);
        for (TToolButton* b : {ToolButtonDelete, ToolButtonUp, ToolButtonDown}) b->SetEnabled(false);
        StatusBarSchedule->SetPanelText(1, Texts().Blank);
        SelectionCleared();
        return;
    }
    using namespace schedule;
    const int row = Item->Index();
    intervalEdited_ = false;
    // 1.
    if (std::optional<std::string> text = editor_->SelectedStatusText(rows_->SubItem(row, siStatus)))
        StatusBarSchedule->SetPanelText(1, *text);
    // 2.
    const int days = StrToInt(rows_->SubItem(row, siDaysofWeek));
    // For a weekly row the date picker is left alone, as siRecordDate holds the weekday text and
    // not a date StrToDate could read.
    if (days != 0) {
        RadioButtonWeek->SetChecked(true);
        RadioButtonWeekClick(RadioButtonWeek);
    } else {
        RadioButtonDay->SetChecked(true);
        DateTimePickerDay->SetDate(StrToDate(rows_->SubItem(row, siRecordDate)));
        RadioButtonDayClick(RadioButtonDay);
    }
    // 3.
    SetWeekDays(days);
    // 4.
    DateTimePickerBeginTime->SetTime(StrToTime(rows_->SubItem(row, siBeginTime)));
    DateTimePickerRecordTime->SetTime(StrToTime(rows_->SubItem(row, siRecordTime)));
    // 5. The interval combos show a polling row's own interval, so what
    // the window shows is what a save keeps.
    ComboBoxChannelNo->SetItemIndex(ComboBoxChannelNo->IndexOfItem(Item->Caption()));
    if (Item->Caption() == kAutoPolling) {
        const int interval = IntervalFromText(rows_->SubItem(row, siInterval));
        const int minutes = interval / 60;
        // 125 seconds select 2 minutes and 5 seconds. The minutes end at 32, so 2400 seconds,
        // which is 40 minutes, leaves the combos as they were; EditedInterval still returns 2400
        // until the user changes them.
        if (interval >= 0 && minutes < ComboBoxMin->ItemCount()) {
            ComboBoxMin->SetItemIndex(minutes);
            ComboBoxSec->SetItemIndex(ComboBoxSec->IndexOfItem(std::to_string(interval % 60)));
        }
    }
    ComboBoxChannelNoChange(ComboBoxChannelNo);
    // 6.
    EditHeadLabel->SetText(rows_->SubItem(row, siHeadLabel));
    // 7.
    const CprsParts cprs = DecodeCprsSettings(StrToInt(rows_->SubItem(row, siCprsSettings)));
    ComboBoxQuality->SetItemIndex(cprs.Quality);
    // The user cannot change the format, but a save reads it from this combo, so setting it here
    // keeps the row's own.
    ComboBoxCprsFormat->SetItemIndex(cprs.Format);
    ComboBoxResolution->SetItemIndex(cprs.Resolution);
    // 8.
    ToolButtonNew->SetEnabled(true);
    ToolButtonSave->SetEnabled(false);
    ToolButtonDelete->SetEnabled(true);
    ToolButtonUp->SetEnabled(row > 0);
    ToolButtonDown->SetEnabled(row < rows_->Count() - 1);
    RowSelected(row);
}

// Clearing the selection is enough; the deselection branch of ListViewScheduleSelectItem sets the
// buttons and the status line.
void TScheduleEditorForm::ToolButtonNewClick(TObject*) { ListViewSchedule->SetSelected(nullptr); }

// A refused save returns with the editor and buttons as they were, so the user can correct the
// values and try again.
void TScheduleEditorForm::ToolButtonSaveClick(TObject*)
{
    int row = -1;
    switch (editor_->Save(EditorValues(), SelectedIndex(), row)) {
    case schedule::ScheduleEditor::SaveOutcome::Refused:
        return;
    case schedule::ScheduleEditor::SaveOutcome::Updated:
        // Comes before the selection because ListViewScheduleSelectItem takes the status line from
        // the status column, which the save has emptied.
        RefreshStatus();
        ListViewSchedule->SetSelected(rows_->Item(row));
        break;
    case schedule::ScheduleEditor::SaveOutcome::Inserted:
        ListViewSchedule->SetSelected(rows_->Item(row));
        ShowRecordCount(rows_->Count());
        RefreshStatus();
        ListViewSchedule->SetSelected(rows_->Item(row));
        break;
    }
    ToolButtonSave->SetEnabled(false);
}

void TScheduleEditorForm::ToolButtonDeleteClick(TObject*)
{
    if (!editor_->Delete(SelectedIndex())) return;
    ShowRecordCount(rows_->Count());
    RefreshStatus();
}

// An offset of -1 moves the row up and +1 moves it down. Exchange turns down a neighbour outside
// the list, so no range check is needed here.
void TScheduleEditorForm::ExchangeWith(int offset)
{
    const int selected = SelectedIndex();
    if (selected < 0) return;
    const int neighbour = selected + offset;
    if (!editor_->Exchange(selected, neighbour)) return;
    // The selection and the editor follow the moved row.
    ListViewSchedule->SetSelected(rows_->Item(neighbour));
    RefreshStatus();
}

void TScheduleEditorForm::ToolButtonUpClick(TObject*) { ExchangeWith(-1); }

void TScheduleEditorForm::ToolButtonDownClick(TObject*) { ExchangeWith(+1); }
