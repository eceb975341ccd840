// The filter library's factory template and registration record; the entry
// points are the suite's common ones (filter_entry).
#include "FilterCommon/FilterSetup.h"
#include "SoundTune.h"

namespace {

constexpr TwoPinFilterSetup kSetup{&CLSID_SoundTune, u"Quentar Sound Tune Filter",
                                   MERIT_DO_NOT_USE, &MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};

}  // namespace

CFactoryTemplate g_Templates[] = {kSetup.Template(CSoundTune::CreateInstance)};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
