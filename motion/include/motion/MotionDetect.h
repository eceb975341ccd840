// Detector: the frame-tap filter of motion detection. An in-place transform
// on RGB24 video that leaves every frame as it is, hands each one to a host
// callback and keeps the latest in a named shared section that other
// processes can open.
//
// The host sets both callbacks through IMotionDetect before the graph
// connects the filter (the section is made at connection time, only when a
// connection callback is set). The connection callback gives the section's
// name; the sample callback's arguments are those of AlertRelay's
// dn_OnSample after the engine handle, the connection callback's first two
// those of dn_OnConnected.
#pragma once

#include "com/unknown.h"
#include "win32/bitmap.h"
#include "win32/guid.h"
#include "win32/types.h"

// {6E2F7A63-4767-4D91-9B79-65F2DD66F3DD}
DEFINE_GUID(CLSID_MotionDetect, 0x6E2F7A63, 0x4767, 0x4D91, 0x9B, 0x79, 0x65, 0xF2, 0xDD, 0x66, 0xF3, 0xDD);
// {BCE8CF52-5351-464F-B360-E84A41E3FCA4}
DEFINE_GUID(IID_IMotionDetect, 0xBCE8CF52, 0x5351, 0x464F, 0xB3, 0x60, 0xE8, 0x4A, 0x41, 0xE3, 0xFC, 0xA4);

inline constexpr const WCHAR* kMotionDetectName = u"_MotionDetect";

// Each frame: the section's copy of it (null when there is no section), the
// input's bitmap header, the start time in 100-ns units (0 when the sample
// has none), the context.
typedef void(WINAPI* OnSampleCallBack)(BYTE* frame, BITMAPINFOHEADER* header, LONGLONG start, void* context);
// Each pin connection: a copy of the input's bitmap header, its subtype, the
// context and the name of the section holding the latest frame.
typedef void(WINAPI* OnConnectedCallBack)(BITMAPINFOHEADER* header, GUID subtype, void* context,
                                          const char* sectionName);

struct IMotionDetect : IUnknown {
    // S_FALSE when header is null or the input is not connected.
    STDMETHOD(GetFormat)(BITMAPINFOHEADER* header, GUID* subtype) PURE;
    // A null callback stops the per-frame calls.
    STDMETHOD(SetOnSampleCallBack)(OnSampleCallBack callback, void* context) PURE;
    STDMETHOD(SetOnConnectedCallBack)(OnConnectedCallBack callback, void* context) PURE;
    // Copies the section (the latest frame) into destination when there is
    // one; S_OK in every case.
    STDMETHOD(CopyFrame)(BYTE* destination) PURE;

protected:
    ~IMotionDetect() = default;
};
