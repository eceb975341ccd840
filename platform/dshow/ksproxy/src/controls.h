// The proxy filter's controls over the device's property sets:
// IAMCameraControl (the camera-control set), IAMVideoControl (the
// video-control set: a pin's mode flags, its trigger and its frame rates)
// and, for the wireless camera, IVendorColorControl (the setting block of
// its own set, vendorcolor.cpp).
// Each is offered only when the driver has its set. They live in one object
// the filter keeps and answers for through its QueryInterface; they share
// the filter's reference count.
#pragma once

#include <functional>

#include "dshow/capture.h"
#include "dshow/vendorcolor.h"
#include "kernel/stream_client.h"

namespace dshow::ks {

// Whether the driver lists `set` among its device property sets.
bool DeviceHasSet(kernel::StreamDevice* device, const GUID& set);

// A control's range, stepping and default from the basic support of item
// `id` of `set` (a stepped range and a values list flagged as the default,
// as the picture and camera sets describe their items); the default is the
// minimum when the driver gives none. E_PROP_ID_UNSUPPORTED when the item
// or its range is missing.
HRESULT ControlRange(kernel::StreamDevice& device, const GUID& set, LONG id, LONG* minimum, LONG* maximum,
                     LONG* stepping, LONG* defaultValue);

class DeviceControls final : public IAMCameraControl, public IAMVideoControl, public IVendorColorControl {
public:
    // The driver's stream behind one of the filter's pins; false for a pin
    // that is not the filter's.
    using StreamOfPin = std::function<bool(IPin* pin, ULONG* stream)>;

    // `owner` is the filter's outer unknown; `device` outlives this object.
    DeviceControls(IUnknown* owner, kernel::StreamDevice& device, StreamOfPin streamOf);

    // The filter's QueryInterface for what this object serves: S_OK with a
    // reference, E_NOINTERFACE for any other interface or one whose set the
    // driver lacks.
    HRESULT Query(REFIID riid, void** ppv);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_owner->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return m_owner->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_owner->Release(); }

    // IAMCameraControl
    STDMETHODIMP GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                          LONG* pCapsFlags) override;
    STDMETHODIMP Set(LONG Property, LONG lValue, LONG Flags) override;
    STDMETHODIMP Get(LONG Property, LONG* lValue, LONG* Flags) override;

    // IAMVideoControl
    STDMETHODIMP GetCaps(IPin* pPin, long* pCapsFlags) override;
    STDMETHODIMP SetMode(IPin* pPin, long Mode) override;
    STDMETHODIMP GetMode(IPin* pPin, long* Mode) override;
    STDMETHODIMP GetCurrentActualFrameRate(IPin* pPin, LONGLONG* ActualFrameRate) override;
    STDMETHODIMP GetMaxAvailableFrameRate(IPin* pPin, long iIndex, SIZE Dimensions,
                                          LONGLONG* MaxAvailableFrameRate) override;
    STDMETHODIMP GetFrameRateList(IPin* pPin, long iIndex, SIZE Dimensions, long* ListSize,
                                  LONGLONG** FrameRates) override;

    // IVendorColorControl
    STDMETHODIMP GetSettingSize(ULONG* pcbSetting) override;
    STDMETHODIMP GetSettingCount(ULONG* pcSettings) override;
    STDMETHODIMP ColorSetting(ULONG cbSetting, QN_CAMERA_SETTING* pSetting) override;

private:
    NTSTATUS Camera(ULONG flags, LONG property, KSPROPERTY_CAMERACONTROL_S* record);
    // A video-control record (the property and its data in one) for the
    // pin's stream; E_INVALIDARG for a pin that is not the filter's.
    template <typename Record>
    HRESULT VideoControl(ULONG flags, ULONG id, IPin* pin, Record* record);
    HRESULT FrameRate(IPin* pin, long index, SIZE dimensions, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S* record);

    IUnknown* const m_owner;
    kernel::StreamDevice& m_device;
    const StreamOfPin m_streamOf;
};

}  // namespace dshow::ks
