// The server of the AVI writing filters: their classes, and their entries
// in the legacy filter category, where applications find "AVI Mux" by name.
#include "avimux.h"
#include "com/server.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/inprocserver.h"
#include "filewriter.h"
#include "win32/strings.h"

namespace {

using dshow::avi::CAviMux;
using dshow::avi::CFileWriter;

const com::ClassEntry kClasses[] = {
    {&CLSID_AviDest, CAviMux::CreateInstance},
    {&CLSID_FileWriter, CFileWriter::CreateInstance},
};

dshow::RegFilterInfo MuxInfo()
{
    dshow::RegFilterInfo info;
    info.clsid = CLSID_AviDest;
    info.friendlyName = kAviMuxName;
    info.merit = MERIT_DO_NOT_USE;
    dshow::RegFilterPin input;
    input.name = u"Input 01";
    input.many = true;
    input.mediaTypes = {{MEDIATYPE_Video, GUID_NULL}, {MEDIATYPE_Audio, GUID_NULL}};
    dshow::RegFilterPin output;
    output.name = u"AVI Out";
    output.output = true;
    output.mediaTypes = {{MEDIATYPE_Stream, MEDIASUBTYPE_Avi}};
    info.pins = {input, output};
    return info;
}

dshow::RegFilterInfo WriterInfo()
{
    dshow::RegFilterInfo info;
    info.clsid = CLSID_FileWriter;
    info.friendlyName = kFileWriterName;
    info.merit = MERIT_DO_NOT_USE;
    dshow::RegFilterPin input;
    input.name = u"in";
    input.rendered = true;
    input.mediaTypes = {{MEDIATYPE_Stream, GUID_NULL}};
    info.pins = {input};
    return info;
}

com::ClassRegistration ClassKeys(const dshow::RegFilterInfo& info)
{
    return dshow::InprocClassKeys(info.clsid, win32::ToUtf8(info.friendlyName), COM_MODULE_ADDRESS());
}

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
    for (const dshow::RegFilterInfo& info : {MuxInfo(), WriterInfo()}) {
        HRESULT hr = com::RegisterInprocClass(ClassKeys(info));
        if (SUCCEEDED(hr)) hr = dshow::RegisterFilter(CLSID_LegacyAmFilterCategory, info);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

extern "C" HRESULT DllUnregisterServer()
{
    HRESULT result = S_OK;
    for (const dshow::RegFilterInfo& info : {MuxInfo(), WriterInfo()}) {
        if (FAILED(dshow::UnregisterFilter(CLSID_LegacyAmFilterCategory, info.clsid))) result = SELFREG_E_CLASS;
        if (FAILED(com::UnregisterInprocClass(ClassKeys(info)))) result = SELFREG_E_CLASS;
    }
    return result;
}
