// The MediaPilot module: its class factories, its registration (type
// library, the control class, the property page class) and its unloading.
#include <string>

#include "AuxFunc.h"
#include "MediaPilot/MediaPilot.h"
#include "MediaPilotCtl.h"
#include "MediaPilotResources.h"
#include "MediaPilotTypeLib.h"
#include "com/server.h"
#include "com/typeinfo.h"
#include "com/unknown.h"
#include "win32/entry.h"
#include "win32/strings.h"

namespace {

const com::ClassEntry kClasses[] = {
    {&CLSID_MediaPilot, CMediaPilotCtrl::CreateInstance},
    {&CLSID_MediaPilotPropPage, CMediaPilotPropPage::CreateInstance},
};

std::string ModuleFile() { return com::ModulePath(COM_MODULE_ADDRESS()); }

// The type library's help files lie beside the module.
std::string HelpDir()
{
    const std::string path = ModuleFile();
    return path.substr(0, path.rfind('/'));
}

com::ClassRegistration ControlKeys()
{
    com::ClassRegistration r;
    r.clsid = CLSID_MediaPilot;
    r.name = mediapilot::LoadText(mediapilot::kIdsMediaPilot);
    r.serverPath = ModuleFile();
    r.threadingModel = "Apartment";
    r.progId = mediapilot::kProgId;
    r.typeLib = &LIBID_MEDIAPILOTLib;
    r.version = "1.0";
    r.extras = {{"Control", "", ""},
                {"MiscStatus", "", "0"},
                {"MiscStatus\\1", "", std::to_string(mediapilot::kMiscStatus)},
                {"ToolboxBitmap32", "", r.serverPath + ", 1"}};
    return r;
}

com::ClassRegistration PropPageKeys()
{
    com::ClassRegistration r;
    r.clsid = CLSID_MediaPilotPropPage;
    r.name = mediapilot::LoadText(mediapilot::kIdsMediaPilotPpg);
    r.serverPath = ModuleFile();
    r.threadingModel = "Apartment";
    r.progId = mediapilot::kPropPageProgId;
    return r;
}

}  // namespace

// No exception leaves the module's exports (win32/entry.h): the host is
// told of a failure as the platform tells it.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return win32::GuardEntry("DllGetClassObject", E_UNEXPECTED, [&] {
        return com::GetClassObject(kClasses, sizeof kClasses / sizeof kClasses[0], clsid, riid, ppv);
    });
}

// The engine keeps its graphs for the process, beyond any control: the
// module stays while it holds any (or when that cannot be told).
extern "C" HRESULT DllCanUnloadNow()
{
    return win32::GuardEntry("DllCanUnloadNow", S_FALSE, [] {
        if (EngineHoldsObjects()) return S_FALSE;
        return com::ModuleCanUnloadNow(COM_MODULE_ADDRESS());
    });
}

// The module's type library resource.
extern "C" const com::TypeLibraryDescription* ComTypeLibraryResource()
{
    return win32::GuardEntry("ComTypeLibraryResource", static_cast<const com::TypeLibraryDescription*>(nullptr),
                             [] { return &MediaPilotTypeLibraryDescription(); });
}

extern "C" HRESULT DllRegisterServer()
{
    return win32::GuardEntry("DllRegisterServer", E_UNEXPECTED, []() -> HRESULT {
        // The type library as the module carries it (released however the
        // registration ends).
        com::ComPtr<ITypeLib> lib;
        if (FAILED(LoadTypeLib(win32::ToUtf16(ModuleFile()).c_str(), lib.Put()))) return SELFREG_E_TYPELIB;
        const HRESULT registered =
            RegisterTypeLib(lib.Get(), win32::ToUtf16(ModuleFile()).c_str(), win32::ToUtf16(HelpDir()).c_str());
        if (FAILED(registered)) return SELFREG_E_TYPELIB;
        if (FAILED(com::RegisterInprocClass(ControlKeys())) || FAILED(com::RegisterInprocClass(PropPageKeys())))
            return SELFREG_E_CLASS;
        return S_OK;
    });
}

extern "C" HRESULT DllUnregisterServer()
{
    return win32::GuardEntry("DllUnregisterServer", E_UNEXPECTED, []() -> HRESULT {
        if (FAILED(UnRegisterTypeLib(LIBID_MEDIAPILOTLib, 1, 0, 0, SYS_WIN32))) return SELFREG_E_TYPELIB;
        if (FAILED(com::UnregisterInprocClass(ControlKeys())) || FAILED(com::UnregisterInprocClass(PropPageKeys())))
            return SELFREG_E_CLASS;
        return S_OK;
    });
}
