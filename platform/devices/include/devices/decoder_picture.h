// What a video decoder's picture controls do to the picture it sends, as
// its registers set them: the TV decoders behind the wireless bridge (SA7113,
// TVP5150) and the Lumacord bridge's front end (a decoder of the SA7113's
// register family at 0x48/0x4A). Each control is neutral at the register's
// power-on value, where the decoder sends the picture as it comes in:
//
// | control    | SA7113 family                        | TVP5150                          |
// |------------|--------------------------------------|----------------------------------|
// | brightness | 0x0A, unsigned, 0x80 neutral         | 0x09, unsigned, 0x80 neutral     |
// | contrast   | 0x0B, signed, 0x47 neutral (gain/71) | 0x0C, unsigned, 0x80 (gain/128)  |
// | saturation | 0x0C, signed, 0x40 neutral (gain/64) | 0x0A, unsigned, 0x80 (gain/128)  |
// | hue        | 0x0D, signed, 0 neutral, +-180 deg   | 0x0B, signed, 0 neutral, +-180   |
//
// Brightness adds (value - 0x80) to the luma; contrast scales the luma about
// black (16), a negative gain inverting it; saturation scales the chroma
// and hue turns it (a half turn at -128). The luma stays within 16-235 and
// the chroma within 16-240, as in the studio range the decoders send.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace devices {

struct DecoderPicture {
    double brightness = 0;  // added to the luma
    double contrast = 1;    // the luma's gain about black
    double saturation = 1;  // the chroma's gain
    double hue = 0;         // the chroma's turn, in radians
    bool Neutral() const { return brightness == 0 && contrast == 1 && saturation == 1 && hue == 0; }
    friend bool operator==(const DecoderPicture&, const DecoderPicture&) = default;
};

// The picture registers, and their power-on values, where each control is
// neutral.
inline constexpr std::uint8_t kSa7113BrightnessRegister = 0x0A, kSa7113ContrastRegister = 0x0B,
                              kSa7113SaturationRegister = 0x0C, kSa7113HueRegister = 0x0D;
inline constexpr std::uint8_t kTvp5150BrightnessRegister = 0x09, kTvp5150ContrastRegister = 0x0C,
                              kTvp5150SaturationRegister = 0x0A, kTvp5150HueRegister = 0x0B;
inline constexpr std::uint8_t kSa7113Brightness = 0x80, kSa7113Contrast = 0x47, kSa7113Saturation = 0x40,
                              kSa7113Hue = 0x00;
inline constexpr std::uint8_t kTvp5150Brightness = 0x80, kTvp5150Contrast = 0x80, kTvp5150Saturation = 0x80,
                              kTvp5150Hue = 0x00;

namespace detail {
inline double Signed(std::uint8_t v) { return static_cast<double>(static_cast<std::int8_t>(v)); }
inline constexpr double kHalfTurn = 3.14159265358979323846;
inline std::uint8_t Level(double v, double low, double high)
{
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, low, high)));
}
}  // namespace detail

inline DecoderPicture Sa7113Picture(std::uint8_t brightness, std::uint8_t contrast, std::uint8_t saturation,
                                    std::uint8_t hue)
{
    return {brightness - 128.0, detail::Signed(contrast) / kSa7113Contrast, detail::Signed(saturation) / kSa7113Saturation,
            detail::Signed(hue) * detail::kHalfTurn / 128};
}

inline DecoderPicture Tvp5150Picture(std::uint8_t brightness, std::uint8_t contrast, std::uint8_t saturation,
                                     std::uint8_t hue)
{
    return {brightness - 128.0, contrast / 128.0, saturation / 128.0, detail::Signed(hue) * detail::kHalfTurn / 128};
}

// A luma sample, and a pixel's chroma, as the decoder sends them.
inline std::uint8_t DecoderLuma(const DecoderPicture& p, std::uint8_t y)
{
    return detail::Level(16.0 + (y - 16.0) * p.contrast + p.brightness, 16, 235);
}
inline void DecoderChroma(const DecoderPicture& p, std::uint8_t& cb, std::uint8_t& cr)
{
    const double u = cb - 128.0, v = cr - 128.0, c = p.saturation * std::cos(p.hue), s = p.saturation * std::sin(p.hue);
    cb = detail::Level(128.0 + u * c - v * s, 16, 240);
    cr = detail::Level(128.0 + u * s + v * c, 16, 240);
}

// A packed YUY2 picture (Y0 Cb Y1 Cr), in place.
inline void ApplyDecoderPictureToYuy2(const DecoderPicture& p, std::uint8_t* data, std::size_t bytes)
{
    if (p.Neutral()) return;
    std::uint8_t luma[256];
    for (int y = 0; y < 256; ++y) luma[y] = DecoderLuma(p, static_cast<std::uint8_t>(y));
    const double c = p.saturation * std::cos(p.hue), s = p.saturation * std::sin(p.hue);
    for (std::size_t i = 0; i + 3 < bytes; i += 4) {
        data[i] = luma[data[i]];
        data[i + 2] = luma[data[i + 2]];
        const double u = data[i + 1] - 128.0, v = data[i + 3] - 128.0;
        data[i + 1] = detail::Level(128.0 + u * c - v * s, 16, 240);
        data[i + 3] = detail::Level(128.0 + u * s + v * c, 16, 240);
    }
}

}  // namespace devices
