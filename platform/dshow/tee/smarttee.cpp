/*
 * Splits one input stream into a capture and a preview output, each getting its own copy of every
 * sample it can take. Receive copies for capture first and delivers on the upstream thread; the
 * preview copy goes into a one-place queue, m_pending, which PreviewThread empties. A slow preview
 * therefore loses frames instead of holding up the capture. m_receiveLock serialises samples and
 * end of stream, while m_queueLock guards m_pending, m_eosPending and m_quit. Active starts the
 * thread and Inactive joins it.
 */
#include "smarttee.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace dshow::tee {

// CTeeInputPin ----------------------------------------------------------------

CTeeInputPin::CTeeInputPin(CSmartTee* filter, HRESULT* phr)
    : CBaseInputPin("CTeeInputPin", filter, &filter->m_filterLock, phr, u"Input"), m_tee(filter)
{
}

HRESULT CTeeInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (pmt == nullptr || !pmt->IsValid()) return VFW_E_TYPE_NOT_ACCEPTED;
    // Outputs that stayed connected while the input was apart carry the
    // old type on: the input must come back with it.
    for (CTeeOutputPin* out : {m_tee->m_capture, m_tee->m_preview})
        if (out->IsConnected() && out->CurrentMediaType() != *pmt) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

STDMETHODIMP CTeeInputPin::Receive(IMediaSample* pSample)
{
    CAutoLock receive(&m_tee->m_receiveLock);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // While flushing the base class answers S_FALSE, and neither output gets the sample.
    if (hr != S_OK) return hr;
    // The capture comes first; a capture branch that fails ends the
    // stream, the preview's failures do not.
    if (m_tee->m_capture->IsConnected()) {
        hr = m_tee->m_capture->DeliverCopy(pSample);
        // Only a real failure stops here; another success code such as S_FALSE still lets the
        // preview have its copy.
        if (FAILED(hr)) return hr;
    }
    if (m_tee->m_preview->IsConnected()) m_tee->m_preview->DeliverCopy(pSample);
    return S_OK;
}

STDMETHODIMP CTeeInputPin::EndOfStream()
{
    CAutoLock receive(&m_tee->m_receiveLock);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    for (CTeeOutputPin* out : {m_tee->m_capture, m_tee->m_preview})
        if (out->IsConnected()) out->PassEndOfStream();
    return S_OK;
}

STDMETHODIMP CTeeInputPin::BeginFlush()
{
    // Taken without m_receiveLock, because a Receive blocked in the capture branch holds it until
    // the flush gets through. The input refuses new samples first, then both branches are flushed.
    HRESULT hr = CBaseInputPin::BeginFlush();
    for (CTeeOutputPin* out : {m_tee->m_capture, m_tee->m_preview})
        if (out->IsConnected()) out->PassBeginFlush();
    return hr;
}

STDMETHODIMP CTeeInputPin::EndFlush()
{
    // Reverse order of BeginFlush: the branches are ready again before the input lets samples in.
    for (CTeeOutputPin* out : {m_tee->m_capture, m_tee->m_preview})
        if (out->IsConnected()) out->PassEndFlush();
    return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTeeInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CBasePin::NewSegment(tStart, tStop, dRate);
    for (CTeeOutputPin* out : {m_tee->m_capture, m_tee->m_preview})
        if (out->IsConnected()) out->DeliverNewSegment(tStart, tStop, dRate);
    return S_OK;
}

// CTeeOutputPin ---------------------------------------------------------------

CTeeOutputPin::CTeeOutputPin(CSmartTee* filter, HRESULT* phr, LPCWSTR name, bool preview)
    : CBaseOutputPin("CTeeOutputPin", filter, &filter->m_filterLock, phr, name), m_tee(filter), m_preview(preview)
{
}

CTeeOutputPin::~CTeeOutputPin()
{
    // A std::thread destroyed while still joinable ends the process, so a thread that Inactive did
    // not join is stopped here.
    if (m_thread.joinable()) {
        {
            std::lock_guard hold(m_queueLock);
            m_quit = true;
        }
        m_queueChanged.notify_all();
        m_thread.join();
    }
    if (IMediaSample* left = TakePending()) left->Release();
}

HRESULT CTeeOutputPin::CheckConnect(IPin* pPin)
{
    if (!m_tee->m_input->IsConnected()) return VFW_E_NOT_CONNECTED;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTeeOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!m_tee->m_input->IsConnected()) return VFW_E_NOT_CONNECTED;
    // Samples are copied byte for byte, so an output can carry only exactly the input's type.
    return pmt != nullptr && *pmt == m_tee->m_input->CurrentMediaType() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTeeOutputPin::GetMediaType(int position, CMediaType* pMediaType)
{
    if (position < 0) return E_INVALIDARG;
    if (!m_tee->m_input->IsConnected()) return VFW_E_NOT_CONNECTED;
    // There is a single type to offer, the input's own, at position 0.
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_tee->m_input->CurrentMediaType());
}

