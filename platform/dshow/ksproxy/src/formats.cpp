/*
 * Converts between kernel streaming ranges or formats and DirectShow media types by copying the
 * shared header fields and the bytes that follow them. Small predicates first decide from a
 * range's specifier and size whether it may be read as a video or audio record; the conversions
 * and the matching code both branch on them. A range can become a default type and a capability
 * record, a type can be tested against a range or narrowed into a proposal, and a type and a flat
 * data format turn into each other. The functions share no mutable state, and the vectors they
 * return are copies that don't point back into the input.
 */
#include "formats.h"

#include <cstdlib>
#include <cstring>

#include "dshow/capture.h"
#include "dshow/ks.h"

namespace dshow::ks {

namespace {

// A range's GUID that takes any value.
bool Any(const GUID& guid)
{
    // A FourCC of zero counts as a wildcard beside GUID_NULL, so a range may leave a field open in
    // either form. Built once, on first use.
    static const GUID kWildcard = MediaSubtypeFromFourCC(0);
    return guid == GUID_NULL || guid == kWildcard;
}

// Only the range's side may be a wildcard: a type with a null GUID matches just a range that is
// itself open in that field.
bool Matches(const GUID& wanted, const GUID& range) { return Any(range) || wanted == range; }

// The size test goes with the specifier because callers cast to the larger record on the strength
// of it. A range that names the format but is too short counts as no video range and falls to the
// generic handling.
bool IsVideoInfo(const KSDATARANGE& range)
{
    return range.Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO && range.FormatSize >= sizeof(KS_DATARANGE_VIDEO);
}

bool IsVideoInfo2(const KSDATARANGE& range)
{
    return range.Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO2 && range.FormatSize >= sizeof(KS_DATARANGE_VIDEO2);
}

bool IsAudio(const KSDATARANGE& range)
{
    return range.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX && range.FormatSize >= sizeof(KSDATARANGE_AUDIO);
}

// Doubles as the test for a video range: null means neither video layout applies. The pointer
// leads into the range itself and is good only as long as the range is.
const KS_VIDEO_STREAM_CONFIG_CAPS* ConfigCaps(const KSDATARANGE& range)
{
    if (IsVideoInfo(range)) return &reinterpret_cast<const KS_DATARANGE_VIDEO&>(range).ConfigCaps;
    if (IsVideoInfo2(range)) return &reinterpret_cast<const KS_DATARANGE_VIDEO2&>(range).ConfigCaps;
    return nullptr;
}

const BITMAPINFOHEADER* Bitmap(const AM_MEDIA_TYPE& type)
{
    return VideoBitmapHeader(type);
}

// In units of 100 ns. Zero stands both for a format without a frame time and for a header that
// leaves it unset; callers take either as no preference.
REFERENCE_TIME FrameDuration(const AM_MEDIA_TYPE& type)
{
    if (type.formattype == FORMAT_VideoInfo && type.cbFormat >= sizeof(VIDEOINFOHEADER))
        return reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat)->AvgTimePerFrame;
    if (type.formattype == FORMAT_VideoInfo2 && type.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat)->AvgTimePerFrame;
    return 0;
}

const WAVEFORMATEX* Wave(const AM_MEDIA_TYPE& type)
{
    // A block shorter than a full WAVEFORMATEX gives null, so callers never read past its end and
    // treat the type as having no wave format.
    return type.formattype == FORMAT_WaveFormatEx && type.cbFormat >= sizeof(WAVEFORMATEX) && type.pbFormat != nullptr
               ? reinterpret_cast<const WAVEFORMATEX*>(type.pbFormat)
               : nullptr;
}

// The bytes of an uncompressed picture: rows of whole 32-bit words.
DWORD PictureBytes(LONG width, LONG height, WORD bits)
{
    // Adding 31 before the shift rounds a row up to whole 32-bit words: 10 pixels of 24 bits are
    // 240 bits, 271 >> 5 is 8 words, 32 bytes a row. The height may be negative for a top-down
    // picture, so its absolute value counts the rows.
    return static_cast<DWORD>(((static_cast<LONGLONG>(width) * bits + 31) >> 5) * 4 * std::labs(height));
}

bool OnGrain(LONG value, LONG low, LONG high, int grain)
{
    // Both limits are allowed values.
    if (value < low || value > high) return false;
    // Steps count from the low limit, not from zero: with low 160 and grain 8, 176 fits and 180
    // does not. A grain of zero or less means no steps, and testing it first also keeps the
    // remainder from dividing by zero.
    return grain <= 0 || (value - low) % grain == 0;
}

// The type of a video range (`Range`: with a VIDEOINFOHEADER or a
// VIDEOINFOHEADER2).
template <typename Range>
bool VideoTypeFromRange(const KSDATARANGE& range, CMediaType* type)
{
    // The cast relies on the caller having checked specifier and size with IsVideoInfo or
    // IsVideoInfo2.
    const auto& video = reinterpret_cast<const Range&>(range);
    // A palette or colour masks follow the header inside the range.
    const ULONG offset = offsetof(Range, VideoInfoHeader);
    type->SetFormat(reinterpret_cast<const BYTE*>(&range) + offset, range.FormatSize - offset);
    type->SetTemporalCompression(video.bTemporalCompression);
    // The range's own sample size wins; the default picture's image size stands in when that is
    // zero. The result is used only for fixed-size samples.
    ULONG size = range.SampleSize != 0 ? range.SampleSize : video.VideoInfoHeader.bmiHeader.biSizeImage;
    if (video.bFixedSizeSamples)
        type->SetSampleSize(size);
    else
        type->SetVariableSize();
    return true;
}

}  // namespace

