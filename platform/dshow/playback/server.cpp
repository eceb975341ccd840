// The server of the playback filters: their classes, and their entries in
// the legacy filter category (merit, pins and types) that intelligent
// connection reads to go from a file's source to its renderers.
#include "asyncreader.h"
#include "avisplitter.h"
#include "com/server.h"
#include "decoders.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/inprocserver.h"

namespace {

using namespace dshow::playback;

// What DllGetClassObject can create. A filter must be listed here to be made and in Filters() to
// be registered, under the same class id in both.
const com::ClassEntry kClasses[] = {
    {&CLSID_AsyncReader, CAsyncReaderFilter::CreateInstance},
    {&CLSID_AviSplitter, CAviSplitter::CreateInstance},
    {&CLSID_PlaybackVideoDecoder, CVideoDecoder::CreateInstance},
    {&CLSID_PlaybackAudioDecoder, CAudioDecoder::CreateInstance},
};

// Describes one pin for registration; `types` is moved into it, in the order given.
dshow::RegFilterPin Pin(const char16_t* name, bool output, std::vector<dshow::RegPinMediaType> types)
{
    dshow::RegFilterPin pin;
    pin.name = name;
    pin.output = output;
    pin.mediaTypes = std::move(types);
    return pin;
}

// The registration data of each filter in kClasses. The vector is sized up front and filled by
// index, so another filter needs a larger count as well as its own block.
std::vector<dshow::RegFilterInfo> Filters()
{
    std::vector<dshow::RegFilterInfo> filters(4);
    filters[0].clsid = CLSID_AsyncReader;
    filters[0].friendlyName = u"File Source (Async)";
    // Below MERIT_NORMAL, so intelligent connection tries this filter after those of normal merit.
    filters[0].merit = MERIT_UNLIKELY;
    filters[0].pins = {Pin(u"Output", true, {{MEDIATYPE_Stream, GUID_NULL}})};

    filters[1].clsid = CLSID_AviSplitter;
    filters[1].friendlyName = u"AVI Splitter";
    filters[1].merit = MERIT_NORMAL;
    // The input names its subtype, while GUID_NULL on the outputs stands for any: which codecs
    // come out depends on the file.
    filters[1].pins = {Pin(u"Input", false, {{MEDIATYPE_Stream, MEDIASUBTYPE_Avi}}),
                       Pin(u"Output", true, {{MEDIATYPE_Video, GUID_NULL}, {MEDIATYPE_Audio, GUID_NULL}})};

    filters[2].clsid = CLSID_PlaybackVideoDecoder;
    filters[2].friendlyName = u"Video Decoder";
    filters[2].merit = MERIT_NORMAL;
    // Registered for any video subtype; whether a given type can be decoded is settled when the
    // pin is connected, by the filter's CheckInputType.
    filters[2].pins = {Pin(u"XForm In", false, {{MEDIATYPE_Video, GUID_NULL}}),
                       Pin(u"XForm Out", true,
                           {{MEDIATYPE_Video, MEDIASUBTYPE_RGB24},
                            {MEDIATYPE_Video, MEDIASUBTYPE_YUY2},
                            {MEDIATYPE_Video, MEDIASUBTYPE_I420}})};

    filters[3].clsid = CLSID_PlaybackAudioDecoder;
    filters[3].friendlyName = u"Audio Decoder";
    filters[3].merit = MERIT_NORMAL;
    filters[3].pins = {Pin(u"XForm In", false, {{MEDIATYPE_Audio, GUID_NULL}}),
                       Pin(u"XForm Out", true, {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}})};
    return filters;
}

// Puts every entry of Filters() under the legacy filter category. The loop's reference is good
// because the range-for keeps the temporary vector alive until it ends.
std::vector<dshow::ServerClass> Classes()
{
    std::vector<dshow::ServerClass> classes;
    for (dshow::RegFilterInfo& f : Filters()) classes.push_back(dshow::FilterClass(CLSID_LegacyAmFilterCategory, f));
    return classes;
}

}  // namespace

// COM comes through here for a class object before it creates a filter, so the log level is set
// before that filter uses FFmpeg. The level holds for the whole process, not just for these
// filters.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    // libavformat and libavcodec say only what went wrong.
    av_log_set_level(AV_LOG_ERROR);
    return com::GetClassObject(kClasses, sizeof kClasses / sizeof kClasses[0], clsid, riid, ppv);
}

DSHOW_SERVER_EXPORTS(Classes)
