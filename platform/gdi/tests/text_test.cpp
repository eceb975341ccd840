// Text drawn into DIB sections: exact colours, the background modes,
// placement, DrawText's layout, wide and UTF-8 text, threads.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gdi/gdi.h"
#include "surface.h"
#include "win32/errors.h"

namespace {

// These tests draw text through GDI calls and then read the bitmap memory back, so expectations
// are stated in pixels. A typical test selects a font, measures the text with the same device
// context, draws it, and compares the inked area with the measured extent. Expected positions come
// from those measurements and not from fixed glyph sizes. Fonts are made per test and have to stay
// alive while a context has them selected, so several tests select the stock font before they
// delete their own. The last test repeats one drawing from several threads and compares it with a
// copy made beforehand.
HFONT StampFont() { return MakeFont(40, FW_BOLD, "Arial Narrow"); }

// A pattern no text colour used here appears in, so that any pixel the text
// touched shows.
Pixel Pattern(int x, int y)
{
    // The third byte is red in a 24-bit DIB and is masked to at most 127, so neither the red 255
    // ink nor the white background can equal a pattern pixel. At (40, 3) it is 283 & 0x7F = 27.
    // Columns past 255 wrap around in the first byte, which does no harm because pixels are
    // compared with the pattern at their own position.
    return Pixel{static_cast<BYTE>(x), static_cast<BYTE>(y), static_cast<BYTE>((x * 7 + y) & 0x7F)};
}

void PaintPattern(const Surface& surface)
{
    // BackgroundModes calls Pattern again with the same coordinates to learn what a pixel held
    // before drawing, so the two must use the same x and y.
    for (int y = 0; y < surface.height(); ++y)
        for (int x = 0; x < surface.width(); ++x) surface.Set(x, y, Pattern(x, y));
}

// The two colours of a case must differ: the pixel loop tests for the text colour first, and equal
// colours would count the whole cell as text.
struct StampCase {
    COLORREF text;
    COLORREF background;
};

// The stamp path: measure, make a bottom-up 24-bit section of exactly that
// size, draw at (0, 0). Every pixel must be exactly the text or the
// background colour, or the one-colour key drops pieces of glyphs.
TEST(GdiText, StampBitmapHoldsOnlyTextAndBackgroundColours)
{
    const StampCase cases[] = {
        {RGB(0, 255, 0), RGB(255, 255, 255)},
        {RGB(255, 0, 0), RGB(255, 255, 255)},
        {RGB(255, 255, 255), RGB(0, 0, 0)},
        {RGB(0x88, 0x88, 0x88), RGB(0, 0, 0)},
    };
    HFONT font = StampFont();
    for (const StampCase& c : cases) {
        // A COLORREF keeps red in its low byte, so the trace shows pure red as ff and pure green
        // as ff00.
        SCOPED_TRACE(testing::Message() << std::hex << c.text);
        // A new context per case starts with default attributes and no section from the previous
        // case.
        HDC dc = CreateCompatibleDC(nullptr);
        ASSERT_NE(dc, nullptr);
        HGDIOBJ oldFont = SelectObject(dc, font);
        ASSERT_NE(oldFont, nullptr);
        // These setters return the previous value, and a previous colour of black is 0. Success is
        // therefore tested against the documented failure value of the function and not against
        // zero, except for SetBkMode, whose failure value is 0.
        ASSERT_NE(SetBkColor(dc, c.background), CLR_INVALID);
        ASSERT_NE(SetBkMode(dc, OPAQUE), 0);
        ASSERT_NE(SetTextColor(dc, c.text), CLR_INVALID);
        ASSERT_NE(SetTextAlign(dc, TA_LEFT | TA_TOP | TA_NOUPDATECP), GDI_ERROR);
        const std::u16string text = u"12:34:56";
        SIZE size{};
        // The count is in UTF-16 units, 8 for this text. The extent must be known before the
        // section is made, because it gives the section its size.
        ASSERT_TRUE(GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size));
        EXPECT_EQ(size.cy, 40);
        EXPECT_GT(size.cx, 80);

        BITMAPINFO info{};
        // A positive height makes the section bottom-up, so the first row in memory is the lowest
        // row of the picture. The image size may stay 0 for BI_RGB.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), size.cx, size.cy, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        HBITMAP section = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(section, nullptr);
        HGDIOBJ oldBitmap = SelectObject(dc, section);
        ASSERT_NE(oldBitmap, nullptr);
        ASSERT_TRUE(TextOutW(dc, 0, 0, text.c_str(), static_cast<int>(text.size())));
        BITMAP bm{};
        // GetObjectA returns the number of bytes it filled in. The row length bmWidthBytes is
        // needed below, since DIB rows are padded to 4 bytes: 81 pixels take 243 bytes and occupy
        // 244.
        ASSERT_EQ(GetObjectA(section, sizeof bm, &bm), static_cast<int>(sizeof bm));
        EXPECT_EQ(bm.bmBitsPixel, 24);
        EXPECT_EQ(bm.bmWidth, size.cx);
        EXPECT_EQ(bm.bmHeight, size.cy);

        const auto* bytes = static_cast<const BYTE*>(bits);
        const Pixel text_ = ToPixel(c.text), back = ToPixel(c.background);
        int textPixels = 0, others = 0;
        for (int y = 0; y < size.cy; ++y) {
            for (int x = 0; x < size.cx; ++x) {
                // Stepping by the padded row length and then by 3 bytes per pixel keeps padding
                // out of the counts. The rows are visited bottom first, which makes no difference
                // to totals.
                const BYTE* p = bytes + static_cast<size_t>(y) * bm.bmWidthBytes + static_cast<size_t>(x) * 3;
                Pixel pixel{p[0], p[1], p[2]};
                if (pixel == text_) {
                    ++textPixels;
                } else if (!(pixel == back)) {
                    ++others;
                }
            }
        }
        EXPECT_EQ(others, 0) << "no shade between text and background";
        // The two bounds reject a blank cell and a filled one. In a cell of 100 by 40, text must
        // cover more than 400 and fewer than 2000 pixels.
        EXPECT_GT(textPixels, size.cx * size.cy / 10);
        EXPECT_LT(textPixels, size.cx * size.cy / 2);

        // The old objects go back first, because GDI objects should not be deleted while a context
        // has them selected. The font is shared by the cases and goes after the loop.
        SelectObject(dc, oldBitmap);
        SelectObject(dc, oldFont);
        EXPECT_TRUE(DeleteDC(dc));
        EXPECT_TRUE(DeleteObject(section));
    }
    DeleteObject(font);
}

