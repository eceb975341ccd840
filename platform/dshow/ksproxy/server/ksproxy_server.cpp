// The in-process server of the kernel-streaming proxy's filter class. The
// class is listed in no category of its own: the set-up step lists each
// registered device (dshow/ksdevices.h), whose moniker makes this class
// and loads it from the device's property bag.
#include "com/server.h"
#include "dshow/inprocserver.h"
#include "dshow/ksproxy.h"

namespace {

const com::ClassEntry kClasses[] = {
    {&CLSID_KsProxy, dshow::ks::CreateProxyFilterInstance},
};

std::vector<dshow::ServerClass> Classes()
{
    dshow::ServerClass c;
    c.clsid = CLSID_KsProxy;
    c.name = "Kernel Streaming Proxy";
    return {c};
}

}  // namespace

DSHOW_INPROC_SERVER(kClasses, Classes)