// Builds the type from the range's GUIDs, then fills the format block according to the kind of
// range. Wildcard GUIDs are copied as they stand, so the result may still be open in a field. It
// returns true for every range.
bool TypeFromRange(const KSDATARANGE& range, CMediaType* type)
{
    type->InitMediaType();
    type->SetType(&range.MajorFormat);
    type->SetSubtype(&range.SubFormat);
    type->SetFormatType(&range.Specifier);
    if (IsVideoInfo(range)) return VideoTypeFromRange<KS_DATARANGE_VIDEO>(range, type);
    if (IsVideoInfo2(range)) return VideoTypeFromRange<KS_DATARANGE_VIDEO2>(range, type);
    if (IsAudio(range)) {
        const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
        WAVEFORMATEX wave{};
        // For wave subtypes the format tag sits in the low 16 bits of Data1, so a subtype starting
        // 00000003 gives tag 3.
        wave.wFormatTag = static_cast<WORD>(IsFourCCSubtype(range.SubFormat) ? range.SubFormat.Data1 : WAVE_FORMAT_PCM);
        // The default audio format takes the top of each limit. With 2 channels, 16 bits and 48000
        // Hz the block is 4 bytes and the rate 192000 bytes a second.
        wave.nChannels = static_cast<WORD>(audio.MaximumChannels);
        wave.nSamplesPerSec = audio.MaximumSampleFrequency;
        wave.wBitsPerSample = static_cast<WORD>(audio.MaximumBitsPerSample);
        wave.nBlockAlign = static_cast<WORD>(wave.nChannels * wave.wBitsPerSample / 8);
        wave.nAvgBytesPerSec = wave.nSamplesPerSec * wave.nBlockAlign;
        type->SetFormat(reinterpret_cast<const BYTE*>(&wave), sizeof wave);
        type->SetSampleSize(wave.nBlockAlign);
        return true;
    }
    // Any other range carries its format's own record after the header
    // (analog video, VBI), or nothing.
    if (range.FormatSize > sizeof(KSDATARANGE))
        type->SetFormat(reinterpret_cast<const BYTE*>(&range) + sizeof(KSDATARANGE),
                        range.FormatSize - static_cast<ULONG>(sizeof(KSDATARANGE)));
    if (range.SampleSize != 0)
        type->SetSampleSize(range.SampleSize);
    else
        type->SetVariableSize();
    return true;
}

std::vector<BYTE> CapsFromRange(const KSDATARANGE& range)
{
    if (const KS_VIDEO_STREAM_CONFIG_CAPS* caps = ConfigCaps(range)) {
        // The video record is handed over byte for byte, which holds only while both structures
        // have the same size.
        static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == sizeof(VIDEO_STREAM_CONFIG_CAPS));
        const auto* bytes = reinterpret_cast<const BYTE*>(caps);
        return std::vector<BYTE>(bytes, bytes + sizeof *caps);
    }
    if (IsAudio(range)) {
        const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
        AUDIO_STREAM_CONFIG_CAPS caps{};
        caps.guid = MEDIATYPE_Audio;
        // The audio range carries no lower channel limit and no step sizes, so these are filled in
        // here: from one channel up in steps of one, bits in steps of 8, any whole sample rate.
        caps.MinimumChannels = 1;
        caps.MaximumChannels = audio.MaximumChannels;
        caps.ChannelsGranularity = 1;
        caps.MinimumBitsPerSample = audio.MinimumBitsPerSample;
        caps.MaximumBitsPerSample = audio.MaximumBitsPerSample;
        caps.BitsPerSampleGranularity = 8;
        caps.MinimumSampleFrequency = audio.MinimumSampleFrequency;
        caps.MaximumSampleFrequency = audio.MaximumSampleFrequency;
        caps.SampleFrequencyGranularity = 1;
        const auto* bytes = reinterpret_cast<const BYTE*>(&caps);
        return std::vector<BYTE>(bytes, bytes + sizeof caps);
    }
    return {};
}

