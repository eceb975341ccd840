// The record-log window: every recording (page "Record files") and every
// still picture (page "Capture files") in the order of the RecordLog table,
// the oldest first. A row's image is its state: 0 picture deleted,
// 1 picture, 2 recording deleted, 3 recording. The storage rules delete
// files through these lists.
#pragma once

#include <string>
#include <string_view>

#include "vcl/vcl.h"

class TRecordLog : public TForm {
public:
    explicit TRecordLog(TComponent* owner);

    TPageControl* PageControlLog;
    TTabSheet* TabRecord;
    TListView* ListViewRec;
    TButton* BtnClear;
    TButton* BtnExit;
    TTabSheet* TabCapture;
    TListView* ListViewBmp;
    TButton* BtnClear2;
    TButton* BtnExit2;
    TImageList* ImageListSateType;

    void FormCreate(TObject* Sender);
    // Refills both lists from the table.
    void LoadLog();
    // Deletes every file of the list and the list's rows of the table.
    void ClearLog(TListView* list);

    void BtnClearClick(TObject* Sender);
    void BtnClear2Click(TObject* Sender);
    void BtnExitClick(TObject* Sender);
    void ListViewRecDblClick(TObject* Sender);
    void ListViewBmpDblClick(TObject* Sender);

private:
    void MakeStateImages();
};

// A log row's date-and-time text, 2024-05-01 13:05:09, to the second.
std::string LogDateTimeText(TDateTime value);
// The seconds since the start of the day count of such a text; false for
// any other text.
bool ParseLogDateTime(std::string_view text, long long& seconds);
// `value` in whole seconds, rounded to the nearest.
long long LogSeconds(TDateTime value);

// Sub-item `index` of a list row, empty when the row has none.
std::string SubItemText(const TListItem* item, int index);