HRESULT CTeeOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps)
{
    ALLOCATOR_PROPERTIES input{};
    if (IMemAllocator* upstream = m_tee->m_input->PeekAllocator()) upstream->GetProperties(&input);
    ALLOCATOR_PROPERTIES want = *pProps;
    // At least two buffers, so the preview can fill one while its thread is still delivering the
    // other. With 1 buffer proposed, 1 of 3000 bytes upstream and a sample size of 4000, the
    // request is 2 of 4000.
    want.cBuffers = std::max({want.cBuffers, input.cBuffers, LONG{2}});
    want.cbBuffer = std::max({want.cbBuffer, input.cbBuffer,
                              static_cast<LONG>(m_tee->m_input->CurrentMediaType().GetSampleSize()), LONG{1}});
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // Size decides success, since a sample larger than the buffer could not be copied in
    // DeliverCopy.
    return actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

// Quality messages end here, so a late renderer on one branch does not slow the source that both
// share.
STDMETHODIMP CTeeOutputPin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/) { return S_OK; }

HRESULT CTeeOutputPin::Active()
{
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr) || !m_preview) return hr;
    {
        std::lock_guard hold(m_queueLock);
        // The last Inactive left m_quit set; unless it is cleared before the thread starts, the
        // new thread would return at once.
        m_quit = false;
        m_eosPending = false;
    }
    m_thread = std::thread([this] { PreviewThread(); });
    return S_OK;
}

HRESULT CTeeOutputPin::Inactive()
{
    if (m_preview && m_thread.joinable()) {
        {
            std::lock_guard hold(m_queueLock);
            // Set under the lock so the change cannot fall between the thread's test of its
            // condition and its sleep, where the notification would be lost.
            m_quit = true;
        }
        m_queueChanged.notify_all();
        // The renderer below stopped first, so a delivery in hand returns.
        m_thread.join();
        // After the join nobody else takes from the queue; a frame left behind is released before
        // the base class shuts the allocator down.
        if (IMediaSample* left = TakePending()) left->Release();
    }
    return CBaseOutputPin::Inactive();
}

// Empties the queue under its lock and hands the sample's reference to the caller, who must
// release it. Null means nothing was waiting.
IMediaSample* CTeeOutputPin::TakePending()
{
    std::lock_guard hold(m_queueLock);
    return std::exchange(m_pending, nullptr);
}

void CTeeOutputPin::PreviewThread()
{
    for (;;) {
        IMediaSample* sample = nullptr;
        bool eos = false;
        {
            std::unique_lock hold(m_queueLock);
            // The condition is tested before sleeping and after each wake-up, so work queued
            // earlier is seen and a spurious wake-up does nothing.
            m_queueChanged.wait(hold, [this] { return m_quit || m_pending != nullptr || m_eosPending; });
            // Quitting goes before waiting work; a pending sample stays for Inactive or the
            // destructor to release.
            if (m_quit) return;
            sample = std::exchange(m_pending, nullptr);
            // End of stream is taken only when no sample was. With both waiting, the first round
            // delivers the frame and the second ends the stream.
            if (sample == nullptr) eos = std::exchange(m_eosPending, false);
        }
        if (sample != nullptr) {
            // Delivered outside the lock, so a blocked renderer does not keep DeliverCopy from
            // replacing the waiting frame.
            Deliver(sample);
            sample->Release();
        } else if (eos) {
            DeliverEndOfStream();
        }
    }
}

void CTeeOutputPin::PassEndOfStream()
{
    if (!m_preview) {
        DeliverEndOfStream();
        return;
    }
    {
        std::lock_guard hold(m_queueLock);
        // Only marked here: sending it directly could overtake a frame that the thread has yet to
        // deliver.
        m_eosPending = true;
    }
    m_queueChanged.notify_all();
}

void CTeeOutputPin::PassBeginFlush()
{
    if (m_preview) {
        // TakePending locks m_queueLock itself, so it is called before the lock is taken here. The
        // waiting frame and end of stream both belong to the flushed data.
        if (IMediaSample* dropped = TakePending()) dropped->Release();
        std::lock_guard hold(m_queueLock);
        m_eosPending = false;
    }
    DeliverBeginFlush();
}

