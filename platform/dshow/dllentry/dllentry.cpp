// The entry code every filter library links: DllGetClassObject and
// DllCanUnloadNow over the library's g_Templates, AMovieDllRegisterServer2,
// DllEntryPoint, and the load/unload calls of the library's DllMain.
// It is compiled into each library (a static library), so the module address
// and g_Templates it sees are that library's own.
#include <dlfcn.h>

#include <new>

#include "com/cunknown.h"
#include "com/server.h"
#include "dshow/factory.h"
#include "dshow/filtermapper.h"
#include "dshow/inprocserver.h"
#include "win32/strings.h"

extern "C" BOOL DllMain(HANDLE hModule, DWORD dwReason, LPVOID lpReserved) __attribute__((weak));

namespace {

HINSTANCE g_hInst = nullptr;

// The module's instance handle: its load address, as on Windows.
HINSTANCE ThisModule()
{
    Dl_info info{};
    if (dladdr(COM_MODULE_ADDRESS(), &info) == 0) return nullptr;
    return static_cast<HINSTANCE>(info.dli_fbase);
}

// Windows calls DllMain when it maps and unmaps a library; here the
// library's own static constructor and destructor do.
struct LoadNotifier {
    LoadNotifier()
    {
        if (DllMain != nullptr) DllMain(reinterpret_cast<HANDLE>(ThisModule()), DLL_PROCESS_ATTACH, nullptr);
    }
    ~LoadNotifier()
    {
        if (DllMain != nullptr) DllMain(reinterpret_cast<HANDLE>(ThisModule()), DLL_PROCESS_DETACH, nullptr);
    }
};
LoadNotifier g_loadNotifier;

const CFactoryTemplate* FindTemplate(REFCLSID clsid)
{
    for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].IsClassID(clsid)) return &g_Templates[i];
    return nullptr;
}

com::ClassRegistration ClassKeys(const CFactoryTemplate& t)
{
    return dshow::InprocClassKeys(*t.m_ClsID, win32::ToUtf8(t.m_Name != nullptr ? t.m_Name : u""), COM_MODULE_ADDRESS());
}

}  // namespace

HINSTANCE ModuleInstance() { return g_hInst; }

BOOL DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID /*pv*/)
{
    switch (ulReason) {
    case DLL_PROCESS_ATTACH:
        g_hInst = hInstance;
        for (int i = 0; i < g_cTemplates; ++i)
            if (g_Templates[i].m_lpfnInit != nullptr) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
        break;
    case DLL_PROCESS_DETACH:
        for (int i = 0; i < g_cTemplates; ++i)
            if (g_Templates[i].m_lpfnInit != nullptr) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
        break;
    default:
        break;
    }
    return TRUE;
}

HRESULT AMovieDllRegisterServer2(BOOL bRegister)
{
    HRESULT result = S_OK;
    for (int i = 0; i < g_cTemplates; ++i) {
        const CFactoryTemplate& t = g_Templates[i];
        const AMOVIESETUP_FILTER* setup = t.m_pAMovieSetup_Filter;
        if (bRegister) {
            // The class first: a listed filter must be creatable.
            HRESULT hr = com::RegisterInprocClass(ClassKeys(t));
            if (FAILED(hr)) return hr;
            if (setup != nullptr) {
                hr = dshow::RegisterFilter(CLSID_LegacyAmFilterCategory, dshow::FilterInfoFromSetup(*setup));
                if (FAILED(hr)) return hr;
            }
        } else {
            if (setup != nullptr) {
                HRESULT hr = dshow::UnregisterFilter(CLSID_LegacyAmFilterCategory, *t.m_ClsID);
                if (FAILED(hr)) result = hr;
            }
            HRESULT hr = com::UnregisterInprocClass(ClassKeys(t));
            if (FAILED(hr)) result = hr;
        }
    }
    return result;
}

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    const CFactoryTemplate* t = FindTemplate(clsid);
    if (t == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    com::ClassEntry entry{t->m_ClsID, t->m_lpfnNew};
    return com::GetClassObject(&entry, 1, clsid, riid, ppv);
}

extern "C" HRESULT DllCanUnloadNow() { return com::ModuleCanUnloadNow(COM_MODULE_ADDRESS()); }