// Each glyph of a stamp lands inside the measured cell: a text cut at the
// right edge would lose part of its last digit.
TEST(GdiText, GlyphsStayInsideTheMeasuredCell)
{
    HFONT font = StampFont();
    for (const char* text : {"1", "12:34:56", "2024-12-31", "Camera 4", "Wg|"}) {
        SCOPED_TRACE(text);
        // The surface is far larger than the text, so ink outside the measured cell would show in
        // the box instead of being cut off by the bitmap's edge.
        Surface surface(400, 100);
        surface.Use(font);
        surface.FillAll(RGB(0, 0, 255));
        SetBkMode(surface.dc(), TRANSPARENT);
        SetTextColor(surface.dc(), RGB(255, 255, 0));
        SIZE size = Extent(surface.dc(), text);
        ASSERT_TRUE(TextOutA(surface.dc(), 50, 30, text, static_cast<int>(std::strlen(text))));
        // The box has exclusive right and bottom edges, like any RECT. With an extent of 100 by 40
        // at (50, 30), right may be at most 150 and bottom at most 70.
        RECT box = surface.Box(RGB(255, 255, 0));
        EXPECT_GE(box.left, 50);
        EXPECT_GE(box.top, 30);
        EXPECT_LE(box.right, 50 + size.cx);
        EXPECT_LE(box.bottom, 30 + size.cy);
        // Without this lower bound, a drawing that lost most of its glyphs would still fit in the
        // cell and pass.
        EXPECT_GT(box.right - box.left, size.cx / 2);
    }
    DeleteObject(font);
}

