// What every in-process server of the stand-in (the system objects, the
// simulated devices, the compressors, the AVI writer, playback and the
// filter libraries) registers for its classes and answers when asked
// whether it may be unloaded.
#pragma once

#include <string>

#include "com/server.h"

namespace dshow {

// The registry keys of a class made by the server at `module` (its
// COM_MODULE_ADDRESS()); its objects may be used from any thread.
com::ClassRegistration InprocClassKeys(REFCLSID clsid, std::string name, const void* module);

// DllCanUnloadNow of the server at `module`: its objects run on this
// library's base classes, so it stays while it or the library has an
// object alive.
HRESULT ServerCanUnloadNow(const void* module);

}  // namespace dshow
