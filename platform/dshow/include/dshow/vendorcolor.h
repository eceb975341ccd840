// IVendorColorControl: the wireless camera's user-mode colour interface, a
// wrapper over the setting block (item 7) of its custom property set
// PROPSETID_QN_CAMERA. A capture filter of the camera gives it.
//
// The record is that block, one layout for both sides: see
// dshow/vendorcolor_record.h.
#pragma once

#include "com/unknown.h"
#include "dshow/vendorcolor_record.h"
#include "win32/guid.h"
#include "win32/types.h"

DEFINE_GUID(IID_IVendorColorControl, 0xFD3D6D9A, 0xBA19, 0x8B40, 0x6C, 0xB8, 0x00, 0xC0, 0x5C, 0xE6, 0x89, 0x40);

struct IVendorColorControl : IUnknown {
    // The size of the record this device takes (20).
    STDMETHOD(GetSettingSize)(ULONG* pcbSetting) PURE;
    // The highest setting index (18).
    STDMETHOD(GetSettingCount)(ULONG* pcSettings) PURE;
    // Carries out the record's operation; a read fills its Value. The
    // record's size must be the device's.
    STDMETHOD(ColorSetting)(ULONG cbSetting, QN_CAMERA_SETTING* pSetting) PURE;

protected:
    ~IVendorColorControl() = default;
};