// TRANSPARENT leaves every pixel the glyphs do not cover; OPAQUE fills the
// text's cell and nothing beyond it.
TEST(GdiText, BackgroundModes)
{
    HFONT font = StampFont();
    const COLORREF ink = RGB(255, 0, 0);
    Surface surface(300, 80);
    surface.Use(font);
    SetTextColor(surface.dc(), ink);
    // White is set before the transparent pass too, so a background fill that ignored the mode
    // would show up as changed pixels.
    SetBkColor(surface.dc(), RGB(255, 255, 255));

    PaintPattern(surface);
    SetBkMode(surface.dc(), TRANSPARENT);
    ASSERT_TRUE(TextOutA(surface.dc(), 10, 5, "08:15", 5));
    int inked = 0, changed = 0;
    for (int y = 0; y < surface.height(); ++y) {
        for (int x = 0; x < surface.width(); ++x) {
            Pixel p = surface.Get(x, y);
            if (p == ToPixel(ink)) {
                ++inked;
            } else if (!(p == Pattern(x, y))) {
                ++changed;
            }
        }
    }
    // An empty drawing would leave nothing changed, so the check below means something only once
    // ink has been found.
    EXPECT_GT(inked, 100);
    EXPECT_EQ(changed, 0) << "transparent text touched the background";

    // Repainting removes the ink of the first pass, which would otherwise be mistaken for output
    // of the opaque pass.
    PaintPattern(surface);
    SetBkMode(surface.dc(), OPAQUE);
    SIZE size = Extent(surface.dc(), "08:15");
    ASSERT_TRUE(TextOutA(surface.dc(), 10, 5, "08:15", 5));
    for (int y = 0; y < surface.height(); ++y) {
        for (int x = 0; x < surface.width(); ++x) {
            Pixel p = surface.Get(x, y);
            // The cell is half open: with an extent of 60 by 40 it covers x from 10 to 69 and y
            // from 5 to 44.
            const bool inCell = x >= 10 && x < 10 + size.cx && y >= 5 && y < 5 + size.cy;
            if (inCell) {
                // ASSERT ends the test at the first wrong pixel, where EXPECT could report
                // thousands.
                ASSERT_TRUE(p == ToPixel(ink) || p == ToPixel(RGB(255, 255, 255))) << x << "," << y;
            } else {
                ASSERT_EQ(p, Pattern(x, y)) << x << "," << y;
            }
        }
    }
    DeleteObject(font);
}

// Only the top left corner is kept, since the right and bottom edges follow by adding the extent,
// which no alignment changes.
struct AlignCase {
    UINT align;
    int left;  // expected cell corner, from (x, y) = (150, 60), the extent
    int top;   // and the ascent: filled in by the test
};

