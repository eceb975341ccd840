// The simulated Lumacord capture filter with its raw bulk pin (see
// dshow/simbulkdevice.h for what it does). The pin stands on the simulated
// capture streams' common part (format through IAMStreamConfig, the watch on
// the bridge) and streams transfers of the process's bridge bulk pipe; the
// filter gives the pin's trigger (IAMVideoControl) and the bridge's register
// items (IKsPropertySet).
#pragma once

#include <mutex>

#include "capturesource.h"

#include "dshow/bridgedevice.h"

namespace dshow::sim {

// The raw type for a size; false out of the pin's range.
bool MakeRawType(LONG width, LONG height, CMediaType* type);

class CSimBulkStream final : public CSimCaptureStream {
public:
    CSimBulkStream(HRESULT* phr, CSimCaptureFilter* filter);

    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT SetMediaType(const CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
    // The bridge's bulk pipe opens with the pin and closes after it.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // IKsPropertySet: the category is the raw pin's.
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;

    STDMETHODIMP GetNumberOfCapabilities(int* piCount, int* piSize) override;
    STDMETHODIMP GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;

    // The trigger: the bridge hands on what its ring holds.
    void Trigger();
    // Something changed at the bridge: the streaming thread looks again.
    void BridgeChanged();

protected:
    HRESULT FormatFor(const AM_MEDIA_TYPE& pmt, CMediaType* format) override;
    HRESULT FillBuffer(IMediaSample* pSample) override;
    HRESULT OnThreadCreate() override;

private:
    bool m_triggered = false;  // guarded by m_lock: a change the thread has not seen
    LONGLONG m_index = 0;      // streaming thread: samples delivered this run
};

class CSimBulkCapture final : public CSimCaptureFilter, public IAMVideoControl, public IKsPropertySet {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IAMVideoControl on the raw pin: capability and mode flags; the
    // trigger bit services the bulk data and is not kept in the mode.
    STDMETHODIMP GetCaps(IPin* pPin, long* pCapsFlags) override;
    STDMETHODIMP SetMode(IPin* pPin, long Mode) override;
    STDMETHODIMP GetMode(IPin* pPin, long* Mode) override;
    STDMETHODIMP GetCurrentActualFrameRate(IPin* pPin, LONGLONG* ActualFrameRate) override;
    STDMETHODIMP GetMaxAvailableFrameRate(IPin* pPin, long iIndex, SIZE Dimensions,
                                          LONGLONG* MaxAvailableFrameRate) override;
    STDMETHODIMP GetFrameRateList(IPin* pPin, long iIndex, SIZE Dimensions, long* ListSize,
                                  LONGLONG** FrameRates) override;

    // IKsPropertySet: PROPSETID_BRIDGE_DEVICE's register items.
    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData) override;
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

private:
    CSimBulkCapture();
    CSimBulkStream* Stream() const;
    bool IsOurPin(IPin* pin) const;

    std::mutex m_registerLock;  // guards the two fields below and the select-then-data pairs
    ULONG m_register = 0;
    ULONG m_count = 0;
    std::mutex m_modeLock;
    long m_mode = 0;  // guarded by m_modeLock
};

}  // namespace dshow::sim
