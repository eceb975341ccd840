/*
 * Pictures, image lists, list views and progress bars, with Qt doing the drawing. A bitmap keeps
 * an RGB image of its own, an image list takes copies scaled to one size, and a list view looks
 * pictures up there by index when an item is inserted. So the image list has to be created, filled
 * and set before the items that use it are inserted. List and bar methods work on the widget
 * attached to the control and leave things alone when it is missing or of another kind.
 */
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>

#include <cstdint>
#include <optional>

#include "mfc/afxcmn.h"
#include "win32/paths.h"

// ---- bitmaps and image lists ----

CBitmap::CBitmap() : m_image(std::make_unique<QImage>()) {}
CBitmap::~CBitmap() = default;

// The file is decoded into a local image first, so a path that does not map or a picture that does
// not decode leaves the earlier bitmap in place.
BOOL CBitmap::LoadFromFile(const std::string& path, int width, int height)
{
    std::optional<std::filesystem::path> file = win32::MapPath(path);
    if (!file) return FALSE;
    mfc::EnsureQt();
    QImageReader reader(QString::fromStdString(file->string()), "bmp");
    QImage image = reader.read();
    if (image.isNull()) return FALSE;
    // The picture keeps its own size when either target size is zero or negative; otherwise it is
    // stretched without regard to its proportions.
    if (width > 0 && height > 0 && image.size() != QSize(width, height))
        image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    *m_image = image.convertToFormat(QImage::Format_RGB888);
    return TRUE;
}

// Scales by picking one source pixel for each target pixel, without blending. `bits` must hold the
// padded row size times the source height, since no length comes with it. Anything but
// uncompressed 24-bit is refused, and the earlier bitmap then stays.
BOOL CBitmap::CreateFromDib(const BITMAPINFOHEADER& header, const BYTE* bits, int width, int height)
{
    const std::int64_t sourceWidth = header.biWidth;
    // A negative height marks rows stored top first. It is widened before the sign is turned,
    // because the smallest 32-bit value has no positive counterpart.
    const std::int64_t sourceHeight = header.biHeight < 0 ? -static_cast<std::int64_t>(header.biHeight) : header.biHeight;
    if (bits == nullptr || header.biBitCount != 24 || header.biCompression != BI_RGB || sourceWidth <= 0 ||
        sourceHeight <= 0 || width <= 0 || height <= 0)
        return FALSE;
    const bool bottomUp = header.biHeight > 0;
    // Rows of a DIB are padded to a multiple of four bytes: 3 pixels take 12 bytes, not 9.
    const std::uint64_t stride = WidthBytes(static_cast<std::uint64_t>(sourceWidth), 24);
    QImage image(width, height, QImage::Format_RGB888);
    // The source column under each target column, worked out once.
    std::vector<std::int64_t> columns(static_cast<size_t>(width));
    // From 4 source columns to 2 target ones this gives 0 and 2. The result stays below the source
    // width because x stays below width.
    for (int x = 0; x < width; ++x) columns[static_cast<size_t>(x)] = x * sourceWidth / width;
    for (int y = 0; y < height; ++y) {
        const std::int64_t fromTop = y * sourceHeight / height;
        // With 4 source rows stored bottom up and a target height of 2, y = 0 reads row 3 and y =
        // 1 reads row 1.
        const std::int64_t row = bottomUp ? sourceHeight - 1 - fromTop : fromTop;
        const BYTE* in = bits + static_cast<std::uint64_t>(row) * stride;
        uchar* out = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const BYTE* pixel = in + columns[static_cast<size_t>(x)] * 3;
            // A DIB stores blue, green, red; RGB888 wants red first.
            out[3 * x] = pixel[2];
            out[3 * x + 1] = pixel[1];
            out[3 * x + 2] = pixel[0];
        }
    }
    *m_image = std::move(image);
    return TRUE;
}

BOOL CBitmap::CreateFilled(int width, int height, COLORREF colour)
{
    if (width <= 0 || height <= 0) return FALSE;
    QImage image(width, height, QImage::Format_RGB888);
    // A COLORREF has red in its lowest byte: 0x000000FF is pure red.
    image.fill(QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                      static_cast<int>((colour >> 16) & 0xFF)));
    *m_image = std::move(image);
    return TRUE;
}

BOOL CBitmap::IsLoaded() const { return !m_image->isNull(); }

CImageList::CImageList() = default;
CImageList::~CImageList() = default;

// Calling it again drops the images held so far, which ends their indices and the pointers Image
// gave out.
BOOL CImageList::Create(int cx, int cy, UINT, int, int)
{
    if (cx <= 0 || cy <= 0) return FALSE;
    m_cx = cx;
    m_cy = cy;
    m_images.clear();
    return TRUE;
}