void CTeeOutputPin::PassEndFlush() { DeliverEndFlush(); }

// Copies the sample into a buffer of this output, then delivers it at once for capture or queues
// it for the preview. A preview without a free buffer drops the frame and returns S_FALSE.
HRESULT CTeeOutputPin::DeliverCopy(IMediaSample* pSample)
{
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT timeHr = pSample->GetTime(&start, &stop);
    // Preview copies carry no time stamps, so the renderer shows them on arrival instead of
    // waiting for their time.
    bool hasTime = SUCCEEDED(timeHr) && !m_preview;
    // A frame still waiting for the preview is stale now: its buffer takes
    // the new one.
    if (m_preview) {
        if (IMediaSample* stale = TakePending()) {
            stale->Release();
            ++m_tee->m_dropped;
            m_skipped = true;
        }
    }
    IMediaSample* out = nullptr;
    // The preview does not wait for a buffer, as that would stall the upstream thread and the
    // capture with it.
    HRESULT hr = GetDeliveryBuffer(&out, hasTime ? &start : nullptr, hasTime ? &stop : nullptr,
                                   m_preview ? AM_GBF_NOWAIT : 0);
    if (FAILED(hr)) {
        if (m_preview) {
            m_skipped = true;
            ++m_tee->m_dropped;
            return S_FALSE;
        }
        return hr;
    }
    BYTE* from = nullptr;
    BYTE* to = nullptr;
    LONG length = pSample->GetActualDataLength();
    // Checked before the copy: a negative length would become a huge size_t, and one above the
    // buffer size would overrun it.
    if (FAILED(pSample->GetPointer(&from)) || FAILED(out->GetPointer(&to)) || length > out->GetSize() || length < 0) {
        out->Release();
        return E_FAIL;
    }
    if (length > 0) std::memcpy(to, from, static_cast<size_t>(length));
    out->SetActualDataLength(length);
    if (hasTime)
        out->SetTime(&start, timeHr == VFW_S_NO_STOP_TIME ? nullptr : &stop);
    else
        out->SetTime(nullptr, nullptr);
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (!m_preview && pSample->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
        out->SetMediaTime(&mediaStart, &mediaStop);
    else
        out->SetMediaTime(nullptr, nullptr);
    out->SetSyncPoint(pSample->IsSyncPoint() == S_OK);
    out->SetPreroll(pSample->IsPreroll() == S_OK);
    // m_skipped survives until a copy gets through, so the first preview frame after any number of
    // dropped ones is marked as a break.
    out->SetDiscontinuity(pSample->IsDiscontinuity() == S_OK || m_skipped);
    AM_MEDIA_TYPE* changed = nullptr;
    if (pSample->GetMediaType(&changed) == S_OK && changed != nullptr) {
        out->SetMediaType(changed);
        DeleteMediaType(changed);
    }
    m_skipped = false;
    if (m_preview) {
        {
            std::lock_guard hold(m_queueLock);
            // The queue takes over our reference, hence no Release here. The place is empty: it
            // was cleared above, and only this method, called under m_receiveLock, fills it.
            m_pending = out;
        }
        m_queueChanged.notify_all();
        return S_OK;
    }
    hr = Deliver(out);
    out->Release();
    return hr;
}

// CSmartTee --------------------------------------------------------------------

CSmartTee::CSmartTee() : CBaseFilter("CSmartTee", nullptr, &m_filterLock, CLSID_SmartTee)
{
    HRESULT hr = S_OK;
    m_input = new CTeeInputPin(this, &hr);
    m_capture = new CTeeOutputPin(this, &hr, u"Capture", false);
    m_preview = new CTeeOutputPin(this, &hr, u"Preview", true);
}

CSmartTee::~CSmartTee()
{
    delete m_input;
    delete m_capture;
    delete m_preview;
}

CUnknown* CSmartTee::CreateInstance(IUnknown* /*outer*/, HRESULT* phr)
{
    CSmartTee* tee = nullptr;
    try {
        // The pins are made with plain new in the constructor, so running out of memory arrives
        // here as an exception and leaves as E_OUTOFMEMORY with a null result.
        tee = new CSmartTee();
    } catch (const std::bad_alloc&) {
        if (phr != nullptr) *phr = E_OUTOFMEMORY;
    }
    return tee;
}

// The indexes follow the order of the pins in the filter's registration data: input, capture,
// preview.
CBasePin* CSmartTee::GetPin(int n)
{
    switch (n) {
    case 0: return m_input;
    case 1: return m_capture;
    case 2: return m_preview;
    default: return nullptr;
    }
}

}  // namespace dshow::tee
