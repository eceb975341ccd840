// The filter library's factory template and registration record; the entry
// points are the suite's common ones (filter_entry).
#include "FilterCommon/FilterSetup.h"
#include "PictureTune.h"

namespace {

constexpr TwoPinFilterSetup kSetup{&CLSID_PictureTune, u"Quentar Picture Tune Filter",
                                   MERIT_DO_NOT_USE, &MEDIATYPE_Video, &GUID_NULL};

}  // namespace

CFactoryTemplate g_Templates[] = {kSetup.Template(CPictureTune::CreateInstance)};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
