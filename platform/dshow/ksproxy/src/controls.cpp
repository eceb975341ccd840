/*
 * Answers DirectShow's camera and video control interfaces by turning each call into a
 * kernel-streaming property request on the device. Query hands out an interface only when the
 * driver's header lists the property set behind it. Camera requests go through Camera; pin-based
 * video requests go through VideoControl, which first maps the pin to a stream number, except the
 * frame rate list, whose answer has no fixed length. Outputs of the single-value getters are
 * written only after the driver succeeds, and NTSTATUS failures come back as HRESULTs.
 */
#include "controls.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "com/cunknown.h"
#include "custom_property.h"
#include "com/objbase.h"
#include "dshow/errors.h"
#include "host.h"
#include "kernel/ks_media.h"

namespace dshow::ks {

namespace {

// Gives a property the driver does not know its own HRESULT, so a caller can tell an unsupported
// control from a failed request.
HRESULT ControlResult(NTSTATUS status)
{
    return status == STATUS_NOT_FOUND ? E_PROP_ID_UNSUPPORTED : ResultFromStatus(status);
}

}  // namespace

// Scans the property sets in the driver's stream header without sending a request. A null device
// has no sets, so callers may ask before they have one.
bool DeviceHasSet(kernel::StreamDevice* device, const GUID& set)
{
    if (device == nullptr) return false;
    const HW_STREAM_HEADER& header = device->Header();
    for (ULONG i = 0; i < header.NumDevPropArrayEntries; ++i)
        if (*header.DevicePropertiesArray[i].Set == set) return true;
    return false;
}

// Reads a property's range and default from its basic-support answer, in two calls: one for the
// size, one for the data. The answer is a description followed by member lists of varying length.
// With a 40-byte description and a 16-byte list header, a stepped range sits at offset 56, the
// next header at 72 and a default value at 88. Without a usable range the result is
// E_PROP_ID_UNSUPPORTED, even if a default was found.
HRESULT ControlRange(kernel::StreamDevice& device, const GUID& set, LONG id, LONG* minimum, LONG* maximum,
                     LONG* stepping, LONG* defaultValue)
{
    KSPROPERTY property{};
    property.Set = set;
    property.Id = static_cast<ULONG>(id);
    property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    ULONG size = 0;
    NTSTATUS status = device.Property(&property, sizeof property, nullptr, 0, &size);
    if (status == STATUS_NOT_FOUND) return E_PROP_ID_UNSUPPORTED;
    // STATUS_BUFFER_OVERFLOW is a warning code that NT_SUCCESS rejects, yet here it is the
    // expected reply to a null buffer and carries the size, so it is let through by name.
    if (status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status)) return ResultFromStatus(status);
    if (size < sizeof(KSPROPERTY_DESCRIPTION)) return E_PROP_ID_UNSUPPORTED;  // no ranges to give
    std::vector<BYTE> answer(size, 0);
    status = device.Property(&property, sizeof property, answer.data(), size, &size);
    if (!NT_SUCCESS(status)) return ResultFromStatus(status);
    // The second call may return fewer bytes than the first announced. Trimming keeps the walk
    // below out of the zero-filled tail, and the minimum stops a larger reported size from growing
    // the buffer.
    answer.resize(std::min<size_t>(answer.size(), size));
    // The description, then each members list: its header and its members.
    const auto* description = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(answer.data());
    bool haveRange = false;
    bool haveDefault = false;
    size_t at = sizeof(KSPROPERTY_DESCRIPTION);
    for (ULONG list = 0; list < description->MembersListCount; ++list) {
        // A list cut short ends the walk but not the call: a range or default already found still
        // counts.
        if (at + sizeof(KSPROPERTY_MEMBERSHEADER) > answer.size()) break;
        const auto* members = reinterpret_cast<const KSPROPERTY_MEMBERSHEADER*>(answer.data() + at);
        at += sizeof(KSPROPERTY_MEMBERSHEADER);
        const size_t bytes = static_cast<size_t>(members->MembersSize) * members->MembersCount;
        if (at + bytes > answer.size()) break;
        // The first usable range wins; later ranges, and further members of the same list, are
        // ignored. The member size is tested because the driver states it and the cast needs a
        // whole stepping record.
        if ((members->MembersFlags == KSPROPERTY_MEMBER_RANGES || members->MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES) &&
            members->MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG) && members->MembersCount > 0 && !haveRange) {
            const auto* range = reinterpret_cast<const KSPROPERTY_STEPPING_LONG*>(answer.data() + at);
            *minimum = range->Bounds.SignedMinimum;
            *maximum = range->Bounds.SignedMaximum;
            *stepping = static_cast<LONG>(range->SteppingDelta);
            haveRange = true;
        } else if (members->MembersFlags == KSPROPERTY_MEMBER_VALUES && (members->Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) &&
                   members->MembersSize >= sizeof(LONG) && members->MembersCount > 0 && !haveDefault) {
            // The default comes in a values list of its own, marked by a flag in the list header,
            // and may stand before or after the range.
            std::memcpy(defaultValue, answer.data() + at, sizeof(LONG));
            haveDefault = true;
        }
        // Steps over the whole list, whether or not it was used, so that the next header is read
        // from the right place.
        at += bytes;
    }
    if (!haveRange) return E_PROP_ID_UNSUPPORTED;
    // A driver that gives a range but no default still gets an answer: the minimum stands in.
    if (!haveDefault) *defaultValue = *minimum;
    return S_OK;
}