// The reference point chosen by SetTextAlign moves the whole cell.
TEST(GdiText, AlignmentMovesTheCell)
{
    // In Win32 a negative height asks for a character height instead of a cell height, so the
    // cell's real height is read from the extent and not taken to be 30.
    HFONT font = MakeFont(-30, FW_NORMAL, "Arial");
    Surface surface(300, 120);
    surface.Use(font);
    SIZE size = Extent(surface.dc(), "HH");
    TEXTMETRICA tm{};
    ASSERT_TRUE(GetTextMetricsA(surface.dc(), &tm));
    // With an extent of 43 by 34 and an ascent of 27, centring puts left at 150 - 21 = 129 because
    // the division drops the half, TA_BOTTOM puts top at 26 and TA_BASELINE puts it at 33.
    const AlignCase cases[] = {
        {TA_LEFT | TA_TOP, 150, 60},
        {TA_RIGHT | TA_TOP, 150 - size.cx, 60},
        {TA_CENTER | TA_TOP, 150 - size.cx / 2, 60},
        {TA_LEFT | TA_BOTTOM, 150, 60 - size.cy},
        {TA_LEFT | TA_BASELINE, 150, 60 - tm.tmAscent},
    };
    SetBkColor(surface.dc(), RGB(0, 0, 255));
    // This relies on the OPAQUE background mode, the default of a new context. In TRANSPARENT mode
    // only the strokes would be found, and the box would be smaller than the cell.
    SetTextColor(surface.dc(), RGB(0, 0, 255));  // the cell shows as one block
    for (const AlignCase& c : cases) {
        SCOPED_TRACE(c.align);
        surface.FillAll(RGB(0, 0, 0));
        SetTextAlign(surface.dc(), c.align);
        ASSERT_TRUE(TextOutA(surface.dc(), 150, 60, "HH", 2));
        EXPECT_EQ(surface.Box(RGB(0, 0, 255)), (RECT{c.left, c.top, c.left + size.cx, c.top + size.cy}));
    }
    // On the baseline, the capital H stands on the row above y.
    surface.FillAll(RGB(0, 0, 0));
    // Now the glyph alone must show, without the cell around it.
    SetBkMode(surface.dc(), TRANSPARENT);
    SetTextColor(surface.dc(), RGB(255, 255, 255));
    SetTextAlign(surface.dc(), TA_LEFT | TA_BASELINE);
    ASSERT_TRUE(TextOutA(surface.dc(), 150, 60, "H", 1));
    // Bottom is exclusive, so 60 means that the last inked row is 59.
    EXPECT_EQ(surface.Box(RGB(255, 255, 255)).bottom, 60);
    surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    DeleteObject(font);
}

// Covers the rectangle options, explicit character spacing, and an option that must be refused.
TEST(GdiText, ExtTextOutOptions)
{
    HFONT font = MakeFont(-30, FW_NORMAL, "Arial");
    Surface surface(300, 80);
    surface.Use(font);
    // In this mode the text itself paints no background, so any cyan has to come from ETO_OPAQUE.
    SetBkMode(surface.dc(), TRANSPARENT);
    SetBkColor(surface.dc(), RGB(0, 255, 255));
    SetTextColor(surface.dc(), RGB(255, 0, 255));

    // ETO_OPAQUE fills the rectangle whatever the mode; ETO_CLIPPED keeps
    // the text inside it.
    surface.FillAll(RGB(0, 0, 0));
    RECT rect{20, 10, 60, 40};
    // The text starts at x = 10, left of the rectangle, and runs past its right edge, so clipping
    // is needed on both sides.
    ASSERT_TRUE(ExtTextOutA(surface.dc(), 10, 10, ETO_OPAQUE | ETO_CLIPPED, &rect, "WWWW", 4, nullptr));
    RECT text = surface.Box(RGB(255, 0, 255));
    EXPECT_GE(text.left, 20);
    EXPECT_LE(text.right, 60);
    EXPECT_LE(text.bottom, 40);
    EXPECT_GT(text.right - text.left, 20);
    // Text and fill are both non-black, so together they must account for exactly the rectangle:
    // 40 * 30 = 1200 pixels, leaving 22800 of 24000 black.
    EXPECT_EQ(surface.Count([](Pixel p) { return p == Pixel{0, 0, 0}; }), 300 * 80 - 40 * 30);

    // Caller-given advances.
    surface.FillAll(RGB(0, 0, 0));
    // The letters start at 0, 40 and 80, so the ink spans at least 80 however narrow an i is. The
    // last advance has no effect on that span.
    const INT dx[] = {40, 40, 40};
    ASSERT_TRUE(ExtTextOutA(surface.dc(), 0, 0, 0, nullptr, "iii", 3, dx));
    RECT spread = surface.Box(RGB(255, 0, 255));
    EXPECT_GE(spread.right - spread.left, 80);

    EXPECT_FALSE(ExtTextOutA(surface.dc(), 0, 0, 0x0010, nullptr, "i", 1, nullptr)) << "glyph indexes are not kept";
    // The error code has to be read straight after the failing call, before another call can
    // replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    DeleteObject(font);
}