// Stores a copy, so the bitmap may go afterwards; the mask is ignored.
int CImageList::Add(const CBitmap* bitmap, const CBitmap*)
{
    if (!IsCreated() || bitmap == nullptr || !bitmap->IsLoaded()) return -1;
    QImage image = bitmap->Image();
    if (image.size() != QSize(m_cx, m_cy))
        image = image.scaled(m_cx, m_cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    m_images.push_back(std::make_unique<QImage>(std::move(image)));
    return static_cast<int>(m_images.size()) - 1;
}

// An index of -1 empties the list. Otherwise later images move down: removing image 1 of three
// turns image 2 into image 1, while list items keep the number they were inserted with.
BOOL CImageList::Remove(int index)
{
    if (index == -1) {
        m_images.clear();
        return TRUE;
    }
    if (index < 0 || index >= GetImageCount()) return FALSE;
    m_images.erase(m_images.begin() + index);
    return TRUE;
}

// The image still belongs to the list. The pointer survives Add, since images are held by pointer,
// but not the removal of that image.
const QImage* CImageList::Image(int index) const
{
    return index >= 0 && index < GetImageCount() ? m_images[static_cast<size_t>(index)].get() : nullptr;
}

// ---- list views ----

namespace {

QListWidget* List(const CWnd* wnd) { return qobject_cast<QListWidget*>(wnd->GetWidget()); }

}  // namespace

DWORD CListCtrl::SetExtendedStyle(DWORD style)
{
    DWORD previous = m_extendedStyle;
    m_extendedStyle = style;
    if (QListWidget* list = List(this)) {
        // Hot tracking: an item is chosen by pointing at it.
        list->setMouseTracking((style & LVS_EX_TRACKSELECT) != 0);
    }
    return previous;
}

// The image list is not copied: it must live as long as it is set here, because InsertItem reads
// it. Items already present keep their icons.
CImageList* CListCtrl::SetImageList(CImageList* images, int kind)
{
    if (kind != LVSIL_NORMAL) return nullptr;
    CImageList* previous = m_images;
    m_images = images;
    if (QListWidget* list = List(this); list && images && images->IsCreated())
        list->setIconSize(QSize(images->ImageSize().cx, images->ImageSize().cy));
    return previous;
}

// The picture is copied into the item now, so a later change to the image list does not show. An
// index outside the list appends.
int CListCtrl::InsertItem(int index, const std::string& text, int image)
{
    QListWidget* list = List(this);
    if (list == nullptr) return -1;
    auto* item = new QListWidgetItem(QString::fromUtf8(text.c_str()));
    item->setData(Qt::UserRole, image);
    if (const QImage* picture = m_images ? m_images->Image(image) : nullptr)
        item->setIcon(QIcon(QPixmap::fromImage(*picture)));
    const int count = list->count();
    list->insertItem(index < 0 || index > count ? count : index, item);
    // Asked after the insertion, because a sorted list puts the item where its text belongs, not
    // at the index given.
    return list->row(item);
}

BOOL CListCtrl::DeleteAllItems()
{
    if (QListWidget* list = List(this)) list->clear();
    return TRUE;
}

int CListCtrl::GetItemCount() const
{
    QListWidget* list = List(this);
    return list ? list->count() : 0;
}

std::string CListCtrl::GetItemText(int item, int) const
{
    QListWidget* list = List(this);
    QListWidgetItem* entry = list ? list->item(item) : nullptr;
    return entry ? entry->text().toStdString() : std::string();
}

int CListCtrl::GetItemImage(int item) const
{
    QListWidget* list = List(this);
    QListWidgetItem* entry = list ? list->item(item) : nullptr;
    return entry ? entry->data(Qt::UserRole).toInt() : -1;
}

// The search begins after `start`, so passing the last result walks the list: with items 1 and 4
// selected, -1, 1 and 4 give 1, 4 and -1.
int CListCtrl::GetNextItem(int start, int flags) const
{
    QListWidget* list = List(this);
    if (list == nullptr) return -1;
    for (int i = start < 0 ? 0 : start + 1; i < list->count(); ++i) {
        if ((flags & LVNI_SELECTED) == 0 || list->item(i)->isSelected()) return i;
    }
    return -1;
}

UINT CListCtrl::GetSelectedCount() const
{
    QListWidget* list = List(this);
    return list ? static_cast<UINT>(list->selectedItems().size()) : 0;
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask)
{
    QListWidget* list = List(this);
    if (list == nullptr || (mask & LVIS_SELECTED) == 0) return FALSE;
    const bool select = (state & LVIS_SELECTED) != 0;
    if (item == -1) {
        for (int i = 0; i < list->count(); ++i) list->item(i)->setSelected(select);
        return TRUE;
    }
    QListWidgetItem* entry = list->item(item);
    if (entry == nullptr) return FALSE;
    entry->setSelected(select);
    return TRUE;
}

BOOL CListCtrl::EnsureVisible(int item, BOOL)
{
    QListWidget* list = List(this);
    QListWidgetItem* entry = list ? list->item(item) : nullptr;
    if (entry == nullptr) return FALSE;
    list->scrollToItem(entry);
    return TRUE;
}

// ---- progress bars ----

namespace {

QProgressBar* Bar(const CWnd* wnd) { return qobject_cast<QProgressBar*>(wnd->GetWidget()); }

}  // namespace

void CProgressCtrl::SetRange32(int lower, int upper)
{
    if (QProgressBar* bar = Bar(this)) bar->setRange(lower, upper);
}

void CProgressCtrl::GetRange(int& lower, int& upper) const
{
    QProgressBar* bar = Bar(this);
    lower = bar ? bar->minimum() : 0;
    upper = bar ? bar->maximum() : 0;
}

// Qt ignores a value outside the range: 150 on a bar of 0 to 100 leaves it where it was, so the
// range has to be set first.
int CProgressCtrl::SetPos(int position)
{
    QProgressBar* bar = Bar(this);
    if (bar == nullptr) return 0;
    int previous = bar->value();
    bar->setValue(position);
    return previous;
}

int CProgressCtrl::GetPos() const
{
    QProgressBar* bar = Bar(this);
    return bar ? bar->value() : 0;
}

int CProgressCtrl::SetStep(int step)
{
    // Qt's bar has no step of its own; StepIt is not used.
    int previous = m_step;
    m_step = step;
    return previous;
}
