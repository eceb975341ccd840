#include "dshow/videotransform.h"

CVideoTransformFilter::CVideoTransformFilter(const char* pName, IUnknown* pUnk, REFCLSID clsid)
    : CTransformFilter(pName, pUnk, clsid)
{
}

HRESULT CVideoTransformFilter::StartStreaming()
{
    m_itrLate = 0;
    m_bSawNonSyncPoint = false;
    return CTransformFilter::StartStreaming();
}

HRESULT CVideoTransformFilter::AlterQuality(Quality q)
{
    m_itrLate = q.Late > 0 ? q.Late : 0;
    return S_OK;
}

HRESULT CVideoTransformFilter::EndFlush()
{
    // Lateness from before a flush says nothing about what follows it.
    m_itrLate = 0;
    return CTransformFilter::EndFlush();
}

bool CVideoTransformFilter::ShouldSkipFrame(IMediaSample* pIn)
{
    bool sync = pIn->IsSyncPoint() == S_OK;
    if (!sync) m_bSawNonSyncPoint = true;
    REFERENCE_TIME late = m_itrLate;
    if (late <= 0) return false;
    REFERENCE_TIME start = 0, stop = 0;
    if (pIn->GetTime(&start, &stop) != S_OK || stop <= start) return false;
    // A compressed stream needs its key frames; frames of an uncompressed
    // stream are all sync points and any of them may go.
    if (sync && m_bSawNonSyncPoint) return false;
    REFERENCE_TIME duration = stop - start;
    if (late <= duration) return false;
    m_itrLate = late - duration;
    return true;
}

HRESULT CVideoTransformFilter::Receive(IMediaSample* pSample)
{
    if (ShouldSkipFrame(pSample)) {
        SampleSkipped();
        return S_OK;
    }
    return CTransformFilter::Receive(pSample);
}