DeviceControls::DeviceControls(IUnknown* owner, kernel::StreamDevice& device, StreamOfPin streamOf)
    : m_owner(owner), m_device(device), m_streamOf(std::move(streamOf))
{
}

// Offers each interface only if the device has its property set, so a successful query tells the
// caller that the driver knows the set, though not every property in it. On E_NOINTERFACE the
// output is null.
HRESULT DeviceControls::Query(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMCameraControl && DeviceHasSet(&m_device, PROPSETID_VIDCAP_CAMERACONTROL))
        return GetInterface(static_cast<IAMCameraControl*>(this), ppv);
    if (riid == IID_IAMVideoControl && DeviceHasSet(&m_device, PROPSETID_VIDCAP_VIDEOCONTROL))
        return GetInterface(static_cast<IAMVideoControl*>(this), ppv);
    if (riid == IID_IVendorColorControl && DeviceHasSet(&m_device, PROPSETID_QN_CAMERA))
        return GetInterface(static_cast<IVendorColorControl*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// ---- camera control ----

NTSTATUS DeviceControls::Camera(ULONG flags, LONG property, KSPROPERTY_CAMERACONTROL_S* record)
{
    // The record is both the property and its data.
    record->Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
    record->Property.Id = static_cast<ULONG>(property);
    record->Property.Flags = flags;
    ULONG bytes = 0;
    // After a successful GET the record's value, flags and capabilities are the driver's. The raw
    // status is returned so that GetRange can fall back on a failure while Get and Set translate
    // it.
    return m_device.Property(record, sizeof *record, record, sizeof *record, &bytes);
}

// The range decides success. If the value cannot be read afterwards, the call still succeeds and
// reports manual control only.
STDMETHODIMP DeviceControls::GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                                      LONG* pCapsFlags)
{
    if (pMin == nullptr || pMax == nullptr || pSteppingDelta == nullptr || pDefault == nullptr || pCapsFlags == nullptr)
        return E_POINTER;
    HRESULT hr = ControlRange(m_device, PROPSETID_VIDCAP_CAMERACONTROL, Property, pMin, pMax, pSteppingDelta, pDefault);
    if (FAILED(hr)) return hr;
    // What the control can do comes with its value.
    KSPROPERTY_CAMERACONTROL_S record{};
    *pCapsFlags = NT_SUCCESS(Camera(KSPROPERTY_TYPE_GET, Property, &record)) ? static_cast<LONG>(record.Capabilities)
                                                                             : CameraControl_Flags_Manual;
    return S_OK;
}