// Goes through DrawText in steps: calculated size, placement, clipping, the prefix underline, then
// rejected arguments. Expected sizes are measured with the same font, so the numbers do not depend
// on which face the system supplies.
TEST(GdiText, DrawTextLayout)
{
    HFONT font = MakeFont(-20, FW_NORMAL, "Arial");
    Surface surface(200, 100);
    surface.Use(font);
    SIZE save = Extent(surface.dc(), "Save");
    // The extent functions give & no special meaning, so this is the width DT_NOPREFIX should
    // produce.
    SIZE ampSave = Extent(surface.dc(), "&Save");
    SIZE amp = Extent(surface.dc(), "&");
    const int line = save.cy;

    // Width and height are relative to the rectangle's corner, so the loop adds them to 5 and 7.
    struct CalcCase {
        const char* text;
        UINT format;
        LONG width;
        LONG height;
    };
    // In the fifth case the second line shows as "Save&", the wider of the two, and sets the width
    // while the height is two lines. In the last case DT_SINGLELINE keeps the newline from
    // starting a new line, so the whole string is measured as one.
    const CalcCase calcs[] = {
        {"Save", DT_SINGLELINE, save.cx, line},
        {"&Save", DT_SINGLELINE, save.cx, line},               // the prefix is taken out
        {"&Save", DT_SINGLELINE | DT_NOPREFIX, ampSave.cx, line},
        {"&&", DT_SINGLELINE, amp.cx, line},
        {"Save\r\n&Save&&", 0, Extent(surface.dc(), "Save&").cx, 2 * line},
        {"Save\nSave", DT_SINGLELINE, Extent(surface.dc(), "Save\nSave").cx, line},
    };
    for (const CalcCase& c : calcs) {
        SCOPED_TRACE(c.text);
        // An empty rectangle away from the origin shows that DT_CALCRECT moves only right and
        // bottom, and that the result is a height and not a coordinate. A line of 23 returns 23
        // and sets bottom to 30.
        RECT rect{5, 7, 5, 7};
        EXPECT_EQ(DrawTextA(surface.dc(), c.text, -1, &rect, c.format | DT_CALCRECT), c.height);
        EXPECT_EQ(rect, (RECT{5, 7, 5 + c.width, 7 + c.height}));
    }

    // Placement inside the rectangle, seen through the opaque cell.
    SetBkColor(surface.dc(), RGB(0, 128, 0));
    SetTextColor(surface.dc(), RGB(0, 128, 0));
    struct PlaceCase {
        UINT format;
        RECT cell;
        int result;
    };
    // With DT_VCENTER or DT_BOTTOM, DrawText returns the distance from the rectangle's top to the
    // text's bottom, not the line height. For a line of 23, centring gives a top of 77 / 2 = 38
    // and a result of 61; DT_BOTTOM gives 100.
    const PlaceCase places[] = {
        {DT_SINGLELINE, {0, 0, save.cx, line}, line},
        {DT_SINGLELINE | DT_CENTER | DT_VCENTER, {(200 - save.cx) / 2, (100 - line) / 2, (200 - save.cx) / 2 + save.cx, (100 - line) / 2 + line}, (100 - line) / 2 + line},
        {DT_SINGLELINE | DT_RIGHT | DT_BOTTOM, {200 - save.cx, 100 - line, 200, 100}, 100},
    };
    for (const PlaceCase& p : places) {
        SCOPED_TRACE(p.format);
        surface.FillAll(RGB(0, 0, 0));
        RECT rect{0, 0, 200, 100};
        EXPECT_EQ(DrawTextA(surface.dc(), "Save", 4, &rect, p.format), p.result);
        EXPECT_EQ(surface.Box(RGB(0, 128, 0)), p.cell);
    }

    // Clipped to the rectangle unless DT_NOCLIP.
    surface.FillAll(RGB(0, 0, 0));
    // The rectangle is smaller than the word in both directions, so a clipped cell fills it
    // exactly and an unclipped one has its full measured size.
    RECT small{0, 0, 10, 10};
    DrawTextA(surface.dc(), "Save", 4, &small, DT_SINGLELINE);
    EXPECT_EQ(surface.Box(RGB(0, 128, 0)), (RECT{0, 0, 10, 10}));
    surface.FillAll(RGB(0, 0, 0));
    DrawTextA(surface.dc(), "Save", 4, &small, DT_SINGLELINE | DT_NOCLIP);
    EXPECT_EQ(surface.Box(RGB(0, 128, 0)), (RECT{0, 0, save.cx, line}));

    // The prefixed character is underlined: "&Save" draws more than "Save".
    SetBkMode(surface.dc(), TRANSPARENT);
    SetTextColor(surface.dc(), RGB(255, 255, 255));
    RECT all{0, 0, 200, 100};
    surface.FillAll(RGB(0, 0, 0));
    DrawTextA(surface.dc(), "Save", 4, &all, DT_SINGLELINE);
    const int plain = surface.CountColor(RGB(255, 255, 255));
    const RECT plainBox = surface.Box(RGB(255, 255, 255));
    surface.FillAll(RGB(0, 0, 0));
    // The count of 5 includes the &, which is not drawn.
    DrawTextA(surface.dc(), "&Save", 5, &all, DT_SINGLELINE);
    EXPECT_GT(surface.CountColor(RGB(255, 255, 255)), plain);
    // None of the letters in "Save" descends below the baseline, so a lower bottom edge can only
    // come from the line.
    EXPECT_GT(surface.Box(RGB(255, 255, 255)).bottom, plainBox.bottom) << "the underline sits below the letters";

    // Zero is DrawText's failure result, expected here for an unsupported format and for a null
    // rectangle.
    EXPECT_EQ(DrawTextA(surface.dc(), "Save", 4, &all, 0x0010 /* DT_WORDBREAK */), 0);
    EXPECT_EQ(DrawTextA(surface.dc(), "Save", 4, nullptr, 0), 0);
    RECT wide{0, 0, 200, 100};
    EXPECT_EQ(DrawTextW(surface.dc(), u"Save\nSave", -1, &wide, DT_CALCRECT), 2 * line);
    surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    DeleteObject(font);
}

