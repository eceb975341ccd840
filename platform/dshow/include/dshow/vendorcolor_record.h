// The wireless camera's colour setting record: the block that
// IVendorColorControl (dshow/vendorcolor.h) hands the camera, and the item-7
// block of the camera driver's custom property set. One layout for both
// sides; nothing here needs COM, so the driver includes this header alone.
//
// The record (20 bytes):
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

#include "win32/types.h"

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

inline constexpr ULONG QN_SETTING_GAMMA = 1;
inline constexpr ULONG QN_SETTING_HUE = 2;
inline constexpr ULONG QN_SETTING_SATURATION = 3;
inline constexpr ULONG QN_SETTING_SHARPNESS = 4;
inline constexpr ULONG QN_SETTING_CONTRAST = 5;
inline constexpr ULONG QN_SETTING_BRIGHTNESS = 6;
inline constexpr ULONG QN_SETTING_WHITEBALANCE = 13;
inline constexpr ULONG QN_SETTING_SENSOR_WIDTH = 17;
inline constexpr ULONG QN_SETTING_COUNT = 18;