// Passes value and flags on as given; judging them against the range is left to the driver.
STDMETHODIMP DeviceControls::Set(LONG Property, LONG lValue, LONG Flags)
{
    KSPROPERTY_CAMERACONTROL_S record{};
    record.Value = lValue;
    record.Flags = static_cast<ULONG>(Flags);
    return ControlResult(Camera(KSPROPERTY_TYPE_SET, Property, &record));
}

STDMETHODIMP DeviceControls::Get(LONG Property, LONG* lValue, LONG* Flags)
{
    if (lValue == nullptr || Flags == nullptr) return E_POINTER;
    KSPROPERTY_CAMERACONTROL_S record{};
    if (HRESULT hr = ControlResult(Camera(KSPROPERTY_TYPE_GET, Property, &record)); FAILED(hr)) return hr;
    *lValue = record.Value;
    *Flags = static_cast<LONG>(record.Flags);
    return S_OK;
}

// ---- video control ----

template <typename Record>
HRESULT DeviceControls::VideoControl(ULONG flags, ULONG id, IPin* pin, Record* record)
{
    // The null check here covers GetCaps, SetMode and the frame rate getters, which pass their pin
    // on untested.
    if (pin == nullptr) return E_POINTER;
    ULONG stream = 0;
    // The driver addresses streams by number, so a pin that maps to none is refused before any
    // request is sent.
    if (!m_streamOf(pin, &stream)) return E_INVALIDARG;
    record->Property.Set = PROPSETID_VIDCAP_VIDEOCONTROL;
    record->Property.Id = id;
    record->Property.Flags = flags;
    record->StreamIndex = stream;
    ULONG bytes = 0;
    return ControlResult(m_device.Property(record, sizeof *record, record, sizeof *record, &bytes));
}

STDMETHODIMP DeviceControls::GetCaps(IPin* pPin, long* pCapsFlags)
{
    if (pCapsFlags == nullptr) return E_POINTER;
    KSPROPERTY_VIDEOCONTROL_CAPS_S record{};
    if (HRESULT hr = VideoControl(KSPROPERTY_TYPE_GET, KSPROPERTY_VIDEOCONTROL_CAPS, pPin, &record); FAILED(hr))
        return hr;
    *pCapsFlags = static_cast<long>(record.VideoControlCaps);
    return S_OK;
}

STDMETHODIMP DeviceControls::SetMode(IPin* pPin, long Mode)
{
    KSPROPERTY_VIDEOCONTROL_MODE_S record{};
    record.Mode = static_cast<LONG>(Mode);
    return VideoControl(KSPROPERTY_TYPE_SET, KSPROPERTY_VIDEOCONTROL_MODE, pPin, &record);
}

STDMETHODIMP DeviceControls::GetMode(IPin* pPin, long* Mode)
{
    if (Mode == nullptr) return E_POINTER;
    KSPROPERTY_VIDEOCONTROL_MODE_S record{};
    if (HRESULT hr = VideoControl(KSPROPERTY_TYPE_GET, KSPROPERTY_VIDEOCONTROL_MODE, pPin, &record); FAILED(hr))
        return hr;
    *Mode = static_cast<long>(record.Mode);
    return S_OK;
}

// One request answers both the current and the maximum rate; the two callers each take their own
// field from the record.
HRESULT DeviceControls::FrameRate(IPin* pin, long index, SIZE dimensions,
                                  KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S* record)
{
    // The index becomes unsigned in the record, where -1 would turn into 4294967295.
    if (index < 0) return E_INVALIDARG;
    record->RangeIndex = static_cast<ULONG>(index);
    record->Dimensions = dimensions;
    return VideoControl(KSPROPERTY_TYPE_GET, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, pin, record);
}

