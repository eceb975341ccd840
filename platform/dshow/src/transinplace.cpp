/*
 * Runs a filter that changes samples in the buffer they arrive in, with upstream and downstream
 * sharing one allocator where possible. Types pass through as well: each pin lists and checks
 * types with the peer on the far side of the filter. When one pin completes its connection,
 * CompleteConnect may reconnect the other so that type and allocator agree on both sides.
 * NotifyAllocator then settles whether the allocator is shared or the output gets its own, and
 * Receive compares the two allocators for each sample to decide whether to copy first.
 */
#include "dshow/transinplace.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dshow/allocator.h"

// CTransInPlaceInputPin ----------------------------------------------------

CTransInPlaceInputPin::CTransInPlaceInputPin(const char* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                             LPCWSTR pName)
    : CTransformInputPin(pObjectName, pFilter, phr, pName), m_pTIPFilter(pFilter)
{
}

STDMETHODIMP CTransInPlaceInputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CTransInPlaceOutputPin* output = m_pTIPFilter->OutputPin();
    if (output == nullptr || !output->IsConnected()) return VFW_E_NOT_CONNECTED;
    // The types listed are those of the pin downstream, since whatever enters here leaves with the
    // same type.
    return output->GetConnected()->EnumMediaTypes(ppEnum);
}

HRESULT CTransInPlaceInputPin::CheckMediaType(const CMediaType* pmt)
{
    HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK) return hr;
    CTransInPlaceOutputPin* output = m_pTIPFilter->OutputPin();
    // The downstream peer itself is asked, in place of the CheckTransform call in the base pin,
    // because it will receive this very type.
    if (output != nullptr && output->IsConnected()) return output->GetConnected()->QueryAccept(pmt);
    return S_OK;
}

STDMETHODIMP CTransInPlaceInputPin::GetAllocator(IMemAllocator** ppAllocator)
{
    if (ppAllocator == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    CTransInPlaceOutputPin* output = m_pTIPFilter->OutputPin();
    if (output != nullptr && output->IsConnected()) {
        // The buffers come from downstream and pass through untouched.
        HRESULT hr = output->ConnectedIMemInputPin()->GetAllocator(ppAllocator);
        // The output notes the allocator now, so if upstream later picks a read-only one of its
        // own, NotifyAllocator finds this one as the target for copies.
        if (SUCCEEDED(hr)) output->SetAllocator(*ppAllocator);
        return hr;
    }
    // Without an output this allocator serves only until the output
    // connects, which reconnects this pin.
    return CTransformInputPin::GetAllocator(ppAllocator);
}

// Settles the allocator for both sides. Without a connected output the base pin just keeps it;
// read-only buffers for a filter that modifies data lead to a second allocator downstream; in all
// other cases downstream is given the same one. A failure returns before this pin's own allocator
// and read-only flag change.
STDMETHODIMP CTransInPlaceInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    if (pAllocator == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    CTransInPlaceOutputPin* output = m_pTIPFilter->OutputPin();
    if (output == nullptr || !output->IsConnected()) return CTransformInputPin::NotifyAllocator(pAllocator, bReadOnly);

    HRESULT hr = S_OK;
    if (bReadOnly && m_pTIPFilter->ModifiesData()) {
        // Read-only buffers cannot be changed where they lie: the output
        // needs buffers of its own, as large, and each sample is copied.
        IMemAllocator* outputAllocator = output->PeekAllocator();
        // No allocator was noted for the output yet: downstream's own is tried first, then a plain
        // memory allocator.
        if (outputAllocator == nullptr) {
            com::ComPtr<IMemAllocator> made;
            hr = output->ConnectedIMemInputPin()->GetAllocator(made.Put());
            if (FAILED(hr)) hr = CreateMemoryAllocator(made.Put());
            if (FAILED(hr)) return hr;
            output->SetAllocator(made.Get());
            outputAllocator = made.Get();
        }
        if (outputAllocator == pAllocator) return E_FAIL;  // the copy needs two allocators
        ALLOCATOR_PROPERTIES props{}, actual{};
        hr = pAllocator->GetProperties(&props);
        if (SUCCEEDED(hr)) hr = outputAllocator->SetProperties(&props, &actual);
        // SetProperties may succeed and still grant less. If upstream uses 4 buffers of 1000 bytes
        // and the output gets 4 of 800, a full sample would not fit its copy, so the connection is
        // refused.
        if (SUCCEEDED(hr) &&
            (props.cBuffers > actual.cBuffers || props.cbBuffer > actual.cbBuffer || props.cbAlign > actual.cbAlign))
            hr = E_FAIL;
        // Passed as writable: these buffers hold the filter's copies, not the read-only originals.
        if (SUCCEEDED(hr)) hr = output->ConnectedIMemInputPin()->NotifyAllocator(outputAllocator, FALSE);
    } else {
        // Downstream is told first, and the output adopts the allocator only if downstream accepts
        // it.
        hr = output->ConnectedIMemInputPin()->NotifyAllocator(pAllocator, bReadOnly);
        if (SUCCEEDED(hr)) output->SetAllocator(pAllocator);
    }
    if (FAILED(hr)) return hr;

    // AddRef comes before Release because the same allocator may be announced twice; releasing
    // first could destroy it while it is still needed.
    pAllocator->AddRef();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly != FALSE;
    return S_OK;
}

STDMETHODIMP CTransInPlaceInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    CTransInPlaceOutputPin* output = m_pTIPFilter->OutputPin();
    if (output != nullptr && output->IsConnected())
        return output->ConnectedIMemInputPin()->GetAllocatorRequirements(pProps);
    // Without an output there are no wishes to pass on, and upstream chooses its own properties.
    return E_NOTIMPL;
}

