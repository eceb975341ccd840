// GDI: fonts, device contexts, bitmaps (DIB sections) and text drawn into
// them. Text is rendered with FreeType from fonts that fontconfig finds, in
// monochrome only: every drawn pixel is exactly the text colour or the
// background colour, so an exact-colour key keeps whole glyphs.
//
// Handles (fonts, brushes, bitmaps, device contexts) are small positive ids
// from one table, so they fit the 32-bit fields and dispatch longs that carry
// them; a deleted handle stays invalid. Every call is safe from any thread:
// one lock covers the table and the rendering.
//
// ANSI (A) text is UTF-8; wide (W) text is UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "win32/bitmap.h"
#include "win32/types.h"

// ---- Colours ----------------------------------------------------------------

// 0x00BBGGRR. The high byte (palette flags) is ignored when drawing.
using COLORREF = DWORD;

inline constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b)
{
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
inline constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
inline constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
inline constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;
inline constexpr UINT GDI_ERROR = 0xFFFFFFFF;

// ---- Fonts ------------------------------------------------------------------

inline constexpr int LF_FACESIZE = 32;

inline constexpr int FW_DONTCARE = 0;
inline constexpr int FW_THIN = 100;
inline constexpr int FW_EXTRALIGHT = 200;
inline constexpr int FW_LIGHT = 300;
inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_MEDIUM = 500;
inline constexpr int FW_SEMIBOLD = 600;
inline constexpr int FW_BOLD = 700;
inline constexpr int FW_EXTRABOLD = 800;
inline constexpr int FW_HEAVY = 900;

inline constexpr DWORD ANSI_CHARSET = 0;
inline constexpr DWORD DEFAULT_CHARSET = 1;
inline constexpr DWORD SYMBOL_CHARSET = 2;
inline constexpr DWORD OEM_CHARSET = 255;

inline constexpr DWORD OUT_DEFAULT_PRECIS = 0;
inline constexpr DWORD OUT_TT_PRECIS = 4;
inline constexpr DWORD OUT_TT_ONLY_PRECIS = 7;
inline constexpr DWORD CLIP_DEFAULT_PRECIS = 0;

// Every quality draws monochrome here.
inline constexpr DWORD DEFAULT_QUALITY = 0;
inline constexpr DWORD DRAFT_QUALITY = 1;
inline constexpr DWORD PROOF_QUALITY = 2;
inline constexpr DWORD NONANTIALIASED_QUALITY = 3;
inline constexpr DWORD ANTIALIASED_QUALITY = 4;

inline constexpr DWORD DEFAULT_PITCH = 0;
inline constexpr DWORD FIXED_PITCH = 1;
inline constexpr DWORD VARIABLE_PITCH = 2;
inline constexpr DWORD FF_DONTCARE = 0x00;
inline constexpr DWORD FF_ROMAN = 0x10;
inline constexpr DWORD FF_SWISS = 0x20;
inline constexpr DWORD FF_MODERN = 0x30;
inline constexpr DWORD FF_SCRIPT = 0x40;
inline constexpr DWORD FF_DECORATIVE = 0x50;

struct LOGFONTA {
    LONG lfHeight;       // < 0: character (em) height; > 0: cell height; 0: default
    LONG lfWidth;        // average character width; 0: the face's own proportions
    LONG lfEscapement;   // kept, but text is always drawn horizontally
    LONG lfOrientation;
    LONG lfWeight;       // FW_*; 600 and above is bold
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    CHAR lfFaceName[LF_FACESIZE];
};
static_assert(sizeof(LOGFONTA) == 60);

// Face names with a metric-compatible Liberation face ("Arial Narrow" ->
// "Liberation Sans Narrow", "Arial" -> "Liberation Sans", "Times New Roman" ->
// "Liberation Serif", "Courier New" -> "Liberation Mono") draw with it; other
// names go to fontconfig, which falls back to a real face for unknown ones.
// The face is loaded at once. Null only when the face name is longer than
// LF_FACESIZE - 1, the size is beyond 4096 pixels per em, or no font at all
// can be loaded.
HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCSTR faceName);
HFONT CreateFontIndirectA(const LOGFONTA* font);

struct TEXTMETRICA {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    BYTE tmFirstChar;
    BYTE tmLastChar;
    BYTE tmDefaultChar;
    BYTE tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
};
static_assert(sizeof(TEXTMETRICA) == 56);

// tmPitchAndFamily bits (TMPF_FIXED_PITCH set means a variable-pitch font).
inline constexpr BYTE TMPF_FIXED_PITCH = 0x01;
inline constexpr BYTE TMPF_VECTOR = 0x02;
inline constexpr BYTE TMPF_TRUETYPE = 0x04;

