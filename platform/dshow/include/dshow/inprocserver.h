// What every in-process server of the stand-in (the system objects, the
// simulated devices, the compressors, the AVI writer, playback and the
// filter libraries) registers for its classes and answers when asked
// whether it may be unloaded.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "com/server.h"
#include "dshow/filtermapper.h"

namespace dshow {

// The registry keys of a class made by the server at `module` (its
// COM_MODULE_ADDRESS()); its objects may be used from any thread.
com::ClassRegistration InprocClassKeys(REFCLSID clsid, std::string name, const void* module);

// DllCanUnloadNow of the server at `module`: its objects run on this
// library's base classes, so it stays while it or the library has an
// object alive.
HRESULT ServerCanUnloadNow(const void* module);

// One class a server registers: its class keys and, for a filter, its
// entry in a category.
struct ServerClass {
    CLSID clsid = GUID_NULL;
    std::string name;                 // of the class key
    const CLSID* category = nullptr;  // the entry's category; none when null
    RegFilterInfo filter;             // the entry: friendly name, merit, pins
    // Text values the entry holds besides its name, class id and filter
    // data (a device's property bag).
    std::vector<std::pair<std::u16string, std::u16string>> entryValues;
};

// A filter listed in `category` (one of the category constants, which the
// class keeps by address), its class key named as its entry.
ServerClass FilterClass(REFCLSID category, RegFilterInfo filter);

// DllRegisterServer of the server at `module`: each class in turn, its
// keys first (a listed filter must be creatable), then its entry; the first
// failure ends it and is the answer.
HRESULT RegisterServerClasses(const std::vector<ServerClass>& classes, const void* module);
// DllUnregisterServer: each entry, then each class's keys, all of them
// whatever fails; SELFREG_E_CLASS when anything did.
HRESULT UnregisterServerClasses(const std::vector<ServerClass>& classes, const void* module);

}  // namespace dshow

// A server's exports but DllGetClassObject: DllCanUnloadNow, and
// DllRegisterServer and DllUnregisterServer over what `classes()` (a
// function of the server) lists.
#define DSHOW_SERVER_EXPORTS(classes)                                                                  \
    extern "C" HRESULT DllCanUnloadNow() { return ::dshow::ServerCanUnloadNow(COM_MODULE_ADDRESS()); } \
    extern "C" HRESULT DllRegisterServer()                                                             \
    {                                                                                                  \
        return ::dshow::RegisterServerClasses(classes(), COM_MODULE_ADDRESS());                        \
    }                                                                                                  \
    extern "C" HRESULT DllUnregisterServer()                                                           \
    {                                                                                                  \
        return ::dshow::UnregisterServerClasses(classes(), COM_MODULE_ADDRESS());                      \
    }

// All four exports, DllGetClassObject over `table` (a com::ClassEntry
// array); a server with more to do when asked for a class writes that one
// itself and uses DSHOW_SERVER_EXPORTS.
#define DSHOW_INPROC_SERVER(table, classes)                                                    \
    extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)              \
    {                                                                                          \
        return ::com::GetClassObject(table, sizeof table / sizeof table[0], clsid, riid, ppv); \
    }                                                                                          \
    DSHOW_SERVER_EXPORTS(classes)
