// The server of the installed compressors: the video compressors and
// "MPEG Layer-3" in their compressor categories, and the ffdshow encoder
// object.
#include "com/server.h"
#include "dshow/codecs.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/inprocserver.h"
#include "ffdshow.h"
#include "mp3encoder.h"
#include "videoencoder.h"

namespace {

using namespace dshow::codecs;

const com::ClassEntry kClasses[] = {
    {&CLSID_QuentarMpeg4VideoEncoder, CVideoEncoder::CreateInstance<&CLSID_QuentarMpeg4VideoEncoder>},
    {&CLSID_QuentarMpeg4Encoder, CVideoEncoder::CreateInstance<&CLSID_QuentarMpeg4Encoder>},
    {&CLSID_MpegLayer3Encoder, CMp3Encoder::CreateInstance},
    {&CLSID_FfdshowEncoder, CFfdshowEncoder::CreateInstance},
};

struct Compressor {
    const CLSID* clsid;
    const CLSID* category;
    const GUID* majorType;
    const char16_t* name;
};
const Compressor kCompressors[] = {
    {&CLSID_QuentarMpeg4VideoEncoder, &CLSID_VideoCompressorCategory, &MEDIATYPE_Video, kQuentarMpeg4VideoEncoderName},
    {&CLSID_QuentarMpeg4Encoder, &CLSID_VideoCompressorCategory, &MEDIATYPE_Video, kQuentarMpeg4EncoderName},
    {&CLSID_MpegLayer3Encoder, &CLSID_AudioCompressorCategory, &MEDIATYPE_Audio, kMpegLayer3Name},
};

dshow::RegFilterInfo FilterInfo(const Compressor& c)
{
    dshow::RegFilterInfo info;
    info.clsid = *c.clsid;
    info.friendlyName = c.name;
    // Compressors join a graph when asked for by name, never on their own.
    info.merit = MERIT_DO_NOT_USE;
    dshow::RegFilterPin input;
    input.name = u"XForm In";
    input.mediaTypes = {{*c.majorType, GUID_NULL}};
    dshow::RegFilterPin output;
    output.name = u"XForm Out";
    output.output = true;
    output.mediaTypes = {{*c.majorType, GUID_NULL}};
    info.pins = {input, output};
    return info;
}

// The compressors in their categories, then the encoder object, a class
// only.
std::vector<dshow::ServerClass> Classes()
{
    std::vector<dshow::ServerClass> classes;
    for (const Compressor& c : kCompressors) classes.push_back(dshow::FilterClass(*c.category, FilterInfo(c)));
    dshow::ServerClass ffdshow;
    ffdshow.clsid = CLSID_FfdshowEncoder;
    ffdshow.name = "ffdshow encoder";
    classes.push_back(ffdshow);
    return classes;
}

}  // namespace

DSHOW_INPROC_SERVER(kClasses, Classes)
