// QNIOControl: the capture device's general-purpose I/O lines, as an
// in-process control called through its dispatch interface, and the
// wrapper that forms host it with.
//
// Methods by DISPID (the wrapper's names):
//    1 ReleaseDevice()
//    2 GetVendorMode(short&, short&, short&, long& status)
//    3 SetVendorMode(short, short, short, long& status)
//    4 GetVendorDir / 5 SetVendorDir, 6 GetVendorLevel / 7 SetVendorLevel: the same
//   10 InitializeVideoDevice(long vendorId, long productId, long& status)
//   11 SetDefaultColorSpace(short& brightness, short& hue, short& contrast,
//                           short& saturation, long& status)
//
// Status: InitializeVideoDevice gives 1 when a device with those ids was
// opened, else 0. The other calls give 0 for success, else
// kStatusNotOpened (no device opened), kStatusNotConnected (the device is
// gone) or kStatusTransferFailed (the device refused the request); a failed
// get leaves its values as they were.
#pragma once

#include "com/dispatch.h"
#include "vcl/classes.h"
#include "win32/guid.h"

DEFINE_GUID(CLSID_QNIOControl, 0x8AF6A1B7, 0xC143, 0x4B4C, 0x86, 0xA0, 0x51, 0xDA, 0x34, 0x58, 0xB4, 0x23);
DEFINE_GUID(DIID__DQNIOControl, 0x218FCA3F, 0x1AE2, 0x43A9, 0x9F, 0xF4, 0x04, 0x5D, 0xAF, 0xD4, 0x22, 0x22);

namespace qnio {

inline constexpr DISPID kReleaseDevice = 1;
inline constexpr DISPID kGetVendorMode = 2;
inline constexpr DISPID kSetVendorMode = 3;
inline constexpr DISPID kGetVendorDir = 4;
inline constexpr DISPID kSetVendorDir = 5;
inline constexpr DISPID kGetVendorLevel = 6;
inline constexpr DISPID kSetVendorLevel = 7;
inline constexpr DISPID kInitializeVideoDevice = 10;
inline constexpr DISPID kSetDefaultColorSpace = 11;

inline constexpr LONG kStatusNotOpened = 21;
inline constexpr LONG kStatusTransferFailed = 31;
inline constexpr LONG kStatusNotConnected = 1167;

inline constexpr const char* kProgId = "QNIOCONTROL.QNIOControlCtrl.1";

}  // namespace qnio

// The control on a form: made by class id when the form is made (the
// calling thread must have COM initialised); EOleSysError when it cannot
// be made or a call fails at the COM level.
class TQNIOControl : public TComponent {
public:
    explicit TQNIOControl(TComponent* owner);
    ~TQNIOControl() override;

    void ReleaseDevice();
    void GetVendorMode(SHORT& first, SHORT& second, SHORT& third, LONG& status);
    void SetVendorMode(SHORT first, SHORT second, SHORT third, LONG& status);
    void GetVendorDir(SHORT& first, SHORT& second, SHORT& third, LONG& status);
    void SetVendorDir(SHORT first, SHORT second, SHORT third, LONG& status);
    void GetVendorLevel(SHORT& first, SHORT& second, SHORT& third, LONG& status);
    void SetVendorLevel(SHORT first, SHORT second, SHORT third, LONG& status);
    void InitializeVideoDevice(LONG vendorId, LONG productId, LONG& status);
    void SetDefaultColorSpace(SHORT& brightness, SHORT& hue, SHORT& contrast, SHORT& saturation, LONG& status);

    IDispatch* ControlInterface() const { return dispatch_; }

private:
    void Get(DISPID id, SHORT& first, SHORT& second, SHORT& third, LONG& status);
    void Set(DISPID id, SHORT first, SHORT second, SHORT third, LONG& status);

    IDispatch* dispatch_ = nullptr;
};
