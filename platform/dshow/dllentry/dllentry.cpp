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
#include "win32/entry.h"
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

// Each template's class, listed as a filter when it has a setup record.
std::vector<dshow::ServerClass> TemplateClasses()
{
    std::vector<dshow::ServerClass> classes;
    for (int i = 0; i < g_cTemplates; ++i) {
        const CFactoryTemplate& t = g_Templates[i];
        dshow::ServerClass c;
        c.clsid = *t.m_ClsID;
        c.name = win32::ToUtf8(t.m_Name != nullptr ? t.m_Name : u"");
        if (t.m_pAMovieSetup_Filter != nullptr) {
            c.category = &CLSID_LegacyAmFilterCategory;
            c.filter = dshow::FilterInfoFromSetup(*t.m_pAMovieSetup_Filter);
        }
        classes.push_back(c);
    }
    return classes;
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
    return bRegister ? dshow::RegisterServerClasses(TemplateClasses(), COM_MODULE_ADDRESS())
                     : dshow::UnregisterServerClasses(TemplateClasses(), COM_MODULE_ADDRESS());
}

// No exception leaves the exports (win32/entry.h).
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return win32::GuardEntry("DllGetClassObject", E_UNEXPECTED, [&] {
        const CFactoryTemplate* t = FindTemplate(clsid);
        if (t == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
        com::ClassEntry entry{t->m_ClsID, t->m_lpfnNew};
        return com::GetClassObject(&entry, 1, clsid, riid, ppv);
    });
}

// Kept loaded when the answer cannot be had.
extern "C" HRESULT DllCanUnloadNow()
{
    return win32::GuardEntry("DllCanUnloadNow", S_FALSE, [] { return com::ModuleCanUnloadNow(COM_MODULE_ADDRESS()); });
}
