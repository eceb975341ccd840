// The in-process server of the system's own DirectShow objects: the filter
// graph manager, the capture graph builder, the system reference clock, the
// memory allocator and the system device enumerator.
// Registered like any server (regsvr), so that CoCreateInstance finds them.
#include "com/server.h"
#include "dshow/allocator.h"
#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/graph.h"
#include "dshow/inprocserver.h"
#include "dshow/refclock.h"

namespace {

const com::ClassEntry kClasses[] = {
    {&CLSID_FilterGraph, dshow::CreateFilterGraphInstance},
    {&CLSID_CaptureGraphBuilder2, dshow::CreateCaptureGraphBuilderInstance},
    {&CLSID_SystemClock, CSystemClock::CreateInstance},
    {&CLSID_MemoryAllocator, CMemAllocator::CreateInstance},
    {&CLSID_SystemDeviceEnum, dshow::CreateSystemDeviceEnumInstance},
};

// Classes only: none of them is a filter to be listed.
std::vector<dshow::ServerClass> Classes()
{
    const std::pair<const CLSID*, const char*> names[] = {
        {&CLSID_FilterGraph, "Filter Graph"},
        {&CLSID_CaptureGraphBuilder2, "Capture Graph Builder 2"},
        {&CLSID_SystemClock, "System Reference Clock"},
        {&CLSID_MemoryAllocator, "Memory Allocator"},
        {&CLSID_SystemDeviceEnum, "System Device Enum"},
    };
    std::vector<dshow::ServerClass> classes;
    for (const auto& [clsid, name] : names) {
        dshow::ServerClass c;
        c.clsid = *clsid;
        c.name = name;
        classes.push_back(c);
    }
    return classes;
}

}  // namespace

// The objects are made by the stand-in library this server uses; they count
// against that library, which must stay while any of them lives.
DSHOW_INPROC_SERVER(kClasses, Classes)
