// Fonts: face matching, the Windows height rules, handles.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gdi/gdi.h"
#include "surface.h"
#include "win32/errors.h"

namespace {

struct FaceCase {
    const char* requested;
    const char* family;
};

// The stamp font and the other faces the suite names draw with the
// metric-compatible Liberation face, never with whatever fontconfig ranks
// first (which would change every stamp's measured size).
TEST(GdiFonts, NamedFacesResolveToMetricCompatibleLiberationFaces)
{
    const FaceCase cases[] = {
        {"Arial Narrow", "Liberation Sans Narrow"},
        {"arial narrow", "Liberation Sans Narrow"},
        {"Arial", "Liberation Sans"},
        {"Times New Roman", "Liberation Serif"},
        {"Courier New", "Liberation Mono"},
        {"Liberation Sans", "Liberation Sans"},
    };
    for (const FaceCase& c : cases) {
        SCOPED_TRACE(c.requested);
        HFONT font = MakeFont(40, FW_BOLD, c.requested);
        ASSERT_NE(font, nullptr);
        auto face = gdi::DescribeFont(font);
        ASSERT_TRUE(face.has_value());
        EXPECT_EQ(face->family, c.family);
        EXPECT_EQ(face->style, "Bold");
        EXPECT_FALSE(face->syntheticBold) << "the real bold face is installed";
        EXPECT_TRUE(std::filesystem::exists(face->file)) << face->file;
        EXPECT_TRUE(DeleteObject(font));
    }
}

TEST(GdiFonts, ItalicRequestPicksTheItalicFace)
{
    HFONT font = MakeFont(-20, FW_NORMAL, "Arial Narrow", TRUE);
    auto face = gdi::DescribeFont(font);
    ASSERT_TRUE(face.has_value());
    EXPECT_EQ(face->family, "Liberation Sans Narrow");
    EXPECT_EQ(face->style, "Italic");
    EXPECT_FALSE(face->syntheticItalic);
    DeleteObject(font);
}

// A face nobody has still draws text with a real font (fontconfig's
// fallback), and a fixed-pitch request gets a fixed-pitch one.
TEST(GdiFonts, UnknownFaceFallsBackToARealFont)
{
    Surface surface(400, 60);
    HFONT font = MakeFont(-30, FW_NORMAL, "No Such Face Anywhere");
    ASSERT_NE(font, nullptr);
    auto face = gdi::DescribeFont(font);
    ASSERT_TRUE(face.has_value());
    EXPECT_FALSE(face->family.empty());
    EXPECT_TRUE(std::filesystem::exists(face->file)) << face->file;

    surface.Use(font);
    SIZE size = Extent(surface.dc(), "Hello");
    EXPECT_GT(size.cx, 30);
    SetTextColor(surface.dc(), RGB(255, 0, 0));
    ASSERT_TRUE(TextOutA(surface.dc(), 0, 0, "Hello", 5));
    EXPECT_GT(surface.CountColor(RGB(255, 0, 0)), 50) << "glyphs were drawn";

    HFONT fixed = MakeFont(-30, FW_NORMAL, "No Such Mono Face", 0, 0, FIXED_PITCH | FF_MODERN);
    surface.Use(fixed);
    EXPECT_EQ(Extent(surface.dc(), "iiii").cx, Extent(surface.dc(), "WWWW").cx);
    TEXTMETRICA tm{};
    ASSERT_TRUE(GetTextMetricsA(surface.dc(), &tm));
    EXPECT_EQ(tm.tmPitchAndFamily & TMPF_FIXED_PITCH, 0) << "the bit is clear for fixed-pitch fonts";
    surface.Use(font);
    EXPECT_TRUE(DeleteObject(fixed));
    surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    EXPECT_TRUE(DeleteObject(font));
}

// Rows covered by a capital H: the cap height of the face at its em size.
int CapRows(HFONT font)
{
    Surface surface(300, 300);
    surface.Use(font);
    surface.FillAll(RGB(255, 255, 255));
    SetTextColor(surface.dc(), RGB(0, 0, 0));
    SetBkMode(surface.dc(), TRANSPARENT);
    EXPECT_TRUE(TextOutA(surface.dc(), 10, 10, "H", 1));
    RECT box = surface.Box(RGB(0, 0, 0));
    return box.bottom - box.top;
}

// A negative height is the em (character) height, a positive one the cell
// height, as on Windows; mixing them up draws stamps 10 % too big or small.
TEST(GdiFonts, HeightSignSelectsCharacterOrCellHeight)
{
    for (int height : {-12, -40, -100, 12, 40, 100}) {
        SCOPED_TRACE(height);
        HFONT font = MakeFont(height, FW_NORMAL, "Arial");
        Surface surface(10, 10);
        surface.Use(font);
        TEXTMETRICA tm{};
        ASSERT_TRUE(GetTextMetricsA(surface.dc(), &tm));
        EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
        if (height > 0) {
            EXPECT_EQ(tm.tmHeight, height);
        } else {
            EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, -height);
            EXPECT_EQ(gdi::DescribeFont(font)->pixelsPerEm, -height);
        }
        EXPECT_GT(tm.tmInternalLeading, 0);
        EXPECT_EQ(tm.tmWeight, FW_NORMAL);
        surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
        DeleteObject(font);
    }
    // Liberation Sans: cap height 1409 and cell 1854 + 434 in 2048 units.
    HFONT em = MakeFont(-100, FW_NORMAL, "Arial");
    HFONT cell = MakeFont(100, FW_NORMAL, "Arial");
    int emRows = CapRows(em);
    int cellRows = CapRows(cell);
    EXPECT_NEAR(emRows, 100 * 1409 / 2048, 2);
    EXPECT_NEAR(cellRows, 100 * 1409 / (1854 + 434), 2);
    DeleteObject(em);
    DeleteObject(cell);
}

