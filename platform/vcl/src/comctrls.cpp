/*
 * Builds track bar, list view, tabbed pages, status bar, tool bar and date picker on Qt widgets.
 * Signals from a widget reach the program's handlers through Dispatch, while code that moves a
 * slider, date or selection blocks the signals or sets syncing_, so that the echo is not taken for
 * the user's doing. The list view keeps its rows in its own items and shows them through a Qt
 * model; changes to the rows must be announced to that model in begin and end pairs. The date
 * picker replaces Qt's typing with entry field by field.
 */
#include "vcl/comctrls.h"

#include <algorithm>

#include <QDateTimeEdit>
#include <QKeyEvent>
#include <QLineEdit>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QToolButton>
#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QTreeView>

#include "vcl/forms.h"

// ---- TTrackBar -------------------------------------------------------------

TTrackBar::TTrackBar(TComponent* owner) : TWinControl(owner), slider_(new QSlider(Qt::Horizontal))
{
    Attach(slider_);
    slider_->setRange(min_, max_);
    slider_->setTickPosition(QSlider::TicksBelow);
    // Follows the user's moves. Code that sets the position updates position_ itself with the
    // signals blocked, so one change does not run OnChange twice.
    QObject::connect(slider_, &QSlider::valueChanged, slider_, [this](int value) {
        if (value == position_) return;
        position_ = value;
        Dispatch([this] {
            if (OnChange) OnChange(this);
        });
    });
}

// Brings slider and position into line after a bound changed. An upper bound below the lower one
// counts as equal to it, since std::clamp needs ordered bounds: at 0..10 with position 7,
// SetMin(20) gives 20..20 and position 20, and OnChange runs once. A later SetMax(30) leaves the
// position alone.
void TTrackBar::Clamp()
{
    // Without the blocker setRange could emit valueChanged and run OnChange before the position is
    // settled here.
    QSignalBlocker blocker(slider_);
    slider_->setRange(min_, std::max(min_, max_));
    int clamped = std::clamp(position_, min_, std::max(min_, max_));
    slider_->setValue(clamped);
    if (clamped != position_) {
        position_ = clamped;
        if (OnChange && !Dying()) OnChange(this);
    }
}

void TTrackBar::SetMin(int v)
{
    min_ = v;
    Clamp();
}

void TTrackBar::SetMax(int v)
{
    max_ = v;
    Clamp();
}

// A position outside the range is pulled to the nearer end first; OnChange runs only if the result
// differs from the old position.
void TTrackBar::SetPosition(int position)
{
    position = std::clamp(position, min_, std::max(min_, max_));
    if (position == position_) return;
    position_ = position;
    {
        QSignalBlocker blocker(slider_);
        slider_->setValue(position);
    }
    if (OnChange && !Dying()) OnChange(this);
}

void TTrackBar::SetFrequency(int frequency) { slider_->setTickInterval(frequency); }

// ---- TImageList ------------------------------------------------------------

int TImageList::Add(const QImage& image)
{
    // The picture is stretched to the list's size without regard to its proportions. images_ and
    // icons_ grow together, so the returned index fits both.
    images_.push_back(image.scaled(Width, Height));
    icons_.emplace_back(QPixmap::fromImage(images_.back()));
    return Count() - 1;
}

// ---- TListRows: the view's rows, read from the items -----------------------

