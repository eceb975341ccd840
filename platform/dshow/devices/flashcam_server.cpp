// The server of the simulated Lumacord capture device with its flash
// camera: its class, and its entry in the video input device category with
// the values a device's property bag holds.
#include "bulkcapture.h"
#include "com/server.h"
#include "dshow/filtermapper.h"
#include "dshow/inprocserver.h"
#include "dshow/simbulkdevice.h"
#include "win32/guid.h"
#include "win32/strings.h"

namespace {

using namespace dshow::sim;

const com::ClassEntry kClasses[] = {
    {&CLSID_SimBulkCapture, CSimBulkCapture::CreateInstance},
};

std::vector<dshow::ServerClass> Classes()
{
    dshow::RegFilterInfo info;
    info.clsid = CLSID_SimBulkCapture;
    info.friendlyName = kBulkDeviceName;
    info.merit = MERIT_DO_NOT_USE;
    dshow::RegFilterPin pin;
    pin.name = u"Raw";
    pin.output = true;
    pin.mediaTypes = {{MEDIATYPE_Video, MEDIASUBTYPE_RAW8}};
    info.pins = {pin};
    dshow::ServerClass c = dshow::FilterClass(CLSID_VideoInputDeviceCategory, info);
    c.entryValues = {{u"GUID", win32::ToUtf16(win32::GuidToString(CLSID_SimBulkCapture))},
                     {u"DevicePath", kBulkDevicePath}};
    return {c};
}

}  // namespace

DSHOW_INPROC_SERVER(kClasses, Classes)
