/*
 * Compresses YUV or RGB pictures to Motion JPEG, MPEG-1, MPEG-2 or MPEG-4 video with libswscale
 * and libavcodec. A nonzero value set through the config interface wins over the one loaded into
 * m_registry, and the media type methods and StartStreaming apply the same choice. StartStreaming
 * builds the encoder and scaler from the two connected types. Receive then converts each picture
 * into m_frame, queues its times in m_inFlight and sends it; BeginPacket and StampSample match
 * each finished packet with its queue entry to restore times and discontinuity.
 */
#include "videoencoder.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "dshow/uuids.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace dshow::codecs {

namespace {

// AV_PIX_FMT_NONE marks a subtype that is not supported; CheckInputType refuses the input on it.
struct InputLayout {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool swapChroma = false;  // YV12
};

InputLayout LayoutOf(const GUID& subtype)
{
    if (subtype == MEDIASUBTYPE_YUY2) return {AV_PIX_FMT_YUYV422};
    if (subtype == MEDIASUBTYPE_UYVY) return {AV_PIX_FMT_UYVY422};
    if (subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_IYUV) return {AV_PIX_FMT_YUV420P};
    // YV12 differs from I420 just in storing V before U, so it shares the pixel format and
    // PlanesOf swaps the two chroma pointers.
    if (subtype == MEDIASUBTYPE_YV12) return {AV_PIX_FMT_YUV420P, true};
    // DIB pixels are stored blue first, so the RGB subtypes map to libav's BGR formats.
    if (subtype == MEDIASUBTYPE_RGB24) return {AV_PIX_FMT_BGR24};
    if (subtype == MEDIASUBTYPE_RGB32) return {AV_PIX_FMT_BGR0};
    return {};
}

AVCodecID CodecIdOf(Codec codec)
{
    switch (codec) {
    case Codec::kMjpeg: return AV_CODEC_ID_MJPEG;
    case Codec::kMpeg1: return AV_CODEC_ID_MPEG1VIDEO;
    case Codec::kMpeg2: return AV_CODEC_ID_MPEG2VIDEO;
    case Codec::kMpeg4: return AV_CODEC_ID_MPEG4;
    }
    return AV_CODEC_ID_NONE;
}

// MPEG-1 and MPEG-2 carry only these frame rates.
constexpr AVRational kStandardRates[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                         {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};

// The standard rate a stream of this frame duration is written at: its own
// when it is one, else the next one above, so that no two frames share a
// slot.
AVRational StandardRateFor(REFERENCE_TIME frameDuration)
{
    // The duration must be above zero; callers put 400000 in place of a missing one. The match
    // allows 0.1 percent because durations are rounded to 100 ns: 333667 gives 29.96999, which is
    // taken as 30000/1001. The second loop returns the first rate above, so the table must stay in
    // ascending order: 666667 (15 a second) gives 24000/1001.
    double rate = 1e7 / static_cast<double>(frameDuration);
    for (AVRational r : kStandardRates)
        if (std::fabs(av_q2d(r) - rate) / av_q2d(r) < 0.001) return r;
    for (AVRational r : kStandardRates)
        if (av_q2d(r) > rate) return r;
    // A rate above the whole table, such as 100, gets its last entry, 60.
    return kStandardRates[std::size(kStandardRates) - 1];
}

// The bytes a frame of the input type takes, with its plane layout.
struct Planes {
    const std::uint8_t* data[3] = {};
    int stride[3] = {};
    size_t bytes = 0;
};

// Finds the planes inside the sample without copying, so the pointers are good only as long as
// base is. The caller compares bytes with the sample's real length before it reads through them.
Planes PlanesOf(AVPixelFormat format, bool swapChroma, int width, int height, const BITMAPINFOHEADER& bih,
                const std::uint8_t* base)
{
    Planes p;
    switch (format) {
    case AV_PIX_FMT_YUV420P: {
        // For 640 x 480 luma is 307200 bytes and each chroma plane 76800, 460800 in all. Rows are
        // taken as packed, with no padding between them.
        size_t luma = static_cast<size_t>(width) * height;
        size_t chroma = luma / 4;
        p.data[0] = base;
        // Slot 1 is U and slot 2 is V for the scaler. With swapChroma the first chroma plane in
        // memory is V and goes to slot 2.
        p.data[swapChroma ? 2 : 1] = base + luma;
        p.data[swapChroma ? 1 : 2] = base + luma + chroma;
        p.stride[0] = width;
        p.stride[1] = p.stride[2] = width / 2;
        p.bytes = luma + 2 * chroma;
        break;
    }
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_UYVY422:
        p.data[0] = base;
        p.stride[0] = width * 2;
        p.bytes = static_cast<size_t>(width) * 2 * height;
        break;
    default: {
        // RGB: DIB rows of 4-byte multiples, bottom-up unless the height is
        // negative.
        int rowBytes = (width * bih.biBitCount + 31) / 32 * 4;
        // A 24-bit row of 642 pixels is 1926 bytes and is rounded up to 1928.
        p.bytes = static_cast<size_t>(rowBytes) * height;
        // The top row of a bottom-up picture is stored last. Starting there with a negative stride
        // hands the scaler the rows from top to bottom, so the picture is not flipped.
        if (bih.biHeight > 0) {
            p.data[0] = base + static_cast<size_t>(rowBytes) * (height - 1);
            p.stride[0] = -rowBytes;
        } else {
            p.data[0] = base;
            p.stride[0] = rowBytes;
        }
        break;
    }
    }
    return p;
}

// Any format other than FORMAT_VideoInfo is read as a VIDEOINFOHEADER2 here, so VideoBitmapHeader
// has to return null for types that are neither. The frame pointer may be null when the caller has
// no use for the duration.
const BITMAPINFOHEADER* InputHeader(const CMediaType& mt, REFERENCE_TIME* frame)
{
    const BITMAPINFOHEADER* bih = VideoBitmapHeader(mt);
    if (bih == nullptr) return nullptr;
    REFERENCE_TIME avg = mt.formattype == FORMAT_VideoInfo
                             ? reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame
                             : reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->AvgTimePerFrame;
    // A format that does not say its rate is taken as 25 frames a second.
    if (frame != nullptr) *frame = avg > 0 ? avg : 400000;
    return bih;
}

}  // namespace

CUnknown* CVideoEncoder::Create(IUnknown* pUnk, HRESULT* phr, REFCLSID clsid)
{
    auto* encoder = new (std::nothrow) CVideoEncoder(pUnk, clsid);
    if (encoder == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return encoder;
}

CVideoEncoder::CVideoEncoder(IUnknown* pUnk, REFCLSID clsid) : CLibavEncoder("Video encoder", pUnk, clsid)
{
    // Loaded at once, so the getters and OutputFormat have values to fall back on before any pin
    // is connected.
    ReadRegistry();
}

CVideoEncoder::~CVideoEncoder() { FreeEncoder(); }

STDMETHODIMP CVideoEncoder::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IVideoEncoderConfig) return GetInterface(static_cast<IVideoEncoderConfig*>(this), ppv);
    return CLibavEncoder::NonDelegatingQueryInterface(riid, ppv);
}

