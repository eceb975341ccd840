// The record-schedule window: the list of the Schedule table with each
// row's status, and the editor of one row below it. The list is the
// working copy of the schedule that the engine, the close query and the
// editor read; the rules and the editor's core are schedule_core's, shared
// with CamWardMate.
#pragma once

#include <memory>
#include <string>

#include "ScheduleEditor.h"
#include "ScheduleListView.h"
#include "vcl/vcl.h"

class TFormScheduleRec : public TForm {
public:
    explicit TFormScheduleRec(TComponent* owner);
    ~TFormScheduleRec() override;

    // ---- Controls -----------------------------------------------------------
    TToolBar* ToolBarSchedule;
    TToolButton* ToolButtonNew;
    TToolButton* ToolButtonSave;
    TToolButton* ToolButtonDelete;
    TToolButton* ToolButtonUp;
    TToolButton* ToolButtonDown;
    TToolButton* ToolButtonOrder;
    TToolButton* ToolButtonClose;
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
    void LoadMessageTexts();
    void FillChannelList();
    void LoadSchedule();
    // The weekday boxes as a mask, bit 0 Sunday .. bit 6 Saturday.
    int GetWeekDays() const;
    void SetWeekDays(int mask);
    std::string WeekDaysText(int mask) const;
    void RefreshStatus();
    bool ItemsConflict(TListItem* a, TListItem* b) const;
    // 2 while the row's window is open, 3 when a once row's has passed,
    // 0 otherwise; on the program's clock.
    int GetItemTiming(TListItem* item) const;
    bool HasPendingSchedule() const;
    bool EditorChanged();

    // ---- Handlers ---------------------------------------------------------------
    void FormCreate(TObject* Sender);
    void FormShow(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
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
    void ToolButtonOrderClick(TObject* Sender);
    void ToolButtonCloseClick(TObject* Sender);

private:
    void CreateControls();
    void ConnectEvents();
    TCheckBox* WeekDayBox(int dayOfWeek) const;  // 1 Sunday .. 7 Saturday
    schedule::EditorValues EditorValues() const;
    int SelectedIndex() const;
    void ExchangeWith(int offset);
    void ShowRecordCount(int count);

    std::unique_ptr<schedule::ListViewRows> rows_;
    std::unique_ptr<schedule::ScheduleTable> table_;
    std::unique_ptr<schedule::ScheduleEditor> editor_;
    class Dialogs;
    std::unique_ptr<Dialogs> dialogs_;
    // The user changed the polling interval since the row was selected.
    bool intervalEdited_ = false;
};
