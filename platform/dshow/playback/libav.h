// What the playback filters share on the FFmpeg libraries: their headers,
// owning pointers for their objects, and the media types of streams and
// codecs.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>

#include "dshow/mediatype.h"

namespace dshow::playback {

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct ResampleFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using ScalePtr = std::unique_ptr<SwsContext, ScaleFree>;
using ResamplePtr = std::unique_ptr<SwrContext, ResampleFree>;

inline constexpr AVRational kReferenceTimeBase = {1, 10000000};

// A stream's media type as the AVI file describes it (the format block is
// its strf: a bitmap or wave header with the codec's extra data after it);
// false for a stream the filters do not carry.
bool StreamMediaType(const AVStream* stream, CMediaType* type, LONG* bufferSize);

// The codec of a video or audio media type (AV_CODEC_ID_NONE when none),
// with its extra data and the parameters the format block gives.
AVCodecID VideoCodecOf(const CMediaType& type);
AVCodecID AudioCodecOf(const CMediaType& type);
// Codec parameters from a media type's format block; false when the block
// does not describe one.
bool FillCodecParameters(const CMediaType& type, AVCodecParameters* parameters);

// The uncompressed video subtypes the decoder gives and the renderers take.
bool IsUncompressedVideo(const GUID& subtype);

}  // namespace dshow::playback
