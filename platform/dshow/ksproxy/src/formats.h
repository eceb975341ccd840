// Between a driver's data ranges and formats (kernel streaming) and media
// types (DirectShow). The records on both sides share their layouts: a
// video-info range holds a VIDEOINFOHEADER and a VIDEO_STREAM_CONFIG_CAPS, a
// data format is its 64-byte header followed by the format block.
#pragma once

#include <vector>

#include "dshow/mediatype.h"
#include "kernel/ks_media.h"

namespace dshow::ks {

// The media type a range stands for (its default format), and its
// capability record (VIDEO_STREAM_CONFIG_CAPS for video, AUDIO_STREAM_CONFIG_CAPS
// for audio; empty for others).
bool TypeFromRange(const KSDATARANGE& range, CMediaType* type);
std::vector<BYTE> CapsFromRange(const KSDATARANGE& range);

// The data format for a media type, and the media type of a data format.
std::vector<BYTE> FormatFromType(const AM_MEDIA_TYPE& type);
bool TypeFromFormat(const std::vector<BYTE>& format, CMediaType* type);

// Whether a type lies within a range: the same major type, subtype and
// format type (a range's null or wildcard GUIDs take any), and for video a
// size between the range's smallest and largest output on its granularity
// and a frame duration between its shortest and longest; for audio the
// channels, bits and rate within its limits.
bool TypeInRange(const AM_MEDIA_TYPE& type, const KSDATARANGE& range);

// The range narrowed to propose `type` to the driver's data intersection:
// for video the range's own record with the type's picture size and frame
// duration in its default format (depth and compression stay the range's,
// an uncompressed image size follows the size); for audio its limits set to
// the type's values.
std::vector<BYTE> RangeProposing(const AM_MEDIA_TYPE& type, const KSDATARANGE& range);

// The fields a driver may not change in a type it is asked for: the
// subtype, the picture size, the channels, bits and rate.
bool SameEssentials(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);

}  // namespace dshow::ks
