// Text overlays through the CaptionStamp wrappers, the on-screen display
// and still grabs.
#include "AuxFunc.h"
#include "OverlayEffect.h"

namespace {

// The capture graph's wrapper when there is one, else the playback graph's.
COverlayEffect* AnyEffect() { return g_Engine.pCaptureEffect != nullptr ? g_Engine.pCaptureEffect : g_Engine.pPlayEffect; }

}  // namespace

void AddOverlayEffect(VARIANT_BOOL capture, LONG* lRetValue)
{
    *lRetValue = -1;
    COverlayEffect* effect = capture && g_Engine.pCaptureEffect != nullptr ? g_Engine.pCaptureEffect : g_Engine.pPlayEffect;
    if (effect == nullptr) return;
    // Not built yet: no item is added, which answers failure.
}

void AttachOverlayText(LONG id, const WCHAR* text, LONG colour, LONG font, LONG* lRetValue)
{
    *lRetValue = 0;
    if (AnyEffect() == nullptr) return;
    // Not built yet: no text is drawn, which answers failure.
    *lRetValue = -1;
}

void SetOverlayPosition(LONG id, LONG left, LONG top, LONG* lRetValue)
{
    *lRetValue = 0;
    if (AnyEffect() == nullptr) return;
    // Not built yet: the item is not moved, which answers failure.
    *lRetValue = -1;
}

void ShowOverlayEffect(LONG id, LONG* lRetCode) { *lRetCode = -1; }

void HideOverlayEffect(LONG id, LONG* lRetCode) { *lRetCode = -1; }

void GrabStillToBmp(const WCHAR* path, LONG* lRetCode)
{
    // Not built yet: no still is grabbed, which answers failure.
    *lRetCode = -1;
}

void EnableOsd(LONG* lRetCode)
{
    // The display's text and its timer are not built yet.
    *lRetCode = 1;
    g_Engine.fOsdEnabled = 1;
}

void DisableOsd(LONG* lRetCode)
{
    *lRetCode = 1;
    g_Engine.fOsdEnabled = 0;
}
