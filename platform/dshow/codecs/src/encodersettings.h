// The encoder settings the ffdshow values carry between the host, the
// ffdshow object and the video compressors: where they live in the
// registry, their defaults and ranges, and which codec an id names.
#pragma once

#include <cstdint>

namespace dshow::codecs {

// HKCU keys: the codec and the rate settings, and the resize values.
inline constexpr const char* kCodecKey = "Software\\GNU\\ffdshow_enc";
inline constexpr const char* kResizeKey = "Software\\GNU\\ffdshow\\ffdshowenc";

struct EncoderSettings {
    int codecId = 10;        // "codecId"
    int width = 0;           // "resizeDx"; 0: the input's
    int height = 0;          // "resizeDy"
    int bitRateKbps = 2000;  // "bitrate"
    int keyInterval = 300;   // "keyInterval"
    int quantMin = 2;        // "quantMin"
    int quantMax = 31;       // "quantMax"

    bool operator==(const EncoderSettings&) const = default;
};

// What the registry holds; a missing or out-of-range value keeps its
// default.
EncoderSettings LoadEncoderSettings();
// False when the registry refused.
bool SaveEncoderSettings(const EncoderSettings& settings);

enum class Codec { kMjpeg, kMpeg1, kMpeg2, kMpeg4 };
// 8, 1, 49, 10; anything else is MPEG-4.
Codec CodecFromId(int codecId);
bool IsKnownCodecId(int codecId);
// The four-character code the compressor's output carries.
std::uint32_t CodecFourCC(Codec codec);
const char16_t* CodecName(Codec codec);

// Sides of 16 to 4096, even.
bool IsValidFrameSide(long side);

}  // namespace dshow::codecs