TEST(GdiFonts, WidthSetsTheAverageCharacterWidth)
{
    HFONT natural = MakeFont(-40, FW_NORMAL, "Arial");
    HFONT narrow = MakeFont(-40, FW_NORMAL, "Arial", 0, 10);
    Surface surface(10, 10);
    surface.Use(natural);
    TEXTMETRICA tm{};
    ASSERT_TRUE(GetTextMetricsA(surface.dc(), &tm));
    SIZE wide = Extent(surface.dc(), "Surveillance");
    EXPECT_GT(tm.tmAveCharWidth, 15);
    surface.Use(narrow);
    ASSERT_TRUE(GetTextMetricsA(surface.dc(), &tm));
    EXPECT_NEAR(tm.tmAveCharWidth, 10, 1);
    SIZE slim = Extent(surface.dc(), "Surveillance");
    EXPECT_LT(slim.cx, wide.cx * 2 / 3);
    EXPECT_EQ(slim.cy, wide.cy) << "the width leaves the height alone";
    surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    DeleteObject(natural);
    DeleteObject(narrow);
}

// Extents grow with the text and the height; bold is wider than regular.
TEST(GdiFonts, ExtentsFollowTextHeightAndWeight)
{
    Surface surface(10, 10);
    SIZE previous{0, 0};
    for (int height : {-10, -20, -40, -80}) {
        SCOPED_TRACE(height);
        HFONT font = MakeFont(height, FW_NORMAL, "Arial Narrow");
        surface.Use(font);
        SIZE size = Extent(surface.dc(), "12:34:56");
        EXPECT_GT(size.cx, previous.cx);
        EXPECT_GT(size.cy, previous.cy);
        previous = size;
        SIZE shorter = Extent(surface.dc(), "12:34");
        EXPECT_LT(shorter.cx, size.cx);
        EXPECT_EQ(shorter.cy, size.cy);
        SIZE empty = Extent(surface.dc(), "");
        EXPECT_EQ(empty.cx, 0);
        EXPECT_EQ(empty.cy, size.cy);
        surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
        DeleteObject(font);
    }
    HFONT regular = MakeFont(40, FW_NORMAL, "Arial Narrow");
    HFONT bold = MakeFont(40, FW_BOLD, "Arial Narrow");
    surface.Use(regular);
    SIZE r = Extent(surface.dc(), "Camera 4");
    SIZE rDigits = Extent(surface.dc(), "2024-05-17");
    surface.Use(bold);
    SIZE b = Extent(surface.dc(), "Camera 4");
    EXPECT_GT(b.cx, r.cx);
    EXPECT_EQ(b.cy, 40);
    // The real bold face is drawn: its digits have the regular advances,
    // which a synthetic emboldening would widen.
    EXPECT_EQ(Extent(surface.dc(), "2024-05-17").cx, rDigits.cx);
    surface.Use(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    DeleteObject(regular);
    DeleteObject(bold);
}

// Handles travel in 32-bit dispatch longs: they must fit, and a deleted one
// must never reach a freed font.
TEST(GdiFonts, HandlesFitInt32AndDeleteInvalidatesThem)
{
    HFONT font = MakeFont(40, FW_BOLD, "Arial Narrow");
    ASSERT_NE(font, nullptr);
    const auto id = reinterpret_cast<std::uintptr_t>(font);
    EXPECT_GT(id, 0u);
    EXPECT_LE(id, 0x7FFFFFFFu);
    // Round trip through a signed long, as a dispatch argument carries it.
    LONG carried = static_cast<LONG>(id);
    HFONT back = HandleFromId<HFONT>(static_cast<std::uint32_t>(carried));
    EXPECT_EQ(back, font);
    EXPECT_EQ(GetObjectType(back), OBJ_FONT);

    LOGFONTA log{};
    EXPECT_EQ(GetObjectA(font, 0, nullptr), static_cast<int>(sizeof(LOGFONTA)));
    ASSERT_EQ(GetObjectA(font, sizeof log, &log), static_cast<int>(sizeof(LOGFONTA)));
    EXPECT_EQ(log.lfHeight, 40);
    EXPECT_EQ(log.lfWeight, FW_BOLD);
    EXPECT_EQ(log.lfQuality, PROOF_QUALITY);
    EXPECT_EQ(log.lfPitchAndFamily, VARIABLE_PITCH);
    EXPECT_STREQ(log.lfFaceName, "Arial Narrow");

    EXPECT_TRUE(DeleteObject(font));
    EXPECT_EQ(GetObjectType(font), 0u);
    EXPECT_EQ(GetObjectA(font, sizeof log, &log), 0);
    EXPECT_FALSE(DeleteObject(font));
    EXPECT_FALSE(gdi::DescribeFont(font).has_value());
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_EQ(SelectObject(dc, font), nullptr);
    DeleteDC(dc);

    HFONT next = MakeFont(40, FW_BOLD, "Arial Narrow");
    EXPECT_NE(next, font) << "a deleted id is not handed out again";
    DeleteObject(next);
}

// A font selected into a context cannot be deleted under it; once
// deselected it can.
TEST(GdiFonts, SelectedFontIsNotDeleted)
{
    HFONT font = MakeFont(-20, FW_NORMAL, "Arial");
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    EXPECT_EQ(old, GetStockObject(SYSTEM_FONT));
    EXPECT_FALSE(DeleteObject(font));
    SIZE size{};
    EXPECT_TRUE(GetTextExtentPoint32A(dc, "x", 1, &size));
    EXPECT_EQ(SelectObject(dc, old), font);
    EXPECT_TRUE(DeleteObject(font));

    // Deleting the context lets go of what it held.
    HFONT other = MakeFont(-20, FW_NORMAL, "Arial");
    dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, other);
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_TRUE(DeleteObject(other));
}

