// SoundTune: copies PCM buffers between the audio capture source and the
// audio Smart Tee, drops one buffer in 626, and rewrites the media times so
// that they run on without gaps.
#pragma once

#include "SoundTune/iSoundTune.h"
#include "dshow/mediatype.h"
#include "dshow/transform.h"

class CSoundTune final : public CTransformFilter, public ISoundTune {
public:
    // No aggregation; no object without a result pointer.
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    // One type: the input's.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // One buffer of at least a second of audio.
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
    // The format the input connects with is the one passed on.
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;

    // One buffer in this many is dropped: the 2nd, 628th, 1254th ... after a
    // buffer whose media time starts at 0.
    static constexpr int kDropPeriod = 626;

private:
    CSoundTune();

    // PCM of whole bytes per sample in an 18-byte wave format; the format in
    // *wfx.
    static HRESULT CheckPCMInput(const CMediaType* mt, WAVEFORMATEX* wfx);
    static HRESULT CheckPCMOutput(const CMediaType* mt);

    CCritSec m_PcmLock;  // held through Transform
    // The input's connected format; set while stopped.
    WAVEFORMATEX m_wfxInput{};
    // Guarded by m_PcmLock: buffers since the last one with media start 0
    // (that one counting as 1), and the media time the next output starts.
    int m_nBufferCount = 1;
    LONGLONG m_rtMediaTime = 0;
};
