// The driver's streams that flow in (the analog video a crossbar feeds the
// capture filter) as input pins: each takes the types of its stream's
// ranges and answers its mediums (IKsPin), by which the graph builder finds
// and joins the device's crossbar and tuner. No data passes: such a stream
// only carries a signal between the device's filters.
#pragma once

#include "dshow/basefilter.h"
#include "dshow/ks.h"
#include "kernel/stream_client.h"

namespace dshow::ks {

// The stream's mediums as IKsPin::KsQueryMediums gives them: a
// KSMULTIPLE_ITEM (from CoTaskMemAlloc) followed by the KSPIN_MEDIUMs; the
// standard medium for a stream without any.
HRESULT StreamMediums(kernel::StreamDevice& device, ULONG stream, KSMULTIPLE_ITEM** list);

class CKsInputPin final : public CBaseInputPin, public IKsPin {
public:
    CKsInputPin(CBaseFilter* filter, CCritSec* lock, kernel::StreamDevice& device, ULONG stream, LPCWSTR name,
                HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;

    STDMETHODIMP KsQueryMediums(KSMULTIPLE_ITEM** MediumList) override;

private:
    kernel::StreamDevice& m_device;
    const ULONG m_stream;
};

}  // namespace dshow::ks
