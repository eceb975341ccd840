// The library's one export: the device search and the camera object.
#include <new>

#include "DebugPrint.h"
#include "FlashCamLink/KDDigitalCamera.h"
#include "StillCam.h"
#include "com/objbase.h"
#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/uuids.h"

namespace {

// The output pin of `filter` whose category is the bulk category (with a
// reference), or null.
IPin* FindBulkPin(IBaseFilter* filter)
{
    com::ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Put())) || !pins) return nullptr;
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        com::ComPtr<IPin> held = com::ComPtr<IPin>::Attach(pin);
        PIN_INFO info{};
        if (FAILED(held->QueryPinInfo(&info))) continue;
        if (info.pFilter != nullptr) info.pFilter->Release();
        if (info.dir != PINDIR_OUTPUT) continue;
        com::ComPtr<IKsPropertySet> props;
        if (FAILED(held->QueryInterface(IID_IKsPropertySet, props.PutVoid())) || !props) continue;
        GUID category{};
        DWORD returned = 0;
        if (props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &returned) ==
                S_OK &&
            category == PIN_CATEGORY_BULK)
            return held.Detach();
    }
    return nullptr;
}

}  // namespace

extern "C" HRESULT CreateDigitalCamera(IKDDigitalCamera** camera)
{
    if (camera == nullptr) return E_POINTER;
    *camera = nullptr;
    // Balanced by the capture graph's end, or below when no camera is made.
    CoInitialize(nullptr);
    auto fail = [](HRESULT hr) {
        CoUninitialize();
        return hr;
    };

    com::ComPtr<ICreateDevEnum> devEnum;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devEnum.PutVoid())) ||
        !devEnum)
        return fail(E_FAIL);
    com::ComPtr<IEnumMoniker> monikers;
    if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) != S_OK || !monikers)
        return fail(E_FAIL);

    IBaseFilter* filter = nullptr;
    IPin* bulkPin = nullptr;
    bool anyFilter = false;
    HRESULT last = S_OK;
    IMoniker* m = nullptr;
    while (bulkPin == nullptr && monikers->Next(1, &m, nullptr) == S_OK) {
        com::ComPtr<IMoniker> moniker = com::ComPtr<IMoniker>::Attach(m);
        com::ComPtr<IBaseFilter> candidate;
        last = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, candidate.PutVoid());
        if (FAILED(last) || !candidate) continue;
        anyFilter = true;
        bulkPin = FindBulkPin(candidate.Get());
        if (bulkPin != nullptr) filter = candidate.Detach();
    }
    if (!anyFilter) {
        DebugPrint("Error %x: Cannot create video capture filter", static_cast<unsigned>(last));
        return fail(E_FAIL);
    }
    if (bulkPin == nullptr) {
        DebugPrint("Cannot find bulk pin");
        return fail(E_NOINTERFACE);
    }

    HRESULT hr = S_OK;
    auto* cam = new (std::nothrow) CStillCam(filter, bulkPin, &hr);
    if (cam == nullptr) {
        bulkPin->Release();
        filter->Release();
        return fail(E_OUTOFMEMORY);
    }
    if (FAILED(hr)) {
        delete cam;
        return hr;
    }
    *camera = cam;
    return S_OK;
}
