// Common controls: track bars, list views, page controls, status bars, tool
// bars, date and time pickers, image lists.
//
//  - TTrackBar: Position set from code runs OnChange when it changes, as a
//    move by the user does.
//  - TListView: items with a caption, sub-items, an image and a selection;
//    OnSelectItem runs for every item whose selection changes (first the one
//    left, then the one chosen), whether code or the user changed it. The
//    view reads an item's texts and picture only when it shows the row, so
//    a list of many rows costs nothing per row on screen until it is seen.
//  - TDateTimePicker: OnChange runs for the user's changes only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QIcon>

#include "vcl/controls.h"
#include "vcl/stdctrls.h"

class QDateTimeEdit;
class QSlider;
class QTabWidget;
class QTreeView;
class TListRows;
class TListView;

class TTrackBar : public TWinControl {
public:
    explicit TTrackBar(TComponent* owner);
    int Min() const { return min_; }
    int Max() const { return max_; }
    void SetMin(int v);
    void SetMax(int v);
    int Position() const { return position_; }
    void SetPosition(int position);
    void SetFrequency(int frequency);
    TNotifyEvent OnChange;

protected:
    bool ClicksOnMouseUp() const override { return false; }

private:
    void Clamp();
    QSlider* slider_;
    int min_ = 0, max_ = 10, position_ = 0;
};

// Pictures of list rows, by index.
class TImageList : public TComponent {
public:
    explicit TImageList(TComponent* owner) : TComponent(owner) {}
    int Width = 16;
    int Height = 16;
    int Count() const { return static_cast<int>(images_.size()); }
    int Add(const QImage& image);
    const QImage& Image(int index) const { return images_.at(static_cast<size_t>(index)); }
    // The picture as the rows show it, made once.
    const QIcon& Icon(int index) const { return icons_.at(static_cast<size_t>(index)); }

private:
    std::vector<QImage> images_;
    std::vector<QIcon> icons_;
};

class TListItem : public TObject {
public:
    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string_view caption);
    // Sub-item i is column i + 1; sub-items beyond the columns hold data.
    TStrings* SubItems() { return &subItems_; }
    const TStrings* SubItems() const { return &subItems_; }
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int index);
    bool Selected() const { return selected_; }
    void SetSelected(bool selected);
    int Index() const;
    TListView* ListView() const { return view_; }
    void* Data = nullptr;

private:
    friend class TListItems;
    friend class TListView;
    friend class TListRows;
    explicit TListItem(TListView* view);
    // Tells the view the row's texts or picture changed.
    void Refresh();

    TListView* view_;
    std::string caption_;
    TStringList subItems_;
    int imageIndex_ = -1;
    bool selected_ = false;
    // The row waits to join the view (TListItems::BeginUpdate).
    bool waiting_ = false;
};

class TListItems {
public:
    explicit TListItems(TListView* view) : view_(view) {}
    ~TListItems();
    int Count() const { return static_cast<int>(items_.size()); }
    TListItem* Item(int index) const;
    TListItem* operator[](int index) const { return Item(index); }
    TListItem* Add();
    TListItem* Insert(int index);
    void Delete(int index);
    void Clear();
    // Between these, rows added at the end join the view together at
    // EndUpdate (a list of many rows fills in one step).
    void BeginUpdate();
    void EndUpdate();

private:
    friend class TListView;
    friend class TListItem;
    friend class TListRows;
    // Puts the rows still waiting into the view.
    void Flush();
    TListView* view_;
    std::vector<std::unique_ptr<TListItem>> items_;
    // items_[0, shown_) are rows of the view; the rest wait.
    size_t shown_ = 0;
    int updating_ = 0;
};

struct TListColumn {
    std::string Caption;
    int Width = 50;
    TAlignment Alignment = taLeftJustify;
};

enum TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };

using TLVCompareEvent = std::function<void(TObject* Sender, TListItem* Item1, TListItem* Item2, int Data, int& Compare)>;
using TLVSelectItemEvent = std::function<void(TObject* Sender, TListItem* Item, bool Selected)>;
using TLVColumnClickEvent = std::function<void(TObject* Sender, TListColumn* Column)>;

class TListView : public TWinControl {
public:
    explicit TListView(TComponent* owner);
    ~TListView() override;

    TListItems* Items() { return &items_; }
    int ColumnCount() const { return static_cast<int>(columns_.size()); }
    TListColumn* Column(int index) { return columns_.at(static_cast<size_t>(index)).get(); }
    TListColumn* AddColumn(std::string_view caption, int width, TAlignment alignment = taLeftJustify);

