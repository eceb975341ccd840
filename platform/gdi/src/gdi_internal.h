// The object table and the records behind the handles. Everything here is
// used with the one GDI lock held (Lock()).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gdi/gdi.h"

namespace gdi::detail {

std::mutex& Lock();

// ---- Fonts ---------------------------------------------------------------

// One glyph rendered in monochrome: one bit per pixel, rows top-down.
struct Glyph {
    int advance = 0;  // whole pixels, as hinted
    int left = 0;     // from the pen position to the bitmap's left edge
    int top = 0;      // from the baseline up to the bitmap's top row
    int width = 0;
    int rows = 0;
    int pitch = 0;  // bytes per row
    std::vector<std::uint8_t> bits;

    bool Bit(int x, int y) const { return (bits[static_cast<size_t>(y) * pitch + x / 8] >> (7 - x % 8)) & 1; }
};

// A font loaded at its size, with its metrics in pixels and the glyphs drawn
// so far (the time stamp redraws the same few digits every second).
class RealizedFont {
public:
    ~RealizedFont();

    FontFace info;
    int ascent = 0;
    int descent = 0;
    int internalLeading = 0;
    int externalLeading = 0;
    int aveCharWidth = 0;
    int maxCharWidth = 0;
    int underlineTop = 0;  // rows below the baseline
    int underlineThickness = 1;
    int strikeTop = 0;  // rows above the baseline
    int strikeThickness = 1;
    bool fixedPitch = false;

    int Height() const { return ascent + descent; }
    // Null only when FreeType cannot load even the missing-glyph box.
    const Glyph* GlyphFor(char32_t codePoint);

    void* face = nullptr;  // FT_Face
private:
    std::unordered_map<char32_t, Glyph> glyphs_;
};

struct FontObject {
    LOGFONTA log{};
    std::unique_ptr<RealizedFont> realized;  // loaded on first use
    bool failed = false;                     // loading failed; not retried
};

// Loads the font at its size (once). Null when no face can be loaded.
RealizedFont* Realize(FontObject& font);

// ---- Bitmaps -------------------------------------------------------------

struct BitmapObject {
    int width = 0;
    int height = 0;  // rows, positive
    int bitsPixel = 0;
    bool dib = false;
    bool topDown = false;
    size_t stride = 0;
    BITMAPINFOHEADER header{};  // DIB sections: as created
    std::unique_ptr<std::uint8_t[]> pixels;
    std::uint32_t selectedIn = 0;  // the memory context holding it, 0 for none

    // Row `y` counted from the top of the picture.
    std::uint8_t* Row(int y) const
    {
        int stored = topDown ? y : height - 1 - y;
        return pixels.get() + static_cast<size_t>(stored) * stride;
    }
    bool Drawable() const { return pixels && (bitsPixel == 24 || bitsPixel == 32); }
};

// ---- Device contexts -----------------------------------------------------

struct DcObject {
    bool memory = false;
    HWND window = nullptr;  // GetDC contexts
    std::uint32_t font = 0;
    std::uint32_t brush = 0;
    std::uint32_t bitmap = 0;  // memory contexts
    COLORREF textColor = RGB(0, 0, 0);
    COLORREF bkColor = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    UINT align = TA_LEFT | TA_TOP;
};

struct BrushObject {
    LOGBRUSH log{};
};

// ---- The table -------------------------------------------------------------

enum class Kind { Font, Brush, Bitmap, Dc };

struct Object {
    Kind kind;
    bool stock = false;
    int selections = 0;  // contexts that have it selected
    std::unique_ptr<FontObject> font;
    std::unique_ptr<BrushObject> brush;
    std::unique_ptr<BitmapObject> bitmap;
    std::unique_ptr<DcObject> dc;
};

// Stock ids: kStockBase + the stock index; the one-pixel monochrome bitmap
// every memory context starts with sits at kStockBase + kDefaultBitmapIndex.
inline constexpr std::uint32_t kStockBase = 0x100;
inline constexpr int kDefaultBitmapIndex = 21;

std::uint32_t Insert(std::unique_ptr<Object> object);
Object* Find(std::uint32_t id);
Object* Find(std::uint32_t id, Kind kind);
void Erase(std::uint32_t id);
size_t CountLive();

inline std::uint32_t Id(const void* handle) { return HandleToId(handle); }
template <typename H>
H Handle(std::uint32_t id) { return HandleFromId<H>(id); }

// A context looked up by handle, setting ERROR_INVALID_HANDLE when it is not
// one.
DcObject* FindDc(HDC dc);

// The bitmap a context draws on, when it has pixels of a depth drawn here.
BitmapObject* Surface(const DcObject& dc);

// ---- Drawing ---------------------------------------------------------------

struct ClipRect {
    int left, top, right, bottom;
    bool Empty() const { return left >= right || top >= bottom; }
    ClipRect Intersect(const ClipRect& other) const;
};

void Fill(BitmapObject& surface, const ClipRect& clip, COLORREF color);

// Text as code points: UTF-8 with invalid bytes as U+FFFD, UTF-16 with
// unpaired surrogates as U+FFFD.
std::u32string FromUtf8(std::string_view text);
std::u32string FromUtf16(std::u16string_view text);

}  // namespace gdi::detail
