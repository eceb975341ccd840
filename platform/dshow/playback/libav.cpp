/*
 * Translates between FFmpeg's description of a stream and DirectShow media types, in both
 * directions. StreamMediaType builds a format block from a stream's codec parameters and puts the
 * codec's extra data straight after the bitmap or wave header. FillCodecParameters reads such a
 * block back into parameters for a decoder, taking the codec from VideoCodecOf or AudioCodecOf.
 * The two directions must agree on where the extra data lies and on how its size is recorded:
 * within biSize for video, in cbSize for audio. Nothing is kept between calls.
 */
#include "libav.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dshow/uuids.h"
#include "win32/bitmap.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace dshow::playback {

namespace {

// Added on top of the video estimate, and the floor for audio. A 176x144 stream gets 176 * 144 * 4
// + 65536 = 166912 bytes; audio at 16000 bytes a second gets 65536, and at 176400 room for a whole
// second.
constexpr LONG kMinBuffer = 64 * 1024;

// Frame duration in 100-ns units: the stream's average rate, else its own
// time base (an AVI stream counts frames).
REFERENCE_TIME FrameDuration(const AVStream* stream)
{
    AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    // The duration is the rate turned over: 25/1 gives 400000, and 30000/1001 gives 333667, since
    // av_rescale rounds to the nearest.
    if (rate.num > 0 && rate.den > 0) return av_rescale(10000000, rate.den, rate.num);
    if (stream->time_base.num > 0 && stream->time_base.den > 0) return av_rescale_q(1, stream->time_base, kReferenceTimeBase);
    // With neither a rate nor a time base to go by, 25 frames a second is assumed.
    return 400000;
}

// An id without a descriptor counts as not intra-only, so StreamMediaType marks its type as
// temporally compressed.
bool IsIntraOnly(AVCodecID id)
{
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d != nullptr && (d->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
}

AVCodecID CodecOfTag(const AVCodecTag* const* tables, unsigned int tag)
{
    return tag == 0 ? AV_CODEC_ID_NONE : av_codec_get_id(tables, tag);
}

}  // namespace

bool IsUncompressedVideo(const GUID& subtype)
{
    for (const GUID* s : {&MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_RGB565,
                          &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_IYUV,
                          &MEDIASUBTYPE_YV12, &MEDIASUBTYPE_NV12})
        if (*s == subtype) return true;
    return false;
}

// On false *bufferSize is untouched, but *type has been reset and may be partly filled, so a
// caller must not use it.
bool StreamMediaType(const AVStream* stream, CMediaType* type, LONG* bufferSize)
{
    const AVCodecParameters* p = stream->codecpar;
    // A negative size would become a huge one in the size_t casts below.
    const int extra = std::max(0, p->extradata_size);
    type->InitMediaType();
    if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (p->width <= 0 || p->height <= 0) return false;
        GUID subtype = GUID_NULL;
        WORD bits = static_cast<WORD>(p->bits_per_coded_sample);
        DWORD compression = p->codec_tag;
        // Raw pictures without a FOURCC are taken as plain RGB and told apart by depth alone. Raw
        // video that has a tag goes through the other branch and keeps its FOURCC.
        if (p->codec_id == AV_CODEC_ID_RAWVIDEO && p->codec_tag == 0) {
            if (bits == 0) bits = 24;
            if (bits == 24)
                subtype = MEDIASUBTYPE_RGB24;
            else if (bits == 32)
                subtype = MEDIASUBTYPE_RGB32;
            else if (bits == 16)
                subtype = MEDIASUBTYPE_RGB555;
            else
                return false;  // palettes are not carried
            compression = BI_RGB;
        } else {
            if (compression == 0) return false;
            subtype = MediaSubtypeFromFourCC(compression);
            if (bits == 0) bits = 24;
        }
        // The vector starts zeroed, so header fields not set below, such as the source and target
        // rectangles, stay empty.
        std::vector<BYTE> block(sizeof(VIDEOINFOHEADER) + static_cast<size_t>(extra));
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(block.data());
        vih->AvgTimePerFrame = FrameDuration(stream);
        // biSize counts the extra data too, which is how FillCodecParameters finds it again: 10
        // extra bytes give 40 + 10 = 50.
        vih->bmiHeader.biSize = static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + static_cast<size_t>(extra));
        vih->bmiHeader.biWidth = p->width;
        vih->bmiHeader.biHeight = p->height;
        vih->bmiHeader.biPlanes = 1;
        vih->bmiHeader.biBitCount = bits;
        vih->bmiHeader.biCompression = compression;
        if (compression == BI_RGB)
            vih->bmiHeader.biSizeImage =
                static_cast<DWORD>(DibImageBytes(static_cast<DWORD>(p->width), static_cast<DWORD>(p->height), bits));
        if (extra > 0) std::memcpy(block.data() + sizeof(VIDEOINFOHEADER), p->extradata, static_cast<size_t>(extra));
        type->SetType(&MEDIATYPE_Video);
        type->SetSubtype(&subtype);
        type->SetFormatType(&FORMAT_VideoInfo);
        // Uncompressed pictures all have one size and each stands alone; compressed ones vary in
        // size and may depend on their neighbours.
        if (compression == BI_RGB) {
            type->SetSampleSize(vih->bmiHeader.biSizeImage);
        } else {
            type->SetVariableSize();
            type->SetTemporalCompression(!IsIntraOnly(p->codec_id));
        }
        if (!type->SetFormat(block.data(), static_cast<ULONG>(block.size()))) return false;
        // A compressed frame is smaller than four bytes a pixel.
        LONGLONG frame = LONGLONG(p->width) * p->height * 4 + kMinBuffer;
        *bufferSize = static_cast<LONG>(std::min<LONGLONG>(frame, 0x7FFFFFFF));
        return true;
    }
    if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
        const int channels = p->ch_layout.nb_channels;
        // The channel count and the extra size must fit WAVEFORMATEX's 16-bit fields, and without
        // a format tag there is no subtype to give.
        if (p->codec_tag == 0 || channels <= 0 || p->sample_rate <= 0 || channels > 0xFFFF || extra > 0xFFFF) return false;
        std::vector<BYTE> block(sizeof(WAVEFORMATEX) + static_cast<size_t>(extra));
        WAVEFORMATEX wfx{};
        wfx.wFormatTag = static_cast<WORD>(p->codec_tag);
        wfx.nChannels = static_cast<WORD>(channels);
        wfx.nSamplesPerSec = static_cast<DWORD>(p->sample_rate);
        wfx.wBitsPerSample = static_cast<WORD>(p->bits_per_coded_sample);
        wfx.nBlockAlign = static_cast<WORD>(p->block_align);
        wfx.nAvgBytesPerSec = static_cast<DWORD>(p->bit_rate / 8);
        // For PCM the block size and byte rate follow from the other fields, so they are worked
        // out here and replace the stream's own: 24-bit stereo at 44100 gives 2 * 24 / 8 = 6 bytes
        // a block and 264600 a second.
        if (wfx.wFormatTag == WAVE_FORMAT_PCM) {
            if (wfx.wBitsPerSample == 0 || wfx.wBitsPerSample % 8 != 0) return false;
            wfx.nBlockAlign = static_cast<WORD>(channels * wfx.wBitsPerSample / 8);
            wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
        }
        wfx.cbSize = static_cast<WORD>(extra);
        std::memcpy(block.data(), &wfx, sizeof wfx);
        if (extra > 0) std::memcpy(block.data() + sizeof(WAVEFORMATEX), p->extradata, static_cast<size_t>(extra));
        // Audio format tags share the FOURCC pattern of subtype GUIDs, with the code in the first
        // 32 bits, so tag 1 gives MEDIASUBTYPE_PCM.
        const GUID subtype = MediaSubtypeFromFourCC(wfx.wFormatTag);
        type->SetType(&MEDIATYPE_Audio);
        type->SetSubtype(&subtype);
        type->SetFormatType(&FORMAT_WaveFormatEx);
        if (wfx.wFormatTag == WAVE_FORMAT_PCM)
            type->SetSampleSize(wfx.nBlockAlign);
        else
            type->SetVariableSize();
        if (!type->SetFormat(block.data(), static_cast<ULONG>(block.size()))) return false;
        *bufferSize = static_cast<LONG>(std::max<DWORD>(wfx.nAvgBytesPerSec, kMinBuffer));
        return true;
    }
    return false;
}

