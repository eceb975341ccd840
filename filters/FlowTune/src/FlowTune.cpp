/*
 * Passes audio through in place, changing time stamps but never the sound data. Transform measures
 * each sample's stop against the times the last one left in the members, so its result depends on
 * arrival order.
 */
#include "FlowTune.h"

#include <new>

CFlowTune::CFlowTune(LPUNKNOWN pUnk, HRESULT* phr) : CTransInPlaceFilter("CFlowTune", pUnk, CLSID_FlowTune, phr, true)
{
}

CUnknown* CFlowTune::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    auto* filter = new (std::nothrow) CFlowTune(pUnk, phr);
    // The constructor never ran here, so the failure has to be reported by hand.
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
    return CaptionStampPin(this, n, m_pInput, m_pOutput, "FlowTune input pin", "FlowTune output pin");
}

HRESULT CFlowTune::Transform(IMediaSample* pSample)
{
    CAutoLock lock(&m_TimeLock);
    REFERENCE_TIME start = 0, stop = 0;
    // S_FALSE drops the sample; a missing stop time is enough, and the remembered times stay
    // unchanged.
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
    // A moved sample is remembered by its new times, so repairs chain: after (1000, 2000), (1500,
    // 1800) becomes (2000, 2001) and (1900, 1950) then becomes (2001, 2002).
    m_rtLastStart = start;
    m_rtLastStop = stop;
    return S_OK;
}
