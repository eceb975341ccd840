// The filter library's factory template and registration record; the entry
// points are the suite's common ones (filter_entry).
#include "FilterCommon/FilterSetup.h"
#include "FlowTune.h"

namespace {

// Registered for any audio.
constexpr TwoPinFilterSetup kSetup{&CLSID_FlowTune, kFlowTuneName, MERIT_DO_NOT_USE, &MEDIATYPE_Audio, &GUID_NULL};

}  // namespace

CFactoryTemplate g_Templates[] = {kSetup.Template(CFlowTune::CreateInstance)};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
