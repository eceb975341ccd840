// The playback graph and the capture device's controls. Each answers as
// it does without its graph or interface; the parts that need them are not
// built yet and answer failure.
#include <cmath>
#include <limits>

#include "AuxFunc.h"
#include "OverlayEffect.h"

namespace {

template <typename T>
void SafeRelease(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

}  // namespace

void BuildPlaybackGraph(const WCHAR* fileName, LONG* lRetCode)
{
    // Not built yet: no playback graph is made, which answers failure.
    *lRetCode = -1;
}

void RunPlaybackGraph(LONG* lRetCode) { *lRetCode = -1; }

void PausePlayback(LONG* lRetCode) { *lRetCode = -1; }

void RunPlayback(LONG* lRetCode) { *lRetCode = -1; }

void StopPlayback(LONG* lRetCode) { *lRetCode = -1; }

void GetPlaybackDuration(LONG* seconds, LONG* lRetCode) { *lRetCode = -1; }

void GetPlaybackPosition(LONG* seconds, LONG* lRetCode) { *lRetCode = -1; }

void SetPlaybackPosition(LONG seconds, LONG* lRetCode) { *lRetCode = -1; }

void TearDownPlaybackGraph()
{
    EngineState& e = g_Engine;
    if (e.pPlayGraph == nullptr) return;
    if (e.pPlayControl != nullptr) e.pPlayControl->Stop();
    if (e.pPlayVideoWindow != nullptr) {
        e.pPlayVideoWindow->put_Visible(OAFALSE);
        e.pPlayVideoWindow->put_Owner(0);
    }
    if (e.pPlayEffect != nullptr) {
        e.pPlayEffect->Clear();
        delete e.pPlayEffect;
        e.pPlayEffect = nullptr;
    }
    if (e.pPlayOverlayFilter != nullptr) e.pPlayGraph->RemoveFilter(e.pPlayOverlayFilter);
    SafeRelease(e.pPlayOverlayFilter);
    SafeRelease(e.pPlayVideoWindow);
    SafeRelease(e.pPlayControl);
    SafeRelease(e.pPlaySeeking);
    SafeRelease(e.pPlayRenderer);
    SafeRelease(e.pPlayGraph);
}

void GetAviVideoSize(const WCHAR* fileName, LONG* width, LONG* height, LONG* lRetCode)
{
    *width = 0;
    *height = 0;
    // Not built yet: no file is read, which answers failure.
    *lRetCode = -1;
}

// ---- Tuner, crossbar, picture quality --------------------------------------

void GetChannelRange(LONG* channelMax, LONG* channelMin, LONG* lRetCode) { *lRetCode = -1; }

void GetChannel(LONG* channel, LONG* lRetCode)
{
    *channel = 0;
    *lRetCode = -1;
}

void GetCountryCode(LONG* countryCode, LONG* lRetCode) { *lRetCode = -1; }

void SetChannel(LONG channel, LONG* lRetCode) { *lRetCode = -1; }

void PutCountryCode(LONG countryCode, LONG* lRetCode) { *lRetCode = -1; }

void IsSignalLocked(LONG channel, LONG* lRetCode) { *lRetCode = -1; }

void GetTunerFormat(LONG* format, LONG* lRetCode)
{
    *format = 0;
    *lRetCode = -1;
}

void PutTunerFormat(LONG format, LONG* lRetCode) { *lRetCode = g_Engine.pTuner != nullptr ? 1 : -1; }

void GetCrossbarPinCounts(LONG* outputs, LONG* inputs, LONG* lRetCode) { *lRetCode = -1; }

void RouteCrossbarPin(LONG index, LONG unused, LONG* lRetCode) { *lRetCode = -1; }

void GetProcAmpRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* defaultValue, LONG* lRetCode)
{
    *lRetCode = -1;
}

void SetProcAmpValue(LONG property, LONG value, LONG* lRetCode) { *lRetCode = -1; }

void GetProcAmpValue(LONG property, LONG* value, LONG* lRetCode) { *lRetCode = -1; }

// ---- Audio ---------------------------------------------------------------------

void SetAudioMono(VARIANT_BOOL mono, LONG* lRetCode) { *lRetCode = -1; }

void GetAudioMono(VARIANT_BOOL* mono, LONG* lRetCode) { *lRetCode = -1; }

void SetAudioEnable(VARIANT_BOOL enable, LONG* lRetCode)
{
    // Without a graph nothing changes, not even the stored switch.
    *lRetCode = -1;
}

void GetAudioEnable(VARIANT_BOOL* enable, LONG* lRetCode)
{
    *enable = g_Engine.pAudioSource != nullptr ? 1 : 0;
    *lRetCode = 1;
}

void GetRecordMixLevel(double* level, LONG* lRetCode)
{
    *lRetCode = 1;
    if (!g_Engine.fAudioEnabled) {
        *level = (g_Engine.lVolume + 3000) / 3000.0;
        return;
    }
    *lRetCode = -1;
}

void PutRecordMixLevel(double level, LONG* lRetCode)
{
    *lRetCode = 1;
    // Truncated toward zero; a level too big for a volume (or not a number)
    // is held to the range a LONG can carry instead of overflowing.
    double scaled = std::isnan(level) ? 0.0 : level * 3000.0;
    constexpr double kLow = std::numeric_limits<LONG>::min() + 3000.0;
    constexpr double kHigh = std::numeric_limits<LONG>::max();
    scaled = scaled < kLow ? kLow : (scaled > kHigh ? kHigh : scaled);
    g_Engine.lVolume = static_cast<LONG>(scaled) - 3000;
    *lRetCode = -1;
}

// ---- Sizes and colours --------------------------------------------------------------

void GetVideoSourceSize(LONG* width, LONG* height, LONG* lRetCode)
{
    *width = 0;
    *height = 0;
    *lRetCode = -1;
}

void PutDisplayVideoSize(LONG width, LONG height, LONG* lRetCode) { *lRetCode = -1; }

void SetDefaultColorSpace(SHORT* brightness, SHORT* hue, SHORT* contrast, SHORT* saturation, LONG* lRetCode)
{
    *lRetCode = -1;
}
