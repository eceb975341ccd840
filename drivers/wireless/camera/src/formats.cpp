// The pins' formats: the range table, the seven pairs of stream records a
// device chooses from, the format check of an open or a proposal, and the
// data intersection.
#include <cstddef>
#include <cstring>

#include "camera.h"

namespace {

// One line of the range table, turned into a full video range by MakeRange. Intervals are in units
// of 100 ns, so 333333 is about 30 frames a second. sampleSize goes only into the range header;
// the format check uses the image size computed from width, height and bits, which for some MJPG
// rows is a different number.
struct RangeRow {
    ULONG subtype;  // CAM_SUBTYPE_*
    LONG width;
    LONG height;
    WORD bits;
    ULONG sampleSize;
    BOOL fixedSize;
    LONGLONG defaultInterval;
    LONGLONG minInterval;
    LONGLONG maxInterval;
    LONG minBitsPerSecond;
    LONG maxBitsPerSecond;
    DWORD bitRate;
};

constexpr ULONG YUY2 = CAM_SUBTYPE_YUY2;
constexpr ULONG I420 = CAM_SUBTYPE_I420;
constexpr ULONG MJPG = CAM_SUBTYPE_MJPG;
constexpr ULONG Y411 = CAM_SUBTYPE_Y411;
constexpr ULONG RGB24 = CAM_SUBTYPE_RGB24;
constexpr ULONG RGB565 = CAM_SUBTYPE_RGB565;
// 10 ms and 1 s a frame, that is 100 and 1 frames a second. For YUY2 at 640 x 480 the listed bit
// rates follow from them: 614,400 x 8 x 1 = 4,915,200 and 614,400 x 8 x 100 = 491,520,000.
constexpr LONGLONG kFast = 100000;
constexpr LONGLONG kSlow = 10000000;

// Image sizes follow from width x height x bits / 8; the rest as listed.
const RangeRow kRows[CAM_RANGE_COUNT] = {
    {YUY2, 160, 120, 16, 38400, 1, 333333, kFast, kSlow, 307200, 30720000, 9216000},
    {YUY2, 320, 240, 16, 153600, 1, 333333, kFast, kSlow, 1228800, 122880000, 36864000},
    {YUY2, 640, 480, 16, 614400, 1, 333333, kFast, kSlow, 4915200, 491520000, 147456000},
    {YUY2, 176, 144, 16, 50688, 1, 333333, kFast, kSlow, 405504, 40550400, 12165120},
    {YUY2, 352, 288, 16, 202752, 1, 333333, kFast, kSlow, 1622016, 162201600, 48660480},
    {YUY2, 720, 576, 16, 829440, 1, 333333, kFast, kSlow, 6635520, 663552000, 199065600},
    {YUY2, 720, 486, 16, 699840, 1, 333333, kFast, kSlow, 5598720, 559872000, 167961600},
    {YUY2, 640, 480, 16, 614400, 1, 333333, kFast, kSlow, 4915200, 491520000, 147456000},
    {YUY2, 1280, 1024, 16, 2621440, 1, 333333, kFast, kSlow, 20971520, 2097152000, 629145600},
    {YUY2, 1280, 960, 16, 2457600, 1, 333333, kFast, kSlow, 19660800, 1966080000, 589824000},
    {YUY2, 800, 600, 16, 960000, 1, 333333, kFast, kSlow, 7680000, 768000000, 230400000},
    {YUY2, 1024, 768, 16, 1572864, 1, 333333, kFast, kSlow, 12582912, 1258291200, 377487360},
    {RGB24, 640, 480, 24, 921600, 1, 333333, kFast, kSlow, 7372800, 737280000, 147456000},
    {RGB24, 1280, 1024, 24, 3932160, 1, 333333, kFast, kSlow, 31457280, 943718400, 629145600},
    {RGB24, 1280, 960, 24, 3686400, 1, 333333, kFast, kSlow, 29491200, 884736000, 589824000},
    {RGB24, 320, 240, 24, 230400, 1, 333333, kFast, kSlow, 1843200, 184320000, 36864000},
    {RGB24, 160, 120, 24, 57600, 1, 333333, kFast, kSlow, 460800, 46080000, 9216000},
    {I420, 640, 480, 12, 460800, 1, 333333, kFast, kSlow, 3686400, 368640000, 110592000},
    {I420, 320, 240, 12, 115200, 1, 333333, kFast, kSlow, 921600, 92160000, 27648000},
    {I420, 160, 120, 12, 28800, 1, 333333, kFast, kSlow, 230400, 23040000, 6912000},
    {I420, 176, 144, 12, 38016, 1, 333333, kFast, kSlow, 304128, 30412800, 9123840},
    {I420, 352, 288, 12, 152064, 1, 333333, kFast, kSlow, 1216512, 121651200, 36495360},
    {RGB24, 320, 240, 24, 230400, 1, 333333, kFast, kSlow, 1843200, 184320000, 36864000},
    {RGB24, 352, 288, 24, 304128, 1, 333333, kFast, kSlow, 2433024, 243302400, 48660480},
    {RGB24, 160, 120, 24, 57600, 1, 333333, kFast, kSlow, 460800, 46080000, 9216000},
    {RGB24, 176, 144, 24, 76032, 1, 333333, kFast, kSlow, 608256, 60825600, 12165120},
    {RGB24, 640, 480, 24, 921600, 1, 333333, kFast, kSlow, 7372800, 737280000, 147456000},
    {RGB24, 800, 600, 24, 1440000, 1, 333333, kFast, kSlow, 11520000, 1152000000, 230400000},
    {RGB24, 1024, 768, 24, 2359296, 1, 333333, kFast, kSlow, 18874368, 1887436800, 377487360},
    {RGB24, 1280, 960, 24, 3686400, 1, 333333, kFast, kSlow, 29491200, 884736000, 589824000},
    {RGB24, 1280, 1024, 24, 3932160, 1, 333333, kFast, kSlow, 31457280, 943718400, 629145600},
    {MJPG, 640, 480, 24, 2457600, 1, 1111111, 666667, 3333333, 2764800, 13824000, 8294400},
    {MJPG, 320, 240, 24, 0, 0, 400000, 333333, 3333333, 691200, 6912000, 5760000},
    {MJPG, 1280, 960, 24, 9830400, 1, 1111111, 666667, 3333333, 11059200, 55296000, 33177600},
    {MJPG, 1280, 1024, 24, 10485760, 1, 1111111, 666667, 3333333, 11796480, 58982400, 35389440},
    {MJPG, 160, 120, 24, 153600, 1, 1111111, 666667, 3333333, 172800, 864000, 518400},
    {MJPG, 720, 486, 24, 0, 1, 333333, kFast, kSlow, 5598720, 559872000, 251942400},
    {MJPG, 720, 576, 24, 0, 1, 333333, kFast, kSlow, 6635520, 663552000, 298598400},
    {RGB565, 640, 480, 16, 614400, 1, 333333, kFast, kSlow, 4915200, 491520000, 147456000},
    {RGB565, 320, 240, 16, 153600, 1, 333333, kFast, kSlow, 1228800, 122880000, 36864000},
    {RGB565, 160, 120, 16, 38400, 1, 333333, kFast, kSlow, 307200, 30720000, 9216000},
    {RGB565, 1280, 1024, 16, 2621440, 1, 333333, kFast, kSlow, 20971520, 2097152000, 629145600},
    {RGB565, 1280, 960, 16, 2457600, 1, 333333, kFast, kSlow, 19660800, 1966080000, 589824000},
    {Y411, 640, 480, 12, 460800, 1, 333333, kFast, kSlow, 3686400, 368640000, 110592000},
};

// The two RGB kinds have GUIDs of their own; the other subtypes are passed on as FOURCC codes.
GUID SubtypeGuid(ULONG subtype)
{
    if (subtype == RGB24) return KSDATAFORMAT_SUBTYPE_RGB24;
    if (subtype == RGB565) return KSDATAFORMAT_SUBTYPE_RGB565;
    return KsFourccSubtype(subtype);
}

// Expands a table row into the record that is both advertised to clients and compared with their
// proposals. CamGetDataIntersection compares ConfigCaps byte for byte, so a change to any value
// set there changes which proposals match.
KS_DATARANGE_VIDEO MakeRange(const RangeRow& row)
{
    // Fields not set below, such as the source and target rectangles, stay zero.
    KS_DATARANGE_VIDEO r{};
    r.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    r.DataRange.SampleSize = row.sampleSize;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    r.DataRange.SubFormat = SubtypeGuid(row.subtype);
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    r.bFixedSizeSamples = row.fixedSize;
    r.bTemporalCompression = TRUE;
    r.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
    r.MemoryAllocationFlags = 0;
    KS_VIDEO_STREAM_CONFIG_CAPS& caps = r.ConfigCaps;
    caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    caps.VideoStandard = 0;
    const SIZE size{row.width, row.height};
    // Input, cropping and output sizes are all the same single size, so a range offers neither
    // scaling nor cropping; each further size needs its own row.
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = size;
    caps.CropGranularityX = caps.CropGranularityY = caps.CropAlignX = caps.CropAlignY = 1;
    caps.MinOutputSize = caps.MaxOutputSize = size;
    caps.OutputGranularityX = caps.OutputGranularityY = 1;
    caps.MinFrameInterval = row.minInterval;
    caps.MaxFrameInterval = row.maxInterval;
    caps.MinBitsPerSecond = row.minBitsPerSecond;
    caps.MaxBitsPerSecond = row.maxBitsPerSecond;
    KS_VIDEOINFOHEADER& video = r.VideoInfoHeader;
    video.dwBitRate = row.bitRate;
    video.AvgTimePerFrame = row.defaultInterval;
    KS_BITMAPINFOHEADER& bitmap = video.bmiHeader;
    bitmap.biSize = sizeof(KS_BITMAPINFOHEADER);
    bitmap.biWidth = row.width;
    bitmap.biHeight = row.height;
    bitmap.biPlanes = 1;
    bitmap.biBitCount = row.bits;
    // Outside the RGB kinds the subtype value doubles as the compression code.
    bitmap.biCompression = row.subtype == RGB24 || row.subtype == RGB565 ? KS_BI_RGB : row.subtype;
    // Multiplied before dividing, so 12-bit formats come out whole: 640 x 480 x 12 / 8 = 460,800.
    // CamIsFormatSupported demands exactly this number.
    bitmap.biSizeImage = static_cast<DWORD>(row.width * row.height * row.bits / 8);
    return r;
}

// The ranges one stream offers, as indexes into kRows; only the first `count` entries are
// meaningful. The capacity of 22 must agree with the last dimension of Tables::formats.
struct PairList {
    ULONG count;
    UCHAR ranges[22];
};

// Indexed by pair, then by stream: 0 is capture, 1 is still. The numbers are positions in kRows,
// so inserting or moving a row there shifts the meaning of every later index; new rows belong at
// the end. In pair 5, for example, capture offers YUY2 at 320 x 240 and 160 x 120, and still
// offers RGB24 at the same two sizes.
const PairList kPairLists[CAM_PAIR_COUNT][2] = {
    {{22, {2, 1, 0, 8, 9, 31, 32, 33, 34, 35, 36, 37, 14, 12, 15, 16, 17, 18, 19, 43, 5, 6}},
     {5, {26, 22, 24, 29, 30}}},
    {{9, {12, 15, 16, 2, 1, 0, 17, 18, 19}}, {3, {26, 22, 24}}},
    {{3, {12, 13, 17}}, {4, {26, 22, 24, 29}}},
    {{19, {12, 15, 16, 13, 2, 4, 1, 3, 0, 10, 11, 8, 17, 18, 19, 31, 32, 35, 34}},
     {8, {22, 23, 24, 25, 26, 27, 28, 30}}},
    {{6, {5, 0, 3, 1, 4, 2}}, {8, {22, 23, 24, 25, 26, 27, 28, 30}}},
    {{2, {1, 0}}, {2, {22, 24}}},
    {{9, {12, 15, 16, 2, 1, 0, 17, 18, 19}}, {1, {24}}},
};

// The stream records keep pointers to these GUIDs, so they need static storage.
GUID gCaptureName = PINNAME_VIDEO_CAPTURE;
GUID gStillName = PINNAME_VIDEO_STILL;

// Built once, read-only afterwards: the ranges, the format pointer lists of
// each pair's streams and the pairs' stream records.
struct Tables {
    KS_DATARANGE_VIDEO ranges[CAM_RANGE_COUNT];
    PKSDATAFORMAT formats[CAM_PAIR_COUNT][2][22];
    HW_STREAM_INFORMATION info[CAM_PAIR_COUNT][2];

