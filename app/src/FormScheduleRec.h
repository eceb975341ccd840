// The record-schedule window: the list of the Schedule table with each
// row's status, and the editor of one row below it. The list is the
// working copy of the schedule that the engine, the close query and the
// editor read; the list and editor are TScheduleEditorForm's, shared with
// CamWardMate. This window adds its frame: the Order and Close buttons,
// CamWard's texts and captions, the four-monitor interval rule and the
// way out of the top-most band.
#pragma once

#include <string>

#include "ScheduleEditorForm.h"

class TFormScheduleRec : public TScheduleEditorForm {
public:
    explicit TFormScheduleRec(TComponent* owner);
    ~TFormScheduleRec() override;

    // ---- Controls -----------------------------------------------------------
    TToolBar* ToolBarSchedule;
    TToolButton* ToolButtonOrder;
    TToolButton* ToolButtonClose;

    // ---- Operations -----------------------------------------------------------
    void LoadMessageTexts();
    // A row of the table waits for its window (the close query's question).
    bool HasPendingSchedule() const;

    // ---- Handlers ---------------------------------------------------------------
    void FormCreate(TObject* Sender);
    void FormShow(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
    void ToolButtonOrderClick(TObject* Sender);
    void ToolButtonCloseClick(TObject* Sender);

protected:
    void ApplyMinimumInterval() override;
    void SelectionCleared() override;
    void RowSelected(int row) override;

private:
    void CreateControls();
    void ConnectEvents();
};