// CTransInPlaceOutputPin ---------------------------------------------------

CTransInPlaceOutputPin::CTransInPlaceOutputPin(const char* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                               LPCWSTR pName)
    : CTransformOutputPin(pObjectName, pFilter, phr, pName), m_pTIPFilter(pFilter)
{
}

STDMETHODIMP CTransInPlaceOutputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CTransInPlaceInputPin* input = m_pTIPFilter->InputPin();
    if (input == nullptr || !input->IsConnected()) return VFW_E_NOT_CONNECTED;
    return input->GetConnected()->EnumMediaTypes(ppEnum);
}

HRESULT CTransInPlaceOutputPin::CheckMediaType(const CMediaType* pmt)
{
    // While samples are copied the input's buffer size is fixed: only the
    // current type can stay.
    if (m_pTIPFilter->UsingDifferentAllocators() && !m_pFilter->IsStopped())
        return *pmt == m_mt ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK) return hr;
    CTransInPlaceInputPin* input = m_pTIPFilter->InputPin();
    // The upstream peer must accept the type too, because its samples leave here with their type
    // unchanged.
    if (input != nullptr && input->IsConnected()) return input->GetConnected()->QueryAccept(pmt);
    return S_OK;
}

HRESULT CTransInPlaceOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    // The filter reconnected the input before this: the allocator it passed
    // through is the decision, downstream was told already.
    if (*ppAlloc != nullptr) return S_OK;
    // Reached when the output has no allocator yet; the usual negotiation then runs and asks
    // DecideBufferSize.
    return CTransformOutputPin::DecideAllocator(pPin, ppAlloc);
}

// CTransInPlaceFilter ------------------------------------------------------

CTransInPlaceFilter::CTransInPlaceFilter(const char* pName, IUnknown* pUnk, REFCLSID clsid, HRESULT* /*phr*/,
                                         bool bModifiesData)
    : CTransformFilter(pName, pUnk, clsid), m_bModifiesData(bModifiesData)
{
}

CTransformInputPin* CTransInPlaceFilter::MakeInputPin(HRESULT* phr)
{
    return new (std::nothrow) CTransInPlaceInputPin("TransInPlace input pin", this, phr, u"Input");
}

CTransformOutputPin* CTransInPlaceFilter::MakeOutputPin(HRESULT* phr)
{
    return new (std::nothrow) CTransInPlaceOutputPin("TransInPlace output pin", this, phr, u"Output");
}

HRESULT CTransInPlaceFilter::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/)
{
    // The output pins offer the upstream pin's types themselves.
    return E_UNEXPECTED;
}

// Input and output share one type, and this filter's pins check it with their peers instead of
// through this call.
HRESULT CTransInPlaceFilter::CheckTransform(const CMediaType* /*mtIn*/, const CMediaType* /*mtOut*/) { return S_OK; }

// Asks for the largest of what the input's allocator has and what downstream proposed, so any
// input sample fits an output buffer. With 3 buffers of 4096 bytes on the input and 1 of 8192
// proposed, the request is 3 of 8192.
HRESULT CTransInPlaceFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties)
{
    ALLOCATOR_PROPERTIES request{};
    if (m_pInput != nullptr && m_pInput->IsConnected()) {
        if (IMemAllocator* inputAllocator = InputPin()->PeekAllocator()) inputAllocator->GetProperties(&request);
        // No allocator, or one without a size yet, leaves zero here; the sample size of the input
        // type stands in.
        if (request.cbBuffer == 0) request.cbBuffer = static_cast<LONG>(m_pInput->CurrentMediaType().GetSampleSize());
    }
    // Count, size and alignment are raised to at least 1; a prefix of zero is valid and gets no
    // such floor.
    request.cBuffers = std::max({request.cBuffers, pProperties->cBuffers, LONG{1}});
    request.cbBuffer = std::max({request.cbBuffer, pProperties->cbBuffer, LONG{1}});
    request.cbAlign = std::max({request.cbAlign, pProperties->cbAlign, LONG{1}});
    request.cbPrefix = std::max(request.cbPrefix, pProperties->cbPrefix);

    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&request, &actual);
    if (FAILED(hr)) return hr;
    // The allocator may succeed with less than was asked, so the granted numbers decide.
    if (actual.cBuffers < request.cBuffers || actual.cbBuffer < request.cbBuffer) return E_FAIL;
    return S_OK;
}

