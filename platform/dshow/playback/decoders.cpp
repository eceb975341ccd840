/*
 * Turns compressed video and audio samples into uncompressed ones, using libavcodec behind a
 * shared transform-filter base. A sample is copied into a packet, sent to the codec, and every
 * frame that comes back goes to the derived class's DeliverFrame, which converts it with swscale
 * or swresample, times it and sends it downstream. An input type must be set before data flows,
 * since SetMediaType opens the codec that Receive relies on. A flush or a new segment empties the
 * codec and restarts the timing through StartAfresh. Times are in 100-nanosecond units counted
 * from the segment's start, so negative ones lie before it.
 */
#include "decoders.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "dshow/playback.h"
#include "win32/bitmap.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace dshow::playback {

namespace {

// 40 ms in 100-nanosecond units, or 25 pictures a second, used when the input type gives no
// positive frame time.
constexpr REFERENCE_TIME kDefaultFrameDuration = 400000;
// Marks that no picture has been timed yet. Zero cannot serve, because it is a real time, and
// negative times occur before the segment's start.
constexpr REFERENCE_TIME kNoTime = std::numeric_limits<REFERENCE_TIME>::min();

// The order is that in which GetMediaType offers the layouts. CheckTransform accepts no subtype
// outside this list, and the size, bit depth and plane code below treats whatever is neither RGB24
// nor YUY2 as I420.
const GUID* const kVideoOutputs[] = {&MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_I420};

// Bytes of one whole picture, which must agree with the strides and planes DeliverFrame writes.
// I420 is a full luma plane and two quarter-size chroma planes: 720 x 576 gives 414720 + 2 x
// 103680 = 622080 bytes.
DWORD FrameBytes(const GUID& subtype, LONG width, LONG height)
{
    if (subtype == MEDIASUBTYPE_RGB24) return static_cast<DWORD>(DibImageBytes(static_cast<DWORD>(width), static_cast<DWORD>(height), 24));
    if (subtype == MEDIASUBTYPE_YUY2) return static_cast<DWORD>(width) * 2 * static_cast<DWORD>(height);
    return static_cast<DWORD>(width) * static_cast<DWORD>(height) + 2 * static_cast<DWORD>(width / 2) * static_cast<DWORD>(height / 2);
}

// The output type of a subtype for a picture; false where the layout cannot
// hold it (YUY2 needs an even width, I420 even sides).
bool MakeVideoOutput(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME duration, CMediaType* type)
{
    if (subtype == MEDIASUBTYPE_YUY2 && width % 2 != 0) return false;
    if (subtype == MEDIASUBTYPE_I420 && (width % 2 != 0 || height % 2 != 0)) return false;
    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = duration;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = subtype == MEDIASUBTYPE_RGB24 ? 24 : subtype == MEDIASUBTYPE_YUY2 ? 16 : 12;
    // For YUY2 and I420 the first field of the subtype GUID is the FourCC itself, so it doubles as
    // the compression code.
    vih.bmiHeader.biCompression = subtype == MEDIASUBTYPE_RGB24 ? BI_RGB : subtype.Data1;
    vih.bmiHeader.biSizeImage = FrameBytes(subtype, width, height);
    type->InitMediaType();
    type->SetType(&MEDIATYPE_Video);
    type->SetSubtype(&subtype);
    type->SetFormatType(&FORMAT_VideoInfo);
    type->SetSampleSize(vih.bmiHeader.biSizeImage);
    return type->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih) != FALSE;
}

// Null unless the format block is really a WAVEFORMATEX and long enough to be read as one, so
// callers test the pointer before touching a field.
const WAVEFORMATEX* WaveOf(const CMediaType& type)
{
    return *type.FormatType() == FORMAT_WaveFormatEx && type.FormatLength() >= sizeof(WAVEFORMATEX) &&
                   type.Format() != nullptr
               ? reinterpret_cast<const WAVEFORMATEX*>(type.Format())
               : nullptr;
}