// UTF-8 (A) and UTF-16 (W) text draw the same pixels; a bad byte is one
// replacement character, not a crash or a dropped rest.
TEST(GdiText, Utf8AndUtf16DrawTheSame)
{
    HFONT font = MakeFont(-24, FW_NORMAL, "Arial");
    // Equal sizes give both bitmaps the same row length, which the comparison of raw memory needs.
    Surface a(300, 40), w(300, 40);
    a.Use(font);
    w.Use(font);
    // The same 14 characters take 17 bytes here and 14 units in UTF-16: the u with diaeresis needs
    // two bytes and the euro sign three. The length arguments therefore differ between the A and W
    // calls.
    const char* utf8 = "Z\xC3\xBCrich 12:00 \xE2\x82\xAC";
    const std::u16string utf16 = u"Z\u00FCrich 12:00 \u20AC";
    SIZE sa = Extent(a.dc(), utf8);
    SIZE sw{};
    ASSERT_TRUE(GetTextExtentPoint32W(w.dc(), utf16.c_str(), static_cast<int>(utf16.size()), &sw));
    EXPECT_EQ(sa.cx, sw.cx);
    ASSERT_TRUE(TextOutA(a.dc(), 3, 3, utf8, static_cast<int>(std::strlen(utf8))));
    ASSERT_TRUE(TextOutW(w.dc(), 3, 3, utf16.c_str(), static_cast<int>(utf16.size())));
    // Comparing whole rows also covers position and background, not just the shape of the glyphs.
    EXPECT_EQ(std::memcmp(a.bits(), w.bits(), a.stride() * 40), 0);

    // The byte 0xFF cannot occur in valid UTF-8. The literal is split because B is a hex digit and
    // would otherwise be read as part of the escape.
    SIZE bad = Extent(a.dc(), "A\xFF" "B");
    SIZE replaced{};
    ASSERT_TRUE(GetTextExtentPoint32W(w.dc(), u"A\uFFFDB", 3, &replaced));
    EXPECT_EQ(bad.cx, replaced.cx);
    SIZE lone{};
    // A high surrogate with no partner must measure like U+FFFD, as the bad byte does. This
    // literal is split for the same reason.
    ASSERT_TRUE(GetTextExtentPoint32W(w.dc(), u"A\xD800" u"B", 3, &lone));
    EXPECT_EQ(lone.cx, replaced.cx);
    a.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    w.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    DeleteObject(font);
}

