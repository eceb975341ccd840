/*
 * Encodes 16-bit PCM to MP3 through libmp3lame inside a transform filter. GetMediaType derives the
 * output type from the connected input, and CheckTransform holds both sides to the same rate and
 * channel count. StartStreaming has to open the encoder before Receive takes samples; Receive then
 * splits the interleaved PCM into the planes of m_frame, and Encode sends each gathered frame and
 * has the ready packets delivered. Output times are the start of the run's first input sample plus
 * a running count of samples, so later input times have no effect on them.
 */
#include "mp3encoder.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace dshow::codecs {

namespace {

constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x55;
constexpr LONG kOutputBuffer = 8192;  // beyond the largest MP3 frame

#pragma pack(push, 1)
struct MPEGLAYER3WAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD wID;
    DWORD fdwFlags;
    WORD nBlockSize;
    WORD nFramesPerBlock;
    WORD nCodecDelay;
};
#pragma pack(pop)
// The packed fields add up to 18 + 2 + 4 + 2 + 2 + 2 = 30 bytes. Without the packing the DWORD's
// alignment would pad the struct to 32, and cbSize, derived from its size, would be wrong.
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30);
constexpr WORD MPEGLAYER3_ID_MPEG = 1;

bool IsLameRate(DWORD rate)
{
    for (DWORD r : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u})
        if (r == rate) return true;
    return false;
}

// The result points into mt's own format block and lives no longer than that block. The size is
// tested before the cast so that no header field is read past the end of a short block.
const WAVEFORMATEX* WaveFormat(const CMediaType& mt)
{
    if (mt.formattype != FORMAT_WaveFormatEx || mt.pbFormat == nullptr || mt.cbFormat < sizeof(WAVEFORMATEX))
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
}

}  // namespace

