// The server of the AVI writing filters: their classes, and their entries
// in the legacy filter category, where applications find "AVI Mux" by name.
#include "avimux.h"
#include "com/server.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/inprocserver.h"
#include "filewriter.h"

namespace {

using dshow::avi::CAviMux;
using dshow::avi::CFileWriter;

// Maps each class ID to the function that creates the object. The IDs match those described in
// Classes(), so a filter found through its category entry can also be created.
const com::ClassEntry kClasses[] = {
    {&CLSID_AviDest, CAviMux::CreateInstance},
    {&CLSID_FileWriter, CFileWriter::CreateInstance},
};

dshow::RegFilterInfo MuxInfo()
{
    dshow::RegFilterInfo info;
    info.clsid = CLSID_AviDest;
    info.friendlyName = kAviMuxName;
    // This merit keeps the filter out of automatic graph building; applications have to ask for
    // it.
    info.merit = MERIT_DO_NOT_USE;
    dshow::RegFilterPin input;
    input.name = u"Input 01";
    // One entry stands for all the inputs, since the multiplexer can have several of this pin.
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
    // The null subtype leaves the subtype open, in line with the pin's CheckMediaType, which
    // compares the major type alone.
    input.mediaTypes = {{MEDIATYPE_Stream, GUID_NULL}};
    info.pins = {input};
    return info;
}

std::vector<dshow::ServerClass> Classes()
{
    return {dshow::FilterClass(CLSID_LegacyAmFilterCategory, MuxInfo()),
            dshow::FilterClass(CLSID_LegacyAmFilterCategory, WriterInfo())};
}

}  // namespace

DSHOW_INPROC_SERVER(kClasses, Classes)
