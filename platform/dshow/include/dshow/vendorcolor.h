// IVendorColorControl: the wireless camera's user-mode colour interface, a
// wrapper over the setting block (item 7) of its custom property set
// PROPSETID_QN_CAMERA. A capture filter of the camera gives it.
//
// The record is that block, one layout for both sides (20 bytes):
//   offset 0  Operation  32-bit: 0 read a setting, 1 set it, 2 load the
//                        sensor's defaults (brightness, contrast,
//                        saturation, hue)
//   offset 4  Index      32-bit: the setting, 1-18 (2 hue, 3 saturation,
//                        5 contrast, 6 brightness, ...)
//   offset 8  Value      32-bit, little-endian: a reader that takes 16 bits
//                        at offset 8 gets its low half, which holds every
//                        setting's value (each fits in 16 bits; the
//                        sensor width, item 17, is the largest)
//   offset 12 Reserved   two 32-bit words, 0
// Callers clear the record before filling it, so the value's high half and
// the reserved words go out as 0.
#pragma once

#include <cstddef>

#include "com/unknown.h"
#include "win32/guid.h"
#include "win32/types.h"

DEFINE_GUID(IID_IVendorColorControl, 0xFD3D6D9A, 0xBA19, 0x8B40, 0x6C, 0xB8, 0x00, 0xC0, 0x5C, 0xE6, 0x89, 0x40);

struct QN_CAMERA_SETTING {
    ULONG Operation;
    ULONG Index;
    LONG Value;
    ULONG Reserved[2];
};
static_assert(sizeof(QN_CAMERA_SETTING) == 20);
static_assert(offsetof(QN_CAMERA_SETTING, Value) == 8);

inline constexpr ULONG QN_SETTING_GET = 0;
inline constexpr ULONG QN_SETTING_SET = 1;
inline constexpr ULONG QN_SETTING_LOAD_DEFAULTS = 2;

inline constexpr ULONG QN_SETTING_HUE = 2;
inline constexpr ULONG QN_SETTING_SATURATION = 3;
inline constexpr ULONG QN_SETTING_SHARPNESS = 4;
inline constexpr ULONG QN_SETTING_CONTRAST = 5;
inline constexpr ULONG QN_SETTING_BRIGHTNESS = 6;
inline constexpr ULONG QN_SETTING_WHITEBALANCE = 13;
inline constexpr ULONG QN_SETTING_COUNT = 18;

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
