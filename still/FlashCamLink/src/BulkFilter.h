// The private capture graph that collects a flash camera's upload: the
// camera's capture filter and this sink, whose one input pin is connected
// straight to the capture filter's bulk output pin. The pin appends every
// sample's bytes to the camera object's flash image and signals the named
// events "BULK_DATA_ARRIVED" (the first 1024 bytes are in) and
// "PARTIAL_DATA_ARRIVED" (the upload was cut short).
//
// Lifetime: the camera object makes the filter with new and deletes it; the
// filter holds a reference on itself so that the graph's releases never
// free it, and it deletes its pin itself. Nothing here is registered.
//
// Threads: samples arrive on the graph's streaming thread; RunGraph,
// StopGraph and TriggerBulkPin are called by the camera's reader thread;
// construction and destruction happen on the camera's creating thread.
#pragma once

#include <atomic>
#include <cstddef>

#include "FlashImage.h"
#include "dshow/basefilter.h"
#include "dshow/interfaces.h"

DEFINE_GUID(CLSID_BulkFilter, 0x2D8B9629, 0xA32C, 0x41BD, 0x93, 0x3C, 0x76, 0x68, 0x5D, 0x8D, 0x39, 0xF1);

inline constexpr const char* kBulkDataEventName = "BULK_DATA_ARRIVED";
inline constexpr const char* kPartialDataEventName = "PARTIAL_DATA_ARRIVED";
inline constexpr std::size_t kFirstBlockBytes = 1024;

class CBulkFilter;

class CBulkInputPin final : public CBaseInputPin {
public:
    // Opens both events by name; *phr is E_FAIL when the data event is not
    // there.
    CBulkInputPin(CBulkFilter* filter, CFlashImage* flashImage, HRESULT* phr);
    ~CBulkInputPin() override;

    // Video, fixed-size samples, RAW8; anything else E_INVALIDARG.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;

    // The tick of the last sample (or of the pin's making).
    DWORD LastDataTick() const { return m_lastDataTick.load(std::memory_order_acquire); }
    // Where in the flash image the first gap came (SIZE_MAX: none).
    std::size_t GapOffset() const { return m_gapOffset.load(std::memory_order_acquire); }
    // The bridge is handing on what it holds: the discontinuities that come
    // with it lose nothing. The sample the device was handing on when the
    // trigger came may still arrive first, without the flag; the flush is
    // over at the next sample without one after that.
    void ExpectFlush()
    {
        m_flush.store(kFlushTriggered, std::memory_order_release);
        m_triggering.store(false, std::memory_order_release);
    }
    // A trigger is on its way to the bridge: until it has been given
    // (ExpectFlush), samples without the flag may still be the bridge's
    // ordinary ones and end nothing.
    void TriggerStarting()
    {
        m_triggering.store(true, std::memory_order_release);
        m_flush.store(kFlushTriggered, std::memory_order_release);
    }

private:
    CCritSec m_PinLock;
    HANDLE m_hDataEvent = nullptr;
    HANDLE m_hPartialEvent = nullptr;
    std::atomic<int> m_firstBlock{1};  // streaming thread
    std::atomic<DWORD> m_lastDataTick;
    CFlashImage* m_pFlashImage;
    // kNoFlush, or a trigger that no sample has followed yet, or one that
    // some sample has.
    static constexpr int kNoFlush = 0;
    static constexpr int kFlushTriggered = 1;
    static constexpr int kFlushing = 2;
    std::atomic<int> m_flush{kNoFlush};
    std::atomic<bool> m_triggering{false};
    std::atomic<std::size_t> m_gapOffset{SIZE_MAX};
};

class CBulkFilter : public CBaseFilter {
public:
    CBulkFilter(IBaseFilter* captureFilter, IPin* bulkPin, CFlashImage* flashImage, HRESULT* phr);
    ~CBulkFilter() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // Releases the graph, the capture filter and the bulk pin, and deletes
    // the input pin.
    virtual HRESULT ReleaseGraph() = 0;
    virtual HRESULT RunGraph() = 0;
    virtual HRESULT StopGraph() = 0;
    // Has the capture filter hand on what its bulk pin still holds
    // (IAMVideoControl, VideoControlFlag_Trigger).
    virtual HRESULT TriggerBulkPin();

    CBulkInputPin* InputPin() const { return m_pInputPin; }

protected:
    IBaseFilter* m_pCaptureFilter;  // referenced
    CBulkInputPin* m_pInputPin = nullptr;
    IPin* m_pBulkPin;               // referenced
    CCritSec m_FilterLock;
    HRESULT m_hrPin = S_OK;         // how making the input pin went
};

class CInternalBulkFilter final : public CBulkFilter {
public:
    // Takes over the references on `captureFilter` and `bulkPin`. *phr:
    // S_OK, or the failure after which everything made was undone.
    CInternalBulkFilter(IBaseFilter* captureFilter, IPin* bulkPin, CFlashImage* flashImage, HRESULT* phr);
    ~CInternalBulkFilter() override;

    HRESULT ReleaseGraph() override;
    HRESULT RunGraph() override;
    HRESULT StopGraph() override;

private:
    IGraphBuilder* m_pGraph = nullptr;  // owned
};
