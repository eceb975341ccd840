// The in-process server of the system's own DirectShow objects: the filter
// graph manager, the capture graph builder, the system reference clock, the
// memory allocator and the system device enumerator.
// Registered like any server (regsvr), so that CoCreateInstance finds them.
#include "com/server.h"
#include "dshow/allocator.h"
#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/graph.h"
#include "dshow/inprocserver.h"
#include "dshow/refclock.h"

namespace {

const com::ClassEntry kClasses[] = {
    {&CLSID_FilterGraph, dshow::CreateFilterGraphInstance},
    {&CLSID_CaptureGraphBuilder2, dshow::CreateCaptureGraphBuilderInstance},
    {&CLSID_SystemClock, CSystemClock::CreateInstance},
    {&CLSID_MemoryAllocator, CMemAllocator::CreateInstance},
    {&CLSID_SystemDeviceEnum, dshow::CreateSystemDeviceEnumInstance},
};

struct Named {
    const CLSID* clsid;
    const char* name;
};
const Named kNames[] = {
    {&CLSID_FilterGraph, "Filter Graph"},
    {&CLSID_CaptureGraphBuilder2, "Capture Graph Builder 2"},
    {&CLSID_SystemClock, "System Reference Clock"},
    {&CLSID_MemoryAllocator, "Memory Allocator"},
    {&CLSID_SystemDeviceEnum, "System Device Enum"},
};

com::ClassRegistration Keys(const Named& n) { return dshow::InprocClassKeys(*n.clsid, n.name, COM_MODULE_ADDRESS()); }

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    return com::GetClassObject(kClasses, sizeof kClasses / sizeof kClasses[0], clsid, riid, ppv);
}

// The objects are made by the stand-in library this server uses; they count
// against that library, which must stay while any of them lives.
extern "C" HRESULT DllCanUnloadNow()
{
    return dshow::ServerCanUnloadNow(COM_MODULE_ADDRESS());
}

extern "C" HRESULT DllRegisterServer()
{
    for (const Named& n : kNames) {
        HRESULT hr = com::RegisterInprocClass(Keys(n));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

extern "C" HRESULT DllUnregisterServer()
{
    HRESULT result = S_OK;
    for (const Named& n : kNames) {
        HRESULT hr = com::UnregisterInprocClass(Keys(n));
        if (FAILED(hr)) result = hr;
    }
    return result;
}
