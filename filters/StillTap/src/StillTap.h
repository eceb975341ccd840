// StillTap: an in-place pass-through video filter that copies the next frame
// into a caller's buffer on request (the preview graph's "Image Graber").
//
// The application arms a grab through IViewCrateStillTap; the streaming
// thread copies the next whole frame into the armed buffer and disarms it.
// Arming, disarming, the test of the armed buffer and the copy all happen
// under m_GrabLock, so a disarmed buffer is never written afterwards.
#pragma once

#include <atomic>

#include "FilterCommon/InPlacePins.h"
#include "StillTap/iStillTap.h"
#include "dshow/transinplace.h"

// The pins answer CheckMediaType as CaptionStamp's do: the input takes what
// the downstream pin takes, the output checks with the filter.
class CStillTapInputPin final : public CCaptionStampInputPin {
public:
    CStillTapInputPin(CTransInPlaceFilter* pFilter, HRESULT* phr);
};

class CStillTapOutputPin final : public CCaptionStampOutputPin {
public:
    CStillTapOutputPin(CTransInPlaceFilter* pFilter, HRESULT* phr);
};

class CStillTap final : public IViewCrateStillTap, public CTransInPlaceFilter {
public:
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IViewCrateStillTap
    STDMETHODIMP SetGrabParam(int value) override;
    STDMETHODIMP GetGrabParam(int* value) override;
    STDMETHODIMP GrabFrame(BYTE* pBuffer, BOOL bWait) override;
    STDMETHODIMP GetImageFormat(int* pWidth, int* pHeight, int* pBitCount) override;
    STDMETHODIMP GetImageSize(int* pBytes) override;
    STDMETHODIMP GetBitmapInfoHeader(BITMAPINFOHEADER* header) override;

    // Uncompressed RGB32, RGB24, RGB555, RGB565, ARGB32 or YUY2 video, and
    // only while stopped; the format block is looked at when the input
    // connects.
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // The input needs a video-info format; its picture size is kept.
    HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin) override;
    HRESULT Transform(IMediaSample* pSample) override;

    // How long GrabFrame waits for a frame: 500 rounds of 5 ms.
    static constexpr int kWaitRounds = 500;
    static constexpr DWORD kWaitRoundMs = 5;

protected:
    // Its own pins, 0 "Input" and 1 "Output": the base's GetPin makes both
    // when either is missing.
    CTransformInputPin* MakeInputPin(HRESULT* phr) override;
    CTransformOutputPin* MakeOutputPin(HRESULT* phr) override;

private:
    CStillTap(LPUNKNOWN pUnk, HRESULT* phr);

    bool BothPinsConnected() const;

    // The application thread only.
    int m_nGrabParam = 0;
    bool m_bGrabParamSet = false;

    CCritSec m_GrabLock;
    bool m_bGrabPending = false;               // guarded by m_GrabLock
    // Written under m_GrabLock; the waiting loop reads it without the lock.
    std::atomic<BYTE*> m_pGrabBuffer{nullptr};

    // From the input's connection (made while stopped); guarded by
    // m_GrabLock.
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBitCount = 0;
    int m_nImageSize = 0;
    BITMAPINFOHEADER m_bmiHeader{};
};
