#include "FormScheduleRec.h"

#include "DataModuleMain.h"
#include "FormMain.h"
#include "Globals.h"
#include "SystemCalls.h"

// ---- Construction ----------------------------------------------------------

TFormScheduleRec::TFormScheduleRec(TComponent* owner) : TScheduleEditorForm(owner)
{
    CreateControls();
    AttachEditor(DataModuleMain->QuerySchedule, CameraNames, CameraAmount);
    LoadMessageTexts();
    FillIntervalCombos();
    ConnectEvents();
}

TFormScheduleRec::~TFormScheduleRec() = default;

void TFormScheduleRec::LoadMessageTexts()
{
    LoadEditorTexts();
    schedule::EditorTexts& t = Texts();
    // The status texts are the main window's, made before this window.
    t.Status = {TextDisabledCaption, TextFinished, TextRecording, TextDisabled, TextExpired, TextFrozen, TextFine};
    t.Attention = TextAttention;
    t.RecordCount = "Record count : ";
    t.SelectedExpired = "This reserved record is already overdue at present.";
    t.SelectedFrozen = "Recording time in current reservation is conflicting with one of the above items.";
}

void TFormScheduleRec::CreateControls()
{
    SetName("FormScheduleRec");
    SetCaption("Schedule");
    SetBorderStyle(bsDialog);
    Position = poMainFormCenter;

    const int left = CreateEditToolBar(ToolBarSchedule, "ToolBarSchedule");
    // Hidden, so Close takes its place.
    ToolButtonOrder = Make<TToolButton>(ToolBarSchedule, "ToolButtonOrder", left, 2, 50, 25);
    ToolButtonClose = Make<TToolButton>(ToolBarSchedule, "ToolButtonClose", left, 2, 50, 25);
    ToolButtonClose->SetCaption("Close");
    ToolButtonUp->SetEnabled(false);
    ToolButtonDown->SetEnabled(false);
    ToolButtonOrder->SetEnabled(false);
    ToolButtonOrder->SetVisible(false);

    CreateEditorControls({
        .Columns = {"Camera No", "Interval", "Record Date", "Begin At", "Length", "Status", "Reference File Name"},
        .Timing = "Timing / Repeat mode :  ",
        .Once = "Once",
        .Weekly = "Weekly",
        .Days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
        .WeekFromMonday = false,
        .Camera = "Camera Selection :  ",
        .Prefix = "Prefix of FileName : ",
        .Compression = "Compression Settings :  ",
        .Format = "Format :",
        .Resolution = "Resolution :",
    });
}

void TFormScheduleRec::ConnectEvents()
{
    OnCreate = [this](TObject* s) { FormCreate(s); };
    OnShow = [this](TObject* s) { FormShow(s); };
    OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
    ToolButtonOrder->OnClick = [this](TObject* s) { ToolButtonOrderClick(s); };
    ToolButtonClose->OnClick = [this](TObject* s) { ToolButtonCloseClick(s); };
    ConnectEditorEvents();
}

// ---- Creation ------------------------------------------------------------------

void TFormScheduleRec::FormCreate(TObject*)
{
    RadioButtonDay->SetChecked(true);
    DateTimePickerDay->SetDate(Date());
    SetCreationDefaults(QualityNames, FormatNames, ResolutionTable);
    FillChannelList();
    LoadSchedule();
}

// The close decides whether CamWardMate stays for the rows to come, and
// CamWardMate books rows in the table while CamWard runs, past this list.
// Should the table not answer, the list is the best knowledge left: the
// window still closes.
bool TFormScheduleRec::HasPendingSchedule() const
{
    try {
        return TableHasPendingSchedule();
    } catch (const std::exception&) {
        return schedule::HasPendingSchedule(*rows_, Texts().Status);
    }
}

// ---- This window's part of the editor ----------------------------------------------

void TFormScheduleRec::ApplyMinimumInterval()
{
    if (ComboBoxMin->ItemIndex() == 0 && ComboBoxSec->ItemIndex() == 0) ComboBoxSec->SetItemIndex(1);
    // A four-monitor switch needs the main window's 1200 ms placement tick.
    if (FormMain && FormMain->RadioButtonFour->Checked() && ComboBoxMin->ItemIndex() == 0 &&
        ComboBoxSec->ItemIndex() == 1)
        ComboBoxSec->SetItemIndex(2);
}

// Order follows the selection as Delete does, though it stays hidden.
void TFormScheduleRec::SelectionCleared() { ToolButtonOrder->SetEnabled(false); }

void TFormScheduleRec::RowSelected(int) { ToolButtonOrder->SetEnabled(true); }

void TFormScheduleRec::ToolButtonOrderClick(TObject*) {}

void TFormScheduleRec::ToolButtonCloseClick(TObject*) { Close(); }

void TFormScheduleRec::FormShow(TObject*) { ClearForNewRow(); }

void TFormScheduleRec::FormClose(TObject*, TCloseAction&)
{
    SetWindowPos(Handle(), HWND_NOTOPMOST, Left(), Top(), Width(), Height(), SWP_SHOWWINDOW);
}
