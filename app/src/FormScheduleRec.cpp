#include "FormScheduleRec.h"

#include "DataModuleMain.h"
#include "FormMain.h"
#include "Globals.h"
#include "SystemCalls.h"

namespace {

constexpr const char* kSettingsKey = "\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0";

template <typename T>
T* Make(TComponent* owner, TWinControl* parent, const char* name, int left, int top, int width, int height)
{
    T* control = new T(owner);
    control->SetName(name);
    control->SetBounds(left, top, width, height);
    control->SetParent(parent);
    return control;
}

}  // namespace

// The application's message boxes, as the editor asks and tells.
class TFormScheduleRec::Dialogs : public schedule::EditorDialogs {
public:
    int MessageBox(std::string_view text, std::string_view caption, unsigned flags) override
    {
        return Application->MessageBox(text, caption, flags);
    }
    void ShowMessage(std::string_view text) override { ::ShowMessage(text); }
};

// ---- Construction ----------------------------------------------------------

TFormScheduleRec::TFormScheduleRec(TComponent* owner) : TForm(owner)
{
    CreateControls();
    rows_ = std::make_unique<schedule::ListViewRows>(ListViewSchedule);
    table_ = std::make_unique<schedule::ScheduleTable>(DataModuleMain->QuerySchedule);
    dialogs_ = std::make_unique<Dialogs>();
    editor_ = std::make_unique<schedule::ScheduleEditor>(*rows_, *table_, *dialogs_);
    editor_->CameraNames = CameraNames;
    editor_->CameraAmount = CameraAmount;

    LoadMessageTexts();
    for (int i = 0; i <= 32; ++i) ComboBoxMin->AddItem(std::to_string(i));
    ComboBoxMin->SetItemIndex(0);
    for (int i = 0; i <= 59; ++i) ComboBoxSec->AddItem(std::to_string(i));
    ComboBoxSec->SetItemIndex(5);
    ComboBoxSecChange(ComboBoxSec);
    ConnectEvents();
}

TFormScheduleRec::~TFormScheduleRec() = default;

void TFormScheduleRec::LoadMessageTexts()
{
    schedule::EditorTexts& t = editor_->Texts;
    // The status texts are the main window's, made before this window.
    t.Status = {TextDisabledCaption, TextFinished, TextRecording, TextDisabled, TextExpired, TextFrozen, TextFine};
    t.Attention = TextAttention;
    t.WeeklyCaption = RadioButtonWeek->Caption();
    t.RecordCount = "Record count : ";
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
    t.SelectedExpired = "This reserved record is already overdue at present.";
    t.SelectedDisabled = "The channel specified in current reservation doesn't exist!";
    t.SelectedFrozen = "Recording time in current reservation is conflicting with one of the above items.";
}

