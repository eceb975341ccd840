// A memory context drawing into a DIB section, with pixel access by
// top-down coordinates, for the tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "gdi/gdi.h"

// Gives the tests a drawing target whose pixels they can inspect. Surface selects a DIB section
// into a memory context and keeps the section's pixel pointer, so GDI calls on dc() and the pixel
// helpers work on the same memory. Get and Set reach it through At, and filling, counting and
// boxing are loops over those two. The RECT operators let gtest compare and print the boxes that
// come back.
inline bool operator==(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline void PrintTo(const RECT& r, std::ostream* os)
{
    *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

struct Pixel {
    // Declared in the order the bytes have in memory. The fourth byte of a 32-bit pixel is left
    // out, so it plays no part in comparisons.
    BYTE b, g, r;
    bool operator==(const Pixel&) const = default;
    COLORREF Color() const { return RGB(r, g, b); }
};

// COLORREF keeps red in its lowest byte, the reverse of the DIB order: RGB(1, 2, 3) becomes {3, 2,
// 1}.
inline Pixel ToPixel(COLORREF c) { return Pixel{GetBValue(c), GetGValue(c), GetRValue(c)}; }

class Surface {
public:
    Surface(int width, int height, int bitsPixel = 24, bool topDown = false)
        : width_(width), height_(height), bytes_(bitsPixel / 8), topDown_(topDown)
    {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        // A negative height asks for a top-down section; At must use the same choice.
        info.bmiHeader.biHeight = topDown ? -height : height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = static_cast<WORD>(bitsPixel);
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
        // gtest's fatal assertions cannot be used in a constructor, so a failure is recorded and
        // construction goes on.
        EXPECT_NE(bitmap_, nullptr);
        old_ = SelectObject(dc_, bitmap_);
        EXPECT_NE(old_, nullptr);
        // Has to equal the section's own row width, since At steps from row to row by it.
        stride_ = static_cast<size_t>(WidthBytes(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(bitsPixel)));
    }
    ~Surface()
    {
        // Font and bitmap go back first, so that the caller can delete its font and the bitmap is
        // free to be deleted here.
        if (font_ != nullptr) SelectObject(dc_, oldFont_);
        SelectObject(dc_, old_);
        DeleteDC(dc_);
        DeleteObject(bitmap_);
    }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    HDC dc() const { return dc_; }
    HBITMAP bitmap() const { return bitmap_; }
    BYTE* bits() const { return static_cast<BYTE*>(bits_); }
    size_t stride() const { return stride_; }
    int width() const { return width_; }
    int height() const { return height_; }

    void Use(HFONT font)
    {
        HGDIOBJ previous = SelectObject(dc_, font);
        // Only the first call saves the context's original font; later calls would save a test's
        // font instead. The caller still owns the font it passes and must select another before
        // deleting it.
        if (font_ == nullptr) oldFont_ = previous;
        font_ = font;
    }

    BYTE* At(int x, int y) const
    {
        // Bottom-up sections store the last row first. In a 6 x 4 24-bit surface with 20-byte
        // rows, At(1, 0) is row 3, byte 3 * 20 + 3 = 63. Coordinates must lie inside the surface.
        int row = topDown_ ? y : height_ - 1 - y;
        return bits() + static_cast<size_t>(row) * stride_ + static_cast<size_t>(x) * bytes_;
    }
    Pixel Get(int x, int y) const
    {
        const BYTE* p = At(x, y);
        return Pixel{p[0], p[1], p[2]};
    }
    void Set(int x, int y, Pixel p) const
    {
        BYTE* q = At(x, y);
        q[0] = p.b;
        q[1] = p.g;
        q[2] = p.r;
    }
    void FillAll(COLORREF color) const
    {
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) Set(x, y, ToPixel(color));
    }
    int Count(const std::function<bool(Pixel)>& match) const
    {
        int n = 0;
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) n += match(Get(x, y)) ? 1 : 0;
        return n;
    }
    int CountColor(COLORREF color) const
    {
        Pixel want = ToPixel(color);
        return Count([&](Pixel p) { return p == want; });
    }
    // The bounding box {left, top, right, bottom} (exclusive) of pixels of
    // `color`; all zero when there are none.
    RECT Box(COLORREF color) const
    {
        // Starts inside out, so the first match sets all four sides.
        RECT box{width_, height_, 0, 0};
        Pixel want = ToPixel(color);
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                if (!(Get(x, y) == want)) continue;
                box.left = std::min<LONG>(box.left, x);
                box.top = std::min<LONG>(box.top, y);
                box.right = std::max<LONG>(box.right, x + 1);
                box.bottom = std::max<LONG>(box.bottom, y + 1);
            }
        }
        // A match makes right at least 1, so 0 means that nothing was found.
        if (box.right == 0) box = RECT{0, 0, 0, 0};
        return box;
    }

private:
    int width_, height_, bytes_;
    bool topDown_;
    size_t stride_ = 0;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    HFONT font_ = nullptr;
    HGDIOBJ oldFont_ = nullptr;
    // Belongs to bitmap_ and is valid only until that is deleted.
    void* bits_ = nullptr;
};

inline HFONT MakeFont(int height, int weight, const char* face, BYTE italic = 0, int width = 0,
                      DWORD pitchAndFamily = VARIABLE_PITCH)
{
    return CreateFontA(height, width, 0, 0, weight, italic, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       PROOF_QUALITY, pitchAndFamily, face);
}

inline SIZE Extent(HDC dc, const char* text)
{
    // Starts at -1 so that a failed call is not mistaken for the width of 0 that empty text gives.
    SIZE size{-1, -1};
    EXPECT_TRUE(GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &size));
    return size;
}
