// The filter library: one factory template, self-registration, the entry
// points.
#include "FilterCommon/FilterSetup.h"
#include "PictureTune.h"

namespace {

constexpr const WCHAR* kName = u"Quentar Picture Tune Filter";
constexpr TwoPinFilterSetup kSetup{&CLSID_PictureTune, kName, MERIT_DO_NOT_USE, &MEDIATYPE_Video, &GUID_NULL};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kName, &CLSID_PictureTune, CPictureTune::CreateInstance, nullptr, &kSetup.filter},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

extern "C" HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }

extern "C" BOOL DllMain(HANDLE hModule, DWORD dwReason, LPVOID lpReserved)
{
    return DllEntryPoint(reinterpret_cast<HINSTANCE>(hModule), dwReason, lpReserved);
}