HRESULT CTransInPlaceFilter::CompleteConnect(PIN_DIRECTION dir, IPin* /*pReceivePin*/)
{
    // Set while this method reconnects the other pin. A connection completed during that time
    // returns at once, so the two pins cannot go on reconnecting each other.
    if (m_bReconnecting) return S_OK;
    HRESULT hr = S_OK;
    if (dir == PINDIR_OUTPUT) {
        // The input was connected with a buffer of its own; connecting it
        // again lets it take the downstream allocator.
        if (m_pInput->IsConnected()) {
            m_bReconnecting = true;
            hr = ReconnectPin(m_pInput, &m_pOutput->CurrentMediaType());
            m_bReconnecting = false;
        }
        return hr;
    }
    // Connecting the input disturbs a connected output only when their types differ; the output is
    // then reconnected with the new input type.
    if (m_pOutput != nullptr && m_pOutput->IsConnected() &&
        m_pInput->CurrentMediaType() != m_pOutput->CurrentMediaType()) {
        m_bReconnecting = true;
        hr = ReconnectPin(m_pOutput, &m_pInput->CurrentMediaType());
        m_bReconnecting = false;
    }
    return hr;
}

// Compares allocator pointers: the same allocator on both pins means a sample can travel through
// in its own buffer.
bool CTransInPlaceFilter::UsingDifferentAllocators() const
{
    if (m_pInput == nullptr || m_pOutput == nullptr) return false;
    return InputPin()->PeekAllocator() != OutputPin()->PeekAllocator();
}

// Copies data and properties into a buffer of the output's allocator. The caller owns the returned
// sample and must release it; null means no buffer was available or the data did not fit.
IMediaSample* CTransInPlaceFilter::Copy(IMediaSample* pSource)
{
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT timeHr = pSource->GetTime(&start, &stop);
    bool hasTime = SUCCEEDED(timeHr);
    bool sync = pSource->IsSyncPoint() == S_OK;
    DWORD flags = (m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0) | (sync ? 0 : AM_GBF_NOTASYNCPOINT);

    IMediaSample* dest = nullptr;
    if (FAILED(OutputPin()->GetDeliveryBuffer(&dest, hasTime ? &start : nullptr, hasTime ? &stop : nullptr, flags)))
        return nullptr;

    BYTE* from = nullptr;
    BYTE* to = nullptr;
    LONG length = pSource->GetActualDataLength();
    // The length is checked before memcpy: a negative one would turn into a huge size_t, and one
    // beyond the target's size would write past its end.
    if (FAILED(pSource->GetPointer(&from)) || FAILED(dest->GetPointer(&to)) || length < 0 || length > dest->GetSize()) {
        dest->Release();
        return nullptr;
    }
    std::memcpy(to, from, static_cast<size_t>(length));
    dest->SetActualDataLength(length);

    if (hasTime)
        dest->SetTime(&start, timeHr == VFW_S_NO_STOP_TIME ? nullptr : &stop);
    dest->SetSyncPoint(sync);
    dest->SetDiscontinuity(pSource->IsDiscontinuity() == S_OK);
    dest->SetPreroll(pSource->IsPreroll() == S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    // S_OK means the sample carries a type change. GetMediaType hands out an allocated copy, so it
    // is freed once the new sample has the type.
    if (pSource->GetMediaType(&type) == S_OK && type != nullptr) {
        dest->SetMediaType(type);
        DeleteMediaType(type);
    }
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (pSource->GetMediaTime(&mediaStart, &mediaStop) == S_OK) dest->SetMediaTime(&mediaStart, &mediaStop);
    return dest;
}

HRESULT CTransInPlaceFilter::Receive(IMediaSample* pSample)
{
    bool copying = UsingDifferentAllocators();
    IMediaSample* sample = pSample;
    if (copying) {
        sample = Copy(pSample);
        // Without a copy the sample cannot go on, and modifying the original is no way out: its
        // buffer may be read-only.
        if (sample == nullptr) return E_UNEXPECTED;
    }
    // Works on the sample that will be delivered: the caller's own when the allocator is shared,
    // otherwise the copy.
    HRESULT hr = Transform(sample);
    if (hr == S_OK) {
        hr = m_pOutput->Deliver(sample);
        m_bSampleSkipped = false;
    } else if (hr == S_FALSE) {
        SampleSkipped();
        // A dropped sample counts as success, because S_FALSE would make upstream stop sending.
        hr = S_OK;
    }
    // Only the copy carries a reference of ours; pSample belongs to the caller.
    if (copying) sample->Release();
    return hr;
}
