/*
 * Wraps the control for forms: the constructor creates it in-process and keeps its IDispatch, and
 * the methods forward their arguments by dispatch id. COM failures raise an exception through
 * Check, while device failures come back only in `status`.
 */
#include "qnio/QNIOControl.h"

#include "com/objbase.h"
#include "vcl/sysutils.h"

namespace {

// A failed call of the control raises EOleSysError saying which.
void Check(HRESULT hr, const char* what) { OleCheck(hr, "QNIOControl", what); }

}  // namespace

TQNIOControl::TQNIOControl(TComponent* owner) : TComponent(owner)
{
    void* p = nullptr;
    // Throws on failure, before dispatch_ is set. The destructor doesn't run for a half-built
    // object, and there is no reference to release.
    Check(CoCreateInstance(CLSID_QNIOControl, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p), "creating the control");
    dispatch_ = static_cast<IDispatch*>(p);
}

TQNIOControl::~TQNIOControl()
{
    if (dispatch_) dispatch_->Release();
}

void TQNIOControl::ReleaseDevice() { Check(com::CallMethod(dispatch_, qnio::kReleaseDevice, {}), "ReleaseDevice"); }

// Addresses make by-reference arguments, which the control fills in directly. Their order and
// types must match the server's table: three shorts, then the long status.
void TQNIOControl::Get(DISPID id, SHORT& first, SHORT& second, SHORT& third, LONG& status)
{
    Check(com::CallMethod(dispatch_, id, {&first, &second, &third, &status}), "a get call");
}

// The three values go by value and only the status by address, as the set entries expect.
void TQNIOControl::Set(DISPID id, SHORT first, SHORT second, SHORT third, LONG& status)
{
    Check(com::CallMethod(dispatch_, id, {first, second, third, &status}), "a set call");
}

void TQNIOControl::GetVendorMode(SHORT& a, SHORT& b, SHORT& c, LONG& s) { Get(qnio::kGetVendorMode, a, b, c, s); }
void TQNIOControl::SetVendorMode(SHORT a, SHORT b, SHORT c, LONG& s) { Set(qnio::kSetVendorMode, a, b, c, s); }
void TQNIOControl::GetVendorDir(SHORT& a, SHORT& b, SHORT& c, LONG& s) { Get(qnio::kGetVendorDir, a, b, c, s); }
void TQNIOControl::SetVendorDir(SHORT a, SHORT b, SHORT c, LONG& s) { Set(qnio::kSetVendorDir, a, b, c, s); }
void TQNIOControl::GetVendorLevel(SHORT& a, SHORT& b, SHORT& c, LONG& s) { Get(qnio::kGetVendorLevel, a, b, c, s); }
void TQNIOControl::SetVendorLevel(SHORT a, SHORT b, SHORT c, LONG& s) { Set(qnio::kSetVendorLevel, a, b, c, s); }

void TQNIOControl::InitializeVideoDevice(LONG vendorId, LONG productId, LONG& status)
{
    // Success is status 1 here, unlike the get and set calls, where it is 0.
    Check(com::CallMethod(dispatch_, qnio::kInitializeVideoDevice, {vendorId, productId, &status}),
          "InitializeVideoDevice");
}

void TQNIOControl::SetDefaultColorSpace(SHORT& brightness, SHORT& hue, SHORT& contrast, SHORT& saturation,
                                        LONG& status)
{
    Check(com::CallMethod(dispatch_, qnio::kSetDefaultColorSpace, {&brightness, &hue, &contrast, &saturation, &status}),
          "SetDefaultColorSpace");
}
