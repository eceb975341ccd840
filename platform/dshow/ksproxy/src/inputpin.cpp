/*
 * Presents a driver stream that flows in as an input pin that takes part in connection but carries
 * no samples. CheckMediaType and GetMediaType both ask the device for the stream's ranges on each
 * call, and KsQueryMediums answers through StreamMediums, which needs no pin. The pin keeps only a
 * device reference and a stream number, so the device must outlive it.
 */
#include "inputpin.h"

#include <cstring>

#include "com/objbase.h"
#include "dshow/errors.h"
#include "kernel/ks.h"

namespace dshow::ks {

namespace {

bool Wildcard(const GUID& g) { return g == GUID_NULL; }

}  // namespace

HRESULT StreamMediums(kernel::StreamDevice& device, ULONG stream, KSMULTIPLE_ITEM** list)
{
    if (list == nullptr) return E_POINTER;
    const HW_STREAM_INFORMATION& info = device.Info(stream);
    // A stream the driver gives no medium is wired to nothing in
    // particular: the standard medium, any instance.
    static const KSPIN_MEDIUM standard{{KSMEDIUMSETID_Standard, 0, 0}};
    const bool own = info.Mediums != nullptr && info.MediumsCount > 0;
    const ULONG count = own ? info.MediumsCount : 1;
    // Header and mediums share one block, which the caller frees with CoTaskMemFree. Two mediums
    // take 8 + 2 * 24 = 56 bytes, the first starting right after the header.
    const size_t bytes = sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSPIN_MEDIUM);
    auto* made = static_cast<KSMULTIPLE_ITEM*>(CoTaskMemAlloc(bytes));
    if (made == nullptr) return E_OUTOFMEMORY;
    made->Size = static_cast<ULONG>(bytes);
    made->Count = count;
    std::memcpy(made + 1, own ? info.Mediums : &standard, count * sizeof(KSPIN_MEDIUM));
    *list = made;
    return S_OK;
}

CKsInputPin::CKsInputPin(CBaseFilter* filter, CCritSec* lock, kernel::StreamDevice& device, ULONG stream,
                         LPCWSTR name, HRESULT* phr)
    : CBaseInputPin("KsProxy input", filter, lock, phr, name), m_device(device), m_stream(stream)
{
}

STDMETHODIMP CKsInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IKsPin) return GetInterface(static_cast<IKsPin*>(this), ppv);
    return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CKsInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (pmt == nullptr) return E_POINTER;
    // One matching range is enough. GUID_NULL in a range accepts anything; the format type and
    // format block are not compared.
    for (const KSDATARANGE* range : m_device.Ranges(m_stream)) {
        if (!Wildcard(range->MajorFormat) && range->MajorFormat != pmt->majortype) continue;
        if (!Wildcard(range->SubFormat) && range->SubFormat != pmt->subtype) continue;
        return S_OK;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CKsInputPin::GetMediaType(int position, CMediaType* pMediaType)
{
    if (pMediaType == nullptr) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    std::vector<const KSDATARANGE*> ranges = m_device.Ranges(m_stream);
    // With two ranges, positions 0 and 1 give types and 2 gives this success code, which ends the
    // enumeration.
    if (static_cast<size_t>(position) >= ranges.size()) return VFW_S_NO_MORE_ITEMS;
    const KSDATARANGE& range = *ranges[static_cast<size_t>(position)];
    CMediaType type;
    type.majortype = range.MajorFormat;
    type.subtype = range.SubFormat;
    type.formattype = FORMAT_None;
    type.bFixedSizeSamples = TRUE;
    type.lSampleSize = range.SampleSize;
    *pMediaType = type;
    return S_OK;
}

STDMETHODIMP CKsInputPin::Receive(IMediaSample*)
{
    return E_UNEXPECTED;  // a signal between the device's filters, never samples
}

STDMETHODIMP CKsInputPin::KsQueryMediums(KSMULTIPLE_ITEM** MediumList)
{
    return StreamMediums(m_device, m_stream, MediumList);
}

}  // namespace dshow::ks