CUnknown* CMp3Encoder::CreateInstance(IUnknown* pUnk, HRESULT* phr)
{
    auto* encoder = new (std::nothrow) CMp3Encoder(pUnk);
    if (encoder == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return encoder;
}

CMp3Encoder::CMp3Encoder(IUnknown* pUnk) : CLibavEncoder("MPEG Layer-3", pUnk, CLSID_MpegLayer3Encoder) {}

// Mono gets half the stereo rate: 44100 Hz stereo gives 128000, 22050 Hz mono gives 64000 / 2 =
// 32000. GetMediaType and StartStreaming both ask here, which keeps the announced rate and the
// encoder's the same.
int CMp3Encoder::BitRateFor(int sampleRate, int channels)
{
    int stereo = sampleRate >= 32000 ? 128000 : sampleRate >= 16000 ? 64000 : 32000;
    return channels >= 2 ? stereo : stereo / 2;
}

HRESULT CMp3Encoder::CheckInputType(const CMediaType* mtIn)
{
    if (mtIn == nullptr || mtIn->majortype != MEDIATYPE_Audio || mtIn->subtype != MEDIASUBTYPE_PCM)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const WAVEFORMATEX* wfx = WaveFormat(*mtIn);
    // Receive steps through the data at 2 bytes per channel without gaps, so the block align must
    // be exactly that: 2 for mono, 4 for stereo.
    if (wfx == nullptr || wfx->wFormatTag != WAVE_FORMAT_PCM || wfx->wBitsPerSample != 16 || wfx->nChannels < 1 ||
        wfx->nChannels > 2 || wfx->nBlockAlign != wfx->nChannels * 2 || !IsLameRate(wfx->nSamplesPerSec))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

// One type is offered, at position 0. It is built from the input's rate and channels, hence the
// failure while the input is not connected.
HRESULT CMp3Encoder::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    if (pMediaType == nullptr) return E_POINTER;
    if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
    const WAVEFORMATEX* in = WaveFormat(m_pInput->CurrentMediaType());
    if (in == nullptr) return E_UNEXPECTED;
    int bitRate = BitRateFor(static_cast<int>(in->nSamplesPerSec), in->nChannels);
    // An MP3 frame holds 1152 samples at 32000 Hz and above, and 576 at the lower rates.
    int frameSize = in->nSamplesPerSec >= 32000 ? 1152 : 576;

    MPEGLAYER3WAVEFORMAT mp3{};
    mp3.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
    mp3.wfx.nChannels = in->nChannels;
    mp3.wfx.nSamplesPerSec = in->nSamplesPerSec;
    mp3.wfx.nAvgBytesPerSec = static_cast<DWORD>(bitRate / 8);
    mp3.wfx.nBlockAlign = 1;
    mp3.wfx.wBitsPerSample = 0;
    mp3.wfx.cbSize = sizeof mp3 - sizeof(WAVEFORMATEX);
    mp3.wID = MPEGLAYER3_ID_MPEG;
    // Bytes in one frame, rounded down: 44100 Hz stereo gives 1152 / 8 * 128000 / 44100 = 417.
    // Dividing by 8 first loses nothing, since 1152 and 576 are both multiples of 8.
    mp3.nBlockSize = static_cast<WORD>(frameSize / 8 * bitRate / static_cast<int>(in->nSamplesPerSec));
    mp3.nFramesPerBlock = 1;

    pMediaType->InitMediaType();
    pMediaType->SetType(&MEDIATYPE_Audio);
    pMediaType->SetSubtype(&MEDIASUBTYPE_MP3);
    pMediaType->SetFormatType(&FORMAT_WaveFormatEx);
    pMediaType->SetSampleSize(1);
    pMediaType->SetTemporalCompression(FALSE);
    if (!pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&mp3), sizeof mp3)) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT CMp3Encoder::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    HRESULT hr = CheckInputType(mtIn);
    if (hr != S_OK) return hr;
    if (mtOut == nullptr || mtOut->majortype != MEDIATYPE_Audio || mtOut->subtype != MEDIASUBTYPE_MP3)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // CheckInputType has accepted this type, so its format is readable and the pointer is not
    // null.
    const WAVEFORMATEX* in = WaveFormat(*mtIn);
    const WAVEFORMATEX* out = WaveFormat(*mtOut);
    // No step of the encoder resamples or mixes channels, so the output must keep both values of
    // the input.
    if (out == nullptr || out->wFormatTag != WAVE_FORMAT_MPEGLAYER3 || out->nChannels != in->nChannels ||
        out->nSamplesPerSec != in->nSamplesPerSec)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CMp3Encoder::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop)
{
    if (pAllocator == nullptr || pprop == nullptr) return E_POINTER;
    if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
    return SetBufferSize(pAllocator, pprop, 16, kOutputBuffer);
}

// The context's fields must be filled before avcodec_open2, which reads them and settles
// frame_size. The frame's buffers are sized from frame_size and so can only come after it.
HRESULT CMp3Encoder::StartStreaming()
{
    FreeCodec();
    const WAVEFORMATEX* in = WaveFormat(m_pInput->CurrentMediaType());
    if (in == nullptr) return E_UNEXPECTED;
    const AVCodec* lame = avcodec_find_encoder_by_name("libmp3lame");
    if (lame == nullptr) return E_FAIL;
    if (!AllocateCodec(lame)) return E_OUTOFMEMORY;
    m_channels = in->nChannels;
    // Planar samples: each channel has a plane of its own, which is why Receive writes to data[c].
    m_context->sample_fmt = AV_SAMPLE_FMT_S16P;
    m_context->sample_rate = static_cast<int>(in->nSamplesPerSec);
    av_channel_layout_default(&m_context->ch_layout, m_channels);
    m_context->bit_rate = BitRateFor(m_context->sample_rate, m_channels);
    // One tick is one sample, so pts and packet durations are plain sample counts in Encode and
    // StampSample.
    m_context->time_base = AVRational{1, m_context->sample_rate};
    if (avcodec_open2(m_context, lame, nullptr) < 0) {
        FreeCodec();
        return E_FAIL;
    }
    m_frame->format = AV_SAMPLE_FMT_S16P;
    m_frame->nb_samples = m_context->frame_size;
    m_frame->sample_rate = m_context->sample_rate;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout) < 0 ||
        av_frame_get_buffer(m_frame, 0) < 0) {
        FreeCodec();
        return E_OUTOFMEMORY;
    }
    m_filled = 0;
    m_haveAnchor = false;
    m_anchor = 0;
    m_samplesIn = 0;
    m_samplesOut = 0;
    return S_OK;
}

