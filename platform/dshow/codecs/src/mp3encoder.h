// "MPEG Layer-3" on libavcodec's LAME encoder: PCM in, one MP3 frame per
// output sample. See dshow/codecs.h for what applications see.
#pragma once

#include <cstdint>
#include <vector>

#include "dshow/codecs.h"
#include "libavencoder.h"

namespace dshow::codecs {

class CMp3Encoder final : public CLibavEncoder {
public:
    static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr);

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;

    // PCM is gathered into whole frames: an input sample gives zero, one or
    // several output samples.
    HRESULT Receive(IMediaSample* pSample) override;
    // The frames still held go out before the end of the stream.
    HRESULT EndOfStream() override;
    HRESULT EndFlush() override;

    // The bit rate for a PCM format (bit/s).
    static int BitRateFor(int sampleRate, int channels);

private:
    explicit CMp3Encoder(IUnknown* pUnk);

    // Encodes the gathered frame (null: drains the encoder) and delivers
    // what comes out.
    HRESULT Encode(bool drain);
    void StampSample(IMediaSample* sample, const AVPacket& packet) override;

    // The run's state (m_csReceive held while running).
    int m_channels = 0;
    int m_filled = 0;                 // samples gathered in m_frame
    bool m_haveAnchor = false;
    REFERENCE_TIME m_anchor = 0;      // time of the run's first input sample
    long long m_samplesIn = 0;        // samples handed to the encoder so far
    long long m_samplesOut = 0;       // samples delivered so far
};

}  // namespace dshow::codecs