// The first pass uses an underlined font and the second a struck-out one, both on the same
// surface.
TEST(GdiText, UnderlineAndStrikeOutSpanTheText)
{
    Surface surface(300, 60);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "underline" : "strike out");
        HFONT font = CreateFontA(-30, 0, 0, 0, FW_NORMAL, 0, kind == 0, kind == 1, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
        surface.Use(font);
        TEXTMETRICA tm{};
        ASSERT_TRUE(GetTextMetricsA(surface.dc(), &tm));
        EXPECT_EQ(kind == 0 ? tm.tmUnderlined : tm.tmStruckOut, 0xFF);
        // Thin letters with a gap between them cannot fill a row by themselves, so a fully white
        // row must be the drawn line.
        SIZE size = Extent(surface.dc(), "i i");
        surface.FillAll(RGB(0, 0, 0));
        SetBkMode(surface.dc(), TRANSPARENT);
        SetTextColor(surface.dc(), RGB(255, 255, 255));
        ASSERT_TRUE(TextOutA(surface.dc(), 10, 10, "i i", 3));
        // Some row is white across the whole advance, spaces included.
        int fullRow = -1;
        // The search stops at the first full row from the top and keeps -1 when there is none.
        for (int y = 10; y < 10 + size.cy && fullRow < 0; ++y) {
            bool full = true;
            for (int x = 10; x < 10 + size.cx; ++x) full = full && surface.Get(x, y) == Pixel{255, 255, 255};
            if (full) fullRow = y;
        }
        ASSERT_GE(fullRow, 0);
        const int baseline = 10 + tm.tmAscent;
        // With an ascent of 27 the baseline is at 37. An underline must be at row 37 or lower, a
        // strike-out above row 32, since 27 / 5 is 5.
        if (kind == 0) {
            EXPECT_GE(fullRow, baseline);
        } else {
            EXPECT_LT(fullRow, baseline - tm.tmAscent / 5);
        }
        // The surface outlives this pass, so the font must be deselected before it is deleted.
        surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
        DeleteObject(font);
    }
}

// Contexts without pixels (the screen, a fresh memory context) measure and
// accept drawing.
TEST(GdiText, ContextsWithoutPixelsMeasureAndAcceptDrawing)
{
    HFONT font = StampFont();
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    // The font goes into both contexts in turn and is taken out again, so nothing holds it when it
    // is deleted.
    for (HDC dc : {screen, memory}) {
        HGDIOBJ old = SelectObject(dc, font);
        SIZE size{};
        EXPECT_TRUE(GetTextExtentPoint32A(dc, "12", 2, &size));
        EXPECT_EQ(size.cy, 40);
        EXPECT_TRUE(TextOutA(dc, 0, 0, "12", 2));
        RECT rect{0, 0, 100, 100};
        // Without vertical centring or bottom alignment, DrawText returns the line height, here
        // the font's 40.
        EXPECT_EQ(DrawTextA(dc, "12", 2, &rect, DT_SINGLELINE), 40);
        SelectObject(dc, old);
    }
    // A created context is ended with DeleteDC, while one obtained by GetDC is given back with
    // ReleaseDC.
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    DeleteObject(font);
}