// A codec opened for the media type; null when libavcodec cannot decode it.
CodecPtr OpenCodec(const CMediaType& type, AVCodecID id)
{
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) return {};
    CodecPtr context(avcodec_alloc_context3(codec));
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    // Each step runs only if those before it succeeded. The parameters are only a carrier into the
    // context, so they are freed on success and failure alike.
    bool ok = context && parameters != nullptr && FillCodecParameters(type, parameters) &&
              avcodec_parameters_to_context(context.get(), parameters) >= 0;
    avcodec_parameters_free(&parameters);
    if (!ok) return {};
    // Tells the codec that packet times are in 100-nanosecond units, so the times on its frames
    // can be used without conversion.
    context->pkt_timebase = kReferenceTimeBase;
    // With several threads the codec could hold back extra pictures, which the delay
    // CVideoDecoder::DeliverFrame works out from has_b_frames would not include.
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return {};
    return context;
}

// The sample's data as a packet with the padding libavcodec reads past its
// end; its start time as the packet's.
bool PacketFromSample(IMediaSample* sample, AVPacket* packet)
{
    // The same packet object serves every sample, so the data of the previous one is let go first.
    // A sample without data yields false and the packet stays empty.
    av_packet_unref(packet);
    BYTE* data = nullptr;
    LONG length = sample->GetActualDataLength();
    if (FAILED(sample->GetPointer(&data)) || data == nullptr || length <= 0) return false;
    if (av_new_packet(packet, length) < 0) return false;
    std::memcpy(packet->data, data, static_cast<size_t>(length));
    // An AVI file's times count packets in decoding order: they go to the
    // codec as decoding times.
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT hr = sample->GetTime(&start, &stop);
    packet->pts = AV_NOPTS_VALUE;
    // With no presentation time set, the codec works out the display order itself. A sample
    // without a time leaves both unset, and DeliverFrame then continues from the end of the
    // previous frame.
    packet->dts = SUCCEEDED(hr) ? start : AV_NOPTS_VALUE;
    if (sample->IsSyncPoint() == S_OK) packet->flags |= AV_PKT_FLAG_KEY;
    return true;
}