// ---- Brushes, stock objects, object queries ----------------------------------

struct LOGBRUSH {
    UINT lbStyle;
    COLORREF lbColor;
    ULONG_PTR lbHatch;
};
inline constexpr UINT BS_SOLID = 0;
inline constexpr UINT BS_NULL = 1;

HBRUSH CreateSolidBrush(COLORREF color);

inline constexpr int WHITE_BRUSH = 0;
inline constexpr int LTGRAY_BRUSH = 1;
inline constexpr int GRAY_BRUSH = 2;
inline constexpr int DKGRAY_BRUSH = 3;
inline constexpr int BLACK_BRUSH = 4;
inline constexpr int NULL_BRUSH = 5;
inline constexpr int HOLLOW_BRUSH = NULL_BRUSH;
inline constexpr int OEM_FIXED_FONT = 10;
inline constexpr int ANSI_FIXED_FONT = 11;
inline constexpr int ANSI_VAR_FONT = 12;
inline constexpr int SYSTEM_FONT = 13;
inline constexpr int DEVICE_DEFAULT_FONT = 14;
inline constexpr int SYSTEM_FIXED_FONT = 16;
inline constexpr int DEFAULT_GUI_FONT = 17;

// The stock brushes and fonts above; null for other indexes (pens and
// palettes are not kept). Stock objects survive DeleteObject.
HGDIOBJ GetStockObject(int index);

inline constexpr DWORD OBJ_BRUSH = 2;
inline constexpr DWORD OBJ_DC = 3;
inline constexpr DWORD OBJ_FONT = 6;
inline constexpr DWORD OBJ_BITMAP = 7;
inline constexpr DWORD OBJ_MEMDC = 10;

// The kind of a live handle; 0 for a deleted or unknown one.
DWORD GetObjectType(HGDIOBJ object);

// Fonts: LOGFONTA, as created (at most `size` bytes are copied). Bitmaps:
// BITMAP, or DIBSECTION when `size` holds one (a DIB section only). Brushes:
// LOGBRUSH. A null `buffer` asks for the size. 0 on failure.
int GetObjectA(HGDIOBJ object, int size, LPVOID buffer);

// Fails (FALSE) for an unknown handle, a device context, and an object that
// is selected into a device context; TRUE for stock objects, which stay.
BOOL DeleteObject(HGDIOBJ object);

// ---- Bitmaps ----------------------------------------------------------------

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;      // always positive
    LONG bmWidthBytes;  // bytes per row (a DIB section's rows are padded to 4 bytes)
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;      // a DIB section's pixels; null for other bitmaps
};

struct DIBSECTION {
    BITMAP dsBm;
    BITMAPINFOHEADER dsBmih;  // as created: a negative height means top-down rows
    DWORD dsBitfields[3];
    HANDLE dshSection;
    DWORD dsOffset;
};

inline constexpr UINT DIB_RGB_COLORS = 0;
inline constexpr UINT DIB_PAL_COLORS = 1;

// 24- or 32-bit BI_RGB sections; a positive height gives bottom-up rows, a
// negative one top-down rows, each padded to 4 bytes, zero-filled. `bits`
// receives the pixels, which stay valid until the bitmap is deleted. Other
// formats, a section handle, zero sizes and sizes above 256 MiB are refused
// (null, ERROR_INVALID_PARAMETER).
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);

// A bitmap in the device's format: 32 bits for the screen and window
// contexts, the selected bitmap's depth for a memory context. A memory
// context still holding its initial one-pixel monochrome bitmap is refused
// (Windows would hand out a monochrome bitmap, which nothing here draws on).
// A zero width or height gives that one-pixel monochrome bitmap.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);

// ---- Device contexts --------------------------------------------------------

// A memory context like the screen; it starts with a one-pixel monochrome
// bitmap selected, black text on an opaque white background, SYSTEM_FONT and
// WHITE_BRUSH. `dc` may be null (the screen) or any live context.
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);  // memory contexts only; what it held stays alive

// The screen (null window) or a window's context: it measures text; drawing
// on it succeeds and leaves nothing behind, as there is no screen here.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);  // 1, or 0 for a context not from GetDC

inline constexpr int HORZRES = 8;
inline constexpr int VERTRES = 10;
inline constexpr int BITSPIXEL = 12;
inline constexpr int PLANES = 14;
inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
int GetDeviceCaps(HDC dc, int index);

// Selects a font, brush or bitmap (bitmaps into memory contexts only, and
// into one context at a time) and returns the one it replaces; null on
// failure.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
HGDIOBJ GetCurrentObject(HDC dc, UINT type);  // OBJ_FONT, OBJ_BRUSH, OBJ_BITMAP

