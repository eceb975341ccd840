// The in-process server of the Smart Tee, registered in the legacy filter
// category where intelligent connection never picks it (it splits a stream;
// a graph builder places it on purpose).
#include "dshow/factory.h"
#include "smarttee.h"

namespace {

const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&GUID_NULL, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kAnyType},
    {u"Capture", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kAnyType},
    {u"Preview", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kAnyType},
};
const AMOVIESETUP_FILTER kSmartTee{&CLSID_SmartTee, u"Smart Tee", MERIT_DO_NOT_USE, 3, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Smart Tee", &CLSID_SmartTee, dshow::tee::CSmartTee::CreateInstance, nullptr, &kSmartTee},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

extern "C" HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }

extern "C" BOOL DllMain(HANDLE hModule, DWORD dwReason, LPVOID lpReserved)
{
    return DllEntryPoint(reinterpret_cast<HINSTANCE>(hModule), dwReason, lpReserved);
}
