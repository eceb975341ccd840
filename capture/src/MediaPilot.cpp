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

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    return com::GetClassObject(kClasses, sizeof kClasses / sizeof kClasses[0], clsid, riid, ppv);
}

// The engine keeps its graphs for the process, beyond any control: the
// module stays while it holds any.
extern "C" HRESULT DllCanUnloadNow()
{
    if (EngineHoldsObjects()) return S_FALSE;
    return com::ModuleCanUnloadNow(COM_MODULE_ADDRESS());
}

// The module's type library resource.
extern "C" const com::TypeLibraryDescription* ComTypeLibraryResource() { return &MediaPilotTypeLibraryDescription(); }

extern "C" HRESULT DllRegisterServer()
{
    // The type library as the module carries it.
    ITypeLib* lib = nullptr;
    if (FAILED(LoadTypeLib(win32::ToUtf16(ModuleFile()).c_str(), &lib))) return SELFREG_E_TYPELIB;
    const HRESULT registered =
        RegisterTypeLib(lib, win32::ToUtf16(ModuleFile()).c_str(), win32::ToUtf16(HelpDir()).c_str());
    lib->Release();
    if (FAILED(registered)) return SELFREG_E_TYPELIB;
    if (FAILED(com::RegisterInprocClass(ControlKeys())) || FAILED(com::RegisterInprocClass(PropPageKeys())))
        return SELFREG_E_CLASS;
    return S_OK;
}

extern "C" HRESULT DllUnregisterServer()
{
    if (FAILED(UnRegisterTypeLib(LIBID_MEDIAPILOTLib, 1, 0, 0, SYS_WIN32))) return SELFREG_E_TYPELIB;
    if (FAILED(com::UnregisterInprocClass(ControlKeys())) || FAILED(com::UnregisterInprocClass(PropPageKeys())))
        return SELFREG_E_CLASS;
    return S_OK;
}
