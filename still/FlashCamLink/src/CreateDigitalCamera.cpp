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

// The device search and the camera object; throws what the services it
// calls throw.
HRESULT MakeCamera(IKDDigitalCamera** camera)
{
    // Balanced by the capture graph's end once a camera object holds it, or
    // here when none is made (also when an exception leaves).
    CoInitialize(nullptr);
    struct ComBalance {
        bool passed = false;
        ~ComBalance()
        {
            if (!passed) CoUninitialize();
        }
    } balance;

    com::ComPtr<ICreateDevEnum> devEnum;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devEnum.PutVoid())) ||
        !devEnum)
        return E_FAIL;
    com::ComPtr<IEnumMoniker> monikers;
    if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) != S_OK || !monikers)
        return E_FAIL;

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
        return E_FAIL;
    }
    if (bulkPin == nullptr) {
        DebugPrint("Cannot find bulk pin");
        return E_NOINTERFACE;
    }

    HRESULT hr = S_OK;
    auto* cam = new (std::nothrow) CStillCam(filter, bulkPin, &hr);
    if (cam == nullptr) {
        bulkPin->Release();
        filter->Release();
        return E_OUTOFMEMORY;
    }
    balance.passed = true;
    if (FAILED(hr)) {
        delete cam;
        return hr;
    }
    *camera = cam;
    return S_OK;
}

}  // namespace

extern "C" HRESULT CreateDigitalCamera(IKDDigitalCamera** camera)
{
    if (camera == nullptr) return E_POINTER;
    *camera = nullptr;
    // Nothing may leave the library as an exception: its host would end.
    try {
        return MakeCamera(camera);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
