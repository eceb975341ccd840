// CLibavEncoder: what the installed compressors on libavcodec share — the
// encoder of one run (context, frame, packet), its output buffers, and the
// packets it makes going downstream one output sample each.
//
// Use cases: the video compressors and "MPEG Layer-3".
//
// A subclass must override
//   StampSample(sample, packet)  the times and flags of the sample a
//                                packet went into
// and may override BeginPacket (for each packet before its buffer is asked
// for: the times to ask with; default: none).
#pragma once

#include "dshow/transform.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace dshow::codecs {

class CLibavEncoder : public CTransformFilter {
public:
    CLibavEncoder(const char* name, IUnknown* pUnk, REFCLSID clsid);
    ~CLibavEncoder() override;

protected:
    // Makes the context, frame and packet for `codec`; false (and none of
    // them) when memory ran out.
    bool AllocateCodec(const AVCodec* codec);
    void FreeCodec();
    // At least `buffers` output buffers of at least `bytes` each.
    static HRESULT SetBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop, LONG buffers, LONG bytes);
    // Takes every packet the encoder has ready and delivers each in an
    // output sample of its own.
    HRESULT DeliverPackets();

    virtual void BeginPacket(const AVPacket& packet, REFERENCE_TIME** start, REFERENCE_TIME** stop);
    virtual void StampSample(IMediaSample* sample, const AVPacket& packet) = 0;

    // The encoder of one run (streaming thread while running, m_csReceive
    // held).
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

}  // namespace dshow::codecs