void TFormScheduleRec::CreateControls()
{
    SetName("FormScheduleRec");
    SetCaption("Schedule");
    SetBorderStyle(bsDialog);
    Position = poMainFormCenter;
    SetBounds(0, 0, 590, 467);
    SetFont({"Liberation Sans", 8, clWindowText, 0});

    ToolBarSchedule = Make<TToolBar>(this, this, "ToolBarSchedule", 0, 0, 590, 29);
    ToolBarSchedule->SetAlign(alTop);
    int left = 2;
    auto button = [&](TToolButton*& b, const char* name, const char* caption) {
        b = Make<TToolButton>(this, ToolBarSchedule, name, left, 2, 50, 25);
        b->SetCaption(caption);
        left += 52;
    };
    button(ToolButtonNew, "ToolButtonNew", "New");
    button(ToolButtonSave, "ToolButtonSave", "Save");
    button(ToolButtonDelete, "ToolButtonDelete", "Delete");
    button(ToolButtonUp, "ToolButtonUp", "Up");
    button(ToolButtonDown, "ToolButtonDown", "Down");
    ToolButtonOrder = Make<TToolButton>(this, ToolBarSchedule, "ToolButtonOrder", left, 2, 50, 25);
    button(ToolButtonClose, "ToolButtonClose", "Close");
    ToolButtonNew->SetEnabled(false);
    ToolButtonDelete->SetEnabled(false);
    ToolButtonUp->SetEnabled(false);
    ToolButtonDown->SetEnabled(false);
    ToolButtonOrder->SetEnabled(false);
    ToolButtonOrder->SetVisible(false);

    ListViewSchedule = Make<TListView>(this, this, "ListViewSchedule", 0, 29, 590, 200);
    ListViewSchedule->ViewStyle = vsReport;
    ListViewSchedule->SetReadOnly(true);
    ListViewSchedule->SetRowSelect(true);
    ListViewSchedule->SetMultiSelect(false);
    ListViewSchedule->SetGridLines(true);
    ListViewSchedule->AddColumn("Camera No", 66);
    ListViewSchedule->AddColumn("Interval", 55, taCenter);
    ListViewSchedule->AddColumn("Record Date", 90, taCenter);
    ListViewSchedule->AddColumn("Begin At", 60, taCenter);
    ListViewSchedule->AddColumn("Length", 60, taCenter);
    ListViewSchedule->AddColumn("Status", 50, taCenter);
    ListViewSchedule->AddColumn("Reference File Name", 168, taCenter);

    // Timing.
    GroupBoxTiming = Make<TGroupBox>(this, this, "GroupBoxTiming", 6, 232, 290, 140);
    GroupBoxTiming->SetCaption("Timing / Repeat mode :  ");
    RadioButtonDay = Make<TRadioButton>(this, GroupBoxTiming, "RadioButtonDay", 12, 18, 80, 17);
    RadioButtonDay->SetCaption("Once");
    RadioButtonWeek = Make<TRadioButton>(this, GroupBoxTiming, "RadioButtonWeek", 100, 18, 80, 17);
    RadioButtonWeek->SetCaption("Weekly");
    const struct {
        TCheckBox** box;
        const char* name;
        const char* caption;
    } days[] = {{&CheckBoxSunday, "CheckBoxSunday", "Sun"},       {&CheckBoxMonday, "CheckBoxMonday", "Mon"},
                {&CheckBoxTuesday, "CheckBoxTuesday", "Tue"},    {&CheckBoxWednesday, "CheckBoxWednesday", "Wed"},
                {&CheckBoxThursday, "CheckBoxThursday", "Thu"},  {&CheckBoxFriday, "CheckBoxFriday", "Fri"},
                {&CheckBoxSaturday, "CheckBoxSaturday", "Sat"}};
    for (int i = 0; i < 7; ++i) {
        *days[i].box = Make<TCheckBox>(this, GroupBoxTiming, days[i].name, 12 + i % 4 * 68, 42 + i / 4 * 20, 64, 17);
        (*days[i].box)->SetCaption(days[i].caption);
    }
    // Over the weekday boxes while "Once" is ticked.
    PanelDate = Make<TPanel>(this, GroupBoxTiming, "PanelDate", 8, 38, 276, 42);
    PanelDate->SetBevelOuter(bvNone);
    DateTimePickerDay = Make<TDateTimePicker>(this, PanelDate, "DateTimePickerDay", 4, 3, 200, 21);
    DateTimePickerDay->SetKind(dtkDate);
    DateTimePickerDay->SetDateFormat(dfLong);
    LabelBeginTime = Make<TLabel>(this, GroupBoxTiming, "LabelBeginTime", 12, 90, 64, 15);
    LabelBeginTime->SetCaption("Begin At : ");
    DateTimePickerBeginTime = Make<TDateTimePicker>(this, GroupBoxTiming, "DateTimePickerBeginTime", 80, 86, 100, 21);
    DateTimePickerBeginTime->SetKind(dtkTime);
    LabelRecordTime = Make<TLabel>(this, GroupBoxTiming, "LabelRecordTime", 12, 116, 64, 15);
    LabelRecordTime->SetCaption("Length : ");
    DateTimePickerRecordTime = Make<TDateTimePicker>(this, GroupBoxTiming, "DateTimePickerRecordTime", 80, 112, 100, 21);
    DateTimePickerRecordTime->SetKind(dtkTime);

    // Camera.
    GroupBoxCamera = Make<TGroupBox>(this, this, "GroupBoxCamera", 302, 232, 282, 72);
    GroupBoxCamera->SetCaption("Camera Selection :  ");
    ComboBoxChannelNo = Make<TComboBox>(this, GroupBoxCamera, "ComboBoxChannelNo", 10, 26, 100, 21);
    ComboBoxChannelNo->SetStyle(csDropDownList);
    GroupBoxInterval = Make<TGroupBox>(this, GroupBoxCamera, "GroupBoxInterval", 120, 10, 154, 54);
    GroupBoxInterval->SetCaption("Interval : ");
    ComboBoxMin = Make<TComboBox>(this, GroupBoxInterval, "ComboBoxMin", 8, 22, 44, 21);
    ComboBoxMin->SetStyle(csDropDownList);
    LabelMin = Make<TLabel>(this, GroupBoxInterval, "LabelMin", 55, 26, 22, 15);
    LabelMin->SetCaption("Min");
    ComboBoxSec = Make<TComboBox>(this, GroupBoxInterval, "ComboBoxSec", 80, 22, 44, 21);
    ComboBoxSec->SetStyle(csDropDownList);
    LabelSec = Make<TLabel>(this, GroupBoxInterval, "LabelSec", 127, 26, 22, 15);
    LabelSec->SetCaption("Sec");

    // Prefix.
    GroupBoxPrefix = Make<TGroupBox>(this, this, "GroupBoxPrefix", 302, 308, 282, 64);
    GroupBoxPrefix->SetCaption("Prefix of FileName : ");
    EditHeadLabel = Make<TEdit>(this, GroupBoxPrefix, "EditHeadLabel", 10, 26, 262, 21);
    EditHeadLabel->SetMaxLength(32);

    // Compression.
    GroupBoxCompression = Make<TGroupBox>(this, this, "GroupBoxCompression", 6, 376, 578, 68);
    GroupBoxCompression->SetCaption("Compression Settings :  ");
    auto combo = [&](TLabel*& label, const char* labelName, const char* caption, TComboBox*& box, const char* boxName,
                     int left, int labelWidth) {
        label = Make<TLabel>(this, GroupBoxCompression, labelName, left, 30, labelWidth, 15);
        label->SetCaption(caption);
        box = Make<TComboBox>(this, GroupBoxCompression, boxName, left + labelWidth, 26, 100, 21);
        box->SetStyle(csDropDownList);
    };
    combo(LabelQuality, "LabelQuality", "Quality : ", ComboBoxQuality, "ComboBoxQuality", 12, 52);
    combo(LabelCprsFormat, "LabelCprsFormat", "Format :", ComboBoxCprsFormat, "ComboBoxCprsFormat", 186, 48);
    combo(LabelResolution, "LabelResolution", "Resolution :", ComboBoxResolution, "ComboBoxResolution", 358, 64);
    // The format is never chosen here.
    ComboBoxCprsFormat->SetEnabled(false);

    StatusBarSchedule = Make<TStatusBar>(this, this, "StatusBarSchedule", 0, 448, 590, 19);
    StatusBarSchedule->SetAlign(alBottom);
    StatusBarSchedule->AddPanel(120);
    StatusBarSchedule->AddPanel(500, taRightJustify);
}