// Sends a packet (null drains) and hands each frame that comes out on;
// `taken` hears of a packet the codec accepted.
template <typename Deliver, typename Taken>
HRESULT RunCodec(AVCodecContext* codec, const AVPacket* packet, AVFrame* frame, Deliver deliver, Taken taken)
{
    int sent = avcodec_send_packet(codec, packet);
    // A damaged packet is skipped: the stream goes on with the next.
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF && packet != nullptr) return S_OK;
    if (sent >= 0 && packet != nullptr) taken(packet);
    // One packet can yield no frame, one or several, so frames are taken until the codec reports
    // that it has no more for now or has been drained. The frame is unreferenced even when
    // delivery failed, so it can be used again.
    for (;;) {
        int got = avcodec_receive_frame(codec, frame);
        if (got < 0) break;
        HRESULT hr = deliver(frame);
        av_frame_unref(frame);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

// ---- Both ----------------------------------------------------------------------

CLibavDecoder::CLibavDecoder(const char* name, REFCLSID clsid)
    : CTransformFilter(name, nullptr, clsid), m_frame(av_frame_alloc()), m_packet(av_packet_alloc())
{
}

// Aggregation is refused because the constructor passes no outer object to the base. The frame and
// packet are allocated in the constructor, which cannot report failure, so they are checked here
// and a half-built filter is deleted.
CUnknown* CLibavDecoder::Create(IUnknown* outer, HRESULT* phr, CLibavDecoder* (*make)())
{
    if (outer != nullptr) {
        *phr = CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    CLibavDecoder* filter = make();
    if (filter == nullptr || !filter->m_frame || !filter->m_packet) {
        delete filter;
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    return filter;
}

// Losing the input drops the codec and the converter, since both were made for that input's
// format. Losing the output changes nothing: the codec depends on the input type alone.
HRESULT CLibavDecoder::BreakConnect(PIN_DIRECTION dir)
{
    if (dir == PINDIR_INPUT) {
        CAutoLock receive(&m_csReceive);
        m_codec.reset();
        DropConverter();
    }
    return S_OK;
}

// A sample that carries no usable data is passed over with success, so that upstream keeps
// sending. A failure comes back only from delivering a frame.
HRESULT CLibavDecoder::Receive(IMediaSample* pSample)
{
    if (!m_codec || !PacketFromSample(pSample, m_packet.get())) return S_OK;
    return Decode(m_packet.get());
}

HRESULT CLibavDecoder::Decode(const AVPacket* packet)
{
    return RunCodec(
        m_codec.get(), packet, m_frame.get(), [this](const AVFrame* f) { return DeliverFrame(f); },
        [](const AVPacket*) {});
}

// The codec may still hold pictures back for reordering, so a null packet drains them before the
// end of the stream is passed on; the other way round they would arrive after it. A drained codec
// takes no packets until its buffers are flushed, and without that flush a later segment would
// decode to nothing.
HRESULT CLibavDecoder::EndOfStream()
{
    if (m_codec) {
        Decode(nullptr);
        avcodec_flush_buffers(m_codec.get());
    }
    return CTransformFilter::EndOfStream();
}

// Frames from before the flush must not mix with what follows, so codec and timing are reset
// before the base class lets the flush end downstream. The empty optional keeps the segment length
// as it was; only NewSegment changes it. The lock is released before the downstream call.
HRESULT CLibavDecoder::EndFlush()
{
    {
        CAutoLock receive(&m_csReceive);
        if (m_codec) avcodec_flush_buffers(m_codec.get());
        StartAfresh(std::nullopt);
    }
    return CTransformFilter::EndFlush();
}

// The segment is kept as a length because sample times count from its start: 50000000 to 80000000
// becomes 30000000, or 3 seconds. A stop not after the start gives 0, which DeliverFrame takes as
// no end.
HRESULT CLibavDecoder::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    {
        CAutoLock receive(&m_csReceive);
        if (m_codec) avcodec_flush_buffers(m_codec.get());
        StartAfresh(tStop > tStart ? tStop - tStart : 0);
    }
    return CTransformFilter::NewSegment(tStart, tStop, dRate);
}

// ---- Video ---------------------------------------------------------------------

CVideoDecoder::CVideoDecoder() : CLibavDecoder("CVideoDecoder", CLSID_PlaybackVideoDecoder) {}

CUnknown* CVideoDecoder::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return Create(outer, phr, []() -> CLibavDecoder* { return new (std::nothrow) CVideoDecoder(); });
}

// The bitmap header's height may be negative but not zero, while the width must be positive.
// Finding the decoder here makes an unknown codec fail while the pins connect.
HRESULT CVideoDecoder::CheckInputType(const CMediaType* mtIn)
{
    if (*mtIn->Type() != MEDIATYPE_Video || VideoBitmapHeader(*mtIn) == nullptr) return VFW_E_TYPE_NOT_ACCEPTED;
    // Pictures already uncompressed are not this filter's to pass.
    if (IsUncompressedVideo(*mtIn->Subtype())) return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* bih = VideoBitmapHeader(*mtIn);
    if (bih->biWidth <= 0 || bih->biHeight == 0) return VFW_E_TYPE_NOT_ACCEPTED;
    AVCodecID id = VideoCodecOf(*mtIn);
    return id != AV_CODEC_ID_NONE && id != AV_CODEC_ID_RAWVIDEO && avcodec_find_decoder(id) != nullptr
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

// The output must have the input's size, as this filter offers no scaling to its neighbours. Depth
// and compression are compared with a type built by MakeVideoOutput, so both sides follow the same
// layout rules; the frame time is not compared, hence the 0.
HRESULT CVideoDecoder::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    const BITMAPINFOHEADER* in = VideoBitmapHeader(*mtIn);
    const VIDEOINFOHEADER* out = VideoInfo(*mtOut);
    if (in == nullptr || out == nullptr || *mtOut->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
    const GUID& subtype = *mtOut->Subtype();
    CMediaType exact;
    LONG height = std::abs(in->biHeight);
    // RGB may also be asked for top-down (a negative height).
    bool heightOk = out->bmiHeader.biHeight == height || (subtype == MEDIASUBTYPE_RGB24 && out->bmiHeader.biHeight == -height);
    if (out->bmiHeader.biWidth != in->biWidth || !heightOk) return VFW_E_TYPE_NOT_ACCEPTED;
    for (const GUID* s : kVideoOutputs) {
        if (*s != subtype) continue;
        if (!MakeVideoOutput(subtype, in->biWidth, height, 0, &exact)) return VFW_E_TYPE_NOT_ACCEPTED;
        const BITMAPINFOHEADER& want = VideoInfo(exact)->bmiHeader;
        return out->bmiHeader.biBitCount == want.biBitCount && out->bmiHeader.biCompression == want.biCompression
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
}

// Positions count only the layouts that fit, so they have no gaps. A 322 x 241 picture has RGB24
// at 0 and YUY2 at 1, and position 2 ends the list because I420 needs an even height. Heights are
// made positive, so RGB is offered bottom-up.
HRESULT CVideoDecoder::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
    const CMediaType& in = m_pInput->CurrentMediaType();
    const BITMAPINFOHEADER* bih = VideoBitmapHeader(in);
    const VIDEOINFOHEADER* vih = VideoInfo(in);
    REFERENCE_TIME duration = vih != nullptr ? vih->AvgTimePerFrame : 0;
    // The layouts this picture fits, in order.
    int position = 0;
    for (const GUID* s : kVideoOutputs) {
        CMediaType type;
        if (!MakeVideoOutput(*s, bih->biWidth, std::abs(bih->biHeight), duration, &type)) continue;
        if (position++ == iPosition) return pMediaType->Set(type);
    }
    return VFW_S_NO_MORE_ITEMS;
}

HRESULT CVideoDecoder::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop)
{
    const VIDEOINFOHEADER* vih = VideoInfo(m_pOutput->CurrentMediaType());
    if (vih == nullptr) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want = *pprop;
    // What downstream asked for is only ever raised, never lowered: at least two buffers, each
    // large enough for a picture.
    want.cBuffers = std::max<LONG>(want.cBuffers, 2);
    want.cbBuffer = std::max<LONG>(want.cbBuffer, static_cast<LONG>(vih->bmiHeader.biSizeImage));
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAllocator->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than was asked. DeliverFrame writes a whole picture without
    // looking at the buffer's size, so anything smaller has to fail here.
    return actual.cbBuffer < static_cast<LONG>(vih->bmiHeader.biSizeImage) ? E_FAIL : S_OK;
}

// Opens the codec for a new input type; the output type needs no preparation, since DeliverFrame
// reads it for each picture. If opening fails, m_codec is left null and Receive does nothing.
// Timing starts over, and the next sample is marked as a discontinuity.
HRESULT CVideoDecoder::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    if (direction != PINDIR_INPUT) return S_OK;
    CAutoLock receive(&m_csReceive);
    m_codec = OpenCodec(*pmt, VideoCodecOf(*pmt));
    if (!m_codec) return VFW_E_TYPE_NOT_ACCEPTED;
    m_scale.reset();
    const VIDEOINFOHEADER* vih = VideoInfo(*pmt);
    m_frameDuration = vih != nullptr && vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : kDefaultFrameDuration;
    m_nextStart = kNoTime;
    m_discontinuity = true;
    return S_OK;
}

