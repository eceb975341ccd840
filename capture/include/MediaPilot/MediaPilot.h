// MediaPilot's identity for its hosts: the class, its dispatch interface
// with the DISPIDs of its 68 methods, its event interface with the DISPIDs
// of its 5 events, the type library and the property page.
//
// Every method answers through its last long pointer parameter: 1 success,
// -1 failure (the overlay methods: an overlay id or a negative code;
// SetDefaultColorSpace: the device's own result code on failure;
// getRecShowSize: always -1). Events 1-4 fire inside the enumerating call;
// their long pointer points at the device's 16-byte class id while the
// event runs.
//
// Two arguments are null references: the class id of setVideoDevice,
// setAudioDevice, setVideoEncoder and setAudioEncoder is not read, so a host
// may pass none; and OnVideoCaptureError passes none. A typed by-reference
// slot refuses a null reference (E_POINTER), so the control takes anything
// for those class ids (its type information still calls them long*), and an
// event sink must take OnVideoCaptureError's second argument as VARIANT
// (VT_VARIANT), or the event never reaches it.
#pragma once

#include "com/dispatch.h"
#include "win32/guid.h"

DEFINE_GUID(LIBID_MEDIAPILOTLib, 0x4E6B2F49, 0xCBF9, 0x4E67, 0xB7, 0xA3, 0xFE, 0x85, 0x50, 0x9A, 0xDA, 0xD3);
DEFINE_GUID(DIID__DMediaPilot, 0x0DD416CC, 0x11DA, 0x4B83, 0x97, 0x0B, 0xD8, 0x04, 0xE6, 0xBE, 0x53, 0x04);
DEFINE_GUID(DIID__DMediaPilotEvents, 0xE88F2B70, 0xF436, 0x4D73, 0x8D, 0x95, 0x85, 0x6C, 0x5E, 0x82, 0x67, 0xAE);
DEFINE_GUID(CLSID_MediaPilot, 0xE41F4645, 0x76AF, 0x4F8F, 0x9C, 0x41, 0x28, 0xE0, 0xC5, 0xE3, 0x35, 0xF5);
DEFINE_GUID(CLSID_MediaPilotPropPage, 0x09AB8F00, 0x08A4, 0x48B7, 0xA9, 0xA9, 0x75, 0xA3, 0x19, 0x3E, 0x0B, 0x72);

namespace mediapilot {

inline constexpr const char* kProgId = "MEDIAPILOT.MediaPilotCtrl.1";
inline constexpr const char* kPropPageProgId = "MEDIAPILOT.MediaPilotPropPage.1";

// Methods of _DMediaPilot.
enum Dispid : DISPID {
    kGetChnnlMaxMin = 1,
    kGetChnl = 2,
    kGetCountryCode = 3,
    kSetChnl = 4,
    kPutCountryCode = 5,
    kPutAudioMono = 6,
    kGetAudioMono = 7,
    kPutAudioEnable = 8,
    kGetAudioEnable = 9,
    kInitPrvFilter = 10,
    kInitDsRec = 11,
    kInitDsPlayFile = 12,
    kPlayDsFile = 13,
    kPauseFilePlay = 14,
    kStopFilePlay = 15,
    kRunFilePlay = 16,
    kGetAvailableTVFormat = 17,
    kGetTVFormat = 18,
    kPutTVFormat = 19,
    kGetXbarPinCnt = 20,
    kRouteXbarPin = 21,
    kShowVideoWND = 22,
    kEnableOSDMenu = 23,
    kReleaseDS = 24,
    kResizeWindow = 25,
    kToPaint = 26,
    kEnableRecProc = 27,
    kGetDisplayVideoSize = 28,
    kGetRecShowSize = 29,
    kPutCompressQuality = 30,
    kPutDisplayVideoSize = 31,
    kPutRecShowSize = 32,
    kInitDShow = 33,
    kGetRecMixLevel = 34,
    kPutRecMixLevel = 35,
    kGetPlyFlDurTime = 36,
    kGetCurtPlyFlyPosTime = 37,
    kPutPlyFlPosTime = 38,
    kStillTapToDisk = 39,
    kGetVideoSourceSize = 40,
    kGetVideoQualityRange = 41,
    kSetVideoQuality = 42,
    kGetVideoQuality = 43,
    kDisableOSDMenu = 44,
    kSetCompressionFormat = 45,
    kSetTextOverlay = 46,
    kEnumVideoDevice = 47,
    kEnumAudioDevice = 48,
    kEnumVideoEncoder = 49,
    kEnumAudioEncoder = 50,
    kSetVideoDevice = 51,
    kSetAudioDevice = 52,
    kSetVideoEncoder = 53,
    kSetAudioEncoder = 54,
    kSetCapVideoFormat = 55,
    kSetCapAudioFormat = 56,
    kAddEffect = 57,
    kAttachText = 58,
    kSetPosition = 59,
    kShowEffect = 60,
    kHideEffect = 61,
    kSetAudioBitRate = 62,
    kSetVideoIFrameInterval = 63,
    kIsSignalChnl = 64,
    kGetAVIVideoSourceSize = 65,
    kDropExtraAudio = 66,
    kSetDefaultColorSpace = 67,
    kSetRecFrameRate = 68,
};

// Events of _DMediaPilotEvents.
enum EventDispid : DISPID {
    kOnEnumVideoDevice = 1,    // (BSTR name, long* class id, long 16, BSTR PID, BSTR VID)
    kOnEnumAudioDevice = 2,    // (BSTR name, long* class id, long 16, BSTR PID, BSTR VID)
    kOnEnumVideoEncoder = 3,   // (BSTR name, long* class id, long 16)
    kOnEnumAudioEncoder = 4,   // (BSTR name, long* class id, long 16)
    kOnVideoCaptureError = 5,  // (BSTR video device, null, 0)
};

}  // namespace mediapilot
