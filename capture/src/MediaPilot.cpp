// The MediaPilot module: its class factories, its registration (type
// library, the control class, the property page class) and its unloading.
#include <string>

#include "AuxFunc.h"
#include "MediaPilot/MediaPilot.h"
#include "MediaPilotCtl.h"
#include "com/server.h"

namespace {

const com::ClassEntry kClasses[] = {
    {&CLSID_MediaPilot, CMediaPilotCtrl::CreateInstance},
    {&CLSID_MediaPilotPropPage, CMediaPilotPropPage::CreateInstance},
};

// Set-client-site-first, invisible at run time, activate when visible,
// inside-out, cannot link inside, recompose on resize.
constexpr DWORD kMiscStatus = 0x20591;

std::string ModuleFile() { return com::ModulePath(COM_MODULE_ADDRESS()); }

com::TypeLibRegistration TypeLibKeys()
{
    com::TypeLibRegistration r;
    r.libId = LIBID_MEDIAPILOTLib;
    r.majorVersion = 1;
    r.minorVersion = 0;
    r.name = "MediaPilot ActiveX Control module";
    r.path = ModuleFile();
    r.helpDir = r.path.substr(0, r.path.rfind('/'));
    r.interfaces = {{DIID__DMediaPilot, "_DMediaPilot"}, {DIID__DMediaPilotEvents, "_DMediaPilotEvents"}};
    return r;
}

com::ClassRegistration ControlKeys()
{
    com::ClassRegistration r;
    r.clsid = CLSID_MediaPilot;
    r.name = "MediaPilot Control";
    r.serverPath = ModuleFile();
    r.threadingModel = "Apartment";
    r.progId = mediapilot::kProgId;
    r.typeLib = &LIBID_MEDIAPILOTLib;
    r.version = "1.0";
    r.extras = {{"Control", "", ""},
                {"MiscStatus", "", "0"},
                {"MiscStatus\\1", "", std::to_string(kMiscStatus)},
                {"ToolboxBitmap32", "", r.serverPath + ", 1"}};
    return r;
}

com::ClassRegistration PropPageKeys()
{
    com::ClassRegistration r;
    r.clsid = CLSID_MediaPilotPropPage;
    r.name = "MediaPilot Property Page";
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

extern "C" HRESULT DllRegisterServer()
{
    if (FAILED(com::RegisterTypeLibrary(TypeLibKeys()))) return SELFREG_E_TYPELIB;
    if (FAILED(com::RegisterInprocClass(ControlKeys())) || FAILED(com::RegisterInprocClass(PropPageKeys())))
        return SELFREG_E_CLASS;
    return S_OK;
}

extern "C" HRESULT DllUnregisterServer()
{
    if (FAILED(com::UnregisterTypeLibrary(TypeLibKeys()))) return SELFREG_E_TYPELIB;
    if (FAILED(com::UnregisterInprocClass(ControlKeys())) || FAILED(com::UnregisterInprocClass(PropPageKeys())))
        return SELFREG_E_CLASS;
    return S_OK;
}
