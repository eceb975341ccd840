// A windowed control hosting an in-process OLE control the way a form
// designer's container does: the host is the control's client site and
// in-place site, and once the host's own window exists it activates the
// control in place there, so the control makes its window as a child of the
// host's and sees it as its owner. Methods and events go through the
// control's IDispatch (DefaultDispatch).
#pragma once

#include "com/dispatch.h"
#include "com/ole.h"
#include "vcl/controls.h"

class TOleControl : public TWinControl {
public:
    // Creates the control; a failure raises EOleSysError naming `name`.
    TOleControl(TComponent* owner, const CLSID& clsid, const char* name);
    ~TOleControl() override;

    IDispatch* DefaultDispatch() const { return dispatch_; }
    // The control's own window while it is active in place, else null.
    HWND ControlWindow() const;

protected:
    void CreateHandle() override;
    void DestroyHandle() override;
    void Resize() override;

private:
    class Site;
    void Deactivate();
    RECT ClientArea() const { return RECT{0, 0, ClientWidth(), ClientHeight()}; }

    Site* site_ = nullptr;
    IOleObject* ole_ = nullptr;
    IDispatch* dispatch_ = nullptr;
    bool active_ = false;
};