// The view asks for a row's texts and picture when it paints the row or code
// reads it through the view; nothing is copied when rows are added.
class TListRows : public QAbstractItemModel {
public:
    explicit TListRows(TListView* view) : view_(view) {}

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override
    {
        if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return {};
        return createIndex(row, column);
    }
    QModelIndex parent(const QModelIndex&) const override { return {}; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        // The rows the view has been told of, which may be fewer than the items: those added
        // during an update wait behind the first shown_ ones until Flush.
        return parent.isValid() ? 0 : static_cast<int>(view_->items_.shown_);
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override
    {
        // At least one column, so that captions show in a view without columns. Code that reads
        // columns_ must therefore check against ColumnCount(), not against this count.
        return parent.isValid() ? 0 : std::max(view_->ColumnCount(), 1);
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const TListItem* item = view_->items_.items_[static_cast<size_t>(index.row())].get();
        const int column = index.column();
        switch (role) {
        case Qt::DisplayRole:
            if (column == 0) return QString::fromStdString(item->caption_);
            // Sub-items start at the second column: column 2 reads subItems_[1]. A row with fewer
            // sub-items shows an empty cell; without the check the list would raise its index
            // exception during painting.
            return column - 1 < item->subItems_.Count() ? QString::fromStdString(item->subItems_[column - 1]) : QString();
        case Qt::DecorationRole:
            if (column == 0) {
                QIcon icon = view_->IconOf(item->imageIndex_);
                if (!icon.isNull()) return icon;
            }
            return {};
        case Qt::TextAlignmentRole:
            return column < view_->ColumnCount() ? QVariant(AlignmentOf(column)) : QVariant();
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
        const bool named = section < view_->ColumnCount();
        if (role == Qt::DisplayRole)
            return named ? QString::fromStdString(view_->columns_[static_cast<size_t>(section)]->Caption) : QString();
        if (role == Qt::TextAlignmentRole && named) return QVariant(AlignmentOf(section));
        return {};
    }

    // Every row's texts and pictures may have changed.
    void AllChanged()
    {
        // An empty list has no last row to name, so nothing is sent.
        if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    }
    void RowChanged(int row) { emit dataChanged(index(row, 0), index(row, columnCount() - 1)); }

    using QAbstractItemModel::beginInsertColumns;
    using QAbstractItemModel::beginInsertRows;
    using QAbstractItemModel::beginRemoveRows;
    using QAbstractItemModel::beginResetModel;
    using QAbstractItemModel::endInsertColumns;
    using QAbstractItemModel::endInsertRows;
    using QAbstractItemModel::endRemoveRows;
    using QAbstractItemModel::endResetModel;

private:
    int AlignmentOf(int column) const
    {
        const TAlignment a = view_->columns_[static_cast<size_t>(column)]->Alignment;
        return static_cast<int>((a == taCenter ? Qt::AlignHCenter : a == taRightJustify ? Qt::AlignRight : Qt::AlignLeft) |
                                Qt::AlignVCenter);
    }

    TListView* view_;
};

// ---- TListItem -------------------------------------------------------------

TListItem::TListItem(TListView* view) : view_(view)
{
    // An edit of the sub-items repaints the row through their OnChange; replacing this hook would
    // leave the view showing old texts.
    subItems_.OnChange = [this](TObject*) { Refresh(); };
}

void TListItem::SetCaption(std::string_view caption)
{
    caption_ = std::string(caption);
    Refresh();
}

void TListItem::SetImageIndex(int index)
{
    imageIndex_ = index;
    Refresh();
}

int TListItem::Index() const
{
    // From the end: the row just added is the one most often asked for.
    const auto& items = view_->items_.items_;
    for (size_t i = items.size(); i-- > 0;)
        if (items[i].get() == this) return static_cast<int>(i);
    return -1;
}

void TListItem::Refresh()
{
    // A waiting row is unknown to the view, and Flush announces it with the texts it has by then.
    // In a dying view rows_ may already be gone.
    if (waiting_ || view_->Dying()) return;
    const int row = Index();
    if (row >= 0) view_->rows_->RowChanged(row);
}

// Marks the item from code and runs OnSelectItem as a user's choice does. In single selection the
// item chosen before is unmarked first, with its own OnSelectItem. An unchanged state returns
// early and runs nothing.
void TListItem::SetSelected(bool selected)
{
    if (selected == selected_) return;
    TListView* view = view_;
    // A waiting item has no row yet that the view could select.
    view->items_.Flush();
    if (selected && view->tree_->selectionMode() != QAbstractItemView::ExtendedSelection) {
        for (auto& other : view->items_.items_)
            if (other.get() != this && other->selected_) other->SetSelected(false);
    }
    selected_ = selected;
    const int row = Index();
    if (row >= 0) view->SelectRow(row, selected);
    view->SelectionChanged(this, selected);
}

// ---- TListItems ------------------------------------------------------------

TListItems::~TListItems() = default;

TListItem* TListItems::Item(int index) const
{
    if (index < 0 || index >= Count()) throw Exception("List index out of bounds (" + std::to_string(index) + ")");
    return items_[static_cast<size_t>(index)].get();
}

TListItem* TListItems::Add() { return Insert(Count()); }

// An item appended between BeginUpdate and EndUpdate only waits in items_. An insertion before the
// end flushes first, since the waiting items must remain the tail of the list. The list owns the
// item; the caller gets a plain pointer.
TListItem* TListItems::Insert(int index)
{
    if (index < 0 || index > Count()) throw Exception("List index out of bounds (" + std::to_string(index) + ")");
    const bool defer = updating_ > 0 && index == Count();
    if (!defer) Flush();
    auto item = std::unique_ptr<TListItem>(new TListItem(view_));
    TListItem* raw = item.get();
    if (defer) {
        raw->waiting_ = true;
        items_.push_back(std::move(item));
        return raw;
    }
    // Qt may adjust its selection while rows shift; syncing_ keeps SelectionFromView from
    // reporting that as a choice.
    view_->syncing_ = true;
    view_->rows_->beginInsertRows(QModelIndex(), index, index);
    items_.insert(items_.begin() + index, std::move(item));
    ++shown_;
    view_->rows_->endInsertRows();
    view_->syncing_ = false;
    return raw;
}

// Announces the waiting tail in one step: with shown_ at 3 and five items, rows 3 to 4 are
// inserted. shown_ changes between the begin and end calls because rowCount reads it, and Qt
// expects the count to change just there.
void TListItems::Flush()
{
    if (shown_ == items_.size()) return;
    for (size_t k = shown_; k < items_.size(); ++k) items_[k]->waiting_ = false;
    view_->syncing_ = true;
    view_->rows_->beginInsertRows(QModelIndex(), static_cast<int>(shown_), static_cast<int>(items_.size()) - 1);
    shown_ = items_.size();
    view_->rows_->endInsertRows();
    view_->syncing_ = false;
}

void TListItems::Delete(int index)
{
    TListItem* item = Item(index);
    // Afterwards shown_ counts the item to be removed, so lowering it below is right even for one
    // added during the update.
    Flush();
    // Unselected while it still exists, so that OnSelectItem gets a living item.
    if (item->selected_) item->SetSelected(false);
    view_->syncing_ = true;
    view_->rows_->beginRemoveRows(QModelIndex(), index, index);
    items_.erase(items_.begin() + index);
    --shown_;
    view_->rows_->endRemoveRows();
    view_->syncing_ = false;
}

// Drops shown and waiting items alike. Unlike Delete it runs no OnSelectItem for a selected item.
// Pointers to the items are invalid afterwards.
void TListItems::Clear()
{
    view_->syncing_ = true;
    view_->rows_->beginResetModel();
    items_.clear();
    shown_ = 0;
    view_->rows_->endResetModel();
    view_->syncing_ = false;
}

void TListItems::BeginUpdate()
{
    // Calls nest, and only the outermost one turns painting off.
    if (updating_++ == 0) view_->tree_->setUpdatesEnabled(false);
}

void TListItems::EndUpdate()
{
    // An EndUpdate without its BeginUpdate is ignored. The flush comes before painting is on
    // again, so the new rows appear together.
    if (updating_ == 0 || --updating_ > 0) return;
    Flush();
    view_->tree_->setUpdatesEnabled(true);
}

// ---- TListView -------------------------------------------------------------

TListView::TListView(TComponent* owner) : TWinControl(owner), tree_(new QTreeView()), rows_(new TListRows(this))
{
    Attach(tree_);
    tree_->setRootIsDecorated(false);
    tree_->setUniformRowHeights(true);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The view gets its selection model with the model, so the connection to selectionChanged must
    // come after this line.
    tree_->setModel(rows_);
    // The connections go with the rows (the context), before the view does.
    QObject::connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, rows_, [this] {
        if (!syncing_) SelectionFromView();
    });
    QObject::connect(tree_, &QAbstractItemView::doubleClicked, rows_, [this](const QModelIndex&) {
        Dispatch([this] {
            if (OnDblClick) OnDblClick(this);
        });
    });
    QObject::connect(tree_->header(), &QHeaderView::sectionClicked, rows_, [this](int section) {
        if (section < 0 || section >= ColumnCount()) return;
        Dispatch([this, section] {
            if (OnColumnClick) OnColumnClick(this, Column(section));
        });
    });
}

TListView::~TListView()
{
    // Comes first because Refresh and SelectionChanged test Dying(), and rows_ is null further
    // down.
    MarkDying();
    // The view lets go of the rows before the items go.
    syncing_ = true;
    tree_->setModel(nullptr);
    delete rows_;
    rows_ = nullptr;
    items_.items_.clear();
}

// The list view owns the column. Each one is allocated by itself, so the returned pointer stays
// valid when more columns are added.
TListColumn* TListView::AddColumn(std::string_view caption, int width, TAlignment alignment)
{
    const int index = ColumnCount();
    // The first column takes the place of the unnamed one the view shows
    // while it has none.
    if (index > 0) rows_->beginInsertColumns(QModelIndex(), index, index);
    columns_.push_back(std::make_unique<TListColumn>(TListColumn{std::string(caption), width, alignment}));
    if (index > 0) rows_->endInsertColumns();
    emit rows_->headerDataChanged(Qt::Horizontal, index, index);
    // The width can only be set once the view knows the section, so this follows the insertion.
    tree_->setColumnWidth(index, width);
    rows_->AllChanged();
    return columns_.back().get();
}

void TListView::SetRowSelect(bool on)
{
    tree_->setSelectionBehavior(on ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
}

void TListView::SetGridLines(bool on)
{
    // A style sheet for the items also takes over their selected look: say
    // it, or a selected row shows white text on white.
    tree_->setStyleSheet(on ? "QTreeView::item { border-right: 1px solid #d0d0d0; border-bottom: 1px solid #d0d0d0; }"
                              "QTreeView::item:selected { background: palette(highlight); color: palette(highlighted-text); }"
                            : "");
}

void TListView::SetMultiSelect(bool on)
{
    tree_->setSelectionMode(on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

void TListView::SetSmallImages(TImageList* images)
{
    // Only the pointer is kept: the image list must outlive the view, or be replaced here before
    // it goes.
    smallImages_ = images;
    rows_->AllChanged();
}

// An index outside the list, such as -1, gives an empty icon, and the row then shows no picture.
QIcon TListView::IconOf(int index) const
{
    if (!smallImages_ || index < 0 || index >= smallImages_->Count()) return QIcon();
    return smallImages_->Icon(index);
}

// Changes the view's selection only; selected_ and OnSelectItem are the caller's part. The old
// syncing_ is put back rather than cleared, since CustomSort calls this with it already set.
void TListView::SelectRow(int row, bool selected)
{
    const QModelIndex index = rows_->index(row, 0);
    if (!index.isValid()) return;
    const bool syncing = syncing_;
    syncing_ = true;
    tree_->selectionModel()->select(index, (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                                               QItemSelectionModel::Rows);
    // Moves the view's current row along, for the keyboard, without touching the selection again.
    if (selected) tree_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    syncing_ = syncing;
}

// With several items selected, the first in row order.
TListItem* TListView::Selected() const
{
    for (const auto& item : items_.items_)
        if (item->selected_) return item.get();
    return nullptr;
}

// Null clears the selection. With multiple selection on, a given item joins those already
// selected.
void TListView::SetSelected(TListItem* item)
{
    if (item) {
        item->SetSelected(true);
        return;
    }
    for (auto& other : items_.items_)
        if (other->selected_) other->SetSelected(false);
}

void TListView::SelectionChanged(TListItem* item, bool selected)
{
    if (OnSelectItem && !Dying()) OnSelectItem(this, item, selected);
}

// Finds the user's changes by comparing the view's selection with the items' marks; a row counts
// as selected when its first cell is. The changes are gathered before a handler runs, and items
// left are reported before items chosen. Going from row 2 to row 5 in single selection, Selected()
// gives null during the first OnSelectItem and row 5 during the second.
void TListView::SelectionFromView()
{
    std::vector<TListItem*> left, chosen;
    const QItemSelectionModel* selection = tree_->selectionModel();
    auto& items = items_.items_;
    for (size_t i = 0; i < items.size(); ++i) {
        TListItem* item = items[i].get();
        const bool now = i < items_.shown_ && selection->isSelected(rows_->index(static_cast<int>(i), 0));
        if (now == item->selected_) continue;
        (now ? chosen : left).push_back(item);
    }
    for (TListItem* item : left) {
        item->selected_ = false;
        Dispatch([&] { SelectionChanged(item, false); });
    }
    for (TListItem* item : chosen) {
        item->selected_ = true;
        Dispatch([&] { SelectionChanged(item, true); });
    }
}

// A negative result of compare puts its first item ahead, and equal items keep their order. Only
// the owning pointers are moved about, so a TListItem* held elsewhere stays valid while its
// Index() changes.
void TListView::CustomSort(const std::function<int(TListItem*, TListItem*)>& compare)
{
    // shown_ counts items from the front, so sorting waiting items in among the shown ones would
    // break it.
    items_.Flush();
    auto& items = items_.items_;
    syncing_ = true;
    // A model reset makes the view forget its selection, which is why the marks are applied again
    // below.
    rows_->beginResetModel();
    std::stable_sort(items.begin(), items.end(), [&](const std::unique_ptr<TListItem>& a, const std::unique_ptr<TListItem>& b) {
        return compare(a.get(), b.get()) < 0;
    });
    rows_->endResetModel();
    // The chosen rows stay chosen where they now stand.
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i]->selected_) SelectRow(static_cast<int>(i), true);
    syncing_ = false;
}

void TListView::AlphaSort()
{
    if (OnCompare) {
        CustomSort([this](TListItem* a, TListItem* b) {
            // A handler that leaves the result alone thus counts the two items as equal.
            int result = 0;
            OnCompare(this, a, b, 0, result);
            return result;
        });
    } else {
        CustomSort([](TListItem* a, TListItem* b) { return AnsiCompareText(a->Caption(), b->Caption()); });
    }
}

// Compares captions without regard to A-Z case; partial accepts a caption that begins with value.
// With ten items, start 3 and not inclusive, rows 4 to 9 are tried and, with wrap, then rows 0 to
// 3, so the start row comes last. Null when none fits.
TListItem* TListView::FindCaption(int start, std::string_view value, bool partial, bool inclusive, bool wrap) const
{
    const auto& items = items_.items_;
    const int count = static_cast<int>(items.size());
    auto matches = [&](const TListItem* item) {
        if (!partial) return SameText(item->Caption(), value);
        return item->Caption().size() >= value.size() && SameText(item->Caption().substr(0, value.size()), value);
    };
    // Start -1 without inclusive searches from row 0; anything lower is raised to it.
    int first = std::max(inclusive ? start : start + 1, 0);
    for (int i = first; i < count; ++i)
        if (matches(items[static_cast<size_t>(i)].get())) return items[static_cast<size_t>(i)].get();
    if (wrap)
        for (int i = 0; i < std::min(first, count); ++i)
            if (matches(items[static_cast<size_t>(i)].get())) return items[static_cast<size_t>(i)].get();
    return nullptr;
}

// ---- TPageControl ----------------------------------------------------------

TPageControl::TPageControl(TComponent* owner) : TWinControl(owner), tabs_(new QTabWidget())
{
    Attach(tabs_);
    // The signal comes before the tab widget switches pages. The queued call runs afterwards, so
    // ActivePage() in the handler is the page clicked on. With tabs_ as its context, the call is
    // dropped if the widget goes first.
    QObject::connect(tabs_, &QTabWidget::tabBarClicked, tabs_, [this](int) {
        QMetaObject::invokeMethod(
            tabs_, [this] { Dispatch([this] {
                                if (OnChange) OnChange(this);
                            }); },
            Qt::QueuedConnection);
    });
}

// Relies on pages_ having the order of the tabs, which SetPageControl keeps by appending to both.
// Null when there is no current tab.
TTabSheet* TPageControl::ActivePage() const
{
    int index = tabs_->currentIndex();
    return index >= 0 && index < PageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

// A page that is not in this control changes nothing. OnChange does not run, as it follows clicks
// on the tab bar.
void TPageControl::SetActivePage(TTabSheet* page)
{
    for (size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i] == page) {
            QSignalBlocker blocker(tabs_);
            tabs_->setCurrentIndex(static_cast<int>(i));
        }
}

TTabSheet::TTabSheet(TComponent* owner) : TWinControl(owner) { Attach(new QWidget()); }

TTabSheet::~TTabSheet()
{
    // Otherwise the page control would keep a pointer to the destroyed sheet, and ActivePage could
    // return it.
    if (pageControl_) {
        auto& pages = pageControl_->pages_;
        pages.erase(std::remove(pages.begin(), pages.end(), this), pages.end());
    }
}

// The control must not be null. The caption set so far becomes the tab's text; later ones reach
// the tab through SetCaption.
void TTabSheet::SetPageControl(TPageControl* control)
{
    pageControl_ = control;
    control->pages_.push_back(this);
    SetParent(control);
    // After the parent: the tab widget's page stack takes the page, showing
    // only the current one.
    control->tabs_->addTab(widget_, QString::fromStdString(Caption()));
}

void TTabSheet::SetCaption(std::string_view caption)
{
    TControl::SetCaption(caption);
    if (pageControl_) {
        int index = pageControl_->tabs_->indexOf(widget_);
        if (index >= 0) pageControl_->tabs_->setTabText(index, QString::fromStdString(std::string(caption)));
    }
}

// OnShow runs each time Qt shows the page, as when its tab becomes the current one, not just the
// first time. The event still goes on to the base class.
bool TTabSheet::HandleEvent(QEvent* event)
{
    if (event->type() == QEvent::Show)
        Dispatch([this] {
            if (OnShow) OnShow(this);
        });
    return TWinControl::HandleEvent(event);
}

// ---- TStatusBar ------------------------------------------------------------

TStatusBar::TStatusBar(TComponent* owner) : TWinControl(owner)
{
    Attach(new QWidget());
    widget_->setLayout(new QHBoxLayout());
    widget_->layout()->setContentsMargins(2, 1, 2, 1);
    SetHeight(19);
    SetAlign(alBottom);
}

// The panel and its label take the same index in panels_ and labels_, which Layout and
// SetPanelText rely on.
TStatusPanel* TStatusBar::AddPanel(int width, TAlignment alignment)
{
    panels_.push_back(std::make_unique<TStatusPanel>(TStatusPanel{"", width, alignment}));
    auto* label = new QLabel();
    label->setFrameShape(QFrame::Panel);
    label->setFrameShadow(QFrame::Sunken);
    label->setAlignment((alignment == taRightJustify ? Qt::AlignRight : alignment == taCenter ? Qt::AlignHCenter : Qt::AlignLeft) |
                        Qt::AlignVCenter);
    labels_.push_back(label);
    Layout();
    return panels_.back().get();
}

// Runs again for each new panel: the one that was last gets its fixed width, and the new one
// stretches instead. With widths 100, 80 and 50, the first two are fixed and the third fills the
// rest whatever its 50 says.
void TStatusBar::Layout()
{
    auto* layout = static_cast<QHBoxLayout*>(widget_->layout());
    for (size_t i = 0; i < labels_.size(); ++i) {
        if (layout->indexOf(labels_[i]) < 0) layout->addWidget(labels_[i]);
        // The last panel takes what is left.
        if (i + 1 < labels_.size()) labels_[i]->setFixedWidth(panels_[i]->Width);
        layout->setStretch(static_cast<int>(i), i + 1 == labels_.size() ? 1 : 0);
    }
}

const std::string& TStatusBar::PanelText(int index) const { return panels_.at(static_cast<size_t>(index))->Text; }

void TStatusBar::SetPanelText(int index, std::string_view text)
{
    // A bad index throws std::out_of_range here, before the unchecked access to labels_ below.
    panels_.at(static_cast<size_t>(index))->Text = std::string(text);
    static_cast<QLabel*>(labels_[static_cast<size_t>(index)])->setText(QString::fromStdString(std::string(text)));
}

// ---- TToolBar, TToolButton -------------------------------------------------

TToolBar::TToolBar(TComponent* owner) : TWinControl(owner)
{
    Attach(new QWidget());
    SetHeight(29);
    SetAlign(alTop);
}

TToolButton::TToolButton(TComponent* owner) : TControl(owner)
{
    auto* button = new QToolButton();
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setAutoRaise(true);
    Attach(button);
    QObject::connect(button, &QToolButton::clicked, button, [this] { Dispatch([this] { Click(); }); });
}

void TToolButton::SetCaption(std::string_view caption)
{
    TControl::SetCaption(caption);
    // The cast holds because the constructor attached a QToolButton.
    static_cast<QToolButton*>(widget_.data())->setText(QString::fromStdString(std::string(caption)));
}

// ---- TDateTimePicker -------------------------------------------------------

namespace {

// The runtime's format letters as Qt's.
QString QtFormat(const std::string& format, bool time)
{
    // An m means minutes only in a time format after an h, otherwise months, which Qt writes as M:
    // "h:mm:ss" becomes "H:mm:ss", and "m/d/yyyy" becomes "M/d/yyyy" with the separator set in
    // FormatSettings. Hours become H, the 24-hour form, which fits the limit of 23 that PickerEdit
    // puts on an hour.
    QString out;
    bool afterHour = false;
    for (char c : format) {
        char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        switch (lc) {
        case 'y': out += 'y'; afterHour = false; break;
        case 'd': out += 'd'; afterHour = false; break;
        case 'm': out += (time && afterHour) ? 'm' : 'M'; break;
        case 'n': out += 'm'; break;
        case 'h': out += 'H'; afterHour = true; break;
        case 's': out += 's'; afterHour = false; break;
        case '/': out += QChar(FormatSettings.DateSeparator); break;
        case ':': out += QChar(FormatSettings.TimeSeparator); break;
        default: out += QChar(c); break;
        }
    }
    return out;
}

QDateTime ToQt(TDateTime value)
{
    int y, m, d, h, n, s, ms;
    DecodeDate(value, y, m, d);
    DecodeTime(value, h, n, s, ms);
    return QDateTime(QDate(y, m, d), QTime(h, n, s, ms));
}

TDateTime FromQt(const QDateTime& value)
{
    QDate d = value.date();
    QTime t = value.time();
    return EncodeDate(d.year(), d.month(), d.day()) + EncodeTime(t.hour(), t.minute(), t.second(), t.msec());
}

// Typing into a picker goes field by field, as into the system's picker:
// digits fill the field under the cursor, and the field is taken once it is
// full or no further digit could make it valid; the next field follows. A
// separator ends a field early, and right after a field was taken it only
// confirms the move. A value the field cannot hold (hour 25, 31 February)
// is refused with a beep, and the field keeps its value from before the
// typing. With the whole text selected, typing starts at the first field.
// Without this, Qt's own typing moves on by itself and then once more at
// the separator, so "14:40:00" over a selected hour gave 14:30:40.
class PickerEdit : public QDateTimeEdit {
public:
    PickerEdit() = default;

protected:
    // Plain digits, separators and other printable characters are handled here and kept from Qt's
    // own typing. Further keys, such as the arrows, Backspace or Ctrl combinations, end the typing
    // in progress and go to Qt.
    void keyPressEvent(QKeyEvent* event) override
    {
        const QString text = event->text();
        const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (plain && text.size() == 1 && text[0].isDigit()) {
            TypeDigit(text[0].digitValue());
            event->accept();
            return;
        }
        if (plain && text.size() == 1 && IsSeparator(text[0])) {
            TypeSeparator();
            event->accept();
            return;
        }
        if (plain && text.size() == 1 && text[0].isPrint() && !text[0].isSpace()) {
            Refuse();  // letters never fit a field of digits
            event->accept();
            return;
        }
        Reset();
        QDateTimeEdit::keyPressEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override
    {
        // Forgets the digits typed but not the value: a field begun keeps what it shows.
        Reset();
        QDateTimeEdit::focusOutEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        Reset();
        QDateTimeEdit::mousePressEvent(event);
    }

private:
    static bool IsSeparator(QChar c)
    {
        return c == ':' || c == '-' || c == '/' || c == '.' || c == ',' || c == ' ' ||
               c == QChar(FormatSettings.DateSeparator) || c == QChar(FormatSettings.TimeSeparator);
    }
    // Whether field `index` is one of digits (a day or month by name is not):
    // the fields in the order of the display format's letter runs.
    bool Numeric(int index) const
    {
        // In "dddd, yyyy-MM-dd" field 0 is a day name and gives false, while fields 1 to 3 give
        // true. Characters outside the letter set are separators and count as no field; a run of
        // more than two d or M is a name.
        const QString format = displayFormat();
        int field = 0;
        for (qsizetype i = 0; i < format.size();) {
            const QChar c = format[i];
            qsizetype run = 1;
            while (i + run < format.size() && format[i + run] == c) ++run;
            i += run;
            if (QString("dMyHhmszAaPp").indexOf(c) < 0) continue;
            if (field++ == index) return QString("dMyHhmsz").indexOf(c) >= 0 && !((c == 'd' || c == 'M') && run > 2);
        }
        return false;
    }
    // The number of digits that always completes a field; TypeDigit may find it full sooner.
    static int Width(Section s) { return s == YearSection ? 4 : s == MSecSection ? 3 : 2; }
    int Maximum(Section s, const QDateTime& at) const
    {
        switch (s) {
        case YearSection: return maximumDate().year();
        case MonthSection: return 12;
        // Depends on the month of the value at hand, so the same digit may complete the day in one
        // month and wait in another.
        case DaySection: return at.date().daysInMonth();
        case HourSection: return 23;
        case MinuteSection:
        case SecondSection: return 59;
        default: return 999;
        }
    }
    // The value with field `s` set to `v`; invalid when the field cannot
    // hold it. A month or year change keeps the day within the month.
    QDateTime With(Section s, int v) const
    {
        const QDateTime now = dateTime();
        QDate d = now.date();
        QTime t = now.time();
        auto date = [&](int y, int m, int day) {
            if (m < 1 || m > 12 || y < 1) return QDate();
            // Month 2 typed over 31 January gives 28 February, or 29 in a leap year.
            return QDate(y, m, std::min(day, QDate(y, m, 1).daysInMonth()));
        };
        switch (s) {
        case YearSection: d = date(v, d.month(), d.day()); break;
        case MonthSection: d = date(d.year(), v, d.day()); break;
        // Not pulled back as for a month or year: day 31 in April makes an invalid date, which the
        // caller refuses.
        case DaySection: d = QDate(d.year(), d.month(), v); break;
        case HourSection: t = QTime(v, t.minute(), t.second(), t.msec()); break;
        case MinuteSection: t = QTime(t.hour(), v, t.second(), t.msec()); break;
        case SecondSection: t = QTime(t.hour(), t.minute(), v, t.msec()); break;
        case MSecSection: t = QTime(t.hour(), t.minute(), t.second(), v); break;
        default: return QDateTime();
        }
        const QDateTime result(d, t);
        // The range also turns down unfinished years: 202 lies before the picker's first year,
        // 1900.
        if (!d.isValid() || !t.isValid() || result < minimumDateTime() || result > maximumDateTime()) return QDateTime();
        return result;
    }
    int FirstNumeric(int from) const
    {
        for (int i = from; i < sectionCount(); ++i)
            if (Numeric(i)) return i;
        return -1;
    }
    void Select(int index)
    {
        // The index goes first because a kind of section can stand twice in a format: in "dddd,
        // yyyy-MM-dd" both the day name and the day number are day sections.
        setCurrentSectionIndex(index);
        setSelectedSection(sectionAt(index));
    }
    void Reset()
    {
        typed_.clear();
        typedIndex_ = -1;
        moved_ = false;
    }
    // Puts back the value from before the field was begun and selects that field, so it can be
    // typed again from its first digit. With no typing in progress there is only the beep.
    void Refuse()
    {
        if (typedIndex_ >= 0 && before_.isValid()) setDateTime(before_);
        typed_.clear();
        moved_ = false;
        if (typedIndex_ >= 0) Select(typedIndex_);
        typedIndex_ = -1;
        MessageBeep(MB_OK);
    }
    // The field is done: the next numeric field is selected.
    void MoveOn(int index)
    {
        typed_.clear();
        typedIndex_ = -1;
        const int next = FirstNumeric(index + 1);
        // After the last field there is nowhere to go: it stays selected and moved_ stays off.
        moved_ = next >= 0;
        Select(next >= 0 ? next : index);
    }
    // Collects digits for one field and takes the value once the field is full. For an hour, 3 is
    // full at once since 30 exceeds 23; 2 waits for a second digit, and then 23 is taken and 25
    // refused. A year waits for four digits.
    void TypeDigit(int digit)
    {
        const bool wholeText = lineEdit()->hasSelectedText() && lineEdit()->selectedText() == lineEdit()->text();
        int index = currentSectionIndex();
        if (wholeText) {
            Reset();
            index = 0;
        }
        // A new field begins, because the last one was completed or the cursor stands elsewhere. A
        // field that is no number is passed over for the next numeric one, and the present value
        // is kept for Refuse.
        if (index != typedIndex_) {
            typed_.clear();
            index = FirstNumeric(std::max(index, 0));
            if (index < 0) return;
            typedIndex_ = index;
            before_ = dateTime();
        }
        moved_ = false;
        typed_ += QChar('0' + digit);
        const Section section = sectionAt(index);
        const int value = typed_.toInt();
        const bool full = typed_.size() >= Width(section) || value * 10 > Maximum(section, dateTime());
        const QDateTime next = With(section, value);
        if (full) {
            if (!next.isValid()) return Refuse();
            setDateTime(next);
            MoveOn(index);
            return;
        }
        // A field begun shows what it holds so far where it can.
        if (next.isValid()) setDateTime(next);
        // The same field is selected again, so that the next digit still belongs to it.
        Select(index);
    }
    // In "14:" typed over the hour, the 4 completes the field and moves to the minutes, so the
    // colon merely clears moved_. In "1:" the 1 is still waiting, and the colon takes it as the
    // hour and moves on. With nothing typed, a separator skips the field.
    void TypeSeparator()
    {
        if (moved_) {
            moved_ = false;
            return;
        }
        const int index = typedIndex_ >= 0 ? typedIndex_ : currentSectionIndex();
        if (typedIndex_ >= 0) {
            const QDateTime next = With(sectionAt(index), typed_.toInt());
            if (!next.isValid()) return Refuse();
            setDateTime(next);
        }
        MoveOn(index);
        // This move was made by the separator itself, so another separator is to move again, not
        // to confirm.
        moved_ = false;
    }

    QString typed_;       // digits typed into the field typedIndex_
    int typedIndex_ = -1;
    QDateTime before_;    // the value when typing into that field began
    bool moved_ = false;  // the last digit completed a field and moved on
};

}  // namespace

TDateTimePicker::TDateTimePicker(TComponent* owner) : TWinControl(owner), edit_(new PickerEdit())
{
    Attach(edit_);
    edit_->setDateTimeRange(QDateTime(QDate(1900, 1, 1), QTime(0, 0)), QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59)));
    ApplyFormat();
    // Values shown for half-filled fields count as changes too: 14 typed over hour 9 runs OnChange
    // at 1 and again at 14.
    QObject::connect(edit_, &QDateTimeEdit::dateTimeChanged, edit_, [this](const QDateTime&) {
        Dispatch([this] {
            if (OnChange) OnChange(this);
        });
    });
}

// Must follow a change of kind_ or dateFormat_. The formats and separators are read here, so a
// later change of FormatSettings does not reach the picker by itself. The long date uses a fixed
// pattern, whose mm QtFormat turns into months.
void TDateTimePicker::ApplyFormat()
{
    QSignalBlocker blocker(edit_);
    if (kind_ == dtkTime)
        edit_->setDisplayFormat(QtFormat(FormatSettings.LongTimeFormat, true));
    else
        edit_->setDisplayFormat(QtFormat(dateFormat_ == dfShort ? FormatSettings.ShortDateFormat : "dddd, yyyy-mm-dd", false));
}

void TDateTimePicker::SetKind(TDateTimeKind kind)
{
    kind_ = kind;
    ApplyFormat();
}

void TDateTimePicker::SetDateFormat(TDTDateFormat format)
{
    dateFormat_ = format;
    ApplyFormat();
}

TDateTime TDateTimePicker::DateTime() const { return FromQt(edit_->dateTime()); }

// Runs no OnChange, unlike the user's edits; SetDate and SetTime come through here and are silent
// too.
void TDateTimePicker::SetDateTime(TDateTime value)
{
    QSignalBlocker blocker(edit_);
    edit_->setDateTime(ToQt(value));
}

// The day without its time: 45000.75 gives 45000.
TDateTime TDateTimePicker::Date() const
{
    TDateTime v = DateTime();
    return static_cast<double>(static_cast<long long>(v >= 0 ? v : v - 1));
}

TDateTime TDateTimePicker::Time() const { return DateTime() - Date(); }

// Takes the day from value and keeps the picker's time: 45001.5 set over 45000.75 gives 45001.75.
void TDateTimePicker::SetDate(TDateTime value) { SetDateTime(static_cast<double>(static_cast<long long>(value)) + Time()); }

void TDateTimePicker::SetTime(TDateTime value)
{
    // Only the fraction of value is used, and the picker's day stays: 2.25 set over 45000.75 gives
    // 45000.25.
    double whole = static_cast<double>(static_cast<long long>(value));
    SetDateTime(Date() + (value - whole));
}
