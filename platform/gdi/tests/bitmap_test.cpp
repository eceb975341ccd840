// DIB sections, compatible bitmaps, memory contexts, brushes and fills.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "gdi/gdi.h"
#include "surface.h"
#include "win32/errors.h"

namespace {

// Exercises bitmaps, contexts and fills through the public GDI calls, comparing raw bytes, pixels
// and return values with figures worked out by hand. The layout tests read a section's memory
// through the pointer that CreateDIBSection hands back, while the fill and ellipse tests go
// through Surface, which addresses pixels top-down. Info supplies the header for the section
// tests: one plane, uncompressed unless told otherwise, with the sign of the height passed
// straight through. Cleanup order matters: an object still selected in a context refuses deletion,
// so tests put the old object back or delete the context first.
BITMAPINFO Info(LONG width, LONG height, WORD bits, DWORD compression = BI_RGB)
{
    // Zero-initialising leaves biSizeImage at 0, so an image size read back from a section was
    // worked out by CreateDIBSection and not echoed from here.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = bits;
    info.bmiHeader.biCompression = compression;
    return info;
}

// The pixel pointer, the 4-byte row padding and the row order of a small
// DIB, against bytes written out by hand: a 3 x 2 24-bit picture has 9
// pixel bytes and 3 padding bytes per row; bottom-up keeps the top row last.
TEST(GdiBitmaps, DibSectionLayoutMatchesHandBuiltBytes)
{
    struct Case {
        LONG height;  // + bottom-up, - top-down
        WORD bits;
        // Both rows in memory order, padding included. A pixel is stored blue, green, red, so
        // 0x112233 appears as 33 22 11.
        std::vector<BYTE> expected;
    };
    // Top-left pixel 0x112233 (R, G, B), bottom-right pixel 0xAABBCC.
    const Case cases[] = {
        {2, 24, {0, 0, 0, 0, 0, 0, 0xCC, 0xBB, 0xAA, 0, 0, 0,      // bottom row first
                 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0}},   // then the top row
        {-2, 24, {0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                  0, 0, 0, 0, 0, 0, 0xCC, 0xBB, 0xAA, 0, 0, 0}},
        {2, 32, {0, 0, 0, 0, 0, 0, 0, 0, 0xCC, 0xBB, 0xAA, 0,
                 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "height " << c.height << ", " << c.bits << " bits");
        BITMAPINFO info = Info(3, c.height, c.bits);
        // Starts null so that the check below proves the call filled it in.
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(bitmap, nullptr);
        ASSERT_NE(bits, nullptr);
        const size_t stride = 12;  // 9 or 12 pixel bytes, padded to 12
        const auto* bytes = static_cast<const BYTE*>(bits);
        // Must run before any drawing: the expected arrays count on untouched pixels and padding
        // still being 0.
        EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 2 * stride), std::vector<BYTE>(2 * stride, 0)) << "zero-filled";

        DIBSECTION ds{};
        // The size passed picks the structure. A DIBSECTION-sized request returns the header as
        // well, while the BITMAP-sized one further down gets only the first part of the same
        // information.
        ASSERT_EQ(GetObjectA(bitmap, sizeof ds, &ds), static_cast<int>(sizeof(DIBSECTION)));
        EXPECT_EQ(ds.dsBm.bmWidth, 3);
        // bmHeight is the row count, 2 even for the -2 case; only biHeight below keeps the sign
        // that tells the row order.
        EXPECT_EQ(ds.dsBm.bmHeight, 2);
        EXPECT_EQ(ds.dsBm.bmWidthBytes, static_cast<LONG>(stride));
        EXPECT_EQ(ds.dsBm.bmBitsPixel, c.bits);
        EXPECT_EQ(ds.dsBm.bmPlanes, 1);
        EXPECT_EQ(ds.dsBm.bmBits, bits);
        EXPECT_EQ(ds.dsBmih.biHeight, c.height);
        EXPECT_EQ(ds.dsBmih.biSizeImage, 2 * stride);
        BITMAP bm{};
        ASSERT_EQ(GetObjectA(bitmap, sizeof bm, &bm), static_cast<int>(sizeof(BITMAP)));
        EXPECT_EQ(bm.bmBitsPixel, c.bits);
        EXPECT_EQ(bm.bmBits, bits);

        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, bitmap);
        ASSERT_NE(old, nullptr);
        HBRUSH first = CreateSolidBrush(RGB(0x11, 0x22, 0x33));
        HBRUSH second = CreateSolidBrush(RGB(0xAA, 0xBB, 0xCC));
        RECT topLeft{0, 0, 1, 1};
        // Right and bottom are excluded, so this covers the single pixel x = 2, y = 1. In the
        // bottom-up 24-bit case that row comes first and the pixel starts at byte 2 * 3 = 6;
        // top-down it starts at 12 + 6 = 18; with 32 bits bottom-up it starts at 2 * 4 = 8.
        RECT bottomRight{2, 1, 3, 2};
        EXPECT_NE(FillRect(dc, &topLeft, first), 0);
        EXPECT_NE(FillRect(dc, &bottomRight, second), 0);
        // GDI may batch drawing calls, so the queue is flushed before the section's memory is read
        // directly.
        EXPECT_TRUE(GdiFlush());
        EXPECT_EQ(std::vector<BYTE>(bytes, bytes + c.expected.size()), c.expected);

