#include "dshow/inprocserver.h"

#include <utility>

#include "dshow/graph.h"

namespace dshow {

com::ClassRegistration InprocClassKeys(REFCLSID clsid, std::string name, const void* module)
{
    com::ClassRegistration r;
    r.clsid = clsid;
    r.name = std::move(name);
    r.serverPath = com::ModulePath(module);
    r.threadingModel = "Both";
    return r;
}

HRESULT ServerCanUnloadNow(const void* module)
{
    if (com::ModuleCanUnloadNow(module) != S_OK) return S_FALSE;
    return CanUnloadNow();
}

}  // namespace dshow
