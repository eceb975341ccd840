// The schedule rows of a window's list view: the rules and the editor read
// and write the list items themselves, so the engine, the editor and the
// list on screen share one working copy. For windows only (it needs the
// form library); schedule_core itself has no widgets.
#pragma once

#include "ScheduleRules.h"
#include "vcl/comctrls.h"

namespace schedule {

class ListViewRows : public ScheduleRows {
public:
    explicit ListViewRows(TListView* view) : view_(view) {}

    int Count() const override { return view_->Items()->Count(); }
    std::string Caption(int row) const override { return Item(row)->Caption(); }
    void SetCaption(int row, std::string_view text) override { Item(row)->SetCaption(text); }
    std::string SubItem(int row, int index) const override { return Item(row)->SubItems()->Strings(index); }
    void SetSubItem(int row, int index, std::string_view text) override { Item(row)->SubItems()->SetString(index, text); }
    int Add() override
    {
        TListItem* item = view_->Items()->Add();
        for (int i = 0; i < kSubItemCount; ++i) item->SubItems()->Add("");
        return item->Index();
    }
    void Delete(int row) override { view_->Items()->Delete(row); }
    void Clear() override { view_->Items()->Clear(); }

    TListItem* Item(int row) const { return view_->Items()->Item(row); }

private:
    TListView* view_;
};

}  // namespace schedule