        // The bitmap has to leave the context before it is deleted, or the DeleteObject check at
        // the end of the loop would fail.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(first);
        DeleteObject(second);
        EXPECT_TRUE(DeleteObject(bitmap));
    }
}

TEST(GdiBitmaps, RowsArePaddedToFourBytes)
{
    // These widths give every remainder of width * 3 divided by 4: 1 leaves 3, 2 leaves 2, 3
    // leaves 1 and 4 leaves 0.
    for (LONG width : {1, 2, 3, 4, 5, 7, 352, 353}) {
        BITMAPINFO info = Info(width, 1, 24);
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(bitmap, nullptr);
        BITMAP bm{};
        GetObjectA(bitmap, sizeof bm, &bm);
        // Integer division rounds up to a multiple of four: for 353, 1059 + 3 = 1062, 1062 / 4 =
        // 265, and 265 * 4 = 1060. For 352 the 1056 bytes need no padding.
        EXPECT_EQ(bm.bmWidthBytes, (width * 3 + 3) / 4 * 4) << width;
        DeleteObject(bitmap);
    }
}

// Formats nothing here draws on, and sizes that would overflow or run out
// of memory, are refused rather than handed out with a wrong layout.
TEST(GdiBitmaps, UnsupportedSectionsAreRefused)
{
    struct Case {
        const char* what;
        BITMAPINFO info;
    };
    // Info sets one plane in every header, so this case is patched by hand.
    BITMAPINFO noPlanes = Info(4, 4, 24);
    noPlanes.bmiHeader.biPlanes = 0;
    // The two large cases go past 32-bit arithmetic: 100000 pixels take 300000 bytes a row and
    // 30,000,000,000 in all, and a row of 0x7FFFFFFF 32-bit pixels alone needs more than 4 GiB.
    const Case cases[] = {
        {"16 bits", Info(4, 4, 16)},
        {"8 bits", Info(4, 4, 8)},
        {"bit fields", Info(4, 4, 32, BI_BITFIELDS)},
        {"zero width", Info(0, 4, 24)},
        {"negative width", Info(-4, 4, 24)},
        {"zero height", Info(4, 0, 24)},
        {"over 256 MiB", Info(100000, 100000, 24)},
        {"largest sizes", Info(0x7FFFFFFF, -0x7FFFFFFF, 32)},
        {"no planes", noPlanes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-null start value shows that a refused call clears the output pointer and does not
        // merely leave it alone.
        void* bits = reinterpret_cast<void*>(1);
        EXPECT_EQ(CreateDIBSection(nullptr, &c.info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
        EXPECT_EQ(bits, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    BITMAPINFO good = Info(4, 4, 24);
    void* bits = nullptr;
    // The header is valid from here on, so each refusal comes from one other argument: a
    // file-mapping handle, then a missing header, then a context handle built from an arbitrary
    // id.
    EXPECT_EQ(CreateDIBSection(nullptr, &good, DIB_RGB_COLORS, &bits, reinterpret_cast<HANDLE>(5), 0), nullptr);
    EXPECT_EQ(CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(CreateDIBSection(HandleFromId<HDC>(0x7000000), &good, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
}

// A bitmap is selected into one memory context at a time, never into a
// window's, and is not deleted while selected.
TEST(GdiBitmaps, SelectionRules)
{
    BITMAPINFO info = Info(8, 8, 24);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC first = CreateCompatibleDC(nullptr);
    HDC second = CreateCompatibleDC(first);
    HDC screen = GetDC(nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetObjectType(first), OBJ_MEMDC);
    EXPECT_EQ(GetObjectType(screen), OBJ_DC);

    // The context's first bitmap is kept because it is needed later to push the DIB section out of
    // the second context.
    HGDIOBJ initial = SelectObject(first, bitmap);
    ASSERT_NE(initial, nullptr);
    BITMAP mono{};
    ASSERT_EQ(GetObjectA(initial, sizeof mono, &mono), static_cast<int>(sizeof(BITMAP)));
    EXPECT_EQ(mono.bmWidth, 1);
    EXPECT_EQ(mono.bmBitsPixel, 1) << "a memory context starts with a one-pixel monochrome bitmap";
    EXPECT_EQ(GetCurrentObject(first, OBJ_BITMAP), bitmap);

    EXPECT_EQ(SelectObject(second, bitmap), nullptr) << "already in another context";
    EXPECT_EQ(SelectObject(screen, bitmap), nullptr) << "windows have their own surface";
    // The refused deletions must leave their objects intact: the steps below go on using the
    // bitmap, the first context and the screen context.
    EXPECT_FALSE(DeleteObject(bitmap)) << "still selected";
    EXPECT_FALSE(DeleteObject(first)) << "contexts go through DeleteDC";
    EXPECT_FALSE(DeleteDC(screen)) << "GetDC contexts go through ReleaseDC";

    // The bitmap is still selected here. Deleting the context releases it without deleting it,
    // which the next selection relies on.
    EXPECT_TRUE(DeleteDC(first));
    EXPECT_EQ(GetObjectType(first), 0u);
    EXPECT_NE(SelectObject(second, bitmap), nullptr) << "free again once its context is gone";
    // The bitmap taken from the first context outlives that context and can be selected into
    // another. This also frees the DIB section for deletion.
    EXPECT_EQ(SelectObject(second, initial), bitmap);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteDC(second));
    EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
    // A released context handle is no longer valid, so a second release reports 0.
    EXPECT_EQ(ReleaseDC(nullptr, screen), 0);
}

TEST(GdiBitmaps, CompatibleBitmapsTakeTheDeviceDepth)
{
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL), 32);
    EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), 96);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 5, 3);
    ASSERT_NE(bitmap, nullptr);
    BITMAP bm{};
    ASSERT_EQ(GetObjectA(bitmap, sizeof bm, &bm), static_cast<int>(sizeof(BITMAP)));
    EXPECT_EQ(bm.bmBitsPixel, 32);
    // 5 pixels of 4 bytes make 20, already a multiple of four.
    EXPECT_EQ(bm.bmWidthBytes, 20);
    EXPECT_EQ(bm.bmBits, nullptr) << "device bitmaps give no pixel pointer";
    DIBSECTION ds{};
    // The buffer is large enough for a DIBSECTION, but only a BITMAP is filled in; the returned
    // size tells the two kinds of bitmap apart.
    EXPECT_EQ(GetObjectA(bitmap, sizeof ds, &ds), static_cast<int>(sizeof(BITMAP))) << "not a DIB section";

    HDC memory = CreateCompatibleDC(screen);
    EXPECT_EQ(CreateCompatibleBitmap(memory, 5, 3), nullptr) << "its monochrome bitmap is not drawn on here";
    // From here the memory context has a 32-bit bitmap, so the CreateCompatibleBitmap call that
    // was just refused succeeds below and takes that depth.
    HGDIOBJ old = SelectObject(memory, bitmap);
    HFONT font = MakeFont(-12, FW_NORMAL, "Arial");
    SelectObject(memory, font);
    EXPECT_TRUE(TextOutA(memory, 0, 0, "ok", 2));
    HBITMAP like = CreateCompatibleBitmap(memory, 2, 2);
    ASSERT_NE(like, nullptr);
    GetObjectA(like, sizeof bm, &bm);
    EXPECT_EQ(bm.bmBitsPixel, 32);

    // A zero dimension is not an error: the result is a one-pixel monochrome bitmap instead of
    // null.
    HBITMAP empty = CreateCompatibleBitmap(screen, 0, 4);
    ASSERT_NE(empty, nullptr);
    GetObjectA(empty, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 1);
    EXPECT_EQ(bm.bmBitsPixel, 1);

    // Bitmap and font both leave the context before anything is deleted.
    SelectObject(memory, old);
    SelectObject(memory, GetStockObject(SYSTEM_FONT));
    DeleteDC(memory);
    DeleteObject(font);
    DeleteObject(like);
    DeleteObject(bitmap);
    ReleaseDC(nullptr, screen);
}

// FillRect covers left/top up to but not including right/bottom, clips to
// the bitmap and draws nothing with the null brush.
TEST(GdiBitmaps, FillRectClipsAndExcludesTheFarEdges)
{
    Surface surface(6, 4);
    surface.FillAll(RGB(1, 2, 3));
    // Only x and y from 0 to 1 fall inside the bitmap, so 4 pixels turn black.
    RECT outside{-100, -100, 2, 2};
    EXPECT_NE(FillRect(surface.dc(), &outside, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 0);
    EXPECT_EQ(surface.Box(RGB(0, 0, 0)), (RECT{0, 0, 2, 2}));
    // Clipped to x 4 to 5 and y 2 to 3, another 4 pixels.
    RECT beyond{4, 2, 1000, 1000};
    EXPECT_NE(FillRect(surface.dc(), &beyond, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 0);
    EXPECT_EQ(surface.Box(RGB(255, 255, 255)), (RECT{4, 2, 6, 4}));
    // Right and bottom lie before left and top. The call still reports success, and the count
    // below shows that it painted nothing.
    RECT inverted{5, 3, 1, 1};
    EXPECT_NE(FillRect(surface.dc(), &inverted, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH))), 0);
    RECT all{0, 0, 6, 4};
    EXPECT_NE(FillRect(surface.dc(), &all, static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))), 0);
    // 16 of the 24 pixels keep the background. Anything painted by the inverted rectangle or the
    // null brush would lower this.
    EXPECT_EQ(surface.CountColor(RGB(1, 2, 3)), 24 - 4 - 4);

    HBRUSH brush = CreateSolidBrush(RGB(9, 8, 7));
    LOGBRUSH log{};
    ASSERT_EQ(GetObjectA(brush, sizeof log, &log), static_cast<int>(sizeof(LOGBRUSH)));
    EXPECT_EQ(log.lbStyle, BS_SOLID);
    EXPECT_EQ(log.lbColor, RGB(9, 8, 7));
    EXPECT_TRUE(DeleteObject(brush));
    EXPECT_EQ(FillRect(surface.dc(), &all, brush), 0) << "deleted brush";
}

