// The video compressor on libavcodec: one frame in, one compressed frame
// out, the picture scaled to the output size on the way. See dshow/codecs.h
// for what applications see.
#pragma once

#include <deque>

#include "dshow/codecs.h"
#include "encodersettings.h"
#include "libavencoder.h"

struct SwsContext;

namespace dshow::codecs {

class CVideoEncoder final : public CLibavEncoder, public IVideoEncoderConfig {
public:
    // One implementation under each of its class ids.
    template <const CLSID* clsid>
    static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr)
    {
        return Create(pUnk, phr, *clsid);
    }
    ~CVideoEncoder() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
    HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    // A frame in gives the compressed frames the encoder has ready: one,
    // or none while it holds the frame back (MPEG-1 keeps one).
    HRESULT Receive(IMediaSample* pSample) override;
    // The frames held back go out before the end of the stream.
    HRESULT EndOfStream() override;

    // IVideoEncoderConfig
    STDMETHODIMP GetFrameSize(LONG* width, LONG* height) override;
    STDMETHODIMP SetFrameSize(LONG width, LONG height) override;
    STDMETHODIMP GetCodec(LONG* codecId) override;
    STDMETHODIMP SetCodec(LONG codecId) override;
    STDMETHODIMP GetBitRate(LONG* bitsPerSecond) override;
    STDMETHODIMP SetBitRate(LONG bitsPerSecond) override;
    STDMETHODIMP GetKeyFrameInterval(LONG* frames) override;
    STDMETHODIMP SetKeyFrameInterval(LONG frames) override;

private:
    CVideoEncoder(IUnknown* pUnk, REFCLSID clsid);
    static CUnknown* Create(IUnknown* pUnk, HRESULT* phr, REFCLSID clsid);

    // Takes what the registry says for every setting not set through the
    // interface (filter lock held).
    void ReadRegistry();
    // The output of the connected input: size, frame duration, codec.
    bool OutputFormat(const CMediaType& input, LONG* width, LONG* height, REFERENCE_TIME* frame) const;
    LONG MaxFrameBytes(LONG width, LONG height) const;
    void FreeEncoder();
    void BeginPacket(const AVPacket& packet, REFERENCE_TIME** start, REFERENCE_TIME** stop) override;
    void StampSample(IMediaSample* sample, const AVPacket& packet) override;

    // Settings, under m_csFilter. Set through the interface they win over
    // the registry.
    EncoderSettings m_registry;
    LONG m_codecId = 0;  // 0: the registry's
    LONG m_width = 0;    // 0: the registry's or the input's
    LONG m_height = 0;
    LONG m_bitRate = 0;  // bit/s; 0: the registry's
    LONG m_keyInterval = 0;

    // The rest of the run's encoder, made by StartStreaming (streaming
    // thread while running, m_csReceive held).
    SwsContext* m_scaler = nullptr;
    int m_inputFormat = -1;     // the input's pixel format
    bool m_swapChroma = false;  // YV12: V before U
    REFERENCE_TIME m_frameDuration = 400000;
    long long m_lastPts = -1;
    // The frames in the encoder, with what their output samples carry.
    struct InFlight {
        long long pts;
        bool timed;
        REFERENCE_TIME start, stop;
        bool discontinuity;
    };
    std::deque<InFlight> m_inFlight;
    InFlight m_delivering{};  // the frame of the packet going out
};

}  // namespace dshow::codecs