COLORREF SetTextColor(HDC dc, COLORREF color);  // the previous colour; CLR_INVALID on failure
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF color);
COLORREF GetBkColor(HDC dc);

inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
int SetBkMode(HDC dc, int mode);  // the previous mode; 0 on failure
int GetBkMode(HDC dc);

inline constexpr UINT TA_NOUPDATECP = 0;
inline constexpr UINT TA_UPDATECP = 1;
inline constexpr UINT TA_LEFT = 0;
inline constexpr UINT TA_RIGHT = 2;
inline constexpr UINT TA_CENTER = 6;
inline constexpr UINT TA_TOP = 0;
inline constexpr UINT TA_BOTTOM = 8;
inline constexpr UINT TA_BASELINE = 24;
// Horizontal and vertical reference points; TA_UPDATECP (drawing at a current
// position) is not kept and is refused with GDI_ERROR.
UINT SetTextAlign(HDC dc, UINT align);
UINT GetTextAlign(HDC dc);

// Nothing is batched: every call has drawn when it returns.
BOOL GdiFlush();

// ---- Text and fills ---------------------------------------------------------

BOOL GetTextMetricsA(HDC dc, TEXTMETRICA* metrics);

// Width: the sum of the characters' advances (no kerning); height: the
// font's cell height.
BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int length, SIZE* size);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int length, SIZE* size);

// Draws at (x, y) by the text alignment; in OPAQUE mode the text's cell
// rectangle is filled with the background colour first.
BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int length);
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int length);

inline constexpr UINT ETO_OPAQUE = 0x0002;
inline constexpr UINT ETO_CLIPPED = 0x0004;
// ETO_OPAQUE fills `rect` with the background colour, ETO_CLIPPED clips the
// text to it; `dx` (optional) gives each character's advance, one entry per
// character (code point). Other options are refused.
BOOL ExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* rect, LPCSTR text, UINT length, const INT* dx);
BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT length, const INT* dx);

inline constexpr UINT DT_TOP = 0x0000;
inline constexpr UINT DT_LEFT = 0x0000;
inline constexpr UINT DT_CENTER = 0x0001;
inline constexpr UINT DT_RIGHT = 0x0002;
inline constexpr UINT DT_VCENTER = 0x0004;
inline constexpr UINT DT_BOTTOM = 0x0008;
inline constexpr UINT DT_SINGLELINE = 0x0020;
inline constexpr UINT DT_NOCLIP = 0x0100;
inline constexpr UINT DT_CALCRECT = 0x0400;
inline constexpr UINT DT_NOPREFIX = 0x0800;
// The flags above only (others give 0 and ERROR_INVALID_PARAMETER). Lines
// break at "\n" ("\r\n") unless DT_SINGLELINE; vertical placement applies to
// a single line. Without DT_NOPREFIX "&x" draws an underlined x and "&&" an
// "&". A length of -1 means zero-terminated. Returns the text's height (with
// DT_VCENTER or DT_BOTTOM, from the rectangle's top to the text's bottom).
int DrawTextA(HDC dc, LPCSTR text, int length, RECT* rect, UINT format);
int DrawTextW(HDC dc, LPCWSTR text, int length, RECT* rect, UINT format);

// Solid and stock brushes; NULL_BRUSH fills nothing. The right and bottom
// edges are not filled.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);

// The ellipse inscribed in the rectangle (right and bottom edges left out):
// its inside filled with the context's brush (none for NULL_BRUSH), its
// outline drawn with the default pen, one pixel of black (pens are not
// kept). An empty rectangle draws nothing.
BOOL Ellipse(HDC dc, int left, int top, int right, int bottom);

// ---- Helpers Windows does not have -------------------------------------------

namespace gdi {

// The face a font draws with, loading it if needed.
struct FontFace {
    std::string family;  // e.g. "Liberation Sans Narrow"
    std::string style;   // e.g. "Bold"
    std::string file;    // the font file
    int pixelsPerEm = 0;
    bool syntheticBold = false;    // the face is emboldened by the renderer
    bool syntheticItalic = false;  // the face is slanted by the renderer
};
std::optional<FontFace> DescribeFont(HFONT font);

// The family a face name is drawn with when it has a metric-compatible
// Liberation face; the name itself otherwise.
std::string SubstituteFace(const std::string& faceName);

// Live fonts, brushes, bitmaps and device contexts made by the process
// (stock objects not counted), for leak checks.
size_t LiveObjects();

}  // namespace gdi