std::vector<BYTE> FormatFromType(const AM_MEDIA_TYPE& type)
{
    // Any of these three means no block: cbFormat is then ignored and the specifier written as
    // none, so the header never announces a block that does not follow.
    const bool none = type.formattype == GUID_NULL || type.formattype == FORMAT_None || type.pbFormat == nullptr;
    const ULONG block = none ? 0 : type.cbFormat;
    // Header and block lie in one buffer, and FormatSize covers both: a VIDEOINFOHEADER of 88
    // bytes gives 64 + 88 = 152.
    std::vector<BYTE> format(sizeof(KSDATAFORMAT) + block, 0);
    auto* header = reinterpret_cast<KSDATAFORMAT*>(format.data());
    header->FormatSize = static_cast<ULONG>(format.size());
    header->Flags = type.bTemporalCompression ? KSDATAFORMAT_TEMPORAL_COMPRESSION : 0;
    // Zero marks samples of variable size; TypeFromFormat reads it back that way unless the
    // picture header gives an image size.
    header->SampleSize = type.bFixedSizeSamples ? type.lSampleSize : 0;
    header->MajorFormat = type.majortype;
    header->SubFormat = type.subtype;
    header->Specifier = none ? KSDATAFORMAT_SPECIFIER_NONE : type.formattype;
    if (block > 0) std::memcpy(format.data() + sizeof(KSDATAFORMAT), type.pbFormat, block);
    return format;
}

bool TypeFromFormat(const std::vector<BYTE>& format, CMediaType* type)
{
    if (format.size() < sizeof(KSDATAFORMAT)) return false;
    const auto* header = reinterpret_cast<const KSDATAFORMAT*>(format.data());
    // FormatSize is held between the bare header and the bytes really present. In a buffer of 200
    // bytes, a FormatSize of 152 leaves a block of 88, zero leaves none, and 500 is cut to 200.
    const std::size_t size = std::min<std::size_t>(format.size(), std::max<ULONG>(header->FormatSize, sizeof(KSDATAFORMAT)));
    type->InitMediaType();
    type->SetType(&header->MajorFormat);
    type->SetSubtype(&header->SubFormat);
    type->SetTemporalCompression((header->Flags & KSDATAFORMAT_TEMPORAL_COMPRESSION) != 0);
    const bool none = header->Specifier == KSDATAFORMAT_SPECIFIER_NONE;
    type->SetFormatType(none ? &FORMAT_None : &header->Specifier);
    if (!none && size > sizeof(KSDATAFORMAT))
        type->SetFormat(format.data() + sizeof(KSDATAFORMAT), static_cast<ULONG>(size - sizeof(KSDATAFORMAT)));
    ULONG sample = header->SampleSize;
    // Has to follow SetFormat, since Bitmap reads the block just stored in the type.
    if (sample == 0)
        if (const BITMAPINFOHEADER* bmi = Bitmap(*type)) sample = bmi->biSizeImage;
    if (sample != 0)
        type->SetSampleSize(sample);
    else
        type->SetVariableSize();
    return true;
}

bool TypeInRange(const AM_MEDIA_TYPE& type, const KSDATARANGE& range)
{
    if (!Matches(type.majortype, range.MajorFormat) || !Matches(type.subtype, range.SubFormat)) return false;
    // A range whose specifier is none or a wildcard puts no condition on the format type.
    if (range.Specifier != KSDATAFORMAT_SPECIFIER_NONE && !Any(range.Specifier) && !(type.formattype == range.Specifier))
        return false;
    if (const KS_VIDEO_STREAM_CONFIG_CAPS* caps = ConfigCaps(range)) {
        const BITMAPINFOHEADER* bmi = Bitmap(type);
        if (bmi == nullptr) return false;
        // The range's limits are positive while a top-down picture has a negative height, so the
        // height is compared without its sign.
        if (!OnGrain(bmi->biWidth, caps->MinOutputSize.cx, caps->MaxOutputSize.cx, caps->OutputGranularityX) ||
            !OnGrain(std::labs(bmi->biHeight), caps->MinOutputSize.cy, caps->MaxOutputSize.cy, caps->OutputGranularityY))
            return false;
        // With a shortest interval of 333333 and a longest of 2000000, 400000 passes and 300000 is
        // refused. A shortest interval of zero switches off both limits; a longest of zero only
        // the upper one.
        const REFERENCE_TIME duration = FrameDuration(type);
        // No duration asks for the range's own.
        if (duration != 0 && caps->MinFrameInterval != 0 &&
            (duration < caps->MinFrameInterval || (caps->MaxFrameInterval != 0 && duration > caps->MaxFrameInterval)))
            return false;
        return true;
    }
    if (IsAudio(range)) {
        const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
        const WAVEFORMATEX* wave = Wave(type);
        return wave != nullptr && wave->nChannels >= 1 && wave->nChannels <= audio.MaximumChannels &&
               wave->wBitsPerSample >= audio.MinimumBitsPerSample && wave->wBitsPerSample <= audio.MaximumBitsPerSample &&
               wave->nSamplesPerSec >= audio.MinimumSampleFrequency && wave->nSamplesPerSec <= audio.MaximumSampleFrequency;
    }
    // No limits are known for other ranges, so matching GUIDs are enough.
    return true;
}

