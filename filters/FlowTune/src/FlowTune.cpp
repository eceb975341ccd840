#include "FlowTune.h"

#include <new>

CFlowTune::CFlowTune(LPUNKNOWN pUnk, HRESULT* phr) : CTransInPlaceFilter("CFlowTune", pUnk, CLSID_FlowTune, phr, true)
{
}

CUnknown* CFlowTune::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    auto* filter = new (std::nothrow) CFlowTune(pUnk, phr);
    if (filter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

STDMETHODIMP CFlowTune::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IFlowTune) return GetInterface(static_cast<IFlowTune*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CFlowTune::CheckInputType(const CMediaType* mtIn)
{
    if (mtIn == nullptr) return VFW_E_TYPE_NOT_ACCEPTED;
    return *mtIn->Type() == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

CBasePin* CFlowTune::GetPin(int n)
{
    HRESULT hr = S_OK;
    if (n == 0) {
        if (m_pInput == nullptr) {
            m_pInput = new (std::nothrow) CCaptionStampInputPin("FlowTune input pin", this, &hr, u"Input");
            if (m_pInput != nullptr && FAILED(hr)) {
                delete m_pInput;
                m_pInput = nullptr;
            }
        }
        return m_pInput;
    }
    if (n == 1) {
        if (m_pOutput == nullptr) {
            m_pOutput = new (std::nothrow) CCaptionStampOutputPin("FlowTune output pin", this, &hr, u"Output");
            if (m_pOutput != nullptr && FAILED(hr)) {
                delete m_pOutput;
                m_pOutput = nullptr;
            }
        }
        return m_pOutput;
    }
    return nullptr;
}

HRESULT CFlowTune::Transform(IMediaSample* pSample)
{
    CAutoLock lock(&m_TimeLock);
    REFERENCE_TIME start = 0, stop = 0;
    if (pSample == nullptr || pSample->GetTime(&start, &stop) != S_OK) return S_FALSE;

    // A sample that ends before the previous one did is moved right after it.
    if (m_rtLastStart != 0 && m_rtLastStop != 0 && m_rtLastStop > stop) {
        start = m_rtLastStop;
        stop = m_rtLastStop + 1;
        pSample->SetTime(&start, &stop);
    }
    if (stop < start) {
        // Sent the right way round; remembered as it came.
        REFERENCE_TIME sentStart = stop, sentStop = start;
        pSample->SetTime(&sentStart, &sentStop);
    }
    m_rtLastStart = start;
    m_rtLastStop = stop;
    return S_OK;
}
