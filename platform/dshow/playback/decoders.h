// The playback decoders on libavcodec, both transform filters that give as
// many output samples as their codec makes (none while it fills its delay,
// several as it drains at the end of the stream).
//
// "Video Decoder": compressed video (any four-character code libavcodec
// decodes) into RGB24 (bottom-up), YUY2 or I420 frames of the input's size,
// offered in that order. An AVI file's packets carry times in decoding
// order and the codec gives its pictures in showing order, each when a
// later packet goes in: a picture is shown at the time of the packet that
// brought it out, less the pictures the codec holds back, and lasts a frame
// duration. Frames that end before the segment's start
// (decoded only to build the picture after a seek) are not passed on, nor
// those that start at or after the segment's stop.
//
// "Audio Decoder": compressed audio, and PCM that is not 16-bit, into
// 16-bit PCM of the same rate and at most two channels. Samples before the
// segment's start are cut off.
//
// A new segment or a flush empties the codec; end-of-stream drains it
// first.
#pragma once

#include <optional>

#include "dshow/transform.h"
#include "libav.h"

namespace dshow::playback {

// CLibavDecoder: what both decoders share — the codec opened for the input,
// each input sample sent to it as a packet, every frame it gives handed to
// DeliverFrame, the codec drained at the end of the stream and emptied by a
// flush or a new segment.
//
// A subclass must override
//   SetMediaType(PINDIR_INPUT)  open m_codec for the input type
//   DeliverFrame(frame)         convert and pass on one frame
//   DropConverter()             forget its converter (input disconnected)
//   StartAfresh(length)         forget where its timing stood (flush, new
//                               segment)
class CLibavDecoder : public CTransformFilter {
public:
    HRESULT BreakConnect(PIN_DIRECTION dir) override;
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    // Both empty the codec and start the subclass's timing afresh.
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

protected:
    CLibavDecoder(const char* name, REFCLSID clsid);
    // The decoder `make` gives, or null with *phr set: decoders do not
    // aggregate, and need their frame and packet.
    static CUnknown* Create(IUnknown* outer, HRESULT* phr, CLibavDecoder* (*make)());

    // Sends one packet (null: drain) and passes on the frames that come.
    HRESULT Decode(const AVPacket* packet);
    virtual HRESULT DeliverFrame(const AVFrame* frame) = 0;
    virtual void DropConverter() = 0;
    // Under the receive lock, once a flush or a new segment (with its
    // length, 0 for one with no stop) has emptied the codec.
    virtual void StartAfresh(std::optional<REFERENCE_TIME> segmentLength) = 0;

    // The streaming thread's, under the receive lock; set up while stopped.
    CodecPtr m_codec;
    FramePtr m_frame;
    PacketPtr m_packet;
};

class CVideoDecoder final : public CLibavDecoder {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;

private:
    CVideoDecoder();

    HRESULT DeliverFrame(const AVFrame* frame) override;
    void DropConverter() override;
    void StartAfresh(std::optional<REFERENCE_TIME> segmentLength) override;

    // The streaming thread's, under the receive lock; set up while stopped.
    ScalePtr m_scale;
    REFERENCE_TIME m_frameDuration = 0;
    REFERENCE_TIME m_nextStart = 0;  // the earliest the next frame may start (lowest: any)
    REFERENCE_TIME m_segmentLength = 0;  // frames from here on are past the stop; 0: no stop
    bool m_discontinuity = true;
};

class CAudioDecoder final : public CLibavDecoder {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;

private:
    CAudioDecoder();

    // Converts a frame to the output format and passes it on.
    HRESULT DeliverFrame(const AVFrame* frame) override;
    void DropConverter() override;
    void StartAfresh(std::optional<REFERENCE_TIME> segmentLength) override;
    HRESULT DeliverPcm(const BYTE* data, LONG bytes, REFERENCE_TIME start);

    ResamplePtr m_resample;
    int m_outChannels = 0;
    int m_rate = 0;
    REFERENCE_TIME m_nextStart = 0;
    bool m_discontinuity = true;
};

}  // namespace dshow::playback