    TViewStyle ViewStyle = vsReport;
    void SetRowSelect(bool on);
    void SetGridLines(bool on);
    void SetReadOnly(bool on) { readOnly_ = on; }
    void SetMultiSelect(bool on);
    TImageList* SmallImages() const { return smallImages_; }
    void SetSmallImages(TImageList* images);

    // The first selected item, or null.
    TListItem* Selected() const;
    void SetSelected(TListItem* item);

    // Sorts by OnCompare (or by caption when none is set).
    void AlphaSort();
    void CustomSort(const std::function<int(TListItem*, TListItem*)>& compare);
    // The first item from `start` (inclusive or not) whose caption equals
    // `value` without regard to case (or starts with it when `partial`),
    // wrapping to the top when `wrap`; null when none.
    TListItem* FindCaption(int start, std::string_view value, bool partial, bool inclusive, bool wrap) const;

    TLVCompareEvent OnCompare;
    TLVSelectItemEvent OnSelectItem;
    TLVColumnClickEvent OnColumnClick;

protected:
    bool ClicksOnMouseUp() const override { return false; }

private:
    friend class TListItem;
    friend class TListItems;
    friend class TListRows;
    void SelectionFromView();
    void SelectionChanged(TListItem* item, bool selected);
    // Selects or leaves the view's row `row` without reporting it.
    void SelectRow(int row, bool selected);
    QIcon IconOf(int index) const;

    QTreeView* tree_;
    TListRows* rows_;
    TListItems items_{this};
    std::vector<std::unique_ptr<TListColumn>> columns_;
    TImageList* smallImages_ = nullptr;
    bool readOnly_ = false;
    bool syncing_ = false;
};

class TTabSheet;

class TPageControl : public TWinControl {
public:
    explicit TPageControl(TComponent* owner);
    int PageCount() const { return static_cast<int>(pages_.size()); }
    TTabSheet* Pages(int index) const { return pages_.at(static_cast<size_t>(index)); }
    TTabSheet* ActivePage() const;
    void SetActivePage(TTabSheet* page);
    TNotifyEvent OnChange;

    QTabWidget* Tabs() const { return tabs_; }

private:
    friend class TTabSheet;
    QTabWidget* tabs_;
    std::vector<TTabSheet*> pages_;
};

// A page: its client area is the page control's page area.
class TTabSheet : public TWinControl {
public:
    explicit TTabSheet(TComponent* owner);
    ~TTabSheet() override;
    void SetPageControl(TPageControl* control);
    TPageControl* PageControl() const { return pageControl_; }
    void SetCaption(std::string_view caption) override;
    // Runs when the page comes into view: made the active page (by code or
    // the user) or shown with its form while it is the active page.
    TNotifyEvent OnShow;

protected:
    bool HandleEvent(QEvent* event) override;

private:
    TPageControl* pageControl_ = nullptr;
};

struct TStatusPanel {
    std::string Text;
    int Width = 50;
    TAlignment Alignment = taLeftJustify;
};

class TStatusBar : public TWinControl {
public:
    explicit TStatusBar(TComponent* owner);
    int PanelCount() const { return static_cast<int>(panels_.size()); }
    TStatusPanel* AddPanel(int width, TAlignment alignment = taLeftJustify);
    const std::string& PanelText(int index) const;
    void SetPanelText(int index, std::string_view text);

private:
    void Layout();
    std::vector<std::unique_ptr<TStatusPanel>> panels_;
    std::vector<QWidget*> labels_;
};

class TToolButton;

class TToolBar : public TWinControl {
public:
    explicit TToolBar(TComponent* owner);
};

class TToolButton : public TControl {
public:
    explicit TToolButton(TComponent* owner);
    void SetCaption(std::string_view caption) override;

protected:
    bool ClicksOnMouseUp() const override { return false; }
};

enum TDateTimeKind { dtkDate, dtkTime };
enum TDTDateFormat { dfShort, dfLong };

class TDateTimePicker : public TWinControl {
public:
    explicit TDateTimePicker(TComponent* owner);
    TDateTimeKind Kind() const { return kind_; }
    void SetKind(TDateTimeKind kind);
    void SetDateFormat(TDTDateFormat format);
    TDateTime DateTime() const;
    void SetDateTime(TDateTime value);
    TDateTime Date() const;  // the whole days
    TDateTime Time() const;  // the fraction
    void SetDate(TDateTime value);
    void SetTime(TDateTime value);
    TNotifyEvent OnChange;

protected:
    bool ClicksOnMouseUp() const override { return false; }

private:
    void ApplyFormat();
    QDateTimeEdit* edit_;
    TDateTimeKind kind_ = dtkDate;
    TDTDateFormat dateFormat_ = dfShort;
};
