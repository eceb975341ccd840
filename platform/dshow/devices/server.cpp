// The server of the simulated capture devices: their classes, and their
// entries in the video and audio input device categories with the values
// a device's property bag holds.
#include "capturesource.h"
#include "com/server.h"
#include "dshow/graph.h"
#include "dshow/inprocserver.h"
#include "dshow/filtermapper.h"
#include "dshow/simdevices.h"
#include "win32/guid.h"
#include "win32/strings.h"

namespace {

using namespace dshow::sim;

const com::ClassEntry kClasses[] = {
    {&CLSID_SimVideoCapture, CSimVideoCapture::CreateInstance},
    {&CLSID_SimAudioCapture, CSimAudioCapture::CreateInstance},
    {&CLSID_SimCrossbar, CSimCrossbar::CreateInstance},
    {&CLSID_SimTvTuner, CSimTvTuner::CreateInstance},
};

struct Device {
    const CLSID* clsid;
    const CLSID* category;
    const GUID* majorType;
    const char16_t* name;
    const char16_t* path;
};
// The crossbar and the tuner are found by the capture filter's mediums, in
// their own categories.
const Device kDevices[] = {
    {&CLSID_SimVideoCapture, &CLSID_VideoInputDeviceCategory, &MEDIATYPE_Video, kVideoDeviceName, kVideoDevicePath},
    {&CLSID_SimAudioCapture, &CLSID_AudioInputDeviceCategory, &MEDIATYPE_Audio, kAudioDeviceName, kAudioDevicePath},
    {&CLSID_SimCrossbar, &AM_KSCATEGORY_CROSSBAR, &MEDIATYPE_AnalogVideo, kCrossbarName, kVideoDevicePath},
    {&CLSID_SimTvTuner, &AM_KSCATEGORY_TVTUNER, &MEDIATYPE_AnalogVideo, kTunerName, kVideoDevicePath},
};

// Each device in its category, its property bag holding its class id and
// device path as well.
std::vector<dshow::ServerClass> Classes()
{
    std::vector<dshow::ServerClass> classes;
    for (const Device& d : kDevices) {
        dshow::RegFilterInfo info;
        info.clsid = *d.clsid;
        info.friendlyName = d.name;
        info.merit = MERIT_DO_NOT_USE;
        dshow::RegFilterPin pin;
        pin.name = *d.majorType == MEDIATYPE_AnalogVideo ? u"Analog Video" : u"Capture";
        pin.output = true;
        pin.mediaTypes = {{*d.majorType, GUID_NULL}};
        info.pins = {pin};
        dshow::ServerClass c = dshow::FilterClass(*d.category, info);
        c.entryValues = {{u"GUID", win32::ToUtf16(win32::GuidToString(*d.clsid))}, {u"DevicePath", d.path}};
        classes.push_back(c);
    }
    return classes;
}

}  // namespace

DSHOW_INPROC_SERVER(kClasses, Classes)