TEST(GdiText, BadArgumentsFail)
{
    Surface surface(10, 10);
    SIZE size{};
    // Unlike DrawText, these calls do not take -1 to mean a null-terminated string. A null text
    // pointer is accepted only together with a length of 0.
    EXPECT_FALSE(GetTextExtentPoint32A(surface.dc(), "abc", -1, &size));
    EXPECT_FALSE(GetTextExtentPoint32A(surface.dc(), nullptr, 3, &size));
    EXPECT_FALSE(GetTextExtentPoint32A(surface.dc(), "abc", 3, nullptr));
    EXPECT_TRUE(GetTextExtentPoint32A(surface.dc(), nullptr, 0, &size));
    EXPECT_FALSE(TextOutA(surface.dc(), 0, 0, "abc", -2));
    EXPECT_FALSE(TextOutA(nullptr, 0, 0, "abc", 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    TEXTMETRICA tm{};
    EXPECT_FALSE(GetTextMetricsA(HandleFromId<HDC>(0x7FFFFF00), &tm));
    EXPECT_FALSE(GetTextMetricsA(surface.dc(), nullptr));
    // Far-away coordinates are clipped, not wrapped around.
    EXPECT_TRUE(TextOutA(surface.dc(), 0x7FFFFFF0, 0x7FFFFFF0, "abc", 3));
    EXPECT_TRUE(TextOutA(surface.dc(), -0x7FFFFFF0, -0x7FFFFFF0, "abc", 3));
    // The surface has 10 * 10 = 100 pixels. A stray cell would show through the default white
    // background, even though the default ink is black.
    EXPECT_EQ(surface.CountColor(RGB(0, 0, 0)), 100) << "nothing lands on the bitmap";
}

// MediaPilot draws stamps on the UI thread while other threads measure and
// draw: every drawing must come out as it does alone.
TEST(GdiText, ConcurrentDrawingMatchesSingleThreaded)
{
    HFONT font = StampFont();
    const char* text = "23:59:58";
    // The reference is complete before any thread starts and is only read afterwards, so it needs
    // no lock.
    std::vector<BYTE> reference;
    {
        Surface surface(200, 40);
        surface.Use(font);
        SetTextColor(surface.dc(), RGB(0, 255, 0));
        ASSERT_TRUE(TextOutA(surface.dc(), 0, 0, text, 8));
        // The pixels are copied because the surface and its bitmap end with this block.
        reference.assign(surface.bits(), surface.bits() + surface.stride() * 40);
        surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    }
    std::atomic<int> mismatches{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each round makes its own surface, so the threads share the font handle but no context.
        // Capturing locals by reference works because the threads are joined before those locals
        // go away.
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                Surface surface(200, 40);
                surface.Use(font);
                SetTextColor(surface.dc(), RGB(0, 255, 0));
                TextOutA(surface.dc(), 0, 0, text, 8);
                if (std::memcmp(surface.bits(), reference.data(), reference.size()) != 0) ++mismatches;
                surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
            }
        });
    }
    // Creating, measuring and deleting another font in a loop keeps GDI's shared font state
    // changing while the four threads draw.
    std::thread churn([&] {
        HDC screen = GetDC(nullptr);
        while (!stop) {
            HFONT other = MakeFont(-17, FW_NORMAL, "Arial");
            HGDIOBJ old = SelectObject(screen, other);
            SIZE size{};
            GetTextExtentPoint32A(screen, "churn", 5, &size);
            SelectObject(screen, old);
            DeleteObject(other);
        }
        ReleaseDC(nullptr, screen);
    });
    // The drawing threads are joined first so that the churn lasts as long as they do. The stop
    // flag must be set before churn is joined, or that join would never return.
    for (auto& thread : threads) thread.join();
    stop = true;
    churn.join();
    EXPECT_EQ(mismatches.load(), 0);
    DeleteObject(font);
}

}  // namespace