// Ellipse: inscribed in the rectangle (far edges left out), its outline one
// black pixel, its inside in the context's brush, nothing inside with the
// null brush; clipped to the bitmap; an empty rectangle draws nothing.
TEST(GdiBitmaps, EllipseFillsWithTheBrushInsideABlackOutline)
{
    Surface surface(12, 9);
    surface.FillAll(RGB(1, 2, 3));
    HBRUSH red = CreateSolidBrush(RGB(200, 0, 0));
    HGDIOBJ old = SelectObject(surface.dc(), red);
    // The far edges are excluded, so the shape spans x 1 to 10 and y 1 to 7. The one-pixel outline
    // leaves the brush x 2 to 9 and y 2 to 6.
    ASSERT_TRUE(Ellipse(surface.dc(), 1, 1, 11, 8));
    EXPECT_EQ(surface.Box(RGB(0, 0, 0)), (RECT{1, 1, 11, 8})) << "the outline reaches each edge";
    EXPECT_EQ(surface.Box(RGB(200, 0, 0)), (RECT{2, 2, 10, 7}));
    EXPECT_EQ(surface.Get(1, 1).Color(), RGB(1, 2, 3)) << "the corners stay";
    EXPECT_EQ(surface.Get(6, 4).Color(), RGB(200, 0, 0));
    EXPECT_EQ(surface.Get(5, 1).Color(), RGB(0, 0, 0));
    EXPECT_EQ(surface.Get(1, 4).Color(), RGB(0, 0, 0));

    // Wipes the first ellipse so that the counts below concern only the second.
    surface.FillAll(RGB(1, 2, 3));
    SelectObject(surface.dc(), GetStockObject(NULL_BRUSH));
    // Half of this ellipse lies left of the bitmap: column 0 is in its interior and column 5 holds
    // its rightmost outline pixels.
    ASSERT_TRUE(Ellipse(surface.dc(), -6, 0, 6, 9));
    EXPECT_EQ(surface.CountColor(RGB(200, 0, 0)), 0);
    EXPECT_EQ(surface.Get(0, 4).Color(), RGB(1, 2, 3)) << "nothing inside with the null brush";
    EXPECT_EQ(surface.Get(5, 4).Color(), RGB(0, 0, 0)) << "the right of the outline, the rest clipped";
    // Counts every pixel that is no longer background, whatever its colour, so a stray mark on
    // untouched background by the next call would show.
    const int drawn = 12 * 9 - surface.CountColor(RGB(1, 2, 3));
    EXPECT_TRUE(Ellipse(surface.dc(), 3, 3, 3, 8));
    EXPECT_EQ(12 * 9 - surface.CountColor(RGB(1, 2, 3)), drawn) << "an empty rectangle";
    EXPECT_FALSE(Ellipse(nullptr, 0, 0, 4, 4));
    SelectObject(surface.dc(), old);
    DeleteObject(red);
}