AVCodecID VideoCodecOf(const CMediaType& type)
{
    const BITMAPINFOHEADER* bih = VideoBitmapHeader(type);
    if (*type.Type() != MEDIATYPE_Video || bih == nullptr) return AV_CODEC_ID_NONE;
    // Must come before the table lookup: BI_RGB is 0, which CodecOfTag answers with no codec.
    if (bih->biCompression == BI_RGB || bih->biCompression == 3 /* BI_BITFIELDS */) return AV_CODEC_ID_RAWVIDEO;
    const AVCodecTag* tables[] = {avformat_get_riff_video_tags(), nullptr};
    return CodecOfTag(tables, bih->biCompression);
}

AVCodecID AudioCodecOf(const CMediaType& type)
{
    if (*type.Type() != MEDIATYPE_Audio || *type.FormatType() != FORMAT_WaveFormatEx ||
        type.FormatLength() < sizeof(WAVEFORMATEX) || type.Format() == nullptr)
        return AV_CODEC_ID_NONE;
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(type.Format());
    if (wfx->wFormatTag == WAVE_FORMAT_PCM) {
        // The tag says PCM; the sample width says which.
        switch (wfx->wBitsPerSample) {
        // Wave files hold 8-bit samples unsigned and wider ones signed, little-endian.
        case 8: return AV_CODEC_ID_PCM_U8;
        case 16: return AV_CODEC_ID_PCM_S16LE;
        case 24: return AV_CODEC_ID_PCM_S24LE;
        case 32: return AV_CODEC_ID_PCM_S32LE;
        default: return AV_CODEC_ID_NONE;
        }
    }
    const AVCodecTag* tables[] = {avformat_get_riff_audio_tags(), nullptr};
    return CodecOfTag(tables, wfx->wFormatTag);
}