    // Fills the ranges, then links the lists and records to them. The pointers lead into this same
    // object, so a copy of a Tables would still refer to the original's arrays; it has to stay
    // where it was built.
    Tables()
    {
        for (ULONG i = 0; i < CAM_RANGE_COUNT; ++i) ranges[i] = MakeRange(kRows[i]);
        for (ULONG pair = 0; pair < CAM_PAIR_COUNT; ++pair) {
            for (ULONG stream = 0; stream < 2; ++stream) {
                const PairList& list = kPairLists[pair][stream];
                for (ULONG i = 0; i < list.count; ++i) {
                    // Points at the header that begins the range. Its FormatSize tells a reader
                    // how long the whole record is. Lists that share a row share one range object.
                    formats[pair][stream][i] = &ranges[list.ranges[i]].DataRange;
                }
                HW_STREAM_INFORMATION& s = info[pair][stream];
                s = {};
                s.NumberOfPossibleInstances = 1;
                s.DataFlow = KSPIN_DATAFLOW_OUT;
                s.DataAccessible = TRUE;
                s.NumberOfFormatArrayEntries = list.count;
                s.StreamFormatsArray = formats[pair][stream];
                s.Category = stream == 0 ? &gCaptureName : &gStillName;
                s.Name = s.Category;
            }
        }
    }
};

// The first call builds the tables and later calls return the same object, so references and
// pointers taken from it stay good after the call.
const Tables& TheTables()
{
    static const Tables tables;
    return tables;
}

// Gives the video header behind a format, or null when FormatSize is too small for it. The caller
// must have checked the specifier first, because the cast relies on it.
const KS_VIDEOINFOHEADER* VideoInfoOf(const KSDATAFORMAT* format)
{
    // Has to come before biSize is read, since a shorter format may end ahead of that field.
    if (format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return nullptr;
    const auto* video = &reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader;
    const ULONG bitmap = video->bmiHeader.biSize;
    // biSize may exceed the plain bitmap header, and the format must then be long enough for the
    // extra bytes too. With a biSize of 40 the least FormatSize is 64 + 48 + 40 = 152.
    if (bitmap < sizeof(KS_BITMAPINFOHEADER) ||
        format->FormatSize < sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader) + bitmap) {
        return nullptr;
    }
    return video;
}

// SampleSize is left out on purpose of matching: a proposal that differs from the table only there
// is still accepted.
bool RangeHeadersMatch(const KSDATARANGE& a, const KSDATARANGE& b)
{
    return a.FormatSize == b.FormatSize && a.MajorFormat == b.MajorFormat && a.SubFormat == b.SubFormat &&
           a.Specifier == b.Specifier;
}

}  // namespace

