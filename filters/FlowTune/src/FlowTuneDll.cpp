// The filter library: one factory template, self-registration, the entry
// points.
#include "FilterCommon/FilterSetup.h"
#include "FlowTune.h"

namespace {

// Registered for any audio.
constexpr TwoPinFilterSetup kSetup{&CLSID_FlowTune, kFlowTuneName, MERIT_DO_NOT_USE, &MEDIATYPE_Audio, &GUID_NULL};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kFlowTuneName, &CLSID_FlowTune, CFlowTune::CreateInstance, nullptr, &kSetup.filter},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

extern "C" HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }

extern "C" BOOL DllMain(HANDLE hModule, DWORD dwReason, LPVOID lpReserved)
{
    return DllEntryPoint(reinterpret_cast<HINSTANCE>(hModule), dwReason, lpReserved);
}
