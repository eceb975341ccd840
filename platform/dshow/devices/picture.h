// The pictures of the simulated video source.
#pragma once

#include "win32/guid.h"
#include "win32/types.h"

namespace dshow::sim {

struct Rgb {
    BYTE r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The background of camera 0-3 (-1: no single camera selected).
Rgb CameraBackground(int camera);
// The camera's number, and the moving bar.
inline constexpr Rgb kFigureColour{255, 224, 0};
inline constexpr Rgb kBarColour{255, 255, 255};

// Where the moving bar starts in frame `index` of a picture `width` wide,
// and how wide it is.
LONG BarLeft(LONGLONG index, LONG width);
LONG BarWidth(LONG width);

// The sensor's picture controls (0-255), and their defaults, at which the
// picture is as designed: brightness shifts the luma, contrast scales it,
// saturation scales the chroma and hue turns it (a full turn over 256).
struct PictureControls {
    LONG brightness = 128, contrast = 128, saturation = 128, hue = 0;
    LONG defaultBrightness = 128, defaultContrast = 128, defaultSaturation = 128, defaultHue = 0;
    bool AtDefaults() const
    {
        return brightness == defaultBrightness && contrast == defaultContrast && saturation == defaultSaturation &&
               hue == defaultHue;
    }
};

// A colour as the sensor gives it under `controls`.
Rgb Adjusted(Rgb colour, const PictureControls& controls);

// Paints frame `index` showing `camera` into `data`, laid out as the
// subtype is: YUY2 top-down, I420 top-down planes Y, U, V, RGB24 bottom-up
// rows padded to 4 bytes (BGR). Colours are BT.601 studio range in YUV,
// as the picture controls make them.
void PaintFrame(const GUID& subtype, LONG width, LONG height, LONGLONG index, int camera,
                const PictureControls& controls, BYTE* data);

}  // namespace dshow::sim
