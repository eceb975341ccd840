// COverlayEffect: the engine's hold on one CaptionStamp filter's overlay
// interface. One belongs to the capture graph's CaptionStamp, one to the
// playback graph's.
//
// Results: 1 success; kEffectBadArgument, kEffectNoInterface,
// kEffectFilterRefused; AttachText's GDI steps -1 to -10 (see there).
#pragma once

#include "CaptionStamp/iCaptionStamp.h"
#include "dshow/interfaces.h"
#include "gdi/gdi.h"

inline constexpr LONG kEffectBadArgument = -256;
inline constexpr LONG kEffectNoInterface = -259;
inline constexpr LONG kEffectFilterRefused = -261;

// The GDI step that failed in AttachText.
inline constexpr LONG kGdiSectionFailed = -1;      // making the DIB section
inline constexpr LONG kGdiContextFailed = -2;      // making the memory context
inline constexpr LONG kGdiMeasureFailed = -3;      // measuring, or reading back the section
inline constexpr LONG kGdiSelectFailed = -4;       // selecting the font or the section; not 24 bits
inline constexpr LONG kGdiBackgroundFailed = -6;   // background colour
inline constexpr LONG kGdiModeFailed = -7;         // opaque background
inline constexpr LONG kGdiTextColourFailed = -8;   // text colour
inline constexpr LONG kGdiAlignFailed = -9;        // text alignment
inline constexpr LONG kGdiDrawFailed = -10;        // drawing the text

// Text colours below this draw on white, the others on black, so the key
// colour never meets the background.
inline constexpr COLORREF kBackgroundSwitch = 0x888888;

class COverlayEffect {
public:
    // Asks the filter for ICaptionStamp; the wrapper holds none when the
    // filter does not give it.
    explicit COverlayEffect(IBaseFilter* filter);
    ~COverlayEffect();
    COverlayEffect(const COverlayEffect&) = delete;
    COverlayEffect& operator=(const COverlayEffect&) = delete;

    // Releases the interface.
    void Clear();
    ICaptionStamp* Effect() const { return m_pEffect; }

    // A new item's id (0-7), -3 when all eight are taken.
    LONG AddEffect();
    // Renders the text in `colour` with `font` into a 24-bit bitmap of
    // exactly its size, on white (colour below kBackgroundSwitch) or black,
    // and gives it to the item with a key table that makes only the text
    // colour opaque. The item shows it after its next ShowEffect.
    LONG AttachText(LONG id, const WCHAR* text, COLORREF colour, HFONT font);
    // A bottom-up 24-bit bitmap, rows padded to 4 bytes.
    LONG SetEffectBitmap(LONG id, BYTE* bits, LONG width, LONG height);
    LONG SetEffectKeyTable(LONG id, BYTE* table, LONG length);
    LONG SetPosition(LONG id, LONG x, LONG y);
    // 1 when the filter took the request, else 0.
    LONG ShowEffect(LONG id);
    LONG HideEffect(LONG id);

private:
    ICaptionStamp* m_pEffect = nullptr;
};

// The 6-byte key table of a text stamp: one entry, default alpha 255 (the
// frame shows), alpha 0 (the bitmap shows) for exactly the text colour.
void MakeTextKeyTable(COLORREF colour, BYTE table[6]);