void CVideoEncoder::ReadRegistry() { m_registry = LoadEncoderSettings(); }

HRESULT CVideoEncoder::CheckInputType(const CMediaType* mtIn)
{
    if (mtIn == nullptr || mtIn->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
    if (LayoutOf(mtIn->subtype).format == AV_PIX_FMT_NONE) return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* bih = InputHeader(*mtIn, nullptr);
    if (bih == nullptr) return VFW_E_TYPE_NOT_ACCEPTED;
    // A negative height marks a top-down picture; its size is the absolute value.
    LONG height = bih->biHeight < 0 ? -bih->biHeight : bih->biHeight;
    if (!IsValidFrameSide(bih->biWidth) || !IsValidFrameSide(height)) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

// Works out the size and frame duration the output will have. GetMediaType offers these values and
// CheckTransform checks a proposed type's size against them, so both must go through here.
bool CVideoEncoder::OutputFormat(const CMediaType& input, LONG* width, LONG* height, REFERENCE_TIME* frame) const
{
    REFERENCE_TIME inputFrame = 400000;
    const BITMAPINFOHEADER* bih = InputHeader(input, &inputFrame);
    if (bih == nullptr) return false;
    // SetFrameSize stores both sides together, so the width alone tells whether a size was set.
    if (m_width != 0) {
        *width = m_width;
        *height = m_height;
    } else if (m_registry.width != 0) {
        *width = m_registry.width;
        *height = m_registry.height;
    } else {
        *width = bih->biWidth;
        *height = bih->biHeight < 0 ? -bih->biHeight : bih->biHeight;
    }
    Codec codec = CodecFromId(m_codecId != 0 ? m_codecId : m_registry.codecId);
    // The duration must match the rate the stream will carry: an input of 666667 is written at
    // 24000/1001, so 10000000 * 1001 / 24000 = 417083 is announced.
    if (codec == Codec::kMpeg1 || codec == Codec::kMpeg2) {
        AVRational rate = StandardRateFor(inputFrame);
        *frame = av_rescale(10000000, rate.den, rate.num);
    } else {
        *frame = inputFrame;
    }
    return true;
}

// Three bytes a pixel plus 64 KiB: 640 x 480 gives 921600 + 65536 = 987136. The value travels
// through biSizeImage to DecideBufferSize.
LONG CVideoEncoder::MaxFrameBytes(LONG width, LONG height) const { return width * height * 3 + 65536; }

HRESULT CVideoEncoder::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    if (pMediaType == nullptr) return E_POINTER;
    if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
    LONG width = 0, height = 0;
    REFERENCE_TIME frame = 0;
    if (!OutputFormat(m_pInput->CurrentMediaType(), &width, &height, &frame)) return E_UNEXPECTED;
    Codec codec = CodecFromId(m_codecId != 0 ? m_codecId : m_registry.codecId);
    std::uint32_t fourcc = CodecFourCC(codec);
    GUID subtype = MediaSubtypeFromFourCC(fourcc);

    VIDEOINFOHEADER vih{};
    vih.rcSource = {0, 0, width, height};
    vih.rcTarget = vih.rcSource;
    // The interface's value is in bits a second, the registry's in kilobits, hence the factor of
    // 1000.
    vih.dwBitRate = static_cast<DWORD>(m_bitRate != 0 ? m_bitRate : m_registry.bitRateKbps * 1000);
    vih.AvgTimePerFrame = frame;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biCompression = fourcc;
    vih.bmiHeader.biSizeImage = static_cast<DWORD>(MaxFrameBytes(width, height));

    pMediaType->InitMediaType();
    pMediaType->SetType(&MEDIATYPE_Video);
    pMediaType->SetSubtype(&subtype);
    pMediaType->SetFormatType(&FORMAT_VideoInfo);
    // Each Motion JPEG picture stands alone; the other codecs also write pictures that depend on
    // earlier ones.
    pMediaType->SetTemporalCompression(codec != Codec::kMjpeg);
    pMediaType->SetVariableSize();
    if (!pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih)) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT CVideoEncoder::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    HRESULT hr = CheckInputType(mtIn);
    if (hr != S_OK) return hr;
    // FORMAT_VideoInfo is required because StartStreaming reads the agreed output format as a
    // VIDEOINFOHEADER.
    if (mtOut == nullptr || mtOut->majortype != MEDIATYPE_Video || mtOut->formattype != FORMAT_VideoInfo)
        return VFW_E_TYPE_NOT_ACCEPTED;
    LONG width = 0, height = 0;
    REFERENCE_TIME frame = 0;
    if (!OutputFormat(*mtIn, &width, &height, &frame)) return VFW_E_TYPE_NOT_ACCEPTED;
    std::uint32_t fourcc = CodecFourCC(CodecFromId(m_codecId != 0 ? m_codecId : m_registry.codecId));
    if (!(mtOut->subtype == MediaSubtypeFromFourCC(fourcc))) return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* bih = VideoBitmapHeader(*mtOut);
    // StartStreaming takes the encoder's picture size from this type, so a size other than the
    // chosen one is refused here.
    if (bih == nullptr || bih->biWidth != width || bih->biHeight != height) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CVideoEncoder::CompleteConnect(PIN_DIRECTION direction, IPin* /*pReceivePin*/)
{
    // Each new connection of the input takes the host's latest values.
    if (direction == PINDIR_INPUT) ReadRegistry();
    return S_OK;
}

HRESULT CVideoEncoder::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop)
{
    if (pAllocator == nullptr || pprop == nullptr) return E_POINTER;
    if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
    const BITMAPINFOHEADER* bih = VideoBitmapHeader(m_pOutput->CurrentMediaType());
    if (bih == nullptr) return E_UNEXPECTED;
    // The buffer size comes from the agreed output type, where GetMediaType put the bound from
    // MaxFrameBytes.
    return SetBufferSize(pAllocator, pprop, 4, static_cast<LONG>(bih->biSizeImage));
}

