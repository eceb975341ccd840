/*
 * Runs a filter with one input pin and one output pin that turns each incoming sample into a new
 * sample in a downstream buffer. The pins hold little logic: they pass connection, type and stream
 * calls to the filter, whose methods derived filters override. A sample goes from the input pin's
 * Receive to the filter's Receive, which gets an output buffer, calls Transform and delivers the
 * result. m_csReceive serialises samples, end of stream and the start and stop of streaming;
 * m_csFilter guards state and flushing. Where both are needed, m_csFilter is taken first.
 */
#include "dshow/transform.h"

#include <new>

// CTransformInputPin -------------------------------------------------------

CTransformInputPin::CTransformInputPin(const char* pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                       LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter)
{
}

HRESULT CTransformInputPin::CheckConnect(IPin* pPin)
{
    // The filter is asked before the base class, so a derived filter can refuse a peer before the
    // usual connection work begins.
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_INPUT);
    return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* mtIn)
{
    HRESULT hr = m_pTransformFilter->CheckInputType(mtIn);
    // Tests for S_OK and not just failure: S_FALSE also refuses the type and goes back to the
    // caller unchanged.
    if (hr != S_OK) return hr;
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    // With the output already connected, a new input type must also convert to the type that the
    // output is using.
    if (output != nullptr && output->IsConnected())
        return m_pTransformFilter->CheckTransform(mtIn, &output->CurrentMediaType());
    return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* mt)
{
    // The pin stores the type first, so the filter's hook already finds it in CurrentMediaType.
    HRESULT hr = CBasePin::SetMediaType(mt);
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

STDMETHODIMP CTransformInputPin::Receive(IMediaSample* pSample)
{
    // Held through Transform and delivery, so Stop cannot call StopStreaming in the middle of a
    // sample.
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // The base class answers S_FALSE while flushing; the sample is then left alone and upstream
    // gets that answer.
    if (hr == S_OK) hr = m_pTransformFilter->Receive(pSample);
    return hr;
}

STDMETHODIMP CTransformInputPin::EndOfStream()
{
    // The same lock as in Receive, so end of stream waits until a sample in progress has been
    // delivered.
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CheckStreaming();
    if (hr == S_OK) hr = m_pTransformFilter->EndOfStream();
    return hr;
}

STDMETHODIMP CTransformInputPin::BeginFlush()
{
    // Takes the filter lock, not m_csReceive: a Receive blocked downstream holds the receive lock
    // until this flush frees it, so waiting for that lock here would deadlock.
    CAutoLock lock(&m_pTransformFilter->m_csFilter);
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    if (!IsConnected() || output == nullptr || !output->IsConnected()) return VFW_E_NOT_CONNECTED;
    // The input starts refusing samples before downstream is flushed; in the other order a fresh
    // sample could slip in behind the flush.
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->BeginFlush();
}

STDMETHODIMP CTransformInputPin::EndFlush()
{
    CAutoLock lock(&m_pTransformFilter->m_csFilter);
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    if (!IsConnected() || output == nullptr || !output->IsConnected()) return VFW_E_NOT_CONNECTED;
    // Reverse order of BeginFlush: downstream leaves the flush before the input accepts samples
    // again.
    HRESULT hr = m_pTransformFilter->EndFlush();
    if (FAILED(hr)) return hr;
    return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CBasePin::NewSegment(tStart, tStop, dRate);
    return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// CTransformOutputPin ------------------------------------------------------

CTransformOutputPin::CTransformOutputPin(const char* pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                         LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter)
{
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin)
{
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    // What the output can offer depends on the input type, so the input has to be connected first.
    if (input == nullptr || !input->IsConnected()) return E_UNEXPECTED;
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
    if (FAILED(hr)) return hr;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
    return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
    if (FAILED(hr)) return hr;
    return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* mtOut)
{
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    if (input == nullptr || !input->IsConnected()) return E_UNEXPECTED;
    // An output type is judged only as the result of converting the input's current type.
    return m_pTransformFilter->CheckTransform(&input->CurrentMediaType(), mtOut);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* mt)
{
    HRESULT hr = CBasePin::SetMediaType(mt);
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, mt);
}

HRESULT CTransformOutputPin::GetMediaType(int position, CMediaType* pMediaType)
{
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    if (input == nullptr || !input->IsConnected()) return E_UNEXPECTED;
    return m_pTransformFilter->GetMediaType(position, pMediaType);
}

STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter* /*pSender*/, Quality q)
{
    // S_FALSE means the filter did not deal with the message, and it travels on upstream through
    // the input pin. Any other result ends it here, as with CVideoTransformFilter, which returns
    // S_OK and skips frames itself.
    HRESULT hr = m_pTransformFilter->AlterQuality(q);
    if (hr != S_FALSE) return hr;
    return m_pTransformFilter->m_pInput->PassNotify(q);
}