void TFormScheduleRec::ConnectEvents()
{
    OnCreate = [this](TObject* s) { FormCreate(s); };
    OnShow = [this](TObject* s) { FormShow(s); };
    OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
    ToolButtonNew->OnClick = [this](TObject* s) { ToolButtonNewClick(s); };
    ToolButtonSave->OnClick = [this](TObject* s) { ToolButtonSaveClick(s); };
    ToolButtonDelete->OnClick = [this](TObject* s) { ToolButtonDeleteClick(s); };
    ToolButtonUp->OnClick = [this](TObject* s) { ToolButtonUpClick(s); };
    ToolButtonDown->OnClick = [this](TObject* s) { ToolButtonDownClick(s); };
    ToolButtonOrder->OnClick = [this](TObject* s) { ToolButtonOrderClick(s); };
    ToolButtonClose->OnClick = [this](TObject* s) { ToolButtonCloseClick(s); };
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

// ---- Creation and loading ----------------------------------------------------

void TFormScheduleRec::FormCreate(TObject*)
{
    // 1.
    RadioButtonDay->SetChecked(true);
    DateTimePickerDay->SetDate(Date());
    // 2.
    for (const std::string& name : QualityNames) ComboBoxQuality->AddItem(name);
    for (const std::string& name : FormatNames) ComboBoxCprsFormat->AddItem(name);
    for (const TResolution& r : ResolutionTable)
        ComboBoxResolution->AddItem(std::to_string(r.Width) + "*" + std::to_string(r.Height));
    // 3.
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
    // 4.
    WeekDayBox(DayOfWeek(Date()))->SetChecked(true);
    // 5.
    DateTimePickerBeginTime->SetDateTime(Now() + StrToTime("00:30:00"));
    // 6.
    FillChannelList();
    LoadSchedule();
}

void TFormScheduleRec::FillChannelList()
{
    ComboBoxChannelNo->ClearItems();
    if (CameraAmount > 1) {
        ComboBoxChannelNo->AddItem(schedule::kAutoPolling);
        for (int n = 1; n <= CameraAmount; ++n) ComboBoxChannelNo->AddItem(std::to_string(n));
    } else {
        ComboBoxChannelNo->AddItem("1");
    }
    ComboBoxChannelNo->SetItemIndex(0);
    // The interval belongs to the polling item, which is now chosen or gone.
    GroupBoxInterval->SetVisible(ComboBoxChannelNo->Text() == schedule::kAutoPolling);
}

void TFormScheduleRec::LoadSchedule()
{
    std::vector<std::string> channels;
    for (int i = 0; i < ComboBoxChannelNo->ItemCount(); ++i) channels.push_back(ComboBoxChannelNo->Item(i));
    ShowRecordCount(editor_->LoadSchedule(channels));
    RefreshStatus();
}

void TFormScheduleRec::ShowRecordCount(int count)
{
    StatusBarSchedule->SetPanelText(0, editor_->Texts.RecordCount + std::to_string(count));
}

// ---- Rules -------------------------------------------------------------------

TCheckBox* TFormScheduleRec::WeekDayBox(int dayOfWeek) const
{
    TCheckBox* const boxes[] = {CheckBoxSunday,   CheckBoxMonday, CheckBoxTuesday, CheckBoxWednesday,
                                CheckBoxThursday, CheckBoxFriday, CheckBoxSaturday};
    return boxes[dayOfWeek - 1];
}

int TFormScheduleRec::GetWeekDays() const
{
    int mask = 0;
    for (int d = 1; d <= 7; ++d)
        if (WeekDayBox(d)->Checked()) mask |= schedule::WeekdayBit(d);
    return mask;
}

void TFormScheduleRec::SetWeekDays(int mask)
{
    for (int d = 1; d <= 7; ++d) WeekDayBox(d)->SetChecked((mask & schedule::WeekdayBit(d)) != 0);
}

std::string TFormScheduleRec::WeekDaysText(int mask) const { return schedule::WeekDaysText(mask, RadioButtonWeek->Caption()); }

void TFormScheduleRec::RefreshStatus() { schedule::RefreshStatus(*rows_, editor_->Texts.Status, Now()); }

bool TFormScheduleRec::ItemsConflict(TListItem* a, TListItem* b) const
{
    return schedule::ItemsConflict(*rows_, a->Index(), b->Index());
}

int TFormScheduleRec::GetItemTiming(TListItem* item) const { return schedule::GetItemTiming(*rows_, item->Index(), Now()); }

bool TFormScheduleRec::HasPendingSchedule() const { return schedule::HasPendingSchedule(*rows_, editor_->Texts.Status); }

// ---- Editor --------------------------------------------------------------------

int TFormScheduleRec::SelectedIndex() const
{
    TListItem* item = ListViewSchedule->Selected();
    return item ? item->Index() : -1;
}

schedule::EditorValues TFormScheduleRec::EditorValues() const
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
    v.Seconds = StrToInt(ComboBoxSec->Text());
    v.IntervalChanged = intervalEdited_;
    v.PrefixText = EditHeadLabel->Text();
    v.Quality = ComboBoxQuality->ItemIndex();
    v.Format = ComboBoxCprsFormat->ItemIndex();
    v.Resolution = ComboBoxResolution->ItemIndex();
    return v;
}

