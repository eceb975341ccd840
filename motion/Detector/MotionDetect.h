// CMotionDetect: the Detector filter.
//
// Threads: Transform runs on the graph's streaming thread; CompleteConnect
// and IMotionDetect on the host's. m_csDetect guards the callbacks and the
// section fields; it is not held while the host is called back. Connections
// change only while the graph is stopped, so the view a callback is handed
// stays mapped while it runs.
#pragma once

#include <string>

#include "dshow/transinplace.h"
#include "motion/MotionDetect.h"

class CMotionDetect : public CTransInPlaceFilter, public IMotionDetect {
public:
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP GetFormat(BITMAPINFOHEADER* header, GUID* subtype) override;
    STDMETHODIMP SetOnSampleCallBack(OnSampleCallBack callback, void* context) override;
    STDMETHODIMP SetOnConnectedCallBack(OnConnectedCallBack callback, void* context) override;
    STDMETHODIMP CopyFrame(BYTE* destination) override;

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin) override;
    HRESULT Transform(IMediaSample* pSample) override;

private:
    CMotionDetect(LPUNKNOWN pUnk, HRESULT* phr);
    ~CMotionDetect() override;

    // Makes (or, for the same size, keeps) the section of `bytes` and fills
    // it with 0xFF; false without a section or a view.
    bool MakeFrameSection(DWORD bytes);
    void DropFrameSection();

    CCritSec m_csDetect;
    OnSampleCallBack m_pfnOnSample = nullptr;
    void* m_pOnSampleCtx = nullptr;
    OnConnectedCallBack m_pfnOnConnected = nullptr;
    void* m_pOnConnectedCtx = nullptr;
    HANDLE m_hFrameSection = nullptr;
    BYTE* m_pFrameView = nullptr;
    DWORD m_nFrameSize = 0;
    std::string m_FrameSectionName;
};