// CTransformFilter ---------------------------------------------------------

CTransformFilter::CTransformFilter(const char* pName, IUnknown* pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid)
{
}

CTransformFilter::~CTransformFilter()
{
    delete m_pInput;
    delete m_pOutput;
}

int CTransformFilter::GetPinCount() { return 2; }

// Makes both pins on the first request, when the filter is fully constructed and overrides of
// MakeInputPin and MakeOutputPin take effect. Index 0 is the input, 1 the output, anything else
// gives null.
CBasePin* CTransformFilter::GetPin(int n)
{
    if (m_pInput == nullptr) {
        HRESULT hr = S_OK;
        m_pInput = MakeInputPin(&hr);
        if (m_pInput == nullptr || FAILED(hr)) {
            delete m_pInput;
            m_pInput = nullptr;
            return nullptr;
        }
        m_pOutput = MakeOutputPin(&hr);
        // Both pins exist or neither does: if the output fails the input goes too, so a later call
        // starts afresh and testing m_pInput alone is enough.
        if (m_pOutput == nullptr || FAILED(hr)) {
            delete m_pInput;
            m_pInput = nullptr;
            delete m_pOutput;
            m_pOutput = nullptr;
            return nullptr;
        }
    }
    if (n == 0) return m_pInput;
    if (n == 1) return m_pOutput;
    return nullptr;
}

CTransformInputPin* CTransformFilter::MakeInputPin(HRESULT* phr)
{
    return new (std::nothrow) CTransformInputPin("Transform input pin", this, phr, u"XForm In");
}

CTransformOutputPin* CTransformFilter::MakeOutputPin(HRESULT* phr)
{
    return new (std::nothrow) CTransformOutputPin("Transform output pin", this, phr, u"XForm Out");
}

STDMETHODIMP CTransformFilter::Stop()
{
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped) return S_OK;
    // Pause calls StartStreaming only with both pins connected, so without them there is no
    // streaming to end and only the state changes.
    if (m_pInput == nullptr || !m_pInput->IsConnected() || m_pOutput == nullptr || !m_pOutput->IsConnected()) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
        return S_OK;
    }
    // The input goes first: a Receive blocked on a buffer returns, and the
    // receive lock below is then free.
    m_pInput->Inactive();
    CAutoLock receive(&m_csReceive);
    m_pOutput->Inactive();
    // Runs with both pins inactive and both locks held, so no Transform is using what a derived
    // filter frees here.
    HRESULT hr = StopStreaming();
    if (SUCCEEDED(hr)) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
    }
    return hr;
}

STDMETHODIMP CTransformFilter::Pause()
{
    CAutoLock lock(&m_csFilter);
    HRESULT hr = S_OK;
    if (m_State == State_Paused) {
        // nothing to do
    } else if (m_pInput == nullptr || !m_pInput->IsConnected()) {
        // Nothing will ever come in: downstream hears so at once.
        if (m_pOutput != nullptr && m_pOutput->IsConnected() && !m_bEOSDelivered) {
            // Sent once until the next Stop: pausing again from the running state finds
            // m_bEOSDelivered set and stays silent.
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = true;
        }
        m_State = State_Paused;
    } else if (m_pOutput == nullptr || !m_pOutput->IsConnected()) {
        // Samples would have nowhere to go, so the state changes without StartStreaming or
        // activating the pins.
        m_State = State_Paused;
    } else {
        // Pausing from the running state keeps the stream going; only a start from stopped
        // prepares it. This comes before CBaseFilter::Pause, which activates the pins, so the
        // first sample finds the filter ready.
        if (m_State == State_Stopped) {
            CAutoLock receive(&m_csReceive);
            hr = StartStreaming();
        }
        if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
    }
    // Cleared by every Pause, even a repeated one, so the next skipped sample raises the quality
    // event again.
    m_bSampleSkipped = false;
    m_bQualityChanged = false;
    return hr;
}