std::vector<BYTE> RangeProposing(const AM_MEDIA_TYPE& type, const KSDATARANGE& range)
{
    const auto* bytes = reinterpret_cast<const BYTE*>(&range);
    // Changes go to this copy, and the driver's range stays as it was. The copy keeps everything
    // after the header too, so the casts below stay within it once the range's size has been
    // checked.
    std::vector<BYTE> proposal(bytes, bytes + std::max<ULONG>(range.FormatSize, sizeof(KSDATARANGE)));
    // The range's own header with the size and rate asked for: a caller that
    // changed only the subtype, width and height (as the capture control
    // does) leaves depth, compression and image size of the old format.
    auto adjust = [&](KS_BITMAPINFOHEADER& bmi, REFERENCE_TIME& duration) {
        const BITMAPINFOHEADER* wanted = Bitmap(type);
        if (wanted == nullptr) return;
        // Must be worked out before the size changes. At 640x480 and 16 bits an image size of
        // 614400 equals the computed one, so for 320x240 it becomes 153600; a size that differs,
        // as for compressed pictures, is kept.
        const bool derived = bmi.biSizeImage == 0 || bmi.biSizeImage == PictureBytes(bmi.biWidth, bmi.biHeight, bmi.biBitCount);
        bmi.biWidth = wanted->biWidth;
        bmi.biHeight = wanted->biHeight;
        if (derived) bmi.biSizeImage = PictureBytes(bmi.biWidth, bmi.biHeight, bmi.biBitCount);
        if (REFERENCE_TIME d = FrameDuration(type); d != 0) duration = d;
    };
    if (IsVideoInfo(range)) {
        auto& video = *reinterpret_cast<KS_DATARANGE_VIDEO*>(proposal.data());
        adjust(video.VideoInfoHeader.bmiHeader, video.VideoInfoHeader.AvgTimePerFrame);
    } else if (IsVideoInfo2(range)) {
        auto& video = *reinterpret_cast<KS_DATARANGE_VIDEO2*>(proposal.data());
        adjust(video.VideoInfoHeader.bmiHeader, video.VideoInfoHeader.AvgTimePerFrame);
    } else if (IsAudio(range)) {
        if (const WAVEFORMATEX* wave = Wave(type)) {
            auto& audio = *reinterpret_cast<KSDATARANGE_AUDIO*>(proposal.data());
            // The record has only an upper channel limit to set, while bits and rate are pinned
            // from both ends.
            audio.MaximumChannels = wave->nChannels;
            audio.MinimumBitsPerSample = audio.MaximumBitsPerSample = wave->wBitsPerSample;
            audio.MinimumSampleFrequency = audio.MaximumSampleFrequency = wave->nSamplesPerSec;
        }
    }
    return proposal;
}

// Depth, image size, frame duration and format type are left out, so two types differing only in
// these count as the same. Heights are compared with their sign: 480 and -480 differ.
bool SameEssentials(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b)
{
    if (!(a.majortype == b.majortype) || !(a.subtype == b.subtype)) return false;
    const BITMAPINFOHEADER* x = Bitmap(a);
    const BITMAPINFOHEADER* y = Bitmap(b);
    // A picture header on one side only is a difference; on neither side the picture test is
    // skipped. The wave formats below follow the same rule.
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x != nullptr && (x->biWidth != y->biWidth || x->biHeight != y->biHeight)) return false;
    const WAVEFORMATEX* u = Wave(a);
    const WAVEFORMATEX* v = Wave(b);
    if ((u == nullptr) != (v == nullptr)) return false;
    if (u != nullptr &&
        (u->nChannels != v->nChannels || u->nSamplesPerSec != v->nSamplesPerSec || u->wBitsPerSample != v->wBitsPerSample))
        return false;
    return true;
}

}  // namespace dshow::ks
