// The filter library's factory template and registration record; the entry
// points are the suite's common ones (filter_entry).
#include "CaptionStamp.h"
#include "FilterCommon/FilterSetup.h"

namespace {

constexpr TwoPinFilterSetup kSetup{&CLSID_CAPTIONSTAMP, u"Quentar TransInPlace Filter",
                                   MERIT_DO_NOT_USE, &MEDIATYPE_Video, &GUID_NULL};

}  // namespace

CFactoryTemplate g_Templates[] = {kSetup.Template(CCaptionStamp::CreateInstance)};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
