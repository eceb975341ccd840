#include "FilterCommon/InPlacePins.h"

CCaptionStampInputPin::CCaptionStampInputPin(const char* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                             LPCWSTR pName)
    : CTransInPlaceInputPin(pObjectName, pFilter, phr, pName)
{
}

CCaptionStampInputPin::~CCaptionStampInputPin() = default;

HRESULT CCaptionStampInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (m_pTIPFilter == nullptr) return E_UNEXPECTED;
    CTransInPlaceOutputPin* output = m_pTIPFilter->OutputPin();
    if (output != nullptr && output->IsConnected()) return output->GetConnected()->QueryAccept(pmt);
    return S_OK;
}

CCaptionStampOutputPin::CCaptionStampOutputPin(const char* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                               LPCWSTR pName)
    : CTransInPlaceOutputPin(pObjectName, pFilter, phr, pName)
{
}

CCaptionStampOutputPin::~CCaptionStampOutputPin() = default;

HRESULT CCaptionStampOutputPin::CheckMediaType(const CMediaType* pmt) { return CTransInPlaceOutputPin::CheckMediaType(pmt); }
