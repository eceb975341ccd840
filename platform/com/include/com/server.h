// Helpers for in-process servers: shared libraries that export
//
//   extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
//   extern "C" HRESULT DllCanUnloadNow();
//   extern "C" HRESULT DllRegisterServer();
//   extern "C" HRESULT DllUnregisterServer();
//
// A server names itself by an address inside it (COM_MODULE_ADDRESS()): the
// helpers find the module, its path and its counts from that address.
//
// A module may be unloaded when it has no locks (IClassFactory::LockServer,
// ModuleLock) and no live objects. A CUnknown counts against the module that
// holds its class's code from its first reference until it is deleted.
#pragma once

#include <string>
#include <vector>

#include "com/cunknown.h"
#include "com/unknown.h"
#include "win32/guid.h"

extern "C" {
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNow();
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
}

namespace com::detail {
namespace {
// One anchor per translation unit, with internal linkage, so its address
// lies in the module that compiles the code using it.
inline const void* ModuleAnchor()
{
    static const char anchor = 0;
    return &anchor;
}
}  // namespace
}  // namespace com::detail

// An address inside the module compiling this expression.
#define COM_MODULE_ADDRESS() (::com::detail::ModuleAnchor())

namespace com {

// The absolute path of the shared library (or program) containing `address`;
// "" when it lies in none.
std::string ModulePath(const void* address);

// Lock counts of the module containing `address`.
void ModuleLock(const void* address, bool lock);
// Live objects charged to the module and its locks.
LONG ModuleObjectCount(const void* address);
LONG ModuleLockCount(const void* address);
// S_OK when the module has no locks and no live objects, else S_FALSE: what
// a server's DllCanUnloadNow answers.
HRESULT ModuleCanUnloadNow(const void* address);

// One class a server offers.
struct ClassEntry {
    const CLSID* clsid;
    CreateInstanceFn create;
};

// DllGetClassObject over a table: a new ClassFactory for the class asked for,
// or CLASS_E_CLASSNOTAVAILABLE.
HRESULT GetClassObject(const ClassEntry* entries, size_t count, REFCLSID clsid, REFIID riid, void** ppv);

// What registering a class writes under HKEY_CLASSES_ROOT:
//   CLSID\{clsid}                      default = name
//   CLSID\{clsid}\InprocServer32       default = serverPath, ThreadingModel
//   CLSID\{clsid}\ProgID               default = progId                        (when given)
//   CLSID\{clsid}\VersionIndependentProgID  default = versionIndependentProgId (when given)
//   CLSID\{clsid}\TypeLib              default = {typeLib}                     (when given)
//   CLSID\{clsid}\Version              default = version                       (when given)
//   CLSID\{clsid}\<extra key>          <value name> = <text>                   (each extra)
//   <progId>                           default = name; CLSID default = {clsid}
//   <versionIndependentProgId>         default = name; CLSID default = {clsid}; CurVer default = progId
// Unregistering removes exactly these values, then each key it emptied; a
// program id that another class owns now is left alone.
struct ClassRegistration {
    struct Extra {
        std::string subKey;     // below CLSID\{clsid}, "" for the class key itself
        std::string valueName;  // "" for the default value
        std::string text;
    };

    CLSID clsid{};
    std::string name;
    std::string serverPath;               // absolute path of the shared library
    std::string threadingModel = "Both";  // "Apartment", "Free", "Both", or "" for none
    std::string progId;
    std::string versionIndependentProgId;
    const GUID* typeLib = nullptr;
    std::string version;
    std::vector<Extra> extras;
};

// S_OK, or SELFREG_E_CLASS when the registry refused a write.
HRESULT RegisterInprocClass(const ClassRegistration& registration);
// S_OK; S_FALSE when nothing of it was registered; SELFREG_E_CLASS when the
// registry refused a change.
HRESULT UnregisterInprocClass(const ClassRegistration& registration);

// What registering a type library writes under HKEY_CLASSES_ROOT:
//   TypeLib\{libid}\<major>.<minor>            default = name
//   TypeLib\{libid}\<major>.<minor>\0\win32    default = path
//   TypeLib\{libid}\<major>.<minor>\FLAGS      default = "0"
//   TypeLib\{libid}\<major>.<minor>\HELPDIR    default = helpDir
//   Interface\{iid}                            default = interface name
//   Interface\{iid}\ProxyStubClsid32           default = the automation marshaller's class id
//   Interface\{iid}\TypeLib                    default = {libid}, Version = "<major>.<minor>"
// (version numbers in hexadecimal, as the registry keeps them).
struct TypeLibRegistration {
    struct Interface {
        IID iid{};
        std::string name;
    };

    GUID libId{};
    WORD majorVersion = 1;
    WORD minorVersion = 0;
    std::string name;
    std::string path;
    std::string helpDir;
    std::vector<Interface> interfaces;
};

// S_OK or TYPE_E_REGISTRYACCESS.
HRESULT RegisterTypeLibrary(const TypeLibRegistration& registration);
// S_OK; S_FALSE when this version was not registered; TYPE_E_REGISTRYACCESS.
// Interface keys are removed only while they still name this library.
HRESULT UnregisterTypeLibrary(const TypeLibRegistration& registration);

}  // namespace com
