/*
 * Keeps the RecordLog table, the two lists of the log window and the main window's recent list in
 * step. New entries go to the table first and then into the lists; a reload reads the table back.
 * All statements pass through the one query of the data module, so starting one closes the result
 * of the one before. A row's image number equals its State, and a deleted file's number is one
 * below its Type; the SQL, the pictures and the open and mark steps all rely on this.
 */
#include "RecordLog.h"

#include <cmath>
#include <cstdio>

#include <QImage>
#include <QPainter>

#include "DataModuleMain.h"
#include "FormMain.h"
#include "FormProperties.h"
#include "Globals.h"
#include "SystemCalls.h"

namespace {

constexpr const char* kClearRecordText =
    "After clearing this list,all of your record files will be deleted, are you sure to clear? ";
constexpr const char* kClearCaptureText =
    "After clearing this list,all of your capture files will be deleted, are you sure to clear? ";

// A file is marked deleted on the rows that still call it present, and only
// on those of its own folder: a file of the same name elsewhere is another
// file, and a row already marked must not drop below its deleted state.
constexpr const char* kMarkDeletedSql =
    "Update RecordLog Set State = State - 1 Where FileName = :FileName And FilePath = :FilePath And State = Type";

// Only loads the statement; the caller then sets its parameters and calls Open for a Select or
// ExecSQL for a change. The Close comes first because the query is shared and LoadLog leaves its
// result open.
void Run(TQuery* q, const std::string& sql)
{
    q->Close();
    q->SQL()->Clear();
    q->SQL()->Add(sql);
}

// The order of `subItems` is fixed by its readers: 0 is the folder (FilePathOf), 1 the
// description, 2 the finish time (the sort of the recent list). The log window's lists add the
// begin time as 3.
TListItem* AddRow(TListView* list, const std::string& caption, const std::vector<std::string>& subItems, int image)
{
    TListItem* item = list->Items()->Add();
    item->SetCaption(caption);
    // One redraw of the row for all its texts, and its picture made once.
    item->SubItems()->BeginUpdate();
    for (const std::string& text : subItems) item->SubItems()->Add(text);
    item->SubItems()->EndUpdate();
    item->SetImageIndex(image);
    return item;
}

std::string FilePathOf(const TListItem* item) { return SubItemText(item, 0) + "\\" + item->Caption(); }

}  // namespace

// ---- Date-and-time texts of the log ------------------------------------------

long long LogSeconds(TDateTime value) { return std::llround(value * 86400.0); }

