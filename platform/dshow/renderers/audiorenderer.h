// The "Audio Renderer" (CLSID_AudioRender): takes PCM audio (8 or 16 bits,
// one or two channels) and plays each buffer when the graph clock reaches
// it, with IBasicAudio's volume (hundredths of a decibel, -10000 silent to
// 0) and balance (-10000 left only to 10000 right only).
//
// This machine has no sound device to play to: the renderer makes each
// buffer as a device would get it, volume and balance applied, and keeps
// the last one for IRenderedSamples.
#pragma once

#include <atomic>

#include "dshow/graphcontrol.h"
#include "dshow/notypeinfo.h"
#include "renderer.h"

namespace dshow::renderers {

// The gain in 1/65536 of a volume (hundredths of a decibel); -10000 and
// below are silence.
int GainOf(LONG volume);

class CAudioRenderer final : public CRendererBase, public CNoTypeInfo<IBasicAudio> {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IBasicAudio: values out of range are refused (E_INVALIDARG).
    STDMETHODIMP put_Volume(LONG lVolume) override;
    STDMETHODIMP get_Volume(LONG* plVolume) override;
    STDMETHODIMP put_Balance(LONG lBalance) override;
    STDMETHODIMP get_Balance(LONG* plBalance) override;

protected:
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    void DoRenderSample(IMediaSample* pSample) override;
    void KeepSample(IMediaSample* pSample, std::vector<BYTE>& kept) override;

private:
    CAudioRenderer();

    std::atomic<LONG> m_volume{0};
    std::atomic<LONG> m_balance{0};
    std::vector<BYTE> m_played;  // render lock: the last buffer as played
};

}  // namespace dshow::renderers
