// The server of the simulated capture devices: their classes, and their
// entries in the video and audio input device categories with the values
// a device's property bag holds.
#include <string>

#include "capturesource.h"
#include "com/server.h"
#include "dshow/graph.h"
#include "dshow/inprocserver.h"
#include "dshow/filtermapper.h"
#include "dshow/simdevices.h"
#include "win32/guid.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace {

using namespace dshow::sim;

const com::ClassEntry kClasses[] = {
    {&CLSID_SimVideoCapture, CSimVideoCapture::CreateInstance},
    {&CLSID_SimAudioCapture, CSimAudioCapture::CreateInstance},
    {&CLSID_SimCrossbar, CSimCrossbar::CreateInstance},
    {&CLSID_SimTvTuner, CSimTvTuner::CreateInstance},
};

struct Device {
    const CLSID* clsid;
    const CLSID* category;
    const GUID* majorType;
    const char16_t* name;
    const char16_t* path;
};
// The crossbar and the tuner are found by the capture filter's mediums, in
// their own categories.
const Device kDevices[] = {
    {&CLSID_SimVideoCapture, &CLSID_VideoInputDeviceCategory, &MEDIATYPE_Video, kVideoDeviceName, kVideoDevicePath},
    {&CLSID_SimAudioCapture, &CLSID_AudioInputDeviceCategory, &MEDIATYPE_Audio, kAudioDeviceName, kAudioDevicePath},
    {&CLSID_SimCrossbar, &AM_KSCATEGORY_CROSSBAR, &MEDIATYPE_AnalogVideo, kCrossbarName, kVideoDevicePath},
    {&CLSID_SimTvTuner, &AM_KSCATEGORY_TVTUNER, &MEDIATYPE_AnalogVideo, kTunerName, kVideoDevicePath},
};

com::ClassRegistration ClassKeys(const Device& d)
{
    return dshow::InprocClassKeys(*d.clsid, win32::ToUtf8(d.name), COM_MODULE_ADDRESS());
}

bool SetText(HKEY key, const char16_t* name, const std::u16string& text)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
}

HRESULT RegisterDevice(const Device& d)
{
    dshow::RegFilterInfo info;
    info.clsid = *d.clsid;
    info.friendlyName = d.name;
    info.merit = MERIT_DO_NOT_USE;
    dshow::RegFilterPin pin;
    pin.name = *d.majorType == MEDIATYPE_AnalogVideo ? u"Analog Video" : u"Capture";
    pin.output = true;
    pin.mediaTypes = {{*d.majorType, GUID_NULL}};
    info.pins = {pin};
    HRESULT hr = dshow::RegisterFilter(*d.category, info);
    if (FAILED(hr)) return hr;
    std::string path = "CLSID\\" + win32::GuidToString(*d.category) + "\\Instance\\" + win32::GuidToString(*d.clsid);
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return SELFREG_E_CLASS;
    bool ok = SetText(key, u"GUID", win32::ToUtf16(win32::GuidToString(*d.clsid))) && SetText(key, u"DevicePath", d.path);
    RegCloseKey(key);
    return ok ? S_OK : SELFREG_E_CLASS;
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    return com::GetClassObject(kClasses, sizeof kClasses / sizeof kClasses[0], clsid, riid, ppv);
}

// The filters run on the stand-in library's base classes, which must stay
// while any of them lives.
extern "C" HRESULT DllCanUnloadNow()
{
    return dshow::ServerCanUnloadNow(COM_MODULE_ADDRESS());
}

extern "C" HRESULT DllRegisterServer()
{
    for (const Device& d : kDevices) {
        HRESULT hr = com::RegisterInprocClass(ClassKeys(d));
        if (SUCCEEDED(hr)) hr = RegisterDevice(d);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

extern "C" HRESULT DllUnregisterServer()
{
    HRESULT result = S_OK;
    for (const Device& d : kDevices) {
        if (FAILED(dshow::UnregisterFilter(*d.category, *d.clsid))) result = SELFREG_E_CLASS;
        if (FAILED(com::UnregisterInprocClass(ClassKeys(d)))) result = SELFREG_E_CLASS;
    }
    return result;
}
