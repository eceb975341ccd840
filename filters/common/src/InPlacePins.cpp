/*
 * Checks types for the shared in-place pins and makes each pin when it is first asked for. The
 * input passes the question to the pin downstream of the output, so a type the filter itself
 * refuses can connect there and fail only at the output. CaptionStampPin fills the filter's own
 * pin members through references, so later requests return the same pin.
 */
#include "FilterCommon/InPlacePins.h"

#include <new>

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
    // The downstream answer goes back unchanged, so a refusal given as S_FALSE stays S_FALSE.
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

namespace {

// The pin in `slot`, made on the first request; null when it cannot be made.
template <class Pin, class Base>
Base* MadeOnRequest(Base*& slot, const char* objectName, CTransInPlaceFilter* filter, LPCWSTR name)
{
    if (slot == nullptr) {
        HRESULT hr = S_OK;
        slot = new (std::nothrow) Pin(objectName, filter, &hr, name);
        // The constructor reports failure only through hr. Emptying the slot keeps a half-made pin
        // from being handed out and lets the next request try again.
        if (slot != nullptr && FAILED(hr)) {
            delete slot;
            slot = nullptr;
        }
    }
    return slot;
}

}  // namespace

CBasePin* CaptionStampPin(CTransInPlaceFilter* filter, int n, CTransformInputPin*& input, CTransformOutputPin*& output,
                          const char* inputObjectName, const char* outputObjectName)
{
    if (n == 0) return MadeOnRequest<CCaptionStampInputPin>(input, inputObjectName, filter, u"Input");
    if (n == 1) return MadeOnRequest<CCaptionStampOutputPin>(output, outputObjectName, filter, u"Output");
    return nullptr;
}
