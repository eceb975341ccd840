#include "BulkFilter.h"

#include <new>

#include "DebugPrint.h"
#include "com/objbase.h"
#include "dshow/capture.h"
#include "dshow/mediatype.h"
#include "win32/clock.h"
#include "win32/sync.h"

namespace {

// Takes down what hangs off `filter`'s pins in `graph`, depth first: the
// downstream filters are disconnected and removed. Ends at the first pin
// whose peer cannot be asked or does not let go.
void TakeDownDownstream(IFilterGraph* graph, IBaseFilter* filter)
{
    for (const com::ComPtr<IPin>& pin : dshow::AllPins(filter)) {
        com::ComPtr<IPin> peer;
        if (pin->ConnectedTo(peer.Put()) != S_OK || !peer) continue;
        PIN_INFO info{};
        if (FAILED(peer->QueryPinInfo(&info))) return;
        com::ComPtr<IBaseFilter> downstream = com::ComPtr<IBaseFilter>::Attach(info.pFilter);
        if (info.dir == PINDIR_INPUT) {
            TakeDownDownstream(graph, downstream.Get());
            if (FAILED(peer->Disconnect())) return;
            pin->Disconnect();
            if (graph != nullptr) graph->RemoveFilter(downstream.Get());
        }
    }
}

}  // namespace

// CBulkInputPin --------------------------------------------------------------

CBulkInputPin::CBulkInputPin(CBulkFilter* filter, CFlashImage* flashImage, HRESULT* phr)
    : CBaseInputPin(nullptr, filter, &m_PinLock, phr, u"In"), m_lastDataTick(GetTickCount()), m_pFlashImage(flashImage)
{
    m_hDataEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, kBulkDataEventName);
    m_hPartialEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, kPartialDataEventName);
    if (phr != nullptr) *phr = m_hDataEvent != nullptr ? S_OK : E_FAIL;
}

CBulkInputPin::~CBulkInputPin()
{
    if (m_hDataEvent != nullptr) CloseHandle(m_hDataEvent);
    if (m_hPartialEvent != nullptr) CloseHandle(m_hPartialEvent);
}

HRESULT CBulkInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (pmt == nullptr || *pmt->Type() != MEDIATYPE_Video || !pmt->IsFixedSize() ||
        *pmt->Subtype() != MEDIASUBTYPE_RAW8)
        return E_INVALIDARG;
    return S_OK;
}

STDMETHODIMP CBulkInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (pProps == nullptr) return E_POINTER;
    pProps->cBuffers = kBuffers;
    pProps->cbBuffer = kBufferBytes;
    pProps->cbAlign = 1;
    pProps->cbPrefix = 0;
    return S_OK;
}

STDMETHODIMP CBulkInputPin::Receive(IMediaSample* pSample)
{
    // Called on the capture filter's streaming thread: an exception leaving
    // here would end the host. The sample is lost, so the upload is cut
    // short where it came; the stream goes on, and nothing after the gap is
    // handed out.
    try {
        return TakeSample(pSample);
    } catch (...) {
        std::size_t none = SIZE_MAX;
        m_gapOffset.compare_exchange_strong(none, m_pFlashImage->Size(), std::memory_order_acq_rel);
        if (m_hPartialEvent != nullptr) SetEvent(m_hPartialEvent);
        return S_OK;
    }
}

