// The schedule list and its row editor as a window: CamWard's schedule
// window (TFormScheduleRec) and CamWardMate's main window (TFormMain) are
// both this form with their own frame around it.
//
// The base builds the shared controls, binds their events and runs every
// editor handler: row selection, the once/weekly buttons, the weekday boxes
// and pickers, the camera, interval and compression combos, New, Save,
// Delete, Up and Down, and the list's loading and statuses. A program's form
//   - must: call CreateEditToolBar and add its own buttons, then
//     CreateEditorControls with its captions; call AttachEditor with its
//     schedule query and tables before the first list or editor call; fill
//     the editor's texts (LoadEditorTexts, then its own into Texts()); call ConnectEditorEvents; and override
//     ApplyMinimumInterval, its rule for the shortest polling interval;
//   - may: override CprsFormatChosen (run before the save rule when the
//     format combo changes), SelectionCleared and RowSelected (run last in
//     the list's deselect and select events) for its own buttons and fields.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ScheduleEditor.h"
#include "ScheduleListView.h"
#include "bde/dbtables.h"
#include "vcl/vcl.h"

// The captions that differ between the programs' windows.
struct TScheduleEditorCaptions {
    std::array<const char*, 7> Columns;
    const char* Timing;
    const char* Once;
    const char* Weekly;
    std::array<const char*, 7> Days;  // Sunday .. Saturday
    bool WeekFromMonday;              // the boxes run Monday .. Sunday
    const char* Camera;
    const char* Prefix;
    const char* Compression;
    const char* Format;
    const char* Resolution;
};

class TScheduleEditorForm : public TForm {
public:
    ~TScheduleEditorForm() override;

    // ---- Controls -----------------------------------------------------------
    TToolButton* ToolButtonNew;
    TToolButton* ToolButtonSave;
    TToolButton* ToolButtonDelete;
    TToolButton* ToolButtonUp;
    TToolButton* ToolButtonDown;
    TListView* ListViewSchedule;

    TGroupBox* GroupBoxTiming;
    TRadioButton* RadioButtonDay;
    TRadioButton* RadioButtonWeek;
    TCheckBox* CheckBoxSunday;
    TCheckBox* CheckBoxMonday;
    TCheckBox* CheckBoxTuesday;
    TCheckBox* CheckBoxWednesday;
    TCheckBox* CheckBoxThursday;
    TCheckBox* CheckBoxFriday;
    TCheckBox* CheckBoxSaturday;
    TPanel* PanelDate;
    TDateTimePicker* DateTimePickerDay;
    TLabel* LabelBeginTime;
    TDateTimePicker* DateTimePickerBeginTime;
    TLabel* LabelRecordTime;
    TDateTimePicker* DateTimePickerRecordTime;

    TGroupBox* GroupBoxCamera;
    TComboBox* ComboBoxChannelNo;
    TGroupBox* GroupBoxInterval;
    TComboBox* ComboBoxMin;
    TLabel* LabelMin;
    TComboBox* ComboBoxSec;
    TLabel* LabelSec;

    TGroupBox* GroupBoxPrefix;
    TEdit* EditHeadLabel;

    TGroupBox* GroupBoxCompression;
    TLabel* LabelQuality;
    TComboBox* ComboBoxQuality;
    TLabel* LabelCprsFormat;
    TComboBox* ComboBoxCprsFormat;
    TLabel* LabelResolution;
    TComboBox* ComboBoxResolution;

    TStatusBar* StatusBarSchedule;

    // ---- Operations -----------------------------------------------------------
    void FillChannelList();
    void LoadSchedule();
    // The weekday boxes as a mask, bit 0 Sunday .. bit 6 Saturday.
    int GetWeekDays() const;
    void SetWeekDays(int mask);
    std::string WeekDaysText(int mask) const;
    void RefreshStatus();
    // Whether a row of the table, as it stands now, waits for its window:
    // the rows read afresh (the other program may have booked or deleted
    // some since this list was loaded) and judged by the list's rules, with
    // this window's cameras and texts. The list is left as it is.
    bool TableHasPendingSchedule() const;
    bool ItemsConflict(TListItem* a, TListItem* b) const;
    // 2 while the row's window is open, 3 when a once row's has passed,
    // 0 otherwise; on the program's clock.
    int GetItemTiming(TListItem* item) const;
    bool EditorChanged();