void CVideoDecoder::DropConverter() { m_scale.reset(); }

// Times one decoded picture, drops it if it lies outside the segment, and otherwise converts it
// straight into a downstream buffer in the connected layout.
HRESULT CVideoDecoder::DeliverFrame(const AVFrame* frame)
{
    // The picture the codec gives when a packet goes in is shown at that
    // packet's place in the file, less the pictures the codec holds back.
    REFERENCE_TIME start = m_nextStart != kNoTime ? m_nextStart : 0;
    // With 400000 a picture and one picture held back, a frame that comes out as the packet timed
    // 1200000 goes in is shown at 800000. The later of this and the previous picture's end is
    // taken, so times never run backwards, even if the codec's delay grows midway.
    if (frame->pkt_dts != AV_NOPTS_VALUE) {
        start = frame->pkt_dts - std::max(m_codec->has_b_frames, 0) * m_frameDuration;
        // Draining gives the last pictures without packets of their own.
        if (m_nextStart != kNoTime) start = std::max(start, m_nextStart);
    }
    REFERENCE_TIME stop = start + m_frameDuration;
    // Set before the picture can be dropped, so pictures left out still move the clock for those
    // after them.
    m_nextStart = stop;
    // Preroll is recognised by time, not by the input sample's flag. A picture from -200000 to
    // 200000 is still sent, because part of it shows after the start.
    if (stop <= 0) return S_OK;  // built only to reach the segment's start
    if (m_segmentLength > 0 && start >= m_segmentLength) return S_OK;  // past the segment's end

    const CMediaType& type = m_pOutput->CurrentMediaType();
    const VIDEOINFOHEADER* vih = VideoInfo(type);
    if (vih == nullptr) return E_UNEXPECTED;
    const GUID& subtype = *type.Subtype();
    const int width = vih->bmiHeader.biWidth;
    const int height = std::abs(vih->bmiHeader.biHeight);
    AVPixelFormat target = subtype == MEDIASUBTYPE_RGB24 ? AV_PIX_FMT_BGR24
                           : subtype == MEDIASUBTYPE_YUY2 ? AV_PIX_FMT_YUYV422
                                                          : AV_PIX_FMT_YUV420P;
    // The cached call either returns the context it was given or frees it and makes another, so
    // ownership is released to it and the result taken back. The context is rebuilt when the
    // frame's size or format, or the output layout, changes.
    m_scale.reset(sws_getCachedContext(m_scale.release(), frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), width, height, target, SWS_BILINEAR,
                                       nullptr, nullptr, nullptr));
    if (!m_scale) return S_OK;  // a frame nothing can convert is left out

    IMediaSample* out = nullptr;
    // Can wait until downstream gives a buffer back. The sample arrives referenced and is released
    // once after Deliver.
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, &start, &stop, 0);
    if (FAILED(hr)) return hr;
    BYTE* buffer = nullptr;
    out->GetPointer(&buffer);
    uint8_t* planes[4] = {};
    int strides[4] = {};
    if (subtype == MEDIASUBTYPE_RGB24) {
        // RGB rows are padded to a multiple of four bytes: 322 pixels take 966 bytes, rounded up
        // to 968.
        const int stride = (width * 3 + 3) & ~3;
        // A positive height is a bottom-up picture: its first row is last.
        if (vih->bmiHeader.biHeight > 0) {
            // swscale writes rows from the top, so it starts at the last row in memory and steps
            // backwards. At 322 x 240 that is byte 239 x 968 = 231352, with a stride of -968.
            planes[0] = buffer + static_cast<size_t>(height - 1) * static_cast<size_t>(stride);
            strides[0] = -stride;
        } else {
            planes[0] = buffer;
            strides[0] = stride;
        }
    } else if (subtype == MEDIASUBTYPE_YUY2) {
        planes[0] = buffer;
        strides[0] = width * 2;
    } else {
        const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
        planes[0] = buffer;
        planes[1] = buffer + luma;
        // Both sides are even for I420, so a chroma plane is exactly a quarter of the luma. At 720
        // x 576 the second plane begins at 414720 and the third at 518400.
        planes[2] = planes[1] + luma / 4;
        strides[0] = width;
        strides[1] = strides[2] = width / 2;
    }
    sws_scale(m_scale.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
    out->SetActualDataLength(static_cast<LONG>(vih->bmiHeader.biSizeImage));
    out->SetTime(&start, &stop);
    // Each output picture is complete in itself, whatever kind of packet it came from.
    out->SetSyncPoint(TRUE);
    out->SetPreroll(FALSE);
    out->SetDiscontinuity(m_discontinuity);
    // Cleared once a sample has carried it, so only the first picture after a restart is marked.
    m_discontinuity = false;
    hr = m_pOutput->Deliver(out);
    out->Release();
    return hr;
}