// `index` is a row of kRows and must be below CAM_RANGE_COUNT; it is not checked.
const KS_DATARANGE_VIDEO& CamRange(ULONG index) { return TheTables().ranges[index]; }

// Neither argument is checked here. The callers below first replace an unknown pair with 0 and
// reject streams above 1.
ULONG CamPairRangeCount(ULONG pair, ULONG stream) { return kPairLists[pair][stream].count; }

// `index` counts within the stream's list, not within kRows: pair 5, stream 1, index 1 is row 24,
// RGB24 at 160 x 120. It must be below CamPairRangeCount.
const KS_DATARANGE_VIDEO& CamPairRange(ULONG pair, ULONG stream, ULONG index)
{
    return TheTables().ranges[kPairLists[pair][stream].ranges[index]];
}

// The two records of a pair lie next to each other, capture first.
const HW_STREAM_INFORMATION& CamPairStreamInfo(ULONG pair, ULONG stream) { return TheTables().info[pair][stream]; }

// Picks the row of kPairLists that fits the device. The tests run in order of priority: test mode
// overrides the sensor type, and a TV decoder is recognised before the transfer width is
// considered.
ULONG CamChoosePinPair(const CAMERA_CONTEXT* context)
{
    if (CamReadField(context->Testmode)) return 0;
    const USHORT type = context->SensorType;
    // This pair's capture list is YUY2 only and begins with 720 x 576.
    if (CamIsTvDecoder(type)) return 4;
    // Pairs 1 and 6 capture the same nine ranges; without wide transfer the still stream shrinks
    // from three RGB24 sizes to 160 x 120 alone.
    if (context->WideTransfer) return type == 11 || type == 12 ? 3 : 1;
    return 6;
}