bool TFormScheduleRec::EditorChanged() { return editor_->EditorChanged(EditorValues(), SelectedIndex()); }

void TFormScheduleRec::RadioButtonDayClick(TObject*)
{
    PanelDate->SetVisible(true);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormScheduleRec::RadioButtonWeekClick(TObject*)
{
    PanelDate->SetVisible(false);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormScheduleRec::DateTimePickerDayChange(TObject*) { ToolButtonSave->SetEnabled(EditorChanged()); }

void TFormScheduleRec::ComboBoxChannelNoChange(TObject*)
{
    GroupBoxInterval->SetVisible(ComboBoxChannelNo->Text() == schedule::kAutoPolling);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormScheduleRec::ComboBoxMinChange(TObject*)
{
    intervalEdited_ = true;
    if (ComboBoxMin->ItemIndex() == 0 && ComboBoxSec->ItemIndex() == 0) ComboBoxSec->SetItemIndex(1);
    // A four-monitor switch needs the main window's 1200 ms placement tick.
    if (FormMain && FormMain->RadioButtonFour->Checked() && ComboBoxMin->ItemIndex() == 0 &&
        ComboBoxSec->ItemIndex() == 1)
        ComboBoxSec->SetItemIndex(2);
    ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormScheduleRec::ComboBoxQualityChange(TObject*)
{
    if (ListViewSchedule->Selected()) ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormScheduleRec::ComboBoxCprsFormatChange(TObject*)
{
    if (ListViewSchedule->Selected()) ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormScheduleRec::ComboBoxResolutionChange(TObject*)
{
    if (ListViewSchedule->Selected()) ToolButtonSave->SetEnabled(EditorChanged());
}

void TFormScheduleRec::ListViewScheduleSelectItem(TObject*, TListItem* Item, bool Selected)
{
    if (!Selected) {
        ToolButtonNew->SetEnabled(false);
        ToolButtonSave->SetEnabled(true);
        for (TToolButton* b : {ToolButtonDelete, ToolButtonUp, ToolButtonDown, ToolButtonOrder}) b->SetEnabled(false);
        StatusBarSchedule->SetPanelText(1, editor_->Texts.Blank);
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
    ComboBoxCprsFormat->SetItemIndex(cprs.Format);
    ComboBoxResolution->SetItemIndex(cprs.Resolution);
    // 8.
    ToolButtonNew->SetEnabled(true);
    ToolButtonSave->SetEnabled(false);
    ToolButtonDelete->SetEnabled(true);
    ToolButtonUp->SetEnabled(row > 0);
    ToolButtonDown->SetEnabled(row < rows_->Count() - 1);
    ToolButtonOrder->SetEnabled(true);
}

void TFormScheduleRec::ToolButtonNewClick(TObject*) { ListViewSchedule->SetSelected(nullptr); }

void TFormScheduleRec::ToolButtonSaveClick(TObject*)
{
    int row = -1;
    switch (editor_->Save(EditorValues(), SelectedIndex(), row)) {
    case schedule::ScheduleEditor::SaveOutcome::Refused:
        return;
    case schedule::ScheduleEditor::SaveOutcome::Updated:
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

void TFormScheduleRec::ToolButtonDeleteClick(TObject*)
{
    if (!editor_->Delete(SelectedIndex())) return;
    ShowRecordCount(rows_->Count());
    RefreshStatus();
}

void TFormScheduleRec::ExchangeWith(int offset)
{
    const int selected = SelectedIndex();
    if (selected < 0) return;
    const int neighbour = selected + offset;
    if (!editor_->Exchange(selected, neighbour)) return;
    // The selection and the editor follow the moved row.
    ListViewSchedule->SetSelected(rows_->Item(neighbour));
    RefreshStatus();
}

void TFormScheduleRec::ToolButtonUpClick(TObject*) { ExchangeWith(-1); }

void TFormScheduleRec::ToolButtonDownClick(TObject*) { ExchangeWith(+1); }

void TFormScheduleRec::ToolButtonOrderClick(TObject*) {}

void TFormScheduleRec::ToolButtonCloseClick(TObject*) { Close(); }

void TFormScheduleRec::FormShow(TObject*)
{
    ListViewSchedule->SetSelected(nullptr);
    DateTimePickerDay->SetDate(Date());
    DateTimePickerBeginTime->SetDateTime(Now() + StrToTime("00:30:00"));
}

void TFormScheduleRec::FormClose(TObject*, TCloseAction&)
{
    SetWindowPos(Handle(), HWND_NOTOPMOST, Left(), Top(), Width(), Height(), SWP_SHOWWINDOW);
}