// An absent length means the segment is unchanged, as after a flush; a length of 0 is a real value
// and removes the end.
void CVideoDecoder::StartAfresh(std::optional<REFERENCE_TIME> segmentLength)
{
    m_nextStart = kNoTime;
    if (segmentLength) m_segmentLength = *segmentLength;
    m_discontinuity = true;
}

// ---- Audio ---------------------------------------------------------------------

CAudioDecoder::CAudioDecoder() : CLibavDecoder("CAudioDecoder", CLSID_PlaybackAudioDecoder) {}

CUnknown* CAudioDecoder::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return Create(outer, phr, []() -> CLibavDecoder* { return new (std::nothrow) CAudioDecoder(); });
}

// PCM of other depths, such as 8-bit, is accepted and brought to 16 bits through the codec like
// any compressed format. Zero channels or a zero rate are refused, since later sums divide by the
// rate and by the block size.
HRESULT CAudioDecoder::CheckInputType(const CMediaType* mtIn)
{
    const WAVEFORMATEX* wfx = WaveOf(*mtIn);
    if (*mtIn->Type() != MEDIATYPE_Audio || wfx == nullptr || wfx->nChannels == 0 || wfx->nSamplesPerSec == 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // 16-bit PCM is what renderers take as it is.
    if (wfx->wFormatTag == WAVE_FORMAT_PCM && wfx->wBitsPerSample == 16) return VFW_E_TYPE_NOT_ACCEPTED;
    AVCodecID id = AudioCodecOf(*mtIn);
    return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The rate must stay the input's, and more than two channels are mixed down to two: six channels
// in require two out, with a block of 4 bytes. This mirrors the single type GetMediaType offers.
HRESULT CAudioDecoder::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    const WAVEFORMATEX* in = WaveOf(*mtIn);
    const WAVEFORMATEX* out = WaveOf(*mtOut);
    if (in == nullptr || out == nullptr || *mtOut->Type() != MEDIATYPE_Audio || *mtOut->Subtype() != MEDIASUBTYPE_PCM)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const WORD channels = std::min<WORD>(in->nChannels, 2);
    return out->wFormatTag == WAVE_FORMAT_PCM && out->wBitsPerSample == 16 && out->nChannels == channels &&
                   out->nSamplesPerSec == in->nSamplesPerSec && out->nBlockAlign == channels * 2
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

// There is one output type, so position 0 is the whole list. At 48000 Hz stereo it has 4-byte
// blocks and 192000 bytes a second.
HRESULT CAudioDecoder::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    const WAVEFORMATEX* in = WaveOf(m_pInput->CurrentMediaType());
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = std::min<WORD>(in->nChannels, 2);
    wfx.nSamplesPerSec = in->nSamplesPerSec;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = static_cast<WORD>(wfx.nChannels * 2);
    wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
    pMediaType->InitMediaType();
    pMediaType->SetType(&MEDIATYPE_Audio);
    pMediaType->SetSubtype(&MEDIASUBTYPE_PCM);
    pMediaType->SetFormatType(&FORMAT_WaveFormatEx);
    pMediaType->SetSampleSize(wfx.nBlockAlign);
    return pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof wfx) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CAudioDecoder::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop)
{
    const WAVEFORMATEX* wfx = WaveOf(m_pOutput->CurrentMediaType());
    if (wfx == nullptr) return E_UNEXPECTED;
    // A quarter of a second a buffer, in whole sample frames.
    LONG size = std::max<LONG>(static_cast<LONG>(wfx->nAvgBytesPerSec / 4), 4096);
    // At 11025 Hz stereo a quarter second is 11025 bytes, cut to 11024 so that no 4-byte sample
    // frame is split. Very low rates are held at 4096 bytes.
    size -= size % wfx->nBlockAlign;
    ALLOCATOR_PROPERTIES want = *pprop;
    want.cBuffers = std::max<LONG>(want.cBuffers, 4);
    want.cbBuffer = std::max(want.cbBuffer, size);
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAllocator->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // Smaller buffers than asked for will do, unlike for video, because DeliverPcm splits the
    // sound into pieces; one sample frame is the least it can work with.
    return actual.cbBuffer < wfx->nBlockAlign ? E_FAIL : S_OK;
}

