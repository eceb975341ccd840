// The filter library's factory template and registration record; the entry
// points are the suite's common ones (filter_entry).
#include "FilterCommon/FilterSetup.h"
#include "StillTap.h"

namespace {

// Registered for any media type.
constexpr TwoPinFilterSetup kSetup{&CLSID_StillTap, u"Still Tap Filter", MERIT_DO_NOT_USE, &GUID_NULL, &GUID_NULL};

}  // namespace

CFactoryTemplate g_Templates[] = {kSetup.Template(CStillTap::CreateInstance)};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