// On false the parameters may be half written (an unknown video codec is noticed only after the
// size is set), so they must not be used to open a decoder.
bool FillCodecParameters(const CMediaType& type, AVCodecParameters* p)
{
    const BYTE* extra = nullptr;
    size_t extraSize = 0;
    if (*type.Type() == MEDIATYPE_Video) {
        const BITMAPINFOHEADER* bih = VideoBitmapHeader(type);
        if (bih == nullptr || bih->biWidth <= 0 || bih->biHeight == 0) return false;
        p->codec_type = AVMEDIA_TYPE_VIDEO;
        p->codec_id = VideoCodecOf(type);
        p->codec_tag = bih->biCompression;
        p->width = bih->biWidth;
        // A negative height marks a top-down bitmap. The codec gets the plain size, so -144
        // becomes 144 and the row order is not carried over.
        p->height = std::abs(bih->biHeight);
        p->bits_per_coded_sample = bih->biBitCount;
        // The extra data follows the bitmap header, within the block.
        const BYTE* headerEnd = reinterpret_cast<const BYTE*>(bih) + sizeof(BITMAPINFOHEADER);
        const BYTE* blockEnd = type.Format() + type.FormatLength();
        if (bih->biSize > sizeof(BITMAPINFOHEADER) && headerEnd <= blockEnd) {
            extra = headerEnd;
            extraSize = std::min<size_t>(bih->biSize - sizeof(BITMAPINFOHEADER), static_cast<size_t>(blockEnd - headerEnd));
        }
    } else if (*type.Type() == MEDIATYPE_Audio) {
        // This also vouches for the block read below: AudioCodecOf gives no codec when the format
        // is missing or shorter than a WAVEFORMATEX.
        if (AudioCodecOf(type) == AV_CODEC_ID_NONE) return false;
        const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(type.Format());
        if (wfx->nChannels == 0 || wfx->nSamplesPerSec == 0) return false;
        p->codec_type = AVMEDIA_TYPE_AUDIO;
        p->codec_id = AudioCodecOf(type);
        p->codec_tag = wfx->wFormatTag;
        p->sample_rate = static_cast<int>(wfx->nSamplesPerSec);
        av_channel_layout_uninit(&p->ch_layout);
        av_channel_layout_default(&p->ch_layout, wfx->nChannels);
        p->block_align = wfx->nBlockAlign;
        p->bit_rate = LONGLONG(wfx->nAvgBytesPerSec) * 8;
        p->bits_per_coded_sample = wfx->wBitsPerSample;
        extra = type.Format() + sizeof(WAVEFORMATEX);
        // The block's real length caps what cbSize claims. The subtraction cannot wrap, because
        // shorter blocks were refused above.
        extraSize = std::min<size_t>(wfx->cbSize, type.FormatLength() - sizeof(WAVEFORMATEX));
    } else {
        return false;
    }
    if (p->codec_id == AV_CODEC_ID_NONE) return false;
    // The parameters may hold extra data from earlier use; it is released first, and the size
    // stays 0 until the new copy is in place.
    av_freep(&p->extradata);
    p->extradata_size = 0;
    if (extraSize > 0) {
        // libavcodec may read past the end of the extra data, so it needs this much zeroed
        // padding, which extradata_size leaves out.
        p->extradata = static_cast<uint8_t*>(av_mallocz(extraSize + AV_INPUT_BUFFER_PADDING_SIZE));
        if (p->extradata == nullptr) return false;
        std::memcpy(p->extradata, extra, extraSize);
        p->extradata_size = static_cast<int>(extraSize);
    }
    return true;
}

}  // namespace dshow::playback