// The channel count and rate kept here must match what GetMediaType promises, as DeliverFrame
// resamples to them and all time sums use m_rate.
HRESULT CAudioDecoder::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    if (direction != PINDIR_INPUT) return S_OK;
    CAutoLock receive(&m_csReceive);
    m_codec = OpenCodec(*pmt, AudioCodecOf(*pmt));
    if (!m_codec) return VFW_E_TYPE_NOT_ACCEPTED;
    const WAVEFORMATEX* wfx = WaveOf(*pmt);
    m_outChannels = std::min<int>(wfx->nChannels, 2);
    m_rate = static_cast<int>(wfx->nSamplesPerSec);
    // The codec is new: nothing in it to empty.
    StartAfresh(std::nullopt);
    return S_OK;
}

void CAudioDecoder::DropConverter() { m_resample.reset(); }

// The resampler can hold samples from before the break, so it is discarded instead of reused. The
// time restarts at 0, the segment's start, for frames without a time of their own. The length is
// not used: this class does not cut sound at the segment's end.
void CAudioDecoder::StartAfresh(std::optional<REFERENCE_TIME> /*segmentLength*/)
{
    m_resample.reset();  // made again for the next frame, empty
    m_nextStart = 0;
    m_discontinuity = true;
}

// Converts a frame to interleaved 16-bit sound, works out its time and cuts off what lies before
// the segment's start. The resampler is made from the first frame after a restart, since the
// decoded sample format and layout are known only then.
HRESULT CAudioDecoder::DeliverFrame(const AVFrame* frame)
{
    if (!m_resample) {
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, m_outChannels);
        SwrContext* made = nullptr;
        int hr = swr_alloc_set_opts2(&made, &layout, AV_SAMPLE_FMT_S16, m_rate, const_cast<AVChannelLayout*>(&frame->ch_layout),
                                     static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        // Ownership is taken before the result is checked, so a context that fails to initialise
        // is freed too.
        m_resample.reset(made);
        if (hr < 0 || swr_init(m_resample.get()) < 0) {
            m_resample.reset();
            return S_OK;  // a frame nothing can convert is left out
        }
    }
    // An upper limit that includes samples the resampler still holds, so the buffer can take
    // whatever swr_convert gives; the count it returns is what is used.
    const int room = swr_get_out_samples(m_resample.get(), frame->nb_samples);
    if (room <= 0) return S_OK;
    const int block = m_outChannels * 2;
    std::vector<uint8_t> pcm(static_cast<size_t>(room) * static_cast<size_t>(block));
    uint8_t* outPlanes[1] = {pcm.data()};
    int samples = swr_convert(m_resample.get(), outPlanes, room, const_cast<const uint8_t**>(frame->extended_data),
                              frame->nb_samples);
    if (samples <= 0) return S_OK;

    REFERENCE_TIME start = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : m_nextStart;
    // Taken before any trimming, so it marks the frame's true end. 1152 samples at 48000 Hz
    // advance it by 240000, or 24 ms.
    m_nextStart = start + LONGLONG(samples) * UNITS / m_rate;
    const BYTE* data = pcm.data();
    if (start < 0) {
        // Only what lies after the segment's start is heard.
        LONGLONG skip = (-start * m_rate + UNITS - 1) / UNITS;
        if (skip >= samples) return S_OK;
        data += skip * block;
        samples -= static_cast<int>(skip);
        start += skip * UNITS / m_rate;
    }
    return DeliverPcm(data, samples * block, start);
}