STDMETHODIMP DeviceControls::GetCurrentActualFrameRate(IPin* pPin, LONGLONG* ActualFrameRate)
{
    if (ActualFrameRate == nullptr) return E_POINTER;
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S record{};
    // The caller names no format here, so range 0 and empty dimensions are sent.
    if (HRESULT hr = FrameRate(pPin, 0, SIZE{}, &record); FAILED(hr)) return hr;
    *ActualFrameRate = record.CurrentActualFrameRate;
    return S_OK;
}

STDMETHODIMP DeviceControls::GetMaxAvailableFrameRate(IPin* pPin, long iIndex, SIZE Dimensions,
                                                      LONGLONG* MaxAvailableFrameRate)
{
    if (MaxAvailableFrameRate == nullptr) return E_POINTER;
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S record{};
    if (HRESULT hr = FrameRate(pPin, iIndex, Dimensions, &record); FAILED(hr)) return hr;
    *MaxAvailableFrameRate = record.CurrentMaxAvailableFrameRate;
    return S_OK;
}

// Builds its request itself because the reply is a separate buffer, a header followed by 64-bit
// rates, not the request record filled in. A null FrameRates asks for the count alone. Otherwise
// the caller owns the returned array and frees it with CoTaskMemFree.
STDMETHODIMP DeviceControls::GetFrameRateList(IPin* pPin, long iIndex, SIZE Dimensions, long* ListSize,
                                              LONGLONG** FrameRates)
{
    if (ListSize == nullptr) return E_POINTER;
    if (FrameRates != nullptr) *FrameRates = nullptr;
    if (pPin == nullptr) return E_POINTER;
    if (iIndex < 0) return E_INVALIDARG;
    ULONG stream = 0;
    if (!m_streamOf(pPin, &stream)) return E_INVALIDARG;
    KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S property{};
    property.Property.Set = PROPSETID_VIDCAP_VIDEOCONTROL;
    property.Property.Id = KSPROPERTY_VIDEOCONTROL_FRAME_RATES;
    property.Property.Flags = KSPROPERTY_TYPE_GET;
    property.StreamIndex = stream;
    property.RangeIndex = static_cast<ULONG>(iIndex);
    property.Dimensions = Dimensions;
    // The size first (the list's length depends on the format), then the list.
    ULONG size = 0;
    NTSTATUS status = m_device.Property(&property, sizeof property, nullptr, 0, &size);
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL && !NT_SUCCESS(status))
        return ControlResult(status);
    // At least a header's worth is allocated, so the reply can be parsed even when the size call
    // succeeded with 0.
    std::vector<BYTE> answer(std::max<ULONG>(size, sizeof(KSMULTIPLE_ITEM)), 0);
    ULONG returned = 0;
    status = m_device.Property(&property, sizeof property, answer.data(), static_cast<ULONG>(answer.size()), &returned);
    if (!NT_SUCCESS(status)) return ControlResult(status);
    if (returned < sizeof(KSMULTIPLE_ITEM)) return E_UNEXPECTED;
    // Drivers differ in whether the header's size counts the header: the
    // count says how many there are, the bytes returned how many arrived.
    KSMULTIPLE_ITEM header{};
    std::memcpy(&header, answer.data(), sizeof header);
    // With an 8-byte header, 32 returned bytes hold (32 - 8) / 8 = 3 rates, so a header that
    // counts 5 yields a list of 3.
    const size_t arrived = (std::min<size_t>(returned, answer.size()) - sizeof header) / sizeof(LONGLONG);
    const size_t count = std::min<size_t>(header.Count, arrived);
    *ListSize = static_cast<long>(count);
    if (FrameRates == nullptr) return S_OK;
    // An empty list still allocates one element, so success with FrameRates given always comes
    // with a non-null pointer to free.
    auto* list = static_cast<LONGLONG*>(CoTaskMemAlloc(std::max<size_t>(count, 1) * sizeof(LONGLONG)));
    if (list == nullptr) return E_OUTOFMEMORY;
    if (count > 0) std::memcpy(list, answer.data() + sizeof header, count * sizeof(LONGLONG));
    *FrameRates = list;
    return S_OK;
}

}  // namespace dshow::ks
