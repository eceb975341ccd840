// Kernel-streaming shapes that reach user mode: the property header, the
// mediums by which a device's filters (tuner, crossbar, capture) are joined,
// the categories those filters are registered in, the tuner property set
// with its status record, the analog media types on the joined pins and the
// crossbar's physical connector types.
#pragma once

#include <vector>

#include "com/unknown.h"
#include "dshow/interfaces.h"
#include "win32/guid.h"
#include "win32/kscommon.h"
#include "win32/types.h"

// KSIDENTIFIER, KSPROPERTY, KSPIN_MEDIUM, KSMULTIPLE_ITEM and the tuner property
// set come from win32/kscommon.h, shared with the kernel stand-in.
using REGPINMEDIUM = KSIDENTIFIER;

// Pins that share a medium are wired together in the device (same set, same
// id); flags do not take part in the match.
inline bool SameMedium(const KSPIN_MEDIUM& a, const KSPIN_MEDIUM& b) { return a.Set == b.Set && a.Id == b.Id; }

DEFINE_GUID(IID_IKsPin, 0xB61178D1, 0xA2D9, 0x11CF, 0x9E, 0x53, 0x00, 0xAA, 0x00, 0xA2, 0x16, 0xA1);

// The kernel-streaming side of a pin; only the mediums are offered here.
struct IKsPin : IUnknown {
    // A KSMULTIPLE_ITEM of KSPIN_MEDIUMs from CoTaskMemAlloc, freed by the
    // caller.
    STDMETHOD(KsQueryMediums)(KSMULTIPLE_ITEM** MediumList) PURE;

protected:
    ~IKsPin() = default;
};

// The categories of a device's upstream filters.
DEFINE_GUID(AM_KSCATEGORY_TVTUNER, 0xA799A800, 0xA46D, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0x24, 0x01, 0xDC, 0xD4);
DEFINE_GUID(AM_KSCATEGORY_CROSSBAR, 0xA799A801, 0xA46D, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0x24, 0x01, 0xDC, 0xD4);

// The analog signals between tuner, crossbar and capture filter.
DEFINE_GUID(MEDIATYPE_AnalogVideo, 0x0482DDE1, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65);
DEFINE_GUID(MEDIATYPE_AnalogAudio, 0x0482DEE1, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65);
DEFINE_GUID(MEDIASUBTYPE_AnalogVideo_PAL_B, 0x0482DDE5, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65);

// Analog video standards (tuner formats).
enum AnalogVideoStandard : LONG {
    AnalogVideo_None = 0x00000000,
    AnalogVideo_NTSC_M = 0x00000001,
    AnalogVideo_NTSC_M_J = 0x00000002,
    AnalogVideo_NTSC_433 = 0x00000004,
    AnalogVideo_PAL_B = 0x00000010,
    AnalogVideo_PAL_D = 0x00000020,
    AnalogVideo_PAL_G = 0x00000040,
    AnalogVideo_PAL_H = 0x00000080,
    AnalogVideo_PAL_I = 0x00000100,
    AnalogVideo_PAL_M = 0x00000200,
    AnalogVideo_PAL_N = 0x00000400,
    AnalogVideo_SECAM_B = 0x00001000,
    AnalogVideo_SECAM_L = 0x00020000,
};

// Physical connector types of crossbar pins.
enum PhysicalConnectorType : LONG {
    PhysConn_Video_Tuner = 1,
    PhysConn_Video_Composite = 2,
    PhysConn_Video_SVideo = 3,
    PhysConn_Video_VideoDecoder = 12,
    PhysConn_Audio_Tuner = 0x1000,
    PhysConn_Audio_Line = 0x1001,
    PhysConn_Audio_AudioDecoder = 0x1009,
};

namespace dshow {

// The mediums a pin offers (none when it is not a kernel-streaming pin).
std::vector<KSPIN_MEDIUM> PinMediums(IPin* pin);

// Completes a device's filters upstream of `filter` in `graph`, as a
// capture graph builder does: every unconnected input pin with mediums is
// connected to an output pin with the same medium, taken from a filter
// already in the graph, else from the first crossbar, then TV tuner, filter
// registered whose pin has it (made from its category entry's moniker, so
// with the entry's property bag; each entry made at most once per join;
// added under its friendly name); the filters so joined are completed in
// turn. The standard medium (KSMEDIUMSETID_Standard) joins nothing. S_OK
// when something was added or connected, S_FALSE when nothing was needed or
// found.
HRESULT JoinUpstreamByMedium(IFilterGraph* graph, IBaseFilter* filter);

}  // namespace dshow