TEST(GdiFonts, BadArgumentsAreRefused)
{
    const std::string tooLong(LF_FACESIZE, 'A');
    EXPECT_EQ(MakeFont(10, FW_NORMAL, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    LOGFONTA unterminated{};
    std::memset(unterminated.lfFaceName, 'A', LF_FACESIZE);
    EXPECT_EQ(CreateFontIndirectA(&unterminated), nullptr);
    EXPECT_EQ(CreateFontIndirectA(nullptr), nullptr);
    // An empty name is a real request for the default face.
    HFONT font = MakeFont(0, FW_DONTCARE, "");
    ASSERT_NE(font, nullptr);
    EXPECT_TRUE(gdi::DescribeFont(font).has_value());
    DeleteObject(font);
}

TEST(GdiFonts, StockObjectsSurviveDeletion)
{
    HGDIOBJ system = GetStockObject(SYSTEM_FONT);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(GetObjectType(system), OBJ_FONT);
    EXPECT_TRUE(DeleteObject(system));
    EXPECT_EQ(GetObjectType(system), OBJ_FONT);
    EXPECT_EQ(GetStockObject(9), nullptr) << "no such stock object";
    HDC dc = GetDC(nullptr);
    SIZE size{};
    EXPECT_TRUE(GetTextExtentPoint32A(dc, "Stock", 5, &size));
    EXPECT_GT(size.cx, 0);
    EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
}

}  // namespace