HRESULT CMp3Encoder::StopStreaming()
{
    FreeCodec();
    return S_OK;
}

// Samples that do not fill a frame wait in m_frame for the next call. With frames of 1152, a first
// input of 4410 samples sends three frames (3456) and leaves 954 waiting.
HRESULT CMp3Encoder::Receive(IMediaSample* pSample)
{
    if (m_context == nullptr) return E_UNEXPECTED;
    BYTE* data = nullptr;
    HRESULT hr = pSample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    LONG length = pSample->GetActualDataLength();
    if (!m_haveAnchor) {
        REFERENCE_TIME start = 0, stop = 0;
        m_anchor = SUCCEEDED(pSample->GetTime(&start, &stop)) ? start : 0;
        m_haveAnchor = true;
    }
    const auto* pcm = reinterpret_cast<const std::int16_t*>(data);
    long samples = length / (2 * m_channels);
    for (long i = 0; i < samples; ++i) {
        // The encoder may still hold the buffers of the frame sent last; writing into them would
        // change audio it has yet to encode. The check is needed once per frame, before its first
        // value.
        if (m_filled == 0 && av_frame_make_writable(m_frame) < 0) return E_OUTOFMEMORY;
        for (int c = 0; c < m_channels; ++c) {
            std::int16_t value;
            std::memcpy(&value, pcm + i * m_channels + c, sizeof value);
            reinterpret_cast<std::int16_t*>(m_frame->data[c])[m_filled] = value;
        }
        if (++m_filled == m_context->frame_size) {
            hr = Encode(false);
            if (FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

HRESULT CMp3Encoder::Encode(bool drain)
{
    int rc;
    if (drain) {
        rc = avcodec_send_frame(m_context, nullptr);
    } else {
        // Receive sends full frames, so a short one comes from EndOfStream. With 954 of 1152
        // samples gathered, 198 samples, or 396 bytes, are cleared in each channel.
        if (m_filled < m_context->frame_size && !(m_context->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
            // A last short frame is made whole with silence.
            for (int c = 0; c < m_channels; ++c)
                std::memset(reinterpret_cast<std::int16_t*>(m_frame->data[c]) + m_filled, 0,
                            static_cast<size_t>(m_context->frame_size - m_filled) * 2);
            m_filled = m_context->frame_size;
        }
        m_frame->nb_samples = m_filled;
        m_frame->pts = m_samplesIn;
        m_samplesIn += m_filled;
        rc = avcodec_send_frame(m_context, m_frame);
        m_filled = 0;
    }
    // AVERROR_EOF says that the encoder was drained before, which is not counted as a failure.
    if (rc < 0 && rc != AVERROR_EOF) return E_FAIL;
    return DeliverPackets();
}

void CMp3Encoder::StampSample(IMediaSample* sample, const AVPacket& packet)
{
    // The frames follow each other from the run's first sample.
    long long duration = packet.duration > 0 ? packet.duration : m_context->frame_size;
    // Both times are worked out from the total count, so rounding does not add up. At 44100 Hz the
    // third frame of 1152 stops at 783673, where three rounded durations of 261224 would give
    // 783672, and each stop equals the next start.
    REFERENCE_TIME start = m_anchor + m_samplesOut * 10000000LL / m_context->sample_rate;
    REFERENCE_TIME stop = m_anchor + (m_samplesOut + duration) * 10000000LL / m_context->sample_rate;
    m_samplesOut += duration;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
}

HRESULT CMp3Encoder::EndOfStream()
{
    if (m_context != nullptr) {
        // The partial frame must go in before the drain, because a drained encoder takes no more
        // frames. Results are ignored so that the end of the stream is passed on even after a
        // failure.
        if (m_filled > 0) Encode(false);
        Encode(true);
    }
    return CTransformFilter::EndOfStream();
}

HRESULT CMp3Encoder::EndFlush()
{
    // Samples gathered before the flush must not share a frame with those that come after it.
    m_filled = 0;
    return CTransformFilter::EndFlush();
}

}  // namespace dshow::codecs