// Accepts a format when one range of the stream's list agrees in type, dimensions and image size.
// The frame interval plays no part in the decision.
BOOLEAN CamIsFormatSupported(const CAMERA_CONTEXT* context, const KSDATAFORMAT* format, ULONG streamNumber)
{
    if (format == nullptr || streamNumber > 1) return FALSE;
    if (format->Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO) return FALSE;
    const KS_VIDEOINFOHEADER* video = VideoInfoOf(format);
    if (video == nullptr) return FALSE;
    // An index outside the table falls back to pair 0, which keeps the list lookups in bounds.
    const ULONG pair = context->PinPair < CAM_PAIR_COUNT ? context->PinPair : 0;
    for (ULONG i = 0; i < CamPairRangeCount(pair, streamNumber); ++i) {
        const KS_DATARANGE_VIDEO& range = CamPairRange(pair, streamNumber, i);
        const KS_BITMAPINFOHEADER& want = range.VideoInfoHeader.bmiHeader;
        // The image size must be equal, while SampleSize may be larger: RGB24 at 640 x 480 needs a
        // biSizeImage of 921,600 and a SampleSize of that or more.
        if (format->MajorFormat == range.DataRange.MajorFormat && format->SubFormat == range.DataRange.SubFormat &&
            format->Specifier == range.DataRange.Specifier && video->bmiHeader.biWidth == want.biWidth &&
            video->bmiHeader.biHeight == want.biHeight && video->bmiHeader.biSizeImage == want.biSizeImage &&
            format->SampleSize >= want.biSizeImage) {
            return TRUE;
        }
    }
    return FALSE;
}