TEST(GdiBitmaps, MemoryContextDefaults)
{
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_EQ(GetTextColor(dc), RGB(0, 0, 0));
    EXPECT_EQ(GetBkColor(dc), RGB(255, 255, 255));
    EXPECT_EQ(GetBkMode(dc), OPAQUE);
    EXPECT_EQ(GetTextAlign(dc), TA_LEFT | TA_TOP | TA_NOUPDATECP);
    EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), GetStockObject(SYSTEM_FONT));
    EXPECT_EQ(GetCurrentObject(dc, OBJ_BRUSH), GetStockObject(WHITE_BRUSH));
    // The setters return the previous value, which confirms the defaults a second time.
    EXPECT_EQ(SetTextColor(dc, RGB(1, 2, 3)), RGB(0, 0, 0));
    EXPECT_EQ(SetBkColor(dc, RGB(4, 5, 6)), RGB(255, 255, 255));
    EXPECT_EQ(SetBkMode(dc, TRANSPARENT), OPAQUE);
    EXPECT_EQ(SetBkMode(dc, 7), 0);
    // TA_LEFT, TA_TOP and TA_NOUPDATECP are all 0, so TA_LEFT alone matches the default read
    // above.
    EXPECT_EQ(SetTextAlign(dc, TA_RIGHT | TA_BASELINE), TA_LEFT);
    EXPECT_EQ(SetTextAlign(dc, TA_UPDATECP), GDI_ERROR) << "drawing at a current position is not kept";
    // The refused TA_UPDATECP call must not disturb the alignment set before it.
    EXPECT_EQ(GetTextAlign(dc), TA_RIGHT | TA_BASELINE);
    EXPECT_TRUE(DeleteDC(dc));
    // On a dead context each setter has its own failure value: 0 would be a valid colour, black,
    // so colours use CLR_INVALID, while modes use 0.
    EXPECT_EQ(SetTextColor(dc, RGB(1, 2, 3)), CLR_INVALID);
    EXPECT_EQ(SetBkMode(dc, OPAQUE), 0);
}

// Everything a test makes is gone once deleted: what MediaPilot's teardown
// checks rests on this count.
TEST(GdiBitmaps, LiveObjectsReturnToZero)
{
    // Compared as a difference, so objects already alive when the test starts do not matter.
    const size_t before = gdi::LiveObjects();
    {
        Surface surface(20, 10);
        HFONT font = MakeFont(-12, FW_NORMAL, "Arial");
        surface.Use(font);
        HBRUSH brush = CreateSolidBrush(RGB(1, 1, 1));
        HDC screen = GetDC(nullptr);
        // The five are the surface's context and DIB section, the font, the brush and the screen
        // context.
        EXPECT_EQ(gdi::LiveObjects(), before + 5);
        ReleaseDC(nullptr, screen);
        DeleteObject(brush);
        // The surface is still alive and holds the font, so a stock font takes its place before
        // the deletion.
        surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
        DeleteObject(font);
    }
    EXPECT_EQ(gdi::LiveObjects(), before);
}

}  // namespace
