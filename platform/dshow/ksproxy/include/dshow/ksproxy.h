// The kernel-streaming proxy: a stream-class device, started by the kernel
// stand-in's loader, shown to DirectShow as a capture filter (CLSID_KsProxy).
//
// Each stream the driver gives that flows out is an output pin, in the
// driver's order, named after its pin name ("Capture", "Preview", "Still",
// else "Pin <n>"); each stream that flows in is an input pin after them,
// answering its mediums (IKsPin) and carrying no samples. The pin's types are the driver's data ranges; a type is
// taken only when the driver's data intersection, asked with the range
// narrowed to it, answers the same subtype and size, and the stream is
// opened with the driver's format when the pin connects (closed when it
// disconnects). IAMStreamConfig sets the format while stopped; a connected
// pin reconnects with it. IKsPropertySet on a pin answers its category
// (AMPROPSETID_Pin) and passes any other set to the stream.
//
// While the graph is paused or running a connected pin keeps as many reads
// queued with the driver as the allocator has buffers; each completed read
// becomes one sample: the driver's bytes, its time stamps when valid, the
// picture number as media times, its discontinuity and splice point flags.
// A slow graph loses the oldest completed reads, never the newest, and the
// first sample after a loss is a discontinuity. The filter gives the driver
// a master clock that runs while the graph runs.
//
// The filter's IKsPropertySet passes any set to the device (the property
// is the set, id and instance data; the data is apart), and
// IAMVideoProcAmp uses the driver's picture set (its ranges and defaults
// from the set's basic support) when the driver has it: E_PROP_SET_UNSUPPORTED
// when it does not. IAMCameraControl and IAMVideoControl likewise stand on
// the camera-control and video-control sets, offered only where the driver
// has them.
//
// A device that fails a read with STATUS_DEVICE_NOT_CONNECTED (pulled out)
// gives EC_DEVICE_LOST once and its pins deliver nothing more.
//
// The same class is the device's crossbar and TV tuner, which the driver
// registers as filters without kernel-streaming pins of their own: loaded
// with a device path of the crossbar or tuner category, it has their analog
// pins (each answering its medium through IKsPin, no samples) and
// IAMCrossbar over the crossbar property set or IAMTVTuner over the tuner
// property set; JoinUpstreamByMedium joins tuner, crossbar and capture
// filter by those mediums. Every output pin answers its stream's mediums
// too (the standard medium where the driver gives none).
#pragma once

#include <memory>

#include "dshow/interfaces.h"
#include "win32/guid.h"
#include "win32/types.h"

namespace kernel {
class StreamDevice;
}
struct DEVICE_OBJECT;
class CUnknown;
struct IUnknown;

DEFINE_GUID(CLSID_KsProxy, 0x6A52659A, 0xBA2A, 0x4DC8, 0xAD, 0xAC, 0x4B, 0xA3, 0xCE, 0x7F, 0xDE, 0x61);

namespace dshow::ks {

// A capture filter over `device` (which it keeps while it lives), with a
// reference for the caller.
HRESULT CreateProxyFilter(std::shared_ptr<kernel::StreamDevice> device, IBaseFilter** filter);
// The device's filter found through kernel-streaming category `category`:
// KSCATEGORY_CROSSBAR gives its crossbar, KSCATEGORY_TVTUNER its TV tuner
// (VFW_E_NO_CAPTURE_HARDWARE unless the driver registered that filter for
// `physicalDevice`, the device as its bus shows it), any other the capture
// filter.
HRESULT CreateProxyFilter(std::shared_ptr<kernel::StreamDevice> device, DEVICE_OBJECT* physicalDevice,
                          const GUID& category, IBaseFilter** filter);

// CLSID_KsProxy's creation function (its server, dshow_ksproxy): a filter
// without pins until IPersistPropertyBag::Load names its device (a device
// moniker's bag, see dshow/ksdevices.h).
CUnknown* CreateProxyFilterInstance(IUnknown* outer, HRESULT* phr);

}  // namespace dshow::ks
