/*
 * Draws a line of text into a 24-bit memory bitmap and hands it to a caption filter as one overlay
 * item. AttachText does the drawing, then passes the pixels to SetEffectBitmap and the
 * transparent-colour table to SetEffectKeyTable. They share the one interface pointer, which the
 * constructor asks the filter for and Clear gives back. An item has to come from AddEffect first,
 * since the other calls name it by its id.
 */
#include "OverlayEffect.h"

#include <cstring>

COverlayEffect::COverlayEffect(IBaseFilter* filter)
{
    // A successful query adds a reference that Clear must release. On failure the pointer stays
    // null, and the calls that need the filter then report that instead of crashing.
    if (filter != nullptr) filter->QueryInterface(IID_ICaptionStamp, reinterpret_cast<void**>(&m_pEffect));
}

COverlayEffect::~COverlayEffect() { Clear(); }

// Nulling the pointer makes a second call harmless, so the destructor can run it after an explicit
// Clear.
void COverlayEffect::Clear()
{
    if (m_pEffect != nullptr) m_pEffect->Release();
    m_pEffect = nullptr;
}

LONG COverlayEffect::AddEffect()
{
    if (m_pEffect == nullptr) return kEffectNoInterface;
    // The result of the call is not looked at: if the filter leaves the id alone, this starting
    // value is what the caller gets.
    int id = -3;
    m_pEffect->AddEffect(&id);
    return id;
}

// For RGB(255, 128, 0) the table becomes 1, 255, 0, 255, 128, 0.
void MakeTextKeyTable(COLORREF colour, BYTE table[6])
{
    table[0] = 1;    // entries
    table[1] = 255;  // every other colour keeps the frame
    table[2] = 0;    // the text colour is drawn opaque
    table[3] = GetRValue(colour);
    table[4] = GetGValue(colour);
    table[5] = GetBValue(colour);
}

namespace {

// What AttachText makes, freed in reverse whatever step fails.
struct TextCanvas {
    HDC dc = nullptr;
    HBITMAP section = nullptr;
    HGDIOBJ oldFont = nullptr;
    HGDIOBJ oldBitmap = nullptr;

    ~TextCanvas()
    {
        // GDI does not delete a bitmap while a context holds it, so the old one goes back in
        // before the section is deleted. The font is the caller's and is only deselected.
        if (dc != nullptr) {
            if (oldBitmap != nullptr) SelectObject(dc, oldBitmap);
            if (oldFont != nullptr) SelectObject(dc, oldFont);
            DeleteDC(dc);
        }
        if (section != nullptr) DeleteObject(section);
    }
};

int Length(const WCHAR* text)
{
    int n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

LONG COverlayEffect::AttachText(LONG id, const WCHAR* text, COLORREF colour, HFONT font)
{
    if (text == nullptr || font == nullptr) return kEffectBadArgument;
    TextCanvas canvas;
    canvas.dc = CreateCompatibleDC(nullptr);
    if (canvas.dc == nullptr) return kGdiContextFailed;
    canvas.oldFont = SelectObject(canvas.dc, font);
    if (canvas.oldFont == nullptr) return kGdiSelectFailed;
    // The comparison takes the COLORREF as one number with blue in its top byte, so blue weighs
    // most: pure red (0x0000FF) gets white, pure blue (0xFF0000) gets black.
    COLORREF background = colour < kBackgroundSwitch ? RGB(255, 255, 255) : RGB(0, 0, 0);
    if (SetBkColor(canvas.dc, background) == CLR_INVALID) return kGdiBackgroundFailed;
    if (SetBkMode(canvas.dc, OPAQUE) == 0) return kGdiModeFailed;
    if (SetTextColor(canvas.dc, colour) == CLR_INVALID) return kGdiTextColourFailed;
    if (SetTextAlign(canvas.dc, TA_LEFT | TA_TOP | TA_NOUPDATECP) == GDI_ERROR) return kGdiAlignFailed;
    const int length = Length(text);
    SIZE size{};
    if (!GetTextExtentPoint32W(canvas.dc, text, length, &size)) return kGdiMeasureFailed;

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = size.cx;
    info.bmiHeader.biHeight = size.cy;  // bottom-up, as the filter takes it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    canvas.section = CreateDIBSection(canvas.dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (canvas.section == nullptr) return kGdiSectionFailed;
    canvas.oldBitmap = SelectObject(canvas.dc, canvas.section);
    if (canvas.oldBitmap == nullptr) return kGdiSelectFailed;
    if (!TextOutW(canvas.dc, 0, 0, text, length)) return kGdiDrawFailed;
    BITMAP described{};
    if (GetObjectA(canvas.section, sizeof described, &described) == 0) return kGdiMeasureFailed;
    if (described.bmBitsPixel != 24) return kGdiSelectFailed;

    // The pixels belong to the section, which the canvas deletes on return, so this pointer is
    // good only during the call.
    LONG result = SetEffectBitmap(id, static_cast<BYTE*>(described.bmBits), described.bmWidth, described.bmHeight);
    if (result == 1) {
        BYTE table[6];
        MakeTextKeyTable(colour, table);
        SetEffectKeyTable(id, table, sizeof table);
    }
    return result;
}

LONG COverlayEffect::SetEffectBitmap(LONG id, BYTE* bits, LONG width, LONG height)
{
    if (bits == nullptr || width <= 0 || height <= 0) return kEffectBadArgument;
    if (m_pEffect == nullptr) return kEffectNoInterface;
    // Rounds a row up to a multiple of 4 bytes: 101 pixels take 303 bytes, and (303 + 3) & ~3
    // gives 304.
    const DWORD stride = (3 * static_cast<DWORD>(width) + 3) & ~3u;
    if (m_pEffect->ModifyEffectData(id, DATAITEM_BITMAP, bits, static_cast<DWORD>(height) * stride) != S_OK)
        return kEffectFilterRefused;
    if (m_pEffect->ModifyEffectData(id, DATAITEM_WIDTH, static_cast<DWORD>(width)) != S_OK) return kEffectFilterRefused;
    if (m_pEffect->ModifyEffectData(id, DATAITEM_HEIGHT, static_cast<DWORD>(height)) != S_OK)
        return kEffectFilterRefused;
    return 1;
}

LONG COverlayEffect::SetEffectKeyTable(LONG id, BYTE* table, LONG length)
{
    if (table == nullptr || length <= 0) return kEffectBadArgument;
    if (m_pEffect == nullptr) return kEffectNoInterface;
    return m_pEffect->ModifyEffectData(id, DATAITEM_KEYTABLE, table, static_cast<DWORD>(length)) == S_OK
               ? 1
               : kEffectFilterRefused;
}

LONG COverlayEffect::SetPosition(LONG id, LONG x, LONG y)
{
    if (m_pEffect == nullptr) return kEffectNoInterface;
    // The cast keeps the bits of a negative coordinate: -5 travels as 0xFFFFFFFB.
    if (m_pEffect->ModifyEffectData(id, DATAITEM_XPOS, static_cast<DWORD>(x)) != S_OK) return kEffectFilterRefused;
    if (m_pEffect->ModifyEffectData(id, DATAITEM_YPOS, static_cast<DWORD>(y)) != S_OK) return kEffectFilterRefused;
    return 1;
}

LONG COverlayEffect::ShowEffect(LONG id) { return m_pEffect != nullptr && m_pEffect->ShowEffect(id) == S_OK ? 1 : 0; }

LONG COverlayEffect::HideEffect(LONG id) { return m_pEffect != nullptr && m_pEffect->HideEffect(id) == S_OK ? 1 : 0; }
