// Video frames as the screen shows them: the uncompressed types the video
// renderer takes, turned into 32-bit pixels (blue, green, red, unused) with
// rows top-down, for a window's drawing surface.
#pragma once

#include <cstdint>
#include <vector>

#include "dshow/mediatype.h"

namespace dshow::renderers {

// Whether the renderer can show frames of this type: a video-info (or
// video-info 2) format with a positive width, a height other than 0, and
// one of RGB24, RGB32, RGB565, RGB555, YUY2, UYVY, I420, IYUV, YV12.
bool IsDisplayable(const AM_MEDIA_TYPE& type);

// The frame's width and height (absolute) for a displayable type.
bool FrameSize(const AM_MEDIA_TYPE& type, int* width, int* height);

// Bytes a whole frame of the type holds.
size_t FrameBytes(const AM_MEDIA_TYPE& type);

// Converts one frame (YUV with the BT.601 video-range equations); false
// when the type is not displayable or the data is shorter than a frame.
bool ToScreenPixels(const AM_MEDIA_TYPE& type, const BYTE* data, size_t size, std::vector<std::uint32_t>* pixels);

}  // namespace dshow::renderers