    // ---- Handlers ---------------------------------------------------------------
    void RadioButtonDayClick(TObject* Sender);
    void RadioButtonWeekClick(TObject* Sender);
    // The weekday boxes, the three pickers and the prefix share it.
    void DateTimePickerDayChange(TObject* Sender);
    void ComboBoxChannelNoChange(TObject* Sender);
    void ComboBoxMinChange(TObject* Sender);
    void ComboBoxSecChange(TObject* Sender) { ComboBoxMinChange(Sender); }
    void ComboBoxQualityChange(TObject* Sender);
    void ComboBoxCprsFormatChange(TObject* Sender);
    void ComboBoxResolutionChange(TObject* Sender);
    void ListViewScheduleSelectItem(TObject* Sender, TListItem* Item, bool Selected);
    void ToolButtonNewClick(TObject* Sender);
    void ToolButtonSaveClick(TObject* Sender);
    void ToolButtonDeleteClick(TObject* Sender);
    void ToolButtonUpClick(TObject* Sender);
    void ToolButtonDownClick(TObject* Sender);

protected:
    explicit TScheduleEditorForm(TComponent* owner);

    template <typename T>
    T* Make(TWinControl* parent, const char* name, int left, int top, int width, int height)
    {
        return vcl::MakeControl<T>(this, parent, name, left, top, width, height);
    }

    // The window's size and font, and its tool bar with New, Save, Delete,
    // Up and Down from the left, New and Delete disabled; returns where the
    // program's next button goes.
    int CreateEditToolBar(TToolBar*& bar, const char* name);
    // The list, the editor's groups and the status bar.
    void CreateEditorControls(const TScheduleEditorCaptions& captions);
    void ConnectEditorEvents();
    // `cameraAmount` is the program's setting, read whenever the camera
    // list is filled.
    void AttachEditor(TQuery* query, const std::vector<std::string>& cameraNames, const int& cameraAmount);
    // The editor's texts that both programs show alike, and the weekly
    // caption; a program's LoadMessageTexts sets the rest after these.
    void LoadEditorTexts();
    schedule::EditorTexts& Texts() { return editor_->Texts; }
    const schedule::EditorTexts& Texts() const { return editor_->Texts; }

    // Minutes "0".."32" (0 chosen), seconds "0".."59" (5 chosen), then the
    // minimum-interval rule once.
    void FillIntervalCombos();
    // The compression combos filled and chosen from the settings key, today's
    // weekday ticked, the begin time half an hour ahead.
    template <typename Resolutions>
    void SetCreationDefaults(const std::vector<std::string>& qualities, const std::vector<std::string>& formats,
                             const Resolutions& resolutions)
    {
        for (const std::string& name : qualities) ComboBoxQuality->AddItem(name);
        for (const std::string& name : formats) ComboBoxCprsFormat->AddItem(name);
        for (const auto& r : resolutions)
            ComboBoxResolution->AddItem(std::to_string(r.Width) + "*" + std::to_string(r.Height));
        ReadCompressionSettings();
        WeekDayBox(DayOfWeek(Date()))->SetChecked(true);
        DateTimePickerBeginTime->SetDateTime(Now() + StrToTime("00:30:00"));
    }
    // Quality, Format and Resolution from the settings key (1, 3, 1 when
    // missing) into the compression combos.
    void ReadCompressionSettings();
    // Each show opens the editor on a new row: nothing selected, today, a
    // begin time half an hour ahead.
    void ClearForNewRow();

    // The program's shortest polling interval, applied to the interval
    // combos.
    virtual void ApplyMinimumInterval() = 0;
    virtual void CprsFormatChosen() {}
    virtual void SelectionCleared() {}
    virtual void RowSelected(int /*row*/) {}

    TCheckBox* WeekDayBox(int dayOfWeek) const;  // 1 Sunday .. 7 Saturday
    int SelectedIndex() const;
    void ShowRecordCount(int count);

    std::unique_ptr<schedule::ListViewRows> rows_;

private:
    schedule::EditorValues EditorValues() const;
    // The camera combo's items: the cameras a row may name.
    std::vector<std::string> Channels() const;
    void ExchangeWith(int offset);

    std::unique_ptr<schedule::ScheduleTable> table_;
    class Dialogs;
    std::unique_ptr<Dialogs> dialogs_;
    std::unique_ptr<schedule::ScheduleEditor> editor_;
    const int* cameraAmount_ = nullptr;
    // The user changed the polling interval since the row was selected.
    bool intervalEdited_ = false;
};