// Copies the sound into as many downstream buffers as it needs. Stopping at the first failure
// leaves the remainder unsent and passes the result back to the codec loop, which ends as well.
HRESULT CAudioDecoder::DeliverPcm(const BYTE* data, LONG bytes, REFERENCE_TIME start)
{
    const LONG block = m_outChannels * 2;
    LONGLONG done = 0;  // samples
    while (bytes > 0) {
        IMediaSample* out = nullptr;
        HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
        if (FAILED(hr)) return hr;
        // Only whole sample frames go into a buffer: one of 4098 bytes with 4-byte blocks takes
        // 4096. If not even one fits, the loop could make no progress, so it gives up.
        LONG n = std::min(bytes, out->GetSize() - out->GetSize() % block);
        if (n <= 0) {
            out->Release();
            return E_UNEXPECTED;
        }
        BYTE* buffer = nullptr;
        out->GetPointer(&buffer);
        std::memcpy(buffer, data, static_cast<size_t>(n));
        out->SetActualDataLength(n);
        // Both times come from the running sample count, not from adding up rounded durations, so
        // the error does not build up and each piece starts exactly where the last ended. At 48000
        // Hz stereo, 60000 bytes in 48000-byte buffers end at 2500000 and 3125000 after the start.
        REFERENCE_TIME s = start + done * UNITS / m_rate;
        done += n / block;
        REFERENCE_TIME e = start + done * UNITS / m_rate;
        out->SetTime(&s, &e);
        out->SetSyncPoint(TRUE);
        out->SetDiscontinuity(m_discontinuity);
        m_discontinuity = false;
        hr = m_pOutput->Deliver(out);
        out->Release();
        if (FAILED(hr)) return hr;
        data += n;
        bytes -= n;
    }
    return S_OK;
}

}  // namespace dshow::playback
