// Text: metrics, extents, and glyphs drawn into a context's bitmap.
#include <algorithm>
#include <cstring>

#include "gdi_internal.h"
#include "win32/errors.h"

namespace gdi::detail {

// Decodes leniently: a byte that starts no well-formed sequence becomes one U+FFFD, and decoding
// resumes at the very next byte. The cut-off pair E2 82 therefore gives two U+FFFD, one for the
// lead and one for the stray continuation byte. The result never has more characters than the
// input has bytes, so the reserve is enough.
std::u32string FromUtf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Continuation bytes (80 to BF) and bytes from F8 up cannot lead a sequence and get -1,
        // which makes good false below.
        int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
        char32_t value = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
        // The whole sequence must lie inside the text before its continuation bytes are read.
        bool good = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
        for (int k = 1; good && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((next & 0xC0) != 0x80) good = false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // The test on extra also guards the table index. C0 80 decodes to 0, below the 0x80 that
        // two bytes must reach, so it is refused.
        if (good && extra > 0 && (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) {
            good = false;
        }
        if (good) {
            out.push_back(value);
            i += static_cast<size_t>(extra) + 1;
        } else {
            out.push_back(U'\uFFFD');
            ++i;
        }
    }
    return out;
}

// Joins surrogate pairs into one character and replaces each unpaired surrogate with U+FFFD, so
// the result holds no surrogates.
std::u32string FromUtf16(std::u16string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A high surrogate without a low one after it falls through to the next branch. Only that
        // unit is replaced, and the unit after it is decoded on its own.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out.push_back(U'\uFFFD');
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

namespace {

// Coordinates come from callers unchecked; sums of them are made in 64 bits
// and clamped so that no rectangle wraps around.
int Clamp(long long value) { return static_cast<int>(std::clamp<long long>(value, -0x3FFFFFFF, 0x3FFFFFFF)); }
// Each edge is clamped to about half the int range, so the difference of two edges still fits an
// int.
ClipRect Rect(long long left, long long top, long long right, long long bottom)
{
    return ClipRect{Clamp(left), Clamp(top), Clamp(right), Clamp(bottom)};
}

// Borrowed pointers, not owned here. log points into the font object itself, so it is usable only
// while that object exists; the exported functions hold Lock() for as long as these are in use.
struct Prepared {
    DcObject* dc = nullptr;
    const LOGFONTA* log = nullptr;
    RealizedFont* font = nullptr;
};

// The context and its font, loaded; nullopt (with the error set) otherwise.
std::optional<Prepared> Prepare(HDC handle)
{
    Prepared prepared;
    prepared.dc = FindDc(handle);
    if (prepared.dc == nullptr) return std::nullopt;
    Object* font = Find(prepared.dc->font, Kind::Font);
    if (font == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    prepared.log = &font->font->log;
    prepared.font = Realize(*font->font);
    if (prepared.font == nullptr) return std::nullopt;
    return prepared;
}

// The pen advance of each character: the caller's, or the glyph's.
bool Advances(RealizedFont& font, std::u32string_view text, const INT* dx, std::vector<int>& advances)
{
    // One entry per decoded character, so callers index advances and text with the same i.
    advances.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // dx must hold an entry for each decoded character, not for each byte or UTF-16 unit.
        // Glyphs are not looked up on this path, so a missing one does not fail the call; DrawLine
        // skips it and still moves the pen.
        if (dx != nullptr) {
            advances[i] = dx[i];
            continue;
        }
        const Glyph* glyph = font.GlyphFor(text[i]);
        if (glyph == nullptr) {
            SetLastError(ERROR_INVALID_DATA);
            return false;
        }
        advances[i] = glyph->advance;
    }
    return true;
}

// Adds in 64 bits and clamps once at the end, so large or negative caller advances cannot overflow
// the width.
int Sum(const std::vector<int>& advances)
{
    long long total = 0;
    for (int advance : advances) total += advance;
    return Clamp(total);
}

// Draws one line with its cell's top-left corner at (left, top). `clip` is
// already within the surface. `underlined` marks characters whose cell gets
// an underline of their own (the "&x" prefix of DrawText).
void DrawLine(BitmapObject& surface, const DcObject& dc, const LOGFONTA& log, RealizedFont& font, long long left,
              long long top,
              std::u32string_view text, const std::vector<int>& advances, const ClipRect& clip, bool opaque,
              const std::vector<bool>* underlined)
{
    const int width = Sum(advances);
    const int height = font.Height();
    // The background goes down first, or it would cover the glyphs.
    if (opaque) Fill(surface, Rect(left, top, left + width, top + height).Intersect(clip), dc.bkColor);

    const COLORREF color = dc.textColor;
    // Pixels are stored blue, green, red, hence the order of the writes below. Three bytes are
    // written per pixel, so the surface needs at least 24 bits per pixel.
    const std::uint8_t b = GetBValue(color), g = GetGValue(color), r = GetRValue(color);
    const int bytes = surface.bitsPixel / 8;
    // y grows downwards, and glyph->top counts upwards from the baseline. With top 10 and ascent
    // 12 the baseline is 22, and a glyph with top 9 starts at row 13.
    const long long baseline = top + font.ascent;
    long long pen = left;
    for (size_t i = 0; i < text.size(); ++i) {
        const Glyph* glyph = font.GlyphFor(text[i]);
        // A glyph may be null when the caller supplied the advances, and a blank one has no rows.
        // Either way the pen advances below.
        if (glyph != nullptr && glyph->rows > 0) {
            const long long x0 = pen + glyph->left;
            const long long y0 = baseline - glyph->top;
            // Cutting the loops to clip keeps each row and pixel inside the surface and makes the
            // casts to int exact. A glyph wholly outside gives an empty range.
            const long long yFrom = std::max<long long>(clip.top, y0), yTo = std::min<long long>(clip.bottom, y0 + glyph->rows);
            const long long xFrom = std::max<long long>(clip.left, x0), xTo = std::min<long long>(clip.right, x0 + glyph->width);
            for (long long y = yFrom; y < yTo; ++y) {
                std::uint8_t* row = surface.Row(static_cast<int>(y));
                const int gy = static_cast<int>(y - y0);
                for (long long x = xFrom; x < xTo; ++x) {
                    if (!glyph->Bit(static_cast<int>(x - x0), gy)) continue;
                    std::uint8_t* p = row + static_cast<size_t>(x) * bytes;
                    p[0] = b;
                    p[1] = g;
                    p[2] = r;
                    if (bytes == 4) p[3] = 0;
                }
            }
        }
        // This underline spans one character's advance; the font's own underline further down
        // spans the whole line.
        if (underlined != nullptr && (*underlined)[i]) {
            const long long y = baseline + font.underlineTop;
            Fill(surface, Rect(pen, y, pen + advances[i], y + font.underlineThickness).Intersect(clip), color);
        }
        pen += advances[i];
    }
    if (log.lfUnderline) {
        const long long y = baseline + font.underlineTop;
        Fill(surface, Rect(left, y, left + width, y + font.underlineThickness).Intersect(clip), color);
    }
    if (log.lfStrikeOut) {
        // strikeTop is measured up from the baseline, while underlineTop is measured down, hence
        // the opposite signs.
        const long long y = baseline - font.strikeTop;
        Fill(surface, Rect(left, y, left + width, y + font.strikeThickness).Intersect(clip), color);
    }
}

ClipRect Bounds(const BitmapObject& surface) { return ClipRect{0, 0, surface.width, surface.height}; }

// Measures the text as a single line and needs no bitmap. Empty text gives width 0 with the full
// font height, and *size is written only on success.
BOOL Extent(HDC dc, std::u32string_view text, SIZE* size)
{
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<Prepared> prepared = Prepare(dc);
    if (!prepared) return FALSE;
    std::vector<int> advances;
    if (!Advances(*prepared->font, text, nullptr, advances)) return FALSE;
    size->cx = Sum(advances);
    size->cy = prepared->font->Height();
    return TRUE;
}

// Shared by the TextOut and ExtTextOut entry points, which pass decoded text and hold the lock.
// Layout comes before any drawing, so a missing glyph fails the call with the bitmap untouched.
BOOL ExtTextOut(HDC dc, int x, int y, UINT options, const RECT* rect, std::u32string_view text, const INT* dx)
{
    if ((options & ~(ETO_OPAQUE | ETO_CLIPPED)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<Prepared> prepared = Prepare(dc);
    if (!prepared) return FALSE;
    const DcObject& context = *prepared->dc;
    RealizedFont& font = *prepared->font;
    std::vector<int> advances;
    if (!Advances(font, text, dx, advances)) return FALSE;
    BitmapObject* surface = Surface(context);
    if (surface == nullptr) return TRUE;  // nothing to draw on; the text is still laid out

    ClipRect clip = Bounds(*surface);
    if (rect != nullptr) {
        const ClipRect area{rect->left, rect->top, rect->right, rect->bottom};
        // This fill depends on the option alone, not on bkMode, which governs the text cell in
        // DrawLine. Without a rectangle neither option has an effect.
        if (options & ETO_OPAQUE) Fill(*surface, area.Intersect(clip), context.bkColor);
        if (options & ETO_CLIPPED) clip = clip.Intersect(area);
    }
    const int width = Sum(advances);
    // The alignment values share bits, so TA_CENTER and TA_BASELINE serve as masks: TA_RIGHT lies
    // within the first and TA_BOTTOM within the second. They must be compared as whole values, not
    // tested bit by bit.
    const UINT horizontal = context.align & TA_CENTER;
    const UINT vertical = context.align & TA_BASELINE;
    // With x = 100 and width 41, centred text starts at 80 and right-aligned text at 59. The LL
    // constants keep the arithmetic in 64 bits.
    const long long left = horizontal == TA_CENTER ? x - width / 2LL : horizontal == TA_RIGHT ? x - 1LL * width : x;
    // With y = 50, ascent 12 and height 15, the top is 38 for the baseline and 35 for the bottom.
    const long long top = vertical == TA_BASELINE ? y - 1LL * font.ascent : vertical == TA_BOTTOM ? y - 1LL * font.Height() : y;
    DrawLine(*surface, context, *prepared->log, font, left, top, text, advances, clip, context.bkMode == OPAQUE, nullptr);
    return TRUE;
}

// Other flags, such as DT_WORDBREAK, make the call fail instead of being ignored. DT_LEFT and
// DT_TOP are zero and need no entry.
constexpr UINT kDrawTextFlags =
    DT_CENTER | DT_RIGHT | DT_VCENTER | DT_BOTTOM | DT_SINGLELINE | DT_NOCLIP | DT_CALCRECT | DT_NOPREFIX;

// The three members run in parallel, one entry per character. The advances are filled in once the
// text has been split.
struct Line {
    std::u32string text;
    std::vector<bool> underlined;
    std::vector<int> advances;
};

// Splits the text into lines, measures them all, places the block, then draws. Returns a height,
// or 0 on failure.
int DrawTextImpl(HDC dc, std::u32string_view text, RECT* rect, UINT format)
{
    if ((format & ~kDrawTextFlags) != 0 || rect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::optional<Prepared> prepared = Prepare(dc);
    if (!prepared) return 0;
    RealizedFont& font = *prepared->font;
    const bool single = (format & DT_SINGLELINE) != 0;

    // Lines, with the "&" prefixes taken out.
    std::vector<Line> lines(1);
    // There is a line from the start, so empty text still counts as one line high, and "a\n"
    // counts as two.
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (!single && c == U'\n') {
            // "\r\n" is one break. The carriage return was already stored, so it is removed from
            // both arrays to keep them the same length.
            if (!lines.back().text.empty() && lines.back().text.back() == U'\r') {
                lines.back().text.pop_back();
                lines.back().underlined.pop_back();
            }
            lines.emplace_back();
            continue;
        }
        bool underline = false;
        if (c == U'&' && (format & DT_NOPREFIX) == 0) {
            if (i + 1 >= text.size()) continue;  // a lone "&" at the end shows nothing
            // "&File" gives "File" with the F underlined, and "&&" gives a plain "&".
            c = text[++i];
            underline = c != U'&';
        }
        lines.back().text.push_back(c);
        lines.back().underlined.push_back(underline);
    }
    int widest = 0;
    for (Line& line : lines) {
        // All lines are measured before anything is drawn or the rectangle is changed, so a
        // missing glyph leaves both as they were.
        if (!Advances(font, line.text, nullptr, line.advances)) return 0;
        widest = std::max(widest, Sum(line.advances));
    }
    const int lineHeight = font.Height();
    const int total = Clamp(1LL * lineHeight * static_cast<long long>(lines.size()));
    // Measuring only: left and top stay, right and bottom are moved to fit, and nothing is drawn.
    // The vertical placement flags play no part.
    if (format & DT_CALCRECT) {
        rect->right = Clamp(1LL * rect->left + widest);
        rect->bottom = Clamp(1LL * rect->top + total);
        return total;
    }

    long long top = rect->top;
    const bool placed = single && (format & (DT_VCENTER | DT_BOTTOM)) != 0;
    // DT_VCENTER wins over DT_BOTTOM. In a rectangle from 10 to 50 with line height 16, centring
    // gives top 22 and bottom alignment gives 34.
    if (single && (format & DT_VCENTER)) {
        top = rect->top + ((1LL * rect->bottom - rect->top) - lineHeight) / 2;
    } else if (single && (format & DT_BOTTOM)) {
        top = 1LL * rect->bottom - lineHeight;
    }
    // A placed line reports the distance from the rectangle's top to the line's lower edge: 28 and
    // 40 in the same example.
    const int result = placed ? Clamp(top + lineHeight - rect->top) : total;

    const DcObject& context = *prepared->dc;
    BitmapObject* surface = Surface(context);
    if (surface == nullptr) return result;
    ClipRect clip = Bounds(*surface);
    // DT_NOCLIP lifts only the limit of the rectangle. The surface bounds stay, as DrawLine relies
    // on them.
    if ((format & DT_NOCLIP) == 0) clip = clip.Intersect(ClipRect{rect->left, rect->top, rect->right, rect->bottom});
    for (const Line& line : lines) {
        const int width = Sum(line.advances);
        // Each line is aligned by its own width, and DT_RIGHT wins over DT_CENTER. Between 0 and
        // 100, a width of 41 starts at 59 or 29.
        const long long left = (format & DT_RIGHT)    ? 1LL * rect->right - width
                               : (format & DT_CENTER) ? rect->left + ((1LL * rect->right - rect->left) - width) / 2
                                                      : rect->left;
        DrawLine(*surface, context, *prepared->log, font, left, top, line.text, line.advances, clip,
                 context.bkMode == OPAQUE, &line.underlined);
        top += lineHeight;
    }
    return result;
}

// True means the arguments are refused and the error is set. Null text is accepted with length 0.
// The wide length parameter keeps large UINT lengths from turning negative.
bool BadText(const void* text, long long length)
{
    if (length < 0 || (text == nullptr && length > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return true;
    }
    return false;
}

// length counts bytes. BadText lets null through only with length 0, so null becomes empty text.
std::u32string Utf8(LPCSTR text, long long length)
{
    return text == nullptr ? std::u32string{} : FromUtf8(std::string_view(text, static_cast<size_t>(length)));
}

// length counts 16-bit units, so a surrogate pair takes two.
std::u32string Utf16(LPCWSTR text, long long length)
{
    return text == nullptr ? std::u32string{} : FromUtf16(std::u16string_view(text, static_cast<size_t>(length)));
}

// The text must end in a zero unit, since nothing else stops the count.
size_t Utf16Length(LPCWSTR text)
{
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

}  // namespace
}  // namespace gdi::detail

using namespace gdi::detail;

BOOL GetTextMetricsA(HDC dc, TEXTMETRICA* metrics)
{
    std::lock_guard lock(Lock());
    if (metrics == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<Prepared> prepared = Prepare(dc);
    if (!prepared) return FALSE;
    const RealizedFont& font = *prepared->font;
    const LOGFONTA& log = *prepared->log;
    // Filled in locally and copied out at the end; members not set here stay zero. Sizes come from
    // the realized font, while weight and style come from the LOGFONT.
    TEXTMETRICA tm{};
    tm.tmHeight = font.Height();
    tm.tmAscent = font.ascent;
    tm.tmDescent = font.descent;
    tm.tmInternalLeading = font.internalLeading;
    tm.tmExternalLeading = font.externalLeading;
    tm.tmAveCharWidth = font.aveCharWidth;
    tm.tmMaxCharWidth = font.maxCharWidth;
    // A weight of 0 asks for the default, so it is reported as FW_NORMAL.
    tm.tmWeight = log.lfWeight <= 0 ? FW_NORMAL : log.lfWeight;
    tm.tmDigitizedAspectX = 96;
    tm.tmDigitizedAspectY = 96;
    tm.tmFirstChar = 0x20;
    tm.tmLastChar = 0xFF;
    tm.tmDefaultChar = 0x1F;
    tm.tmBreakChar = 0x20;
    tm.tmItalic = log.lfItalic ? 0xFF : 0;
    tm.tmUnderlined = log.lfUnderline ? 0xFF : 0;
    tm.tmStruckOut = log.lfStrikeOut ? 0xFF : 0;
    // Only the family bits of the request are kept. When it names no family, one is chosen by
    // whether the font has fixed pitch.
    BYTE family = static_cast<BYTE>(log.lfPitchAndFamily & 0xF0);
    if (family == FF_DONTCARE) family = static_cast<BYTE>(font.fixedPitch ? FF_MODERN : FF_SWISS);
    // The pitch bit is set for variable-pitch fonts, as Windows reports it.
    tm.tmPitchAndFamily = static_cast<BYTE>(family | TMPF_VECTOR | TMPF_TRUETYPE | (font.fixedPitch ? 0 : TMPF_FIXED_PITCH));
    // DEFAULT_CHARSET is a request, not an actual character set, so it is reported as
    // ANSI_CHARSET.
    tm.tmCharSet = log.lfCharSet == DEFAULT_CHARSET ? static_cast<BYTE>(ANSI_CHARSET) : log.lfCharSet;
    *metrics = tm;
    return TRUE;
}

BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int length, SIZE* size)
{
    // A length of -1 is refused here; only the DrawText functions measure the string themselves.
    if (BadText(text, length)) return FALSE;
    std::lock_guard lock(Lock());
    // The decoded temporary lives until Extent returns, so the view passed to it stays valid.
    return Extent(dc, Utf8(text, length), size);
}

BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int length, SIZE* size)
{
    if (BadText(text, length)) return FALSE;
    std::lock_guard lock(Lock());
    return Extent(dc, Utf16(text, length), size);
}

BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int length)
{
    if (BadText(text, length)) return FALSE;
    std::lock_guard lock(Lock());
    // With no options and no rectangle, only bkMode decides whether a background is painted.
    return ExtTextOut(dc, x, y, 0, nullptr, Utf8(text, length), nullptr);
}

BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int length)
{
    if (BadText(text, length)) return FALSE;
    std::lock_guard lock(Lock());
    return ExtTextOut(dc, x, y, 0, nullptr, Utf16(text, length), nullptr);
}

BOOL ExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* rect, LPCSTR text, UINT length, const INT* dx)
{
    if (BadText(text, length)) return FALSE;
    std::lock_guard lock(Lock());
    std::u32string decoded = Utf8(text, length);
    return ExtTextOut(dc, x, y, options, rect, decoded, dx);
}

BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT length, const INT* dx)
{
    if (BadText(text, length)) return FALSE;
    std::lock_guard lock(Lock());
    return ExtTextOut(dc, x, y, options, rect, Utf16(text, length), dx);
}

int DrawTextA(HDC dc, LPCSTR text, int length, RECT* rect, UINT format)
{
    // -1 means zero-terminated text. The cap keeps the cast from going negative, and -1 with null
    // text stays -1, so BadText refuses it.
    if (length == -1 && text != nullptr) length = static_cast<int>(std::min<size_t>(std::strlen(text), 0x7FFFFFFF));
    if (BadText(text, length)) return 0;
    std::lock_guard lock(Lock());
    return DrawTextImpl(dc, Utf8(text, length), rect, format);
}

int DrawTextW(HDC dc, LPCWSTR text, int length, RECT* rect, UINT format)
{
    // The length is counted in 16-bit units and capped as in DrawTextA.
    if (length == -1 && text != nullptr) length = static_cast<int>(std::min<size_t>(Utf16Length(text), 0x7FFFFFFF));
    if (BadText(text, length)) return 0;
    std::lock_guard lock(Lock());
    return DrawTextImpl(dc, Utf16(text, length), rect, format);
}