// A derived filter must override this or replace Receive, as CTransInPlaceFilter does; otherwise
// each sample fails.
HRESULT CTransformFilter::Transform(IMediaSample* /*pIn*/, IMediaSample* /*pOut*/) { return E_UNEXPECTED; }
HRESULT CTransformFilter::StartStreaming() { return S_OK; }
HRESULT CTransformFilter::StopStreaming() { return S_OK; }
HRESULT CTransformFilter::AlterQuality(Quality /*q*/) { return S_FALSE; }
HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION /*direction*/, const CMediaType* /*pmt*/) { return S_OK; }
HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION /*dir*/, IPin* /*pPin*/) { return S_OK; }
HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION /*dir*/) { return S_OK; }
HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION /*direction*/, IPin* /*pReceivePin*/) { return S_OK; }

// Gets an output buffer and gives it the properties of the input sample, but not its data length,
// which is left to Transform. On success the caller owns a reference to the sample; on failure the
// pointer is null.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample)
{
    *ppOutSample = nullptr;
    DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
    bool sync = pSample->IsSyncPoint() == S_OK;
    if (!sync) flags |= AM_GBF_NOTASYNCPOINT;

    REFERENCE_TIME start = 0, stop = 0;
    HRESULT timeHr = pSample->GetTime(&start, &stop);
    // A sample with a start but no stop time returns VFW_S_NO_STOP_TIME, which counts as success,
    // so its start is kept and only the stop is left out below.
    bool hasTime = SUCCEEDED(timeHr);

    IMediaSample* out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, hasTime ? &start : nullptr, hasTime ? &stop : nullptr, flags);
    if (FAILED(hr)) return hr;

    if (hasTime)
        out->SetTime(&start, timeHr == VFW_S_NO_STOP_TIME ? nullptr : &stop);
    else
        out->SetTime(nullptr, nullptr);
    out->SetSyncPoint(sync);
    // After a skipped sample the next one is marked as a break even if upstream saw none.
    out->SetDiscontinuity(m_bSampleSkipped || pSample->IsDiscontinuity() == S_OK);
    out->SetPreroll(pSample->IsPreroll() == S_OK);
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (pSample->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
        out->SetMediaTime(&mediaStart, &mediaStop);
    else
        out->SetMediaTime(nullptr, nullptr);
    *ppOutSample = out;
    return S_OK;
}

void CTransformFilter::SampleSkipped()
{
    m_bSampleSkipped = true;
    // The exchange lets only the first skip since the last Pause raise the event: three skipped
    // samples give one EC_QUALITY_CHANGE.
    if (!m_bQualityChanged.exchange(true)) NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
}

// The result of Transform decides: S_OK delivers, S_FALSE drops the sample, and a failure goes
// back upstream.
HRESULT CTransformFilter::Receive(IMediaSample* pSample)
{
    IMediaSample* out = nullptr;
    HRESULT hr = InitializeOutputSample(pSample, &out);
    if (FAILED(hr)) return hr;
    hr = Transform(pSample, out);
    if (hr == S_OK) {
        hr = m_pOutput->Deliver(out);
        m_bSampleSkipped = false;
    } else if (hr == S_FALSE) {
        SampleSkipped();
        // S_FALSE from Receive would tell upstream to stop sending, so a dropped sample is
        // reported as success.
        hr = S_OK;
    }
    // Gives back the reference from InitializeOutputSample on each path, delivered or not.
    out->Release();
    return hr;
}

HRESULT CTransformFilter::EndOfStream()
{
    if (m_pOutput == nullptr) return S_OK;
    return m_pOutput->DeliverEndOfStream();
}

HRESULT CTransformFilter::BeginFlush()
{
    if (m_pOutput == nullptr) return S_OK;
    return m_pOutput->DeliverBeginFlush();
}

HRESULT CTransformFilter::EndFlush()
{
    if (m_pOutput == nullptr) return S_OK;
    return m_pOutput->DeliverEndFlush();
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (m_pOutput == nullptr) return S_OK;
    return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}