// May be called repeatedly, as StartStreaming, its error paths, StopStreaming and the destructor
// do: sws_freeContext accepts null, and clearing the pointer prevents a second free.
void CVideoEncoder::FreeEncoder()
{
    FreeCodec();
    sws_freeContext(m_scaler);
    m_scaler = nullptr;
}

// Sets up one run in a fixed order: context fields, avcodec_open2, picture buffers, scaler, then
// the state Receive uses. Each failure after the codec is allocated frees what was made so far.
HRESULT CVideoEncoder::StartStreaming()
{
    FreeEncoder();
    const CMediaType& input = m_pInput->CurrentMediaType();
    const BITMAPINFOHEADER* bih = InputHeader(input, nullptr);
    const BITMAPINFOHEADER* outHeader = VideoBitmapHeader(m_pOutput->CurrentMediaType());
    if (bih == nullptr || outHeader == nullptr) return E_UNEXPECTED;
    const auto* outInfo = reinterpret_cast<const VIDEOINFOHEADER*>(m_pOutput->CurrentMediaType().pbFormat);
    InputLayout layout = LayoutOf(input.subtype);
    int inWidth = bih->biWidth, inHeight = bih->biHeight < 0 ? -bih->biHeight : bih->biHeight;
    int outWidth = outHeader->biWidth, outHeight = outHeader->biHeight;
    Codec codec = CodecFromId(m_codecId != 0 ? m_codecId : m_registry.codecId);
    // Receive divides start times by this duration to number the frames, so it has to describe the
    // same step as the time base set below.
    m_frameDuration = outInfo->AvgTimePerFrame > 0 ? outInfo->AvgTimePerFrame : 400000;

    const AVCodec* encoder = avcodec_find_encoder(CodecIdOf(codec));
    if (encoder == nullptr) return E_FAIL;
    if (!AllocateCodec(encoder)) return E_OUTOFMEMORY;
    AVCodecContext* c = m_context;
    c->width = outWidth;
    c->height = outHeight;
    bool jpeg = codec == Codec::kMjpeg;
    c->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    if (jpeg) c->color_range = AVCOL_RANGE_JPEG;
    AVRational base{};
    // The announced duration leads back to the same standard rate: 417083 gives 23.97604, which
    // matches 24000/1001, and the time base becomes 1001/24000.
    if (codec == Codec::kMpeg1 || codec == Codec::kMpeg2) {
        AVRational rate = StandardRateFor(m_frameDuration);
        base = av_inv_q(rate);
    } else {
        // MPEG-4 counts time in at most 16 bits.
        av_reduce(&base.num, &base.den, m_frameDuration, 10000000, 65535);
    }
    c->time_base = base;
    c->framerate = av_inv_q(base);
    c->bit_rate = m_bitRate != 0 ? m_bitRate : static_cast<std::int64_t>(m_registry.bitRateKbps) * 1000;
    // A key picture comes at least once in this many frames; for Motion JPEG each picture is one.
    c->gop_size = jpeg ? 1 : (m_keyInterval != 0 ? m_keyInterval : m_registry.keyInterval);
    // Without B-frames the packets come out in the order the frames went in. BeginPacket depends
    // on that when it takes entries from the front of m_inFlight.
    c->max_b_frames = 0;
    // MPEG-2 need not hold a frame back without B-frames; MPEG-1 always
    // holds one.
    if (codec == Codec::kMpeg2) c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->qmin = m_registry.quantMin;
    c->qmax = m_registry.quantMax;
    // One frame in, its compressed frame out: no frame threads to delay it.
    c->thread_count = 1;
    if (avcodec_open2(c, encoder, nullptr) < 0) {
        FreeEncoder();
        return E_FAIL;
    }
    // av_frame_get_buffer sizes the planes from these three fields, so they must be set first.
    m_frame->format = c->pix_fmt;
    m_frame->width = outWidth;
    m_frame->height = outHeight;
    if (av_frame_get_buffer(m_frame, 0) < 0) {
        FreeEncoder();
        return E_OUTOFMEMORY;
    }
    // The ranges are set before the scaler is made: a conversion without
    // scaling takes a path chosen at that moment, which a later change of
    // range does not reach (JPEG pictures use the full range of values).
    m_scaler = sws_alloc_context();
    if (m_scaler == nullptr) {
        FreeEncoder();
        return E_OUTOFMEMORY;
    }
    // The source size comes from the input type and the destination size from the output type, so
    // one scaler handles both colour conversion and resizing.
    av_opt_set_int(m_scaler, "srcw", inWidth, 0);
    av_opt_set_int(m_scaler, "srch", inHeight, 0);
    av_opt_set_int(m_scaler, "src_format", layout.format, 0);
    av_opt_set_int(m_scaler, "dstw", outWidth, 0);
    av_opt_set_int(m_scaler, "dsth", outHeight, 0);
    // Plain YUV420P serves for JPEG as well: it has the same plane layout as YUVJ420P, and
    // dst_range carries the difference in range.
    av_opt_set_int(m_scaler, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(m_scaler, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(m_scaler, "src_range", 0, 0);
    av_opt_set_int(m_scaler, "dst_range", jpeg ? 1 : 0, 0);
    if (sws_init_context(m_scaler, nullptr, nullptr) < 0) {
        FreeEncoder();
        return E_FAIL;
    }
    m_inputFormat = layout.format;
    m_swapChroma = layout.swapChroma;
    // With -1 as the last number, a first frame without a time gets 0.
    m_lastPts = -1;
    m_inFlight.clear();
    return S_OK;
}

HRESULT CVideoEncoder::StopStreaming()
{
    FreeEncoder();
    return S_OK;
}

HRESULT CVideoEncoder::Receive(IMediaSample* pIn)
{
    if (m_context == nullptr) return E_UNEXPECTED;
    BYTE* src = nullptr;
    HRESULT hr = pIn->GetPointer(&src);
    if (FAILED(hr)) return hr;
    const CMediaType& input = m_pInput->CurrentMediaType();
    const BITMAPINFOHEADER* bih = InputHeader(input, nullptr);
    int width = bih->biWidth, height = bih->biHeight < 0 ? -bih->biHeight : bih->biHeight;
    Planes planes = PlanesOf(static_cast<AVPixelFormat>(m_inputFormat), m_swapChroma, width, height, *bih, src);
    // A short frame is never read past its end: it is left out.
    if (pIn->GetActualDataLength() < static_cast<LONG>(planes.bytes)) {
        // Remembered so that the next encoded frame is marked as a discontinuity; S_OK keeps the
        // stream running.
        m_bSampleSkipped = true;
        return S_OK;
    }
    // The encoder may still refer to the previous picture's buffers, which must not be overwritten
    // by the conversion.
    if (av_frame_make_writable(m_frame) < 0) return E_OUTOFMEMORY;
    sws_scale(m_scaler, planes.data, planes.stride, 0, height, m_frame->data, m_frame->linesize);

    // A frame without times is numbered one after the last.
    InFlight frame{m_lastPts + 1, false, 0, 0, m_bSampleSkipped || pIn->IsDiscontinuity() == S_OK};
    m_bSampleSkipped = false;
    // The start time is rounded to the nearest slot: with a duration of 400000, a start of 1190000
    // gives (1190000 + 200000) / 400000 = 3. If 3 is already taken, the maximum moves the frame to
    // 4, because the encoder needs numbers that rise with each frame. A gap in the input times
    // leaves a gap in the numbers.
    if (SUCCEEDED(pIn->GetTime(&frame.start, &frame.stop))) {
        frame.timed = true;
        frame.pts = std::max<long long>(frame.pts, (frame.start + m_frameDuration / 2) / m_frameDuration);
    }
    m_frame->pts = frame.pts;
    m_lastPts = frame.pts;
    // Queued before the send, since the packet for this very frame may come out in the
    // DeliverPackets call below.
    m_inFlight.push_back(frame);
    if (avcodec_send_frame(m_context, m_frame) < 0) return E_FAIL;
    return DeliverPackets();
}

// Entries older than the packet are dropped first: with 4 and 5 queued, a packet numbered 5
// discards 4 and takes 5. The last entry is kept even if its number is lower, so the packet still
// gets times.
void CVideoEncoder::BeginPacket(const AVPacket& packet, REFERENCE_TIME** start, REFERENCE_TIME** stop)
{
    // The packet takes the times of the frame it was made from.
    while (m_inFlight.size() > 1 && m_inFlight.front().pts < packet.pts) m_inFlight.pop_front();
    // Copied to a member because the entry leaves the queue, while the returned pointers and
    // StampSample still need its times.
    m_delivering = m_inFlight.empty() ? InFlight{packet.pts, false, 0, 0, false} : m_inFlight.front();
    if (!m_inFlight.empty()) m_inFlight.pop_front();
    *start = m_delivering.timed ? &m_delivering.start : nullptr;
    *stop = m_delivering.timed ? &m_delivering.stop : nullptr;
}

// Uses the entry BeginPacket picked, so it must follow that call for the same packet. Null
// pointers leave the sample without times when the input frame had none.
void CVideoEncoder::StampSample(IMediaSample* sample, const AVPacket& packet)
{
    InFlight& frame = m_delivering;
    sample->SetTime(frame.timed ? &frame.start : nullptr, frame.timed ? &frame.stop : nullptr);
    sample->SetSyncPoint((packet.flags & AV_PKT_FLAG_KEY) != 0);
    sample->SetDiscontinuity(frame.discontinuity);
}

HRESULT CVideoEncoder::EndOfStream()
{
    // A null frame starts the drain, which releases pictures the encoder still holds, such as the
    // one MPEG-1 keeps back. The end of the stream is passed on whatever the outcome.
    if (m_context != nullptr && avcodec_send_frame(m_context, nullptr) >= 0) DeliverPackets();
    return CTransformFilter::EndOfStream();
}

// Reports the size held from SetFrameSize and does not fall back to the registry's, unlike the
// other getters.
STDMETHODIMP CVideoEncoder::GetFrameSize(LONG* width, LONG* height)
{
    if (width == nullptr || height == nullptr) return E_POINTER;
    CAutoLock lock(&m_csFilter);
    *width = m_width;
    *height = m_height;
    return S_OK;
}

STDMETHODIMP CVideoEncoder::SetFrameSize(LONG width, LONG height)
{
    if (!IsValidFrameSide(width) || !IsValidFrameSide(height)) return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    // The agreed output type already contains the picture size, so it cannot change while the
    // output is connected.
    if (m_pOutput != nullptr && m_pOutput->IsConnected()) return VFW_E_ALREADY_CONNECTED;
    m_width = width;
    m_height = height;
    return S_OK;
}

STDMETHODIMP CVideoEncoder::GetCodec(LONG* codecId)
{
    if (codecId == nullptr) return E_POINTER;
    CAutoLock lock(&m_csFilter);
    *codecId = m_codecId != 0 ? m_codecId : m_registry.codecId;
    return S_OK;
}

STDMETHODIMP CVideoEncoder::SetCodec(LONG codecId)
{
    if (!IsKnownCodecId(codecId)) return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    // The codec determines the subtype of the agreed output type, so the same restriction holds
    // here.
    if (m_pOutput != nullptr && m_pOutput->IsConnected()) return VFW_E_ALREADY_CONNECTED;
    m_codecId = codecId;
    return S_OK;
}

STDMETHODIMP CVideoEncoder::GetBitRate(LONG* bitsPerSecond)
{
    if (bitsPerSecond == nullptr) return E_POINTER;
    CAutoLock lock(&m_csFilter);
    *bitsPerSecond = m_bitRate != 0 ? m_bitRate : m_registry.bitRateKbps * 1000;
    return S_OK;
}

// Allowed while connected. StartStreaming reads the value, so a change during a run takes effect
// at the next one, and the bit rate in an already agreed type stays as it was.
STDMETHODIMP CVideoEncoder::SetBitRate(LONG bitsPerSecond)
{
    if (bitsPerSecond <= 0) return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    m_bitRate = bitsPerSecond;
    return S_OK;
}

STDMETHODIMP CVideoEncoder::GetKeyFrameInterval(LONG* frames)
{
    if (frames == nullptr) return E_POINTER;
    CAutoLock lock(&m_csFilter);
    *frames = m_keyInterval != 0 ? m_keyInterval : m_registry.keyInterval;
    return S_OK;
}

// Also read by StartStreaming, so it applies from the next run; Motion JPEG ignores it and uses 1.
STDMETHODIMP CVideoEncoder::SetKeyFrameInterval(LONG frames)
{
    if (frames < 1) return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    m_keyInterval = frames;
    return S_OK;
}

}  // namespace dshow::codecs
