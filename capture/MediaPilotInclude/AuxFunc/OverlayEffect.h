// COverlayEffect: the engine's hold on one CaptionStamp filter's overlay
// interface. One belongs to the capture graph's CaptionStamp, one to the
// playback graph's.
#pragma once

#include "CaptionStamp/iCaptionStamp.h"
#include "dshow/interfaces.h"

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

private:
    ICaptionStamp* m_pEffect = nullptr;
};
