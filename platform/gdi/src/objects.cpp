// The handle table, stock objects, brushes, bitmaps, device contexts and
// their attributes.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "gdi_internal.h"
#include "win32/display.h"
#include "win32/errors.h"
#include "win32/window.h"

namespace gdi::detail {
namespace {

// Ids of objects made by the process start here and only grow, so a deleted
// handle stays invalid; they stay positive in a signed 32-bit long.
constexpr std::uint32_t kFirstId = 0x10000;
constexpr std::uint32_t kLastId = 0x7FFFFFFF;

// Largest pixel buffer handed out: a picture far beyond any video frame.
constexpr std::uint64_t kMaxPixelBytes = 256ull << 20;

// Owns every object, stock and created alike. Stock ids lie below kFirstId, so the two ranges
// cannot collide.
struct Table {
    std::unordered_map<std::uint32_t, std::unique_ptr<Object>> objects;  // guarded by Lock()
    std::uint32_t next = kFirstId;                                       // guarded by Lock()
    bool stockMade = false;                                              // guarded by Lock()
};

Table& TheTable()
{
    static Table* table = new Table;  // lives to the end of the process, after every static user
    return *table;
}

// The caller must fill the pointer that belongs to the kind before the object goes into the table:
// lookups by kind use that pointer without testing it.
std::unique_ptr<Object> NewObject(Kind kind)
{
    auto object = std::make_unique<Object>();
    object->kind = kind;
    return object;
}

// Writes straight to a fixed id instead of going through Insert, so the handle is known in
// advance: index 4 becomes 0x104. The stock flag keeps the object from being deleted, counted as
// live or tracked by selection.
void AddStockBrush(Table& table, int index, UINT style, COLORREF color)
{
    auto object = NewObject(Kind::Brush);
    object->stock = true;
    object->brush = std::make_unique<BrushObject>();
    object->brush->log = LOGBRUSH{style, color, 0};
    table.objects[kStockBase + index] = std::move(object);
}

// Records only the request; Realize opens the face later. A positive height is a cell height and a
// negative one an em height, as for created fonts.
void AddStockFont(Table& table, int index, LONG height, LONG weight, BYTE pitchAndFamily, const char* face)
{
    auto object = NewObject(Kind::Font);
    object->stock = true;
    object->font = std::make_unique<FontObject>();
    LOGFONTA& log = object->font->log;
    log.lfHeight = height;
    log.lfWeight = weight;
    log.lfCharSet = static_cast<BYTE>(ANSI_CHARSET);
    log.lfPitchAndFamily = pitchAndFamily;
    // At most 31 characters are copied into a zeroed array, so the name stays terminated.
    std::strncpy(log.lfFaceName, face, LF_FACESIZE - 1);
    table.objects[kStockBase + index] = std::move(object);
}

// Made on first use; fonts load only when something measures or draws.
void EnsureStock(Table& table)
{
    if (table.stockMade) return;
    table.stockMade = true;
    AddStockBrush(table, WHITE_BRUSH, BS_SOLID, RGB(255, 255, 255));
    AddStockBrush(table, LTGRAY_BRUSH, BS_SOLID, RGB(192, 192, 192));
    AddStockBrush(table, GRAY_BRUSH, BS_SOLID, RGB(128, 128, 128));
    AddStockBrush(table, DKGRAY_BRUSH, BS_SOLID, RGB(64, 64, 64));
    AddStockBrush(table, BLACK_BRUSH, BS_SOLID, RGB(0, 0, 0));
    AddStockBrush(table, NULL_BRUSH, BS_NULL, 0);
    const BYTE fixed = static_cast<BYTE>(FIXED_PITCH | FF_MODERN);
    const BYTE variable = static_cast<BYTE>(VARIABLE_PITCH | FF_SWISS);
    AddStockFont(table, OEM_FIXED_FONT, 12, FW_NORMAL, fixed, "Liberation Mono");
    AddStockFont(table, ANSI_FIXED_FONT, 12, FW_NORMAL, fixed, "Liberation Mono");
    AddStockFont(table, ANSI_VAR_FONT, 13, FW_NORMAL, variable, "Liberation Sans");
    AddStockFont(table, SYSTEM_FONT, 16, FW_BOLD, variable, "Liberation Sans");
    AddStockFont(table, DEVICE_DEFAULT_FONT, 16, FW_BOLD, variable, "Liberation Sans");
    AddStockFont(table, SYSTEM_FIXED_FONT, 16, FW_NORMAL, fixed, "Liberation Mono");
    AddStockFont(table, DEFAULT_GUI_FONT, -11, FW_NORMAL, variable, "Liberation Sans");

    auto mono = NewObject(Kind::Bitmap);
    mono->stock = true;
    mono->bitmap = std::make_unique<BitmapObject>();
    mono->bitmap->width = 1;
    mono->bitmap->height = 1;
    mono->bitmap->bitsPixel = 1;
    // One pixel still takes a 2-byte row. No pixels are allocated, so Drawable() is false and
    // drawing on a fresh memory context changes nothing.
    mono->bitmap->stride = 2;
    table.objects[kStockBase + kDefaultBitmapIndex] = std::move(mono);
}

// Must agree with what EnsureStock makes, because a handle is formed for each index accepted here.
// Indexes in the gaps are refused, and so is kDefaultBitmapIndex: that bitmap is reached only
// through a context.
bool IsStockIndex(int index)
{
    return (index >= WHITE_BRUSH && index <= NULL_BRUSH) || (index >= OEM_FIXED_FONT && index <= DEVICE_DEFAULT_FONT) ||
           index == SYSTEM_FIXED_FONT || index == DEFAULT_GUI_FONT;
}

// Undoes one selection made by SelectObject. An id of 0, the bitmap of a window context, finds
// nothing and is ignored. Stock objects keep no count, matching SelectObject, which does not raise
// it for them.
void Deselect(std::uint32_t id)
{
    if (Object* object = Find(id)) {
        if (!object->stock) --object->selections;
        if (object->bitmap) object->bitmap->selectedIn = 0;
    }
}

// The starting font, brush and bitmap are stock, so no selection has to be counted. A window
// context gets bitmap 0 because it has no pixels here.
HDC NewDc(bool memory, HWND window)
{
    auto object = NewObject(Kind::Dc);
    object->dc = std::make_unique<DcObject>();
    object->dc->memory = memory;
    object->dc->window = window;
    object->dc->font = kStockBase + SYSTEM_FONT;
    object->dc->brush = kStockBase + WHITE_BRUSH;
    object->dc->bitmap = memory ? kStockBase + kDefaultBitmapIndex : 0;
    std::uint32_t id = Insert(std::move(object));
    if (id == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Handle<HDC>(id);
}

// A bitmap with zeroed pixels; null when the size is out of range.
std::unique_ptr<BitmapObject> NewBitmap(int width, int height, int bitsPixel, size_t stride)
{
    // Multiplied in 64 bits so that a large picture is not cut to a small size. A negative height
    // gives a meaningless product, but the next line refuses it before it is used.
    std::uint64_t bytes = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height);
    if (width <= 0 || height <= 0 || bytes > kMaxPixelBytes) return nullptr;
    auto bitmap = std::make_unique<BitmapObject>();
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPixel = bitsPixel;
    bitmap->stride = stride;
    // The trailing parentheses zero the buffer, so a new bitmap starts black. Running out of
    // memory gives null instead of an exception, and callers treat it like a bad size.
    bitmap->pixels.reset(new (std::nothrow) std::uint8_t[bytes]());
    if (!bitmap->pixels) return nullptr;
    return bitmap;
}

// Takes ownership; if no id is free the bitmap and its pixels are released on return.
HBITMAP InsertBitmap(std::unique_ptr<BitmapObject> bitmap)
{
    auto object = NewObject(Kind::Bitmap);
    object->bitmap = std::move(bitmap);
    std::uint32_t id = Insert(std::move(object));
    if (id == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Handle<HBITMAP>(id);
}

}  // namespace

// One mutex for the table and everything in it, allocated once and not destroyed at exit. It is
// not recursive: the public functions take it, and the helpers in this namespace expect it to be
// held, so a public function that locks must not call another that does.
std::mutex& Lock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Takes ownership and returns the new id, or 0 when every id is in use, in which case the object
// is destroyed on return. Callers set the last error themselves.
std::uint32_t Insert(std::unique_ptr<Object> object)
{
    Table& table = TheTable();
    // Counting up to the last id takes two billion creations; after that the
    // free ids are reused from the start.
    for (std::uint64_t tries = 0; tries <= kLastId - kFirstId; ++tries) {
        std::uint32_t id = table.next;
        table.next = id == kLastId ? kFirstId : id + 1;
        if (!table.objects.contains(id)) {
            table.objects[id] = std::move(object);
            return id;
        }
    }
    return 0;
}

// Makes the stock objects first, so a stock id resolves even if nobody asked for it before. The
// pointer remains valid until Erase, since the map holds owning pointers and growth does not move
// the objects themselves.
Object* Find(std::uint32_t id)
{
    Table& table = TheTable();
    EnsureStock(table);
    auto it = table.objects.find(id);
    return it == table.objects.end() ? nullptr : it->second.get();
}

// A handle of another kind counts as not found. This is what lets callers use the font, brush,
// bitmap or dc pointer directly.
Object* Find(std::uint32_t id, Kind kind)
{
    Object* object = Find(id);
    return object != nullptr && object->kind == kind ? object : nullptr;
}

// Destroys the object with its pixels or face at once and does not look at selections; callers
// check or release those first.
void Erase(std::uint32_t id) { TheTable().objects.erase(id); }

// Includes device contexts. It reads the table without going through Find, so counting does not
// create the stock objects.
size_t CountLive()
{
    const Table& table = TheTable();
    return static_cast<size_t>(std::count_if(table.objects.begin(), table.objects.end(),
                                             [](const auto& entry) { return !entry.second->stock; }));
}

DcObject* FindDc(HDC dc)
{
    Object* object = Find(Id(dc), Kind::Dc);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object->dc.get();
}

// Null is an ordinary answer, not an error: window contexts and the one-pixel default bitmap have
// nothing to draw on, and callers then report success without drawing.
BitmapObject* Surface(const DcObject& dc)
{
    if (!dc.memory) return nullptr;
    Object* object = Find(dc.bitmap, Kind::Bitmap);
    if (object == nullptr || !object->bitmap->Drawable()) return nullptr;
    return object->bitmap.get();
}

// Rectangles that do not meet give a reversed one, which Empty() recognises: columns 0 to 10 with
// 20 to 30 gives left 20, right 10.
ClipRect ClipRect::Intersect(const ClipRect& other) const
{
    return ClipRect{std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
                    std::min(bottom, other.bottom)};
}

// Right and bottom are exclusive. The surface must be 24 or 32 bits deep, as Surface() ensures,
// because the pixel step comes from the depth.
void Fill(BitmapObject& surface, const ClipRect& area, COLORREF color)
{
    // Cut to the bitmap before any address is computed; negative or oversized coordinates would
    // otherwise write outside the pixels.
    ClipRect clip = area.Intersect(ClipRect{0, 0, surface.width, surface.height});
    if (clip.Empty()) return;
    const std::uint8_t b = GetBValue(color), g = GetGValue(color), r = GetRValue(color);
    const int bytes = surface.bitsPixel / 8;
    for (int y = clip.top; y < clip.bottom; ++y) {
        std::uint8_t* p = surface.Row(y) + static_cast<size_t>(clip.left) * bytes;
        for (int x = clip.left; x < clip.right; ++x, p += bytes) {
            // Pixels are stored blue, green, red, the DIB order, while a COLORREF has red in its
            // low byte. The fourth byte of a 32-bit pixel is cleared.
            p[0] = b;
            p[1] = g;
            p[2] = r;
            if (bytes == 4) p[3] = 0;
        }
    }
}

}  // namespace gdi::detail

using namespace gdi::detail;

// ---- Stock objects, queries, deletion -------------------------------------------

HGDIOBJ GetStockObject(int index)
{
    std::lock_guard lock(Lock());
    // An index without a stock object gives null and leaves the last error as it was.
    if (!IsStockIndex(index)) return nullptr;
    Find(kStockBase + index);  // makes the stock objects
    return Handle<HGDIOBJ>(kStockBase + static_cast<std::uint32_t>(index));
}

DWORD GetObjectType(HGDIOBJ handle)
{
    std::lock_guard lock(Lock());
    Object* object = Find(Id(handle));
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    switch (object->kind) {
    case Kind::Font: return OBJ_FONT;
    case Kind::Brush: return OBJ_BRUSH;
    case Kind::Bitmap: return OBJ_BITMAP;
    case Kind::Dc: return object->dc->memory ? OBJ_MEMDC : OBJ_DC;
    }
    return 0;
}

// A null buffer asks for the size needed. Fonts may be copied in part, so a short buffer gets the
// leading bytes; brushes and bitmaps need room for the whole structure and fail otherwise.
int GetObjectA(HGDIOBJ handle, int size, LPVOID buffer)
{
    std::lock_guard lock(Lock());
    Object* object = Find(Id(handle));
    if (object == nullptr || object->kind == Kind::Dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (buffer != nullptr && size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    switch (object->kind) {
    case Kind::Font: {
        if (buffer == nullptr) return sizeof(LOGFONTA);
        int copied = std::min<int>(size, sizeof(LOGFONTA));
        std::memcpy(buffer, &object->font->log, static_cast<size_t>(copied));
        return copied;
    }
    case Kind::Brush: {
        if (buffer == nullptr) return sizeof(LOGBRUSH);
        if (size < static_cast<int>(sizeof(LOGBRUSH))) break;
        std::memcpy(buffer, &object->brush->log, sizeof(LOGBRUSH));
        return sizeof(LOGBRUSH);
    }
    case Kind::Bitmap: {
        const BitmapObject& bitmap = *object->bitmap;
        if (buffer == nullptr) return sizeof(BITMAP);
        if (size < static_cast<int>(sizeof(BITMAP))) break;
        BITMAP bm{};
        bm.bmWidth = bitmap.width;
        bm.bmHeight = bitmap.height;
        bm.bmWidthBytes = static_cast<LONG>(bitmap.stride);
        bm.bmPlanes = 1;
        bm.bmBitsPixel = static_cast<WORD>(bitmap.bitsPixel);
        // Only DIB sections reveal their pixels; for other bitmaps the caller sees null.
        bm.bmBits = bitmap.dib ? bitmap.pixels.get() : nullptr;
        // The buffer size chooses the answer: a DIB section gives the full DIBSECTION when it fits
        // and the plain BITMAP otherwise, so callers should look at the returned size.
        if (bitmap.dib && size >= static_cast<int>(sizeof(DIBSECTION))) {
            DIBSECTION ds{};
            ds.dsBm = bm;
            ds.dsBmih = bitmap.header;
            std::memcpy(buffer, &ds, sizeof ds);
            return sizeof(DIBSECTION);
        }
        std::memcpy(buffer, &bm, sizeof bm);
        return sizeof(BITMAP);
    }
    case Kind::Dc: break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

BOOL DeleteObject(HGDIOBJ handle)
{
    std::lock_guard lock(Lock());
    std::uint32_t id = Id(handle);
    Object* object = Find(id);
    // Contexts are refused here because they must release their selections first, which DeleteDC
    // and ReleaseDC do.
    if (object == nullptr || object->kind == Kind::Dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reports success but leaves the object in place, so code may delete whatever handle it holds
    // without knowing that it is stock.
    if (object->stock) return TRUE;
    // A context still draws with it: deleting it now would pull the font or
    // the pixels from under the next call.
    if (object->selections > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Erase(id);
    return TRUE;
}

// ---- Brushes ----------------------------------------------------------------

HBRUSH CreateSolidBrush(COLORREF color)
{
    std::lock_guard lock(Lock());
    auto object = NewObject(Kind::Brush);
    object->brush = std::make_unique<BrushObject>();
    // The top byte of a COLORREF is no part of the color and is dropped: 0x02FF8040 is stored as
    // 0x00FF8040.
    object->brush->log = LOGBRUSH{BS_SOLID, color & 0x00FFFFFF, 0};
    std::uint32_t id = Insert(std::move(object));
    if (id == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Handle<HBRUSH>(id);
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    Object* fill = Find(Id(brush), Kind::Brush);
    if (context == nullptr || fill == nullptr || rect == nullptr) {
        // A bad handle takes precedence over a null rectangle when both are wrong.
        SetLastError(context == nullptr || fill == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A null brush paints nothing and still counts as success, as does a context without a
    // drawable surface.
    if (fill->brush->log.lbStyle == BS_NULL) return 1;
    if (BitmapObject* surface = Surface(*context)) {
        Fill(*surface, ClipRect{rect->left, rect->top, rect->right, rect->bottom}, fill->brush->log.lbColor);
    }
    return 1;
}

// Tests each pixel of the rectangle against the ellipse, paints the rim black and the interior
// with the selected brush. An empty or reversed rectangle succeeds without drawing.
BOOL Ellipse(HDC dc, int left, int top, int right, int bottom)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BitmapObject* surface = Surface(*context);
    if (surface == nullptr || right - left < 1 || bottom - top < 1) return TRUE;
    const Object* fill = Find(context->brush, Kind::Brush);
    const bool filled = fill != nullptr && fill->brush->log.lbStyle != BS_NULL;
    // Pixel centres within the ellipse through the rectangle's edge pixels.
    const double cx = (left + right - 1) / 2.0, cy = (top + bottom - 1) / 2.0;
    const double rx = (right - left) / 2.0, ry = (bottom - top) / 2.0;
    auto inside = [&](int x, int y) {
        // Bounded by the ellipse's own rectangle, not by the clipped one, so an ellipse partly off
        // the bitmap gets no false outline along the bitmap's edge.
        if (x < left || x >= right || y < top || y >= bottom) return false;
        const double dx = (x - cx) / rx, dy = (y - cy) / ry;
        return dx * dx + dy * dy <= 1.0;
    };
    const ClipRect clip = ClipRect{left, top, right, bottom}.Intersect(ClipRect{0, 0, surface->width, surface->height});
    for (int y = clip.top; y < clip.bottom; ++y)
        for (int x = clip.left; x < clip.right; ++x) {
            if (!inside(x, y)) continue;
            // The outline: inside pixels next to the outside.
            const bool edge = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
            if (edge) Fill(*surface, ClipRect{x, y, x + 1, y + 1}, RGB(0, 0, 0));
            else if (filled) Fill(*surface, ClipRect{x, y, x + 1, y + 1}, fill->brush->log.lbColor);
        }
    return TRUE;
}

// ---- Bitmaps ----------------------------------------------------------------

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset)
{
    std::lock_guard lock(Lock());
    // Cleared before any check, so each failure below leaves the caller with null instead of an
    // old pointer.
    if (bits != nullptr) *bits = nullptr;
    // The context is only checked for validity; the format comes entirely from the header.
    if (dc != nullptr && FindDc(dc) == nullptr) return nullptr;
    if (info == nullptr || section != nullptr || usage > DIB_PAL_COLORS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BITMAPINFOHEADER& in = info->bmiHeader;
    // Larger header versions are accepted, but only the BITMAPINFOHEADER part is read and kept.
    // The lowest LONG is excluded as a height because it has no positive counterpart to negate to.
    const bool supported = in.biSize >= sizeof(BITMAPINFOHEADER) && in.biPlanes == 1 &&
                           (in.biBitCount == 24 || in.biBitCount == 32) && in.biCompression == BI_RGB &&
                           in.biWidth > 0 && in.biHeight != 0 && in.biHeight != std::numeric_limits<LONG>::min();
    if (!supported) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int height = in.biHeight < 0 ? -in.biHeight : in.biHeight;
    auto bitmap = NewBitmap(in.biWidth, height, in.biBitCount, static_cast<size_t>(WidthBytes(in.biWidth, in.biBitCount)));
    if (!bitmap) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bitmap->dib = true;
    // A negative height means the first row in memory is the top one. Row() hides the difference
    // from the drawing code, and the stored header keeps the sign.
    bitmap->topDown = in.biHeight < 0;
    bitmap->header = in;
    bitmap->header.biSize = sizeof(BITMAPINFOHEADER);
    bitmap->header.biSizeImage = static_cast<DWORD>(bitmap->stride * static_cast<size_t>(height));
    bitmap->header.biClrUsed = 0;
    bitmap->header.biClrImportant = 0;
    // Taken before the bitmap is moved away. Moving passes on ownership, not the buffer, so the
    // address holds until the bitmap is deleted.
    void* pixels = bitmap->pixels.get();
    HBITMAP handle = InsertBitmap(std::move(bitmap));
    if (handle != nullptr && bits != nullptr) *bits = pixels;
    return handle;
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    if (context == nullptr) return nullptr;
    // A zero size gives the shared stock bitmap, which needs no deletion.
    if (width == 0 || height == 0) return Handle<HBITMAP>(kStockBase + kDefaultBitmapIndex);
    int bitsPixel = 32;
    if (context->memory) {
        Object* selected = Find(context->bitmap, Kind::Bitmap);
        // A memory context passes on the depth of its selected bitmap. A fresh one holds the 1-bit
        // default, which the next test refuses, so callers start from a window context or select a
        // 24- or 32-bit bitmap first.
        bitsPixel = selected != nullptr ? selected->bitmap->bitsPixel : 1;
    }
    if ((bitsPixel != 24 && bitsPixel != 32) || width < 0 || height < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Device bitmaps keep top-down rows on 2-byte boundaries, like Windows'.
    size_t stride = ((static_cast<size_t>(width) * static_cast<size_t>(bitsPixel / 8)) + 1) & ~size_t{1};
    auto bitmap = NewBitmap(width, height, bitsPixel, stride);
    if (!bitmap) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bitmap->topDown = true;
    return InsertBitmap(std::move(bitmap));
}

// ---- Device contexts ----------------------------------------------------------

HDC CreateCompatibleDC(HDC dc)
{
    std::lock_guard lock(Lock());
    // Null is allowed. A given context is only checked: the new one starts with default attributes
    // and the one-pixel bitmap, taking nothing from it.
    if (dc != nullptr && FindDc(dc) == nullptr) return nullptr;
    return NewDc(true, nullptr);
}

BOOL DeleteDC(HDC dc)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    if (context == nullptr) return FALSE;
    if (!context->memory) {  // GetDC contexts go back through ReleaseDC
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Released before Erase, since the ids are read from the context about to be destroyed.
    // Without this its objects would keep their counts and DeleteObject would go on refusing them.
    Deselect(context->font);
    Deselect(context->brush);
    Deselect(context->bitmap);
    Erase(Id(dc));
    return TRUE;
}

// Each call makes a new context with default attributes, so each needs its own ReleaseDC. A null
// window is accepted.
HDC GetDC(HWND window)
{
    std::lock_guard lock(Lock());
    if (window != nullptr && !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return NewDc(false, window);
}

int ReleaseDC(HWND window, HDC dc)
{
    std::lock_guard lock(Lock());
    Object* object = Find(Id(dc), Kind::Dc);
    // The window must be the one given to GetDC. A mismatch or a memory context returns 0 and
    // keeps the context alive.
    if (object == nullptr || object->dc->memory || object->dc->window != window) return 0;
    Deselect(object->dc->font);
    Deselect(object->dc->brush);
    Erase(Id(dc));
    return 1;
}

int GetDeviceCaps(HDC dc, int index)
{
    std::lock_guard lock(Lock());
    // The context only has to exist; the answers describe the screen and are the same for window
    // and memory contexts.
    if (FindDc(dc) == nullptr) return 0;
    switch (index) {
    case HORZRES: return win32::ScreenSize().cx;
    case VERTRES: return win32::ScreenSize().cy;
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    default: return 0;
    }
}

// Swaps one object into the slot for its kind and returns the one it replaces, which callers
// usually select back later. All checks come before the first change, so a failure leaves the
// context as it was.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ handle)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    if (context == nullptr) return nullptr;
    std::uint32_t id = Id(handle);
    Object* object = Find(id);
    if (object == nullptr || object->kind == Kind::Dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::uint32_t* slot = nullptr;
    switch (object->kind) {
    case Kind::Font: slot = &context->font; break;
    case Kind::Brush: slot = &context->brush; break;
    case Kind::Bitmap:
        if (!context->memory) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // One context at a time, as on Windows: two would draw into the
        // same pixels unseen by each other.
        if (!object->stock && object->bitmap->selectedIn != 0 && object->bitmap->selectedIn != Id(dc)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        slot = &context->bitmap;
        break;
    case Kind::Dc: return nullptr;
    }
    std::uint32_t previous = *slot;
    // Selecting what is already there leaves the counts alone.
    if (previous == id) return handle;
    // Frees the old object for deletion and, if it is a bitmap, for selection into another
    // context.
    Deselect(previous);
    *slot = id;
    // DeleteObject refuses while this is above zero. Fonts and brushes may be selected in several
    // contexts at once, one count for each.
    if (!object->stock) ++object->selections;
    if (object->bitmap && !object->stock) object->bitmap->selectedIn = Id(dc);
    return Handle<HGDIOBJ>(previous);
}

HGDIOBJ GetCurrentObject(HDC dc, UINT type)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    if (context == nullptr) return nullptr;
    switch (type) {
    case OBJ_FONT: return Handle<HGDIOBJ>(context->font);
    case OBJ_BRUSH: return Handle<HGDIOBJ>(context->brush);
    // A window context has no bitmap; null here comes without setting an error.
    case OBJ_BITMAP: return context->memory ? Handle<HGDIOBJ>(context->bitmap) : nullptr;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
}

COLORREF SetTextColor(HDC dc, COLORREF color)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    if (context == nullptr) return CLR_INVALID;
    // The exchange stores the new color and returns the old one, so the caller can restore it;
    // CLR_INVALID is kept for a bad handle.
    return std::exchange(context->textColor, color);
}

COLORREF GetTextColor(HDC dc)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    return context == nullptr ? CLR_INVALID : context->textColor;
}

COLORREF SetBkColor(HDC dc, COLORREF color)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    if (context == nullptr) return CLR_INVALID;
    return std::exchange(context->bkColor, color);
}

COLORREF GetBkColor(HDC dc)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    return context == nullptr ? CLR_INVALID : context->bkColor;
}

int SetBkMode(HDC dc, int mode)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    if (context == nullptr) return 0;
    // Both valid modes are non-zero, so the 0 returned on failure cannot be mistaken for a
    // previous mode.
    if (mode != OPAQUE && mode != TRANSPARENT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return std::exchange(context->bkMode, mode);
}

int GetBkMode(HDC dc)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    return context == nullptr ? 0 : context->bkMode;
}

UINT SetTextAlign(HDC dc, UINT align)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    if (context == nullptr) return GDI_ERROR;
    const UINT horizontal = align & TA_CENTER;
    const UINT vertical = align & TA_BASELINE;
    // TA_CENTER is 6 and TA_BASELINE 24, two bits each, and the higher bit alone means nothing: 4
    // and 16 are refused. TA_RIGHT with TA_BOTTOM is 10, split into 2 and 8, and passes. Bits
    // outside the two fields, such as TA_UPDATECP, are refused as well.
    const bool valid = (align & ~(TA_CENTER | TA_BASELINE)) == 0 && horizontal != 4 && vertical != 16;
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return GDI_ERROR;
    }
    return std::exchange(context->align, align);
}

UINT GetTextAlign(HDC dc)
{
    std::lock_guard lock(Lock());
    DcObject* context = FindDc(dc);
    return context == nullptr ? GDI_ERROR : context->align;
}

// Drawing writes to the pixels at once and nothing is queued, so there is nothing to flush.
BOOL GdiFlush() { return TRUE; }

// Counts what the process has created and not yet deleted, contexts included and stock objects
// left out, so a number that keeps growing points to handles not being released.
size_t gdi::LiveObjects()
{
    std::lock_guard lock(Lock());
    return CountLive();
}
