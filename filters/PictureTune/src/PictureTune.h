// PictureTune: limits the video that reaches the recording to at most a set
// number of frames per second, spread evenly, one turn (slot) a picture.
// A copying video transform, so the base's quality-driven frame skipping
// stays in force.
#pragma once

#include <atomic>
#include <vector>

#include "PictureTune/iPictureTune.h"
#include "dshow/mediatype.h"
#include "dshow/videotransform.h"

class CPictureTune final : public CVideoTransformFilter, public IPictureTune {
public:
    // No aggregation; no object without a result pointer.
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPictureTune
    STDMETHODIMP GetFrameRate(int* pFrameRate) override;
    STDMETHODIMP SetFrameRate(int nFrameRate) override;

    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    // Video with an 88-byte VideoInfo block or a VideoInfo2 block.
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // The output is the input's subtype with either video-info format.
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    // One type: the kept input type.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // One buffer of the kept image size.
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
    // The type the input connects with is the one kept.
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;

    static constexpr REFERENCE_TIME kWindow = 10000000;  // one second: the rate's unit

private:
    CPictureTune();

    // The kept input type: the subtype, the format type and the header
    // block with its compression and image size filled in.
    struct KeptType {
        GUID subtype = GUID_NULL;
        GUID formatType = GUID_NULL;
        std::vector<BYTE> format;
        LONG imageSize = 0;
        REFERENCE_TIME frameDuration = 0;  // as the source says, 0 when it does not
    };
    static HRESULT CheckVideoInput(const CMediaType* mt, KeptType* kept);

    CCritSec m_RateLock;  // held through Transform
    // Guarded by m_RateLock; they live as long as the filter: the turn of
    // the last picture passed, once one has.
    bool m_fTurnTaken = false;
    REFERENCE_TIME m_rtLastTurn = 0;
    // Set by the application without the lock, read by each frame.
    std::atomic<int> m_nFrameRate{25};
    // From the input's connection; set while stopped.
    KeptType m_kept;
};