HRESULT CBulkInputPin::TakeSample(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    if (pSample == nullptr) return E_POINTER;
    const LONG length = pSample->GetActualDataLength();
    const bool discontinuity = pSample->IsDiscontinuity() == S_OK;
    // A trigger on the reader's thread may come at any moment: the state
    // moves on only from the value seen, so a new trigger is never lost.
    int flush = m_flush.load(std::memory_order_acquire);
    if (discontinuity) {
        // The bridge flags what it hands on when triggered as well as what
        // follows lost bytes; only the latter cuts the upload short.
        if (flush == kFlushExpected) {
            m_flush.compare_exchange_strong(flush, kFlushing, std::memory_order_acq_rel);
        } else if (flush == kNoFlush && m_firstBlock.load() == 0) {
            std::size_t none = SIZE_MAX;
            m_gapOffset.compare_exchange_strong(none, m_pFlashImage->Size(), std::memory_order_acq_rel);
            if (m_hPartialEvent != nullptr) SetEvent(m_hPartialEvent);
            DebugPrint("bulk data cut short at %zu bytes", m_pFlashImage->Size());
        }
    } else if (flush == kFlushing) {
        m_flush.compare_exchange_strong(flush, kNoFlush, std::memory_order_acq_rel);
    }
    BYTE* data = nullptr;
    if (FAILED(pSample->GetPointer(&data)) || data == nullptr) return E_POINTER;
    m_lastDataTick.store(GetTickCount(), std::memory_order_release);
    const std::size_t size = m_pFlashImage->Append(data, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (m_firstBlock.load() != 0 && size >= kFirstBlockBytes) {
        m_firstBlock.store(0);
        if (m_hDataEvent != nullptr) SetEvent(m_hDataEvent);
    }
    return S_OK;
}

// CBulkFilter ----------------------------------------------------------------

CBulkFilter::CBulkFilter(IBaseFilter* captureFilter, IPin* bulkPin, CFlashImage* flashImage, HRESULT* phr)
    : CBaseFilter(nullptr, nullptr, &m_FilterLock, CLSID_BulkFilter), m_pCaptureFilter(captureFilter), m_pBulkPin(bulkPin)
{
    // The graph's releases never bring the count to 0: the owner deletes it.
    NonDelegatingAddRef();
    m_pInputPin = new (std::nothrow) CBulkInputPin(this, flashImage, &m_hrPin);
    if (m_pInputPin == nullptr) m_hrPin = E_OUTOFMEMORY;
    if (phr != nullptr) *phr = m_hrPin;
}

CBulkFilter::~CBulkFilter()
{
    // The counterpart of the device search's CoInitialize.
    CoUninitialize();
}

CBasePin* CBulkFilter::GetPin(int n) { return n == 0 ? m_pInputPin : nullptr; }

HRESULT CBulkFilter::TriggerBulkPin()
{
    if (m_pCaptureFilter == nullptr || m_pBulkPin == nullptr) return E_UNEXPECTED;
    com::ComPtr<IAMVideoControl> control;
    HRESULT hr = m_pCaptureFilter->QueryInterface(IID_IAMVideoControl, control.PutVoid());
    if (FAILED(hr)) return hr;
    if (m_pInputPin != nullptr) m_pInputPin->ExpectFlush();
    return control->SetMode(m_pBulkPin, VideoControlFlag_Trigger);
}

// CInternalBulkFilter --------------------------------------------------------

CInternalBulkFilter::CInternalBulkFilter(IBaseFilter* captureFilter, IPin* bulkPin, CFlashImage* flashImage,
                                         HRESULT* phr)
    : CBulkFilter(captureFilter, bulkPin, flashImage, phr)
{
    auto report = [phr](HRESULT hr) {
        if (phr != nullptr) *phr = hr;
    };
    if (FAILED(m_hrPin)) {
        ReleaseGraph();
        report(m_hrPin);
        return;
    }

    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&m_pGraph));
    if (FAILED(hr) || m_pGraph == nullptr) {
        m_pGraph = nullptr;
        ReleaseGraph();
        report(E_FAIL);
        return;
    }

    // The bridge hands on its bulk data in samples of the pin's image size:
    // 64 x 64 bytes. A pin that will not take it keeps its own.
    com::ComPtr<IAMStreamConfig> config;
    if (SUCCEEDED(m_pBulkPin->QueryInterface(IID_IAMStreamConfig, config.PutVoid())) && config) {
        AM_MEDIA_TYPE* type = nullptr;
        if (SUCCEEDED(config->GetFormat(&type)) && type != nullptr) {
            if (type->pbFormat != nullptr && type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
                auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
                vih->bmiHeader.biWidth = 64;
                vih->bmiHeader.biHeight = 64;
                vih->bmiHeader.biSizeImage = 4096;
                type->lSampleSize = 4096;
                config->SetFormat(type);
            }
            DeleteMediaType(type);
        }
    }

    hr = m_pGraph->AddFilter(m_pCaptureFilter, nullptr);
    if (FAILED(hr)) {
        ReleaseGraph();
        report(hr);
        return;
    }
    hr = m_pGraph->AddFilter(this, nullptr);
    if (FAILED(hr)) {
        m_pGraph->RemoveFilter(m_pCaptureFilter);
        ReleaseGraph();
        report(hr);
        return;
    }
    hr = m_pGraph->ConnectDirect(m_pBulkPin, m_pInputPin, nullptr);
    if (FAILED(hr)) {
        // Leaving the graph must not free this object either.
        NonDelegatingAddRef();
        m_pGraph->RemoveFilter(this);
        m_pGraph->RemoveFilter(m_pCaptureFilter);
        ReleaseGraph();
        report(hr);
        return;
    }
    report(S_OK);
}

CInternalBulkFilter::~CInternalBulkFilter()
{
    if (m_pCaptureFilter != nullptr) TakeDownDownstream(m_pGraph, m_pCaptureFilter);
    ReleaseGraph();
}

HRESULT CInternalBulkFilter::ReleaseGraph()
{
    if (m_pGraph != nullptr) m_pGraph->Release();
    m_pGraph = nullptr;
    if (m_pCaptureFilter != nullptr) m_pCaptureFilter->Release();
    m_pCaptureFilter = nullptr;
    if (m_pBulkPin != nullptr) m_pBulkPin->Release();
    m_pBulkPin = nullptr;
    delete m_pInputPin;
    m_pInputPin = nullptr;
    return S_OK;
}

HRESULT CInternalBulkFilter::RunGraph()
{
    if (m_pGraph == nullptr) return E_NOINTERFACE;
    com::ComPtr<IMediaControl> control;
    if (FAILED(m_pGraph->QueryInterface(IID_IMediaControl, control.PutVoid())) || !control) return E_FAIL;
    if (SUCCEEDED(control->Run())) return S_OK;
    control->Stop();
    return E_FAIL;
}

HRESULT CInternalBulkFilter::StopGraph()
{
    if (m_pGraph == nullptr) return E_NOINTERFACE;
    try {
        com::ComPtr<IMediaControl> control;
        HRESULT hr = m_pGraph->QueryInterface(IID_IMediaControl, control.PutVoid());
        if (FAILED(hr)) return hr;
        control->Pause();
        return control->Stop();
    } catch (...) {
        return E_UNEXPECTED;
    }
}
