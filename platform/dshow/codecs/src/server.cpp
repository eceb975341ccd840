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
#include "win32/strings.h"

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

com::ClassRegistration ClassKeys(const CLSID& clsid, const std::u16string& name)
{
    return dshow::InprocClassKeys(clsid, win32::ToUtf8(name), COM_MODULE_ADDRESS());
}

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

const char16_t* kFfdshowName = u"ffdshow encoder";

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    return com::GetClassObject(kClasses, sizeof kClasses / sizeof kClasses[0], clsid, riid, ppv);
}

// The filters run on the stand-in library's base classes, which must stay
// while any of them lives.
extern "C" HRESULT DllCanUnloadNow()
{
    return dshow::ServerCanUnloadNow(COM_MODULE_ADDRESS());
}

extern "C" HRESULT DllRegisterServer()
{
    for (const Compressor& c : kCompressors) {
        HRESULT hr = com::RegisterInprocClass(ClassKeys(*c.clsid, c.name));
        if (SUCCEEDED(hr)) hr = dshow::RegisterFilter(*c.category, FilterInfo(c));
        if (FAILED(hr)) return hr;
    }
    return com::RegisterInprocClass(ClassKeys(CLSID_FfdshowEncoder, kFfdshowName));
}

extern "C" HRESULT DllUnregisterServer()
{
    HRESULT result = S_OK;
    for (const Compressor& c : kCompressors) {
        if (FAILED(dshow::UnregisterFilter(*c.category, *c.clsid))) result = SELFREG_E_CLASS;
        if (FAILED(com::UnregisterInprocClass(ClassKeys(*c.clsid, c.name)))) result = SELFREG_E_CLASS;
    }
    if (FAILED(com::UnregisterInprocClass(ClassKeys(CLSID_FfdshowEncoder, kFfdshowName)))) result = SELFREG_E_CLASS;
    return result;
}