// Answers a proposed range with one concrete format. It takes the first range in the pair's list
// that matches, builds the format from the proposal's own video header, recomputes the image size
// and brings the frame interval within the range's limits.
NTSTATUS CamGetDataIntersection(const CAMERA_CONTEXT* context, PHW_STREAM_REQUEST_BLOCK srb)
{
    PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
    const ULONG stream = info->StreamNumber;
    if (stream > 1) return STATUS_INVALID_PARAMETER;
    const KSDATARANGE* proposed = info->DataRange;
    // The length is tested before the cast below, so that the fixed fields of a video range can be
    // read.
    if (proposed == nullptr || proposed->FormatSize < sizeof(KS_DATARANGE_VIDEO)) return STATUS_NOT_FOUND;
    const auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(proposed);
    const ULONG pair = context->PinPair < CAM_PAIR_COUNT ? context->PinPair : 0;
    for (ULONG i = 0; i < CamPairRangeCount(pair, stream); ++i) {
        const KS_DATARANGE_VIDEO& range = CamPairRange(pair, stream, i);
        // Everything that identifies a range must be equal. The proposal's interval and bit rate
        // are not compared, because they are adjusted further down instead of being refused.
        if (!RangeHeadersMatch(*proposed, range.DataRange) ||
            proposed->Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO ||
            video->bFixedSizeSamples != range.bFixedSizeSamples ||
            video->bTemporalCompression != range.bTemporalCompression ||
            video->StreamDescriptionFlags != range.StreamDescriptionFlags ||
            video->MemoryAllocationFlags != range.MemoryAllocationFlags ||
            std::memcmp(&video->ConfigCaps, &range.ConfigCaps, sizeof range.ConfigCaps) != 0 ||
            video->VideoInfoHeader.bmiHeader.biWidth != range.VideoInfoHeader.bmiHeader.biWidth ||
            video->VideoInfoHeader.bmiHeader.biHeight != range.VideoInfoHeader.bmiHeader.biHeight) {
            continue;
        }
        const ULONG bitmap = video->VideoInfoHeader.bmiHeader.biSize;
        const ULONG headerBytes = static_cast<ULONG>(offsetof(KS_VIDEOINFOHEADER, bmiHeader)) + bitmap;
        if (bitmap < sizeof(KS_BITMAPINFOHEADER) ||
            proposed->FormatSize < offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) + headerBytes) {
            return STATUS_INVALID_PARAMETER;
        }
        // The answer is a format header followed directly by the video header; the range's flags
        // and ConfigCaps are not part of it. With a biSize of 40 that is 64 + 48 + 40 = 152 bytes.
        const ULONG size = static_cast<ULONG>(sizeof(KSDATAFORMAT)) + headerBytes;
        // Set ahead of the buffer checks, so a caller that gets either error still learns the size
        // it needs.
        srb->ActualBytesTransferred = size;
        // An empty buffer is a size query, told apart from one that is merely too short by its
        // status.
        if (info->SizeOfDataFormatBuffer == 0) return STATUS_BUFFER_OVERFLOW;
        if (info->SizeOfDataFormatBuffer < size) return STATUS_BUFFER_TOO_SMALL;
        auto* out = static_cast<PUCHAR>(info->DataFormatBuffer);
        // A data range and a data format begin with the same header, so the GUIDs carry over.
        // FormatSize and SampleSize describe the range and are replaced below.
        std::memcpy(out, proposed, sizeof(KSDATAFORMAT));
        auto* format = reinterpret_cast<KSDATAFORMAT*>(out);
        format->FormatSize = size;
        auto* header = reinterpret_cast<KS_VIDEOINFOHEADER*>(out + sizeof(KSDATAFORMAT));
        std::memcpy(header, &video->VideoInfoHeader, headerBytes);
        KS_BITMAPINFOHEADER& b = header->bmiHeader;
        const ULONG absHeight = static_cast<ULONG>(b.biHeight < 0 ? -b.biHeight : b.biHeight);
        // Rows are rounded up to whole 32-bit words: 640 pixels of 12 bits are 7,680 bits, 240
        // words, 960 bytes, and 480 rows make 460,800. At the bit depths in kRows each row already
        // ends on a word, so this equals the size CamIsFormatSupported expects; a new width that
        // breaks this would make the two disagree.
        const ULONG image = ((static_cast<ULONG>(b.biWidth) * b.biBitCount + 31) >> 5) * 4 * absHeight;
        b.biSizeImage = image;
        format->SampleSize = image;
        const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range.ConfigCaps;
        // The longest interval goes with the lowest bit rate. An interval already within the
        // limits keeps the proposal's bit rate.
        if (header->AvgTimePerFrame > caps.MaxFrameInterval) {
            header->AvgTimePerFrame = caps.MaxFrameInterval;
            header->dwBitRate = static_cast<DWORD>(caps.MinBitsPerSecond);
        }
        // The shortest interval goes with the highest bit rate. For MJPG at 640 x 480, a proposed
        // 333333 becomes 666667, about 15 frames a second, with 13,824,000 bits a second.
        if (header->AvgTimePerFrame < caps.MinFrameInterval) {
            header->AvgTimePerFrame = caps.MinFrameInterval;
            header->dwBitRate = static_cast<DWORD>(caps.MaxBitsPerSecond);
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}