// Rounds to whole seconds once and splits the result with integers, so a time a fraction below
// midnight becomes 00:00:00 of the next day, never a 60th second. The fixed width with leading
// zeros makes text order equal time order, which the recent list's SQL and its compare handler
// depend on.
std::string LogDateTimeText(TDateTime value)
{
    long long seconds = LogSeconds(value);
    // Rounds down for times before day 0 too, which keeps `rest` within 0 to 86399: -1 second
    // gives day -1 and rest 86399, that is 23:59:59 of the day before.
    long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    long long rest = seconds - days * 86400;
    int year, month, day;
    DecodeDate(static_cast<TDateTime>(days), year, month, day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, static_cast<int>(rest / 3600),
                  static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
    return text;
}

// Checks the shape first, so that the numbers can then be cut from fixed positions, and the ranges
// after. `seconds` is written only on success; a caller that ignores the result must set it
// beforehand.
bool ParseLogDateTime(std::string_view text, long long& seconds)
{
    // 2024-05-01 13:05:09: digits where digits belong, nothing else.
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
    if (text.size() != kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A 'd' in the shape stands for a digit; the dashes, colons and the space must match as
        // they are.
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    auto number = [&](size_t at, size_t length) {
        int n = 0;
        for (size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    TDateTime day;
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The date's own rules, such as the days of a month, are left to TryEncodeDate; the hour,
    // minute and second are tested here.
    if (!TryEncodeDate(number(0, 4), number(5, 2), number(8, 2), day) || hour > 23 || minute > 59 || second > 59)
        return false;
    // Gives the same scale as LogSeconds. The time 13:05:09 adds 46800 + 300 + 9 = 47109 to the
    // day's seconds.
    seconds = std::llround(day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::string SubItemText(const TListItem* item, int index)
{
    return index < item->SubItems()->Count() ? (*item->SubItems())[index] : std::string();
}

// ---- The log window -----------------------------------------------------------

TRecordLog::TRecordLog(TComponent* owner) : TForm(owner)
{
    SetName("RecordLog");
    SetCaption("RecordLog");
    SetBorderStyle(bsDialog);
    Position = poMainFormCenter;
    SetBounds(0, 0, 480, 340);

    // The image list has to exist before the pages are built, because each list is given it there.
    ImageListSateType = new TImageList(this);
    ImageListSateType->Name = "ImageListSateType";
    MakeStateImages();

    PageControlLog = new TPageControl(this);
    PageControlLog->SetName("PageControlLog");
    PageControlLog->SetAlign(alClient);
    PageControlLog->SetParent(this);
    // Builds one page and stores its list and buttons through the reference parameters, so both
    // pages get the same layout while the members still differ. Everything is owned by the form;
    // SetParent only places it.
    auto page = [this](const char* name, const char* caption, TListView*& list, const char* listName, TButton*& clear,
                       const char* clearName, TButton*& exit, const char* exitName) {
        auto* tab = new TTabSheet(this);
        tab->SetName(name);
        tab->SetCaption(caption);
        tab->SetPageControl(PageControlLog);
        list = new TListView(this);
        list->SetName(listName);
        list->SetBounds(4, 4, 464, 250);
        list->AddColumn("File name", 170);
        list->AddColumn("File path", 280);
        list->SetReadOnly(true);
        list->SetRowSelect(true);
        list->SetGridLines(true);
        list->SetSmallImages(ImageListSateType);
        list->SetParent(tab);
        clear = new TButton(this);
        clear->SetName(clearName);
        clear->SetCaption("Clear");
        clear->SetBounds(300, 262, 75, 25);
        clear->SetParent(tab);
        exit = new TButton(this);
        exit->SetName(exitName);
        exit->SetCaption("Exit");
        exit->SetBounds(386, 262, 75, 25);
        exit->SetParent(tab);
        return tab;
    };
    TabRecord = page("TabRecord", "Record files", ListViewRec, "ListViewRec", BtnClear, "BtnClear", BtnExit, "BtnExit");
    TabCapture =
        page("TabCapture", "Capture files", ListViewBmp, "ListViewBmp", BtnClear2, "BtnClear2", BtnExit2, "BtnExit2");
    PageControlLog->SetActivePage(TabCapture);

    // The rows are loaded from this handler rather than in the constructor, as loading needs the
    // main window and the data module.
    OnCreate = [this](TObject* s) { FormCreate(s); };
    BtnClear->OnClick = [this](TObject* s) { BtnClearClick(s); };
    BtnClear2->OnClick = [this](TObject* s) { BtnClear2Click(s); };
    BtnExit->OnClick = [this](TObject* s) { BtnExitClick(s); };
    // Both Exit buttons share one handler, which hides the window and leaves its lists filled, so
    // AddLogEntry can go on adding rows to them.
    BtnExit2->OnClick = [this](TObject* s) { BtnExitClick(s); };
    ListViewRec->OnDblClick = [this](TObject* s) { ListViewRecDblClick(s); };
    ListViewBmp->OnDblClick = [this](TObject* s) { ListViewBmpDblClick(s); };
}

// Four 16 x 16 pictures: a picture and a film, each also greyed for a file
// that is gone.
void TRecordLog::MakeStateImages()
{
    auto picture = [] {
        QImage image(16, 16, QImage::Format_RGB888);
        image.fill(Qt::white);
        QPainter p(&image);
        p.setPen(QColor(40, 80, 160));
        p.setBrush(QColor(170, 210, 250));
        p.drawRect(1, 2, 13, 11);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 150, 60));
        const QPoint hill[] = {{2, 13}, {7, 6}, {13, 13}};
        p.drawPolygon(hill, 3);
        p.setBrush(QColor(240, 200, 40));
        p.drawEllipse(10, 4, 3, 3);
        return image;
    };
    auto film = [] {
        QImage image(16, 16, QImage::Format_RGB888);
        image.fill(Qt::white);
        QPainter p(&image);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(50, 50, 60));
        p.drawRect(1, 1, 14, 14);
        p.setBrush(Qt::white);
        // Four holes down each edge, at y = 2, 5, 8 and 11.
        for (int y = 2; y < 14; y += 3) {
            p.drawRect(2, y, 2, 2);
            p.drawRect(12, y, 2, 2);
        }
        p.setBrush(QColor(200, 60, 50));
        p.drawRect(5, 4, 6, 8);
        return image;
    };
    auto grey = [](const QImage& image) {
        // The trip through greyscale drops the colour; converting back gives the faded pictures
        // the same format as the coloured ones.
        QImage out = image.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_RGB888);
        // Lighter, so a deleted file reads as faded.
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) {
                int v = qGray(out.pixel(x, y));
                // Maps 0..255 onto 128..255: black becomes mid grey, while white stays 255, so the
                // background does not change.
                v = 128 + v / 2;
                out.setPixel(x, y, qRgb(v, v, v));
            }
        return out;
    };
    // The order of these four calls sets the image numbers, which must stay equal to the State
    // values in the table. Each deleted picture sits just before its present one, so subtracting 1
    // marks a file as gone.
    ImageListSateType->Add(grey(picture()));  // 0 picture deleted
    ImageListSateType->Add(picture());        // 1 picture
    ImageListSateType->Add(grey(film()));     // 2 recording deleted
    ImageListSateType->Add(film());           // 3 recording
}

void TRecordLog::FormCreate(TObject*)
{
    // The main window's recent list shows the same images.
    FormMain->ListViewFiles->SetSmallImages(ImageListSateType);
    LoadLog();
}

// Fills both lists in one pass over the table. A row whose Type is neither 3 nor 1 is skipped, and
// State serves directly as the image, so files marked deleted stay faded after a reload.
void TRecordLog::LoadLog()
{
    ListViewRec->Items()->Clear();
    ListViewBmp->Items()->Clear();
    TQuery* q = DataModuleMain->QueryRecordLog;
    Run(q, "Select * From RecordLog");
    q->Open();
    for (; !q->Eof(); q->Next()) {
        const int type = q->FieldByName("Type")->AsInteger();
        TListView* list = type == 3 ? ListViewRec : type == 1 ? ListViewBmp : nullptr;
        if (!list) continue;
        AddRow(list, q->FieldByName("FileName")->AsString(),
               {q->FieldByName("FilePath")->AsString(), q->FieldByName("Description")->AsString(),
                q->FieldByName("FinishDateTime")->AsString(), q->FieldByName("BeginDateTime")->AsString()},
               q->FieldByName("State")->AsInteger());
    }
}

// Deletes the files, the list rows and the table rows of one kind, after a confirmation. The
// question is worded by the page on show, the deletion follows `list`; the two agree for the Clear
// buttons, since each sits on the page of its own list. Any answer but Yes changes nothing.
void TRecordLog::ClearLog(TListView* list)
{
    const char* text = PageControlLog->ActivePage() == TabRecord ? kClearRecordText : kClearCaptureText;
    if (Application->MessageBox(text, "Attention", MB_YESNO) != IDYES) return;
    // A file that cannot be deleted is named on the warning line rather
    // than forgotten in silence.
    std::string failed;
    int failures = 0;
    TListItems* items = list->Items();
    // Runs backwards, so that deleting row i does not shift the rows still to be visited.
    for (int i = items->Count() - 1; i >= 0; --i) {
        TListItem* item = items->Item(i);
        const std::string path = FilePathOf(item);
        // Only a file the program could have written in a storage folder:
        // the rows come from a table anyone may have edited.
        if (FileExists(path) && (!FormProperties->IsStoredFile(SubItemText(item, 0), item->Caption(),
                                                               list == ListViewRec ? 3 : 1) ||
                                 !DeleteFile(path))) {
            // Only the first failing path is kept and the others are counted: three failures read
            // as that path "and 2 more". A file already missing is no failure.
            if (failures++ == 0) failed = path;
        }
        // The row goes even when its file stays on disk, since the statement below removes all
        // table rows of this type as well.
        items->Delete(i);
    }
    TQuery* q = DataModuleMain->QueryRecordLog;
    Run(q, list == ListViewRec ? "Delete from RecordLog where Type =3" : "Delete from RecordLog where Type =1");
    q->ExecSQL();
    // The recent list may still show rows just removed from the table, so it is read again.
    FormMain->LoadRecentFiles();
    if (failures > 0)
        FormMain->ShowWarning("Cannot delete the file " + failed +
                              (failures > 1 ? " and " + std::to_string(failures - 1) + " more" : std::string()));
}

void TRecordLog::BtnClearClick(TObject*) { ClearLog(ListViewRec); }

void TRecordLog::BtnClear2Click(TObject*) { ClearLog(ListViewBmp); }

void TRecordLog::BtnExitClick(TObject*) { Hide(); }

void TRecordLog::ListViewRecDblClick(TObject*) { FormMain->OpenLogFile(ListViewRec); }

void TRecordLog::ListViewBmpDblClick(TObject*) { FormMain->OpenLogFile(ListViewBmp); }

// ---- The main window's side of the log -------------------------------------------

void TFormMain::AddLogEntry(const TRecordLogEntry& entry)
{
    // 1.
    TQuery* q = DataModuleMain->QueryRecordLog;
    Run(q,
        "Insert Into RecordLog (FileName, Description, FilePath, FinishDateTime, BeginDateTime, State, Type, "
        "ResolutionIndex) Values (:FileName, :Description, :FilePath, :FinishDateTime, :BeginDateTime, :State, :Type, "
        ":ResolutionIndex)");
    // Values go in as parameters, so a quote in a description or folder cannot break the
    // statement.
    q->ParamByName("FileName")->SetAsString(entry.FileName);
    q->ParamByName("Description")->SetAsString(entry.Description);
    q->ParamByName("FilePath")->SetAsString(entry.FilePath);
    q->ParamByName("FinishDateTime")->SetAsString(entry.FinishDateTime);
    q->ParamByName("BeginDateTime")->SetAsString(entry.BeginDateTime);
    q->ParamByName("State")->SetAsInteger(entry.State);
    q->ParamByName("Type")->SetAsInteger(entry.Type);
    q->ParamByName("ResolutionIndex")->SetAsInteger(entry.ResolutionIndex);
    q->ExecSQL();

    // 2. The oldest shown rows make room; a list too short for any row
    // shows none (and stops trimming once empty).
    TListItems* items = ListViewFiles->Items();
    while (items->Count() > 0 && items->Count() >= FileRows) items->Delete(items->Count() - 1);
    // A new entry is taken as present: the image comes from Type, not from State.
    const int image = entry.Type == 3 ? 3 : 1;
    if (FileRows > 0) AddRow(ListViewFiles, entry.FileName, {entry.FilePath, entry.Description, entry.FinishDateTime}, image);
    // ListViewFilesColumnClick flips the sign before it sorts, so setting 1 here always ends at
    // -1, newest finish first, whichever way the user had sorted the list.
    ListViewFiles->Tag = 1;
    ListViewFilesColumnClick(ListViewFiles, nullptr);
    PanelMoreFile->SetVisible(items->Count() == FileRows);

    // 3.
    if (entry.Type == 3 || entry.Type == 1)
        AddRow(entry.Type == 3 ? ::RecordLog->ListViewRec : ::RecordLog->ListViewBmp, entry.FileName,
               {entry.FilePath, entry.Description, entry.FinishDateTime, entry.BeginDateTime}, image);
}

// Refills the recent list with the newest rows, up to FileRows of them. Unlike LoadLog it takes
// rows of any Type, and it leaves out the begin time.
void TFormMain::LoadRecentFiles()
{
    ListViewFiles->Items()->Clear();
    TQuery* q = DataModuleMain->QueryRecordLog;
    Run(q, "Select * From RecordLog Order By FinishDateTime DESC");
    q->Open();
    int added = 0;
    for (; !q->Eof() && added < FileRows; q->Next(), ++added)
        AddRow(ListViewFiles, q->FieldByName("FileName")->AsString(),
               {q->FieldByName("FilePath")->AsString(), q->FieldByName("Description")->AsString(),
                q->FieldByName("FinishDateTime")->AsString()},
               q->FieldByName("State")->AsInteger());
    // The rest of the log is not read.
    q->Close();
    // A full list brings up the panel: with FileRows at 8 and five rows logged, `added` ends at 5
    // and the panel stays hidden.
    PanelMoreFile->SetVisible(added == FileRows);
}

void TFormMain::OpenLogFile(TListView* list)
{
    // 1.
    TListItem* item = list->Selected();
    // Images 1 and 3 are the present states. Stopping at 0 and 2 also keeps MarkLogFileDeleted
    // from lowering a row twice.
    if (!item || (item->ImageIndex() != 1 && item->ImageIndex() != 3)) return;
    // 2.
    const std::string path = FilePathOf(item);
    if (FileExists(path)) {
        OpenWithShell(path);
        return;
    }
    // 3. and 4.
    MarkLogFileDeleted(list, item);
}

// Expects a row that shows its file as present (image 1 or 3). It lowers that row's image, then
// the table's State, then the image of the matching row in the other window, so no reload is
// needed.
void TFormMain::MarkLogFileDeleted(TListView* list, TListItem* item)
{
    const int image = item->ImageIndex() - 1;
    item->SetImageIndex(image);
    TQuery* q = DataModuleMain->QueryRecordLog;
    Run(q, kMarkDeletedSql);
    q->ParamByName("FileName")->SetAsString(item->Caption());
    q->ParamByName("FilePath")->SetAsString(SubItemText(item, 0));
    q->ExecSQL();

    // A row of the log window has its twin in the recent list. For a row of the recent list the
    // extension decides, in either case: .avi leads to the recordings, anything else to the
    // pictures.
    TListView* other = list != ListViewFiles                                  ? ListViewFiles
                       : UpperCase(ExtractFileExt(item->Caption())) == ".AVI" ? ::RecordLog->ListViewRec
                                                                             : ::RecordLog->ListViewBmp;
    // The twin of the same name in the same folder that still shows the file
    // present (the rows the statement marked).
    for (int start = -1;;) {
        TListItem* twin = other->FindCaption(start, item->Caption(), false, false, false);
        if (!twin) break;
        if (SubItemText(twin, 0) == SubItemText(item, 0) && twin->ImageIndex() == image + 1) {
            twin->SetImageIndex(image);
            break;
        }
        // Goes on from the row just rejected; without this the search would find the same row
        // again and never end.
        start = twin->Index();
    }
}

void TFormMain::ListViewFilesDblClick(TObject*) { OpenLogFile(ListViewFiles); }

// Just notes that the height may hold another number of rows; the list itself is not refilled
// here.
void TFormMain::ListViewFilesResize(TObject*) { FileRowsChanged = true; }

void TFormMain::ListViewFilesColumnClick(TObject*, TListColumn*)
{
    // Tag carries the sort direction as a sign, 1 for oldest first and -1 for newest first. The
    // clicked column plays no part.
    ListViewFiles->Tag = -ListViewFiles->Tag;
    ListViewFiles->AlphaSort();
}

void TFormMain::ListViewFilesCompare(TObject*, TListItem* Item1, TListItem* Item2, int, int& Compare)
{
    // Sub-item 2 is the finish time, whose text sorts like the time itself; a Tag of -1 turns the
    // order round.
    Compare = AnsiCompareText(SubItemText(Item1, 2), SubItemText(Item2, 2)) * static_cast<int>(ListViewFiles->Tag);
}

void TFormMain::ListViewFilesSelectItem(TObject*, TListItem*, bool) {}
