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
    // Many buffers of the bridge's transfer size: the capture filter keeps
    // that many reads with its device, so the upload goes on while this
    // graph's thread is held up (a loaded machine) instead of the device
    // running out of places to put it.
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;

    static constexpr LONG kBuffers = 64;
    static constexpr LONG kBufferBytes = 4096;

    // The tick of the last sample (or of the pin's making).
    DWORD LastDataTick() const { return m_lastDataTick.load(std::memory_order_acquire); }
    // Where in the flash image the first gap came (SIZE_MAX: none).
    std::size_t GapOffset() const { return m_gapOffset.load(std::memory_order_acquire); }
    // A trigger is about to have the bridge hand on what it holds: the
    // flagged samples that brings are no gap. Samples without the flag that
    // come first were sent before it (a graph that is behind may hold many);
    // the first one after the flagged run ends the flush. Call it before
    // the trigger: what the trigger brings may come at once.
    void ExpectFlush() { m_flush.store(kFlushExpected, std::memory_order_release); }

private:
    // Receive's work; throws what the services it calls throw.
    HRESULT TakeSample(IMediaSample* pSample);

    CCritSec m_PinLock;
    HANDLE m_hDataEvent = nullptr;
    HANDLE m_hPartialEvent = nullptr;
    std::atomic<int> m_firstBlock{1};  // streaming thread
    std::atomic<DWORD> m_lastDataTick;
    CFlashImage* m_pFlashImage;
    // No trigger outstanding; a trigger whose flagged samples have not come
    // yet; or one whose flagged samples are coming.
    static constexpr int kNoFlush = 0;
    static constexpr int kFlushExpected = 1;
    static constexpr int kFlushing = 2;
    std::atomic<int> m_flush{kNoFlush};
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
