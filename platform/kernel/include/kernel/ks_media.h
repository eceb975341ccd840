// Kernel streaming for video capture devices: video-info formats and ranges
// with their bitmap header and configuration capabilities, the frame
// information behind each stream header, VBI and analog video, PCM audio,
// and the property and event sets of capture, decoder, crossbar and tuner
// filters. Layouts and GUID values are the published ones; the sizes the
// drivers rely on are checked here.
#pragma once

#include "kernel/ks.h"
#include "win32/wave.h"  // WAVEFORMATEX

using REFERENCE_TIME = LONGLONG;

struct KS_BITMAPINFOHEADER {
    DWORD biSize;
    // In the standard bitmap convention the sign carries the row order of an RGB image: positive
    // means bottom row first, negative means top row first. Take the absolute value before
    // computing a size, or a top-down height of -480 gives a negative byte count.
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    // For uncompressed RGB this may be 0, so a buffer size then has to come from width, height and
    // bit depth. Rows are padded to 4 bytes: 10 pixels at 24 bits are 30 bytes, stored as 32.
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);

inline constexpr DWORD KS_BI_RGB = 0;
// With this compression value three DWORD colour masks follow the 40-byte header, so the format
// block is longer than the structure itself.
inline constexpr DWORD KS_BI_BITFIELDS = 3;

struct KS_VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // Counted in units of 100 ns, so it is a duration and a smaller value means a faster stream:
    // 30 frames per second is 10,000,000 / 30 = 333,333. Check for 0 before dividing by it to get
    // a rate.
    REFERENCE_TIME AvgTimePerFrame;
    KS_BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);

// Matches KS_VIDEOINFOHEADER only up to AvgTimePerFrame, the first 48 bytes. The 24 bytes of
// interlace, copy protection and aspect fields then push bmiHeader from offset 48 to 72, so a
// pointer to one form must not be read as the other.
struct KS_VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    // Two names for the same four bytes; writing one changes the other, and the offsets after the
    // union stay the same whichever is used.
    union {
        DWORD dwControlFlags;
        DWORD dwReserved1;
    };
    DWORD dwReserved2;
    KS_BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(KS_VIDEOINFOHEADER2) == 112);

// These are separate bits of dwInterlaceFlags and are combined with OR: interlaced with field 1
// first is 0x1 | 0x4 = 0x5. Test each with AND, not by equality.
inline constexpr DWORD KS_INTERLACE_IsInterlaced = 0x00000001;
inline constexpr DWORD KS_INTERLACE_1FieldPerSample = 0x00000002;
inline constexpr DWORD KS_INTERLACE_Field1First = 0x00000004;

struct KS_VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    // Granularity is the step between permitted sizes, counted from the minimum. With a minimum
    // width of 160 and a step of 16, widths 160, 176 and 192 fit while 170 does not. Alignment
    // restricts where the cropping rectangle may start, which is a separate test.
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    // The members before this end at offset 100, so the compiler inserts 4 bytes to align the
    // LONGLONG at 104. Packing the structure would remove them and break the 128-byte check. Both
    // intervals are frame durations in 100 ns units, so the minimum interval is the highest frame
    // rate.
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
};
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);

// The 64-byte format header comes first, so code can read the common part, check its size and
// specifier, and only then treat the block as this longer type: 64 + 88 = 152.
struct KS_DATAFORMAT_VIDEOINFOHEADER {
    KSDATAFORMAT DataFormat;
    KS_VIDEOINFOHEADER VideoInfoHeader;
};
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);

struct KS_DATAFORMAT_VIDEOINFOHEADER2 {
    KSDATAFORMAT DataFormat;
    KS_VIDEOINFOHEADER2 VideoInfoHeader2;
};
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2) == 176);

// One range a pin offers: the common header, four DWORD-sized settings, the limits at offset 80
// and a default format at offset 208. Adding a member before ConfigCaps would move both of the
// later parts.
struct KS_DATARANGE_VIDEO {
    KSDATARANGE DataRange;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    DWORD StreamDescriptionFlags;
    DWORD MemoryAllocationFlags;
    KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
    KS_VIDEOINFOHEADER VideoInfoHeader;
};
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);

struct KS_DATARANGE_VIDEO2 {
    KSDATARANGE DataRange;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    DWORD StreamDescriptionFlags;
    DWORD MemoryAllocationFlags;
    KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
    // Despite the shared member name, this is the longer second form. It starts at offset 208 as
    // in KS_DATARANGE_VIDEO, but its bitmap header lies at 208 + 72 = 280 rather than 256, so
    // check the range's specifier before choosing the type.
    KS_VIDEOINFOHEADER2 VideoInfoHeader;
};
static_assert(sizeof(KS_DATARANGE_VIDEO2) == 320);

// KS_DATARANGE_VIDEO.StreamDescriptionFlags
inline constexpr DWORD KS_VIDEOSTREAM_PREVIEW = 0x0001;
inline constexpr DWORD KS_VIDEOSTREAM_CAPTURE = 0x0002;
inline constexpr DWORD KS_VIDEOSTREAM_VBI = 0x0010;
inline constexpr DWORD KS_VIDEOSTREAM_NABTS = 0x0020;
inline constexpr DWORD KS_VIDEOSTREAM_CC = 0x0100;
inline constexpr DWORD KS_VIDEOSTREAM_EDS = 0x0200;
inline constexpr DWORD KS_VIDEOSTREAM_TELETEXT = 0x0400;
inline constexpr DWORD KS_VIDEOSTREAM_STILL = 0x1000;
inline constexpr DWORD KS_VIDEOSTREAM_IS_VPE = 0x8000;

// The media-specific part behind each video stream header.
struct KS_FRAME_INFO {
    ULONG ExtendedHeaderSize;
    // Takes the KS_VIDEO_FLAG_ bits below, which describe the picture in this one buffer.
    DWORD dwFrameFlags;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    // The two handles make the size depend on the pointer width: 72 bytes with 8-byte handles, 64
    // with 4-byte ones. Use sizeof instead of a fixed number when checking or filling
    // ExtendedHeaderSize.
    HANDLE hDirectDraw;
    HANDLE hSurfaceHandle;
    RECT DirectDrawRect;
    union {
        LONG lSurfacePitch;
        DWORD Reserved1;
    };
    DWORD Reserved2;
    union {
        DWORD Reserved3;
        DWORD FrameCompletionNumber;
    };
    DWORD Reserved4;
};

// Zero, so it cannot be found with AND. A whole frame is the case where neither field bit is set.
inline constexpr DWORD KS_VIDEO_FLAG_FRAME = 0x0000;
inline constexpr DWORD KS_VIDEO_FLAG_FIELD1 = 0x0001;
inline constexpr DWORD KS_VIDEO_FLAG_FIELD2 = 0x0002;
inline constexpr DWORD KS_VIDEO_FLAG_FIELD1FIRST = 0x0004;
inline constexpr DWORD KS_VIDEO_FLAG_WEAVE = 0x0008;
inline constexpr DWORD KS_VIDEO_FLAG_IPB_MASK = 0x0030;
inline constexpr DWORD KS_VIDEO_FLAG_I_FRAME = 0x0000;
inline constexpr DWORD KS_VIDEO_FLAG_P_FRAME = 0x0010;
inline constexpr DWORD KS_VIDEO_FLAG_B_FRAME = 0x0020;
inline constexpr DWORD KS_VIDEO_FLAG_REPEAT_FIELD = 0x0040;

// ---- VBI ----

struct KS_VBIINFOHEADER {
    ULONG StartLine;
    ULONG EndLine;
    ULONG SamplingFrequency;
    ULONG MinLineStartTime;
    ULONG MaxLineStartTime;
    ULONG ActualLineStartTime;
    ULONG ActualLineEndTime;
    ULONG VideoStandard;
    ULONG SamplesPerLine;
    // The distance from one line's samples to the next, which may exceed SamplesPerLine when lines
    // are padded. Step through the buffer by this value, not by the sample count.
    ULONG StrideInBytes;
    ULONG BufferSize;
};
static_assert(sizeof(KS_VBIINFOHEADER) == 44);

struct KS_TVTUNER_CHANGE_INFO {
    DWORD dwFlags;
    DWORD dwCountryCode;
    DWORD dwAnalogVideoStandard;
    DWORD dwChannel;
};

// Its first 24 bytes have the same layout as KS_FRAME_INFO, up to DropCount, and the two differ
// from there on. Flags, picture number and drop count can thus be handled alike, but the rest
// needs the stream's kind.
struct KS_VBI_FRAME_INFO {
    ULONG ExtendedHeaderSize;
    DWORD dwFrameFlags;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    DWORD dwSamplingFrequency;
    KS_TVTUNER_CHANGE_INFO TvTunerChangeInfo;
    KS_VBIINFOHEADER VBIInfoHeader;
};
static_assert(sizeof(KS_VBI_FRAME_INFO) == 88);

inline constexpr DWORD KS_VBI_FLAG_FIELD1 = 0x0001;
inline constexpr DWORD KS_VBI_FLAG_FIELD2 = 0x0002;
// This bit and the next mark frames that bring new tuner or VBI header data. They lie clear of the
// two field bits, so field 1 with a tuner change is 0x11.
inline constexpr DWORD KS_VBI_FLAG_TVTUNER_CHANGE = 0x0010;
inline constexpr DWORD KS_VBI_FLAG_VBIINFOHEADER_CHANGE = 0x0020;

// The members take 64 + 16 + 128 + 44 = 252 bytes; 4 bytes of tail padding follow because the
// structure is aligned to 8, which gives the checked 256.
struct KS_DATARANGE_VIDEO_VBI {
    KSDATARANGE DataRange;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    DWORD StreamDescriptionFlags;
    DWORD MemoryAllocationFlags;
    KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
    KS_VBIINFOHEADER VBIInfoHeader;
};
static_assert(sizeof(KS_DATARANGE_VIDEO_VBI) == 256);

// Content ends at 64 + 44 = 108 bytes, while sizeof is 112 after padding. A format size computed
// as the sum of the two parts is therefore smaller than sizeof.
struct KS_DATAFORMAT_VBIINFOHEADER {
    KSDATAFORMAT DataFormat;
    KS_VBIINFOHEADER VBIInfoHeader;
};
static_assert(sizeof(KS_DATAFORMAT_VBIINFOHEADER) == 112);

// ---- analog video ----

struct KS_ANALOGVIDEOINFO {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwActiveWidth;
    DWORD dwActiveHeight;
    REFERENCE_TIME AvgTimePerFrame;
};

struct KS_DATARANGE_ANALOGVIDEO {
    KSDATARANGE DataRange;
    KS_ANALOGVIDEOINFO AnalogVideoInfo;
};
static_assert(sizeof(KS_DATARANGE_ANALOGVIDEO) == 112);

// One bit per standard, so the same type serves as a single choice and, with values combined by
// OR, as a set: NTSC_M with PAL_B is 0x11. None is 0 and has to be compared for, not masked.
enum KS_AnalogVideoStandard : ULONG {
    KS_AnalogVideo_None = 0x00000000,
    KS_AnalogVideo_NTSC_M = 0x00000001,
    KS_AnalogVideo_NTSC_M_J = 0x00000002,
    KS_AnalogVideo_NTSC_433 = 0x00000004,
    KS_AnalogVideo_PAL_B = 0x00000010,
    KS_AnalogVideo_PAL_D = 0x00000020,
    KS_AnalogVideo_PAL_G = 0x00000040,
    KS_AnalogVideo_PAL_H = 0x00000080,
    KS_AnalogVideo_PAL_I = 0x00000100,
    KS_AnalogVideo_PAL_M = 0x00000200,
    KS_AnalogVideo_PAL_N = 0x00000400,
    KS_AnalogVideo_PAL_60 = 0x00000800,
    KS_AnalogVideo_SECAM_B = 0x00001000,
    KS_AnalogVideo_SECAM_D = 0x00002000,
    KS_AnalogVideo_SECAM_G = 0x00004000,
    KS_AnalogVideo_SECAM_H = 0x00008000,
    KS_AnalogVideo_SECAM_K = 0x00010000,
    KS_AnalogVideo_SECAM_K1 = 0x00020000,
    KS_AnalogVideo_SECAM_L = 0x00040000,
    KS_AnalogVideo_SECAM_L1 = 0x00080000,
    // Lies above the SECAM bits, apart from the other PAL values at 0x10 to 0x800. A mask for the
    // whole PAL family must add it: 0xFF0 | 0x100000 = 0x100FF0.
    KS_AnalogVideo_PAL_N_COMBO = 0x00100000,
};

// ---- audio ----


// A format header followed by the wave format: 82 bytes of content
// (sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)).
struct KSDATAFORMAT_WAVEFORMATEX {
    // Alignment to 8 makes sizeof 88, not 82. A length check against sizeof would refuse a format
    // of exactly 82 bytes, so compare with the sum of the two parts.
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};

struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

// ---- capture property sets ----

DEFINE_GUID(PROPSETID_VIDCAP_VIDEOPROCAMP, 0xC6E13360, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
// Several of these set identifiers differ only in their first field, so a match must compare the
// whole GUID or at least include that field.
DEFINE_GUID(PROPSETID_VIDCAP_CAMERACONTROL, 0xC6E13370, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
DEFINE_GUID(PROPSETID_VIDCAP_VIDEOCONTROL, 0x6A2E0670, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
DEFINE_GUID(PROPSETID_VIDCAP_DROPPEDFRAMES, 0xC6E13344, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
DEFINE_GUID(PROPSETID_VIDCAP_VIDEODECODER, 0xC6E13350, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
DEFINE_GUID(PROPSETID_VIDCAP_CROSSBAR, 0x6A2E0640, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);

DEFINE_GUID(KSEVENTSETID_VIDCAPTOSTI, 0xDB47DE20, 0xF628, 0x11D1, 0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05);
enum KSEVENT_VIDCAPTOSTI { KSEVENT_VIDCAPTOSTI_EXT_TRIGGER = 0, KSEVENT_VIDCAP_AUTO_UPDATE = 1, KSEVENT_VIDCAP_SEARCH = 2 };

// The still-image device interface class.
DEFINE_GUID(GUID_DEVINTERFACE_IMAGE, 0x6BDD1FC6, 0x810F, 0x11D0, 0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F);

// The values travel as the property Id and mean something only together with the set's GUID: Id 0
// is brightness here but pan in the camera control set. Keep the numbers fixed.
enum KSPROPERTY_VIDCAP_VIDEOPROCAMP {
    KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS = 0,
    KSPROPERTY_VIDEOPROCAMP_CONTRAST = 1,
    KSPROPERTY_VIDEOPROCAMP_HUE = 2,
    KSPROPERTY_VIDEOPROCAMP_SATURATION = 3,
    KSPROPERTY_VIDEOPROCAMP_SHARPNESS = 4,
    KSPROPERTY_VIDEOPROCAMP_GAMMA = 5,
    KSPROPERTY_VIDEOPROCAMP_COLORENABLE = 6,
    KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE = 7,
    KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION = 8,
    KSPROPERTY_VIDEOPROCAMP_GAIN = 9,
};
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO = 0x0001;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL = 0x0002;

// One record for all controls of the set. Flags tells whether the value is set automatically or by
// hand, and Capabilities uses the same bits to tell which of the two are possible, so 0x3 there
// means both. The 36 bytes of members are padded to 40.
struct KSPROPERTY_VIDEOPROCAMP_S {
    KSPROPERTY Property;
    LONG Value;
    ULONG Flags;
    ULONG Capabilities;
};
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40);

enum KSPROPERTY_VIDCAP_CAMERACONTROL {
    KSPROPERTY_CAMERACONTROL_PAN = 0,
    KSPROPERTY_CAMERACONTROL_TILT = 1,
    KSPROPERTY_CAMERACONTROL_ROLL = 2,
    KSPROPERTY_CAMERACONTROL_ZOOM = 3,
    KSPROPERTY_CAMERACONTROL_EXPOSURE = 4,
    KSPROPERTY_CAMERACONTROL_IRIS = 5,
    KSPROPERTY_CAMERACONTROL_FOCUS = 6,
};
inline constexpr ULONG KSPROPERTY_CAMERACONTROL_FLAGS_AUTO = 0x0001;
inline constexpr ULONG KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL = 0x0002;

// Same layout and flag values as KSPROPERTY_VIDEOPROCAMP_S, but a separate type, since its
// property Ids belong to another set.
struct KSPROPERTY_CAMERACONTROL_S {
    KSPROPERTY Property;
    LONG Value;
    ULONG Flags;
    ULONG Capabilities;
};
static_assert(sizeof(KSPROPERTY_CAMERACONTROL_S) == 40);

enum KSPROPERTY_VIDCAP_VIDEOCONTROL {
    KSPROPERTY_VIDEOCONTROL_CAPS = 0,
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE = 1,
    KSPROPERTY_VIDEOCONTROL_FRAME_RATES = 2,
    KSPROPERTY_VIDEOCONTROL_MODE = 3,
};
// Used in both the capabilities and the mode record. A requested mode should be a subset of the
// reported capabilities: both flips together are 0x3, and (mode & ~caps) is 0 when everything
// asked for is supported.
inline constexpr ULONG KS_VideoControlFlag_FlipHorizontal = 0x0001;
inline constexpr ULONG KS_VideoControlFlag_FlipVertical = 0x0002;
inline constexpr ULONG KS_VideoControlFlag_ExternalTriggerEnable = 0x0004;
inline constexpr ULONG KS_VideoControlFlag_Trigger = 0x0008;

struct KSPROPERTY_VIDEOCONTROL_CAPS_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG VideoControlCaps;
};
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S) == 32);

struct KSPROPERTY_VIDEOCONTROL_MODE_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG Mode;
};
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S) == 32);

struct KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
    // Like the frame intervals above, the two values are durations in 100 ns units despite their
    // names, so 333,333 stands for about 30 frames per second and the fastest rate is the smallest
    // number.
    LONGLONG CurrentActualFrameRate;
    LONGLONG CurrentMaxAvailableFrameRate;
};
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S) == 56);

// Has the same first 40 bytes as the actual-frame-rate record. It only states the question, for
// which stream, range and picture size; it has no room for the list of rates, which is returned
// separately.
struct KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
};
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S) == 40);

enum KSPROPERTY_VIDCAP_DROPPEDFRAMES { KSPROPERTY_DROPPEDFRAMES_CURRENT = 0 };

// The two 64-bit counters sit at offsets 24 and 32; the last member ends at 44 and padding brings
// the size to 48.
struct KSPROPERTY_DROPPEDFRAMES_CURRENT_S {
    KSPROPERTY Property;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    ULONG AverageFrameSize;
};
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);

enum KSPROPERTY_VIDCAP_VIDEODECODER {
    KSPROPERTY_VIDEODECODER_CAPS = 0,
    KSPROPERTY_VIDEODECODER_STANDARD = 1,
    KSPROPERTY_VIDEODECODER_STATUS = 2,
    KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE = 3,
    KSPROPERTY_VIDEODECODER_VCR_TIMING = 4,
};

struct KSPROPERTY_VIDEODECODER_CAPS_S {
    KSPROPERTY Property;
    ULONG StandardsSupported;
    ULONG Capabilities;
    ULONG SettlingTime;
    ULONG HSyncPerVSync;
};
static_assert(sizeof(KSPROPERTY_VIDEODECODER_CAPS_S) == 40);

struct KSPROPERTY_VIDEODECODER_STATUS_S {
    KSPROPERTY Property;
    ULONG NumberOfLines;
    ULONG SignalLocked;
};
static_assert(sizeof(KSPROPERTY_VIDEODECODER_STATUS_S) == 32);

// Shared by the decoder properties that carry a single number, so the property Id decides how
// Value is read. For the standard it is one KS_AnalogVideoStandard bit.
struct KSPROPERTY_VIDEODECODER_S {
    KSPROPERTY Property;
    ULONG Value;
};
static_assert(sizeof(KSPROPERTY_VIDEODECODER_S) == 32);

enum KSPROPERTY_VIDCAP_CROSSBAR {
    KSPROPERTY_CROSSBAR_CAPS = 0,
    KSPROPERTY_CROSSBAR_PININFO = 1,
    KSPROPERTY_CROSSBAR_CAN_ROUTE = 2,
    KSPROPERTY_CROSSBAR_ROUTE = 3,
};

struct KSPROPERTY_CROSSBAR_CAPS_S {
    KSPROPERTY Property;
    ULONG NumberOfInputs;
    ULONG NumberOfOutputs;
};
static_assert(sizeof(KSPROPERTY_CROSSBAR_CAPS_S) == 32);

// Direction and Index together pick the pin, because inputs and outputs are numbered separately:
// input 0 and output 0 are different pins. The remaining members describe the pin picked.
struct KSPROPERTY_CROSSBAR_PININFO_S {
    KSPROPERTY Property;
    KSPIN_DATAFLOW Direction;
    ULONG Index;
    ULONG PinType;
    ULONG RelatedPinIndex;
    KSPIN_MEDIUM Medium;
};
static_assert(sizeof(KSPROPERTY_CROSSBAR_PININFO_S) == 64);

// Serves both the question whether a route is possible and the routing itself. Valid indexes run
// from 0 to one less than the counts in KSPROPERTY_CROSSBAR_CAPS_S, so with 4 inputs the last one
// is 3.
struct KSPROPERTY_CROSSBAR_ROUTE_S {
    KSPROPERTY Property;
    ULONG IndexInputPin;
    ULONG IndexOutputPin;
    ULONG CanRoute;
};
static_assert(sizeof(KSPROPERTY_CROSSBAR_ROUTE_S) == 40);

// Crossbar pin types
enum KS_PhysicalConnectorType : ULONG {
    KS_PhysConn_Video_Tuner = 1,
    KS_PhysConn_Video_Composite = 2,
    KS_PhysConn_Video_SVideo = 3,
    KS_PhysConn_Video_RGB = 4,
    KS_PhysConn_Video_YRYBY = 5,
    KS_PhysConn_Video_SerialDigital = 6,
    KS_PhysConn_Video_ParallelDigital = 7,
    KS_PhysConn_Video_SCSI = 8,
    KS_PhysConn_Video_AUX = 9,
    KS_PhysConn_Video_1394 = 10,
    KS_PhysConn_Video_USB = 11,
    KS_PhysConn_Video_VideoDecoder = 12,
    KS_PhysConn_Video_VideoEncoder = 13,
    KS_PhysConn_Video_SCART = 14,
    // Audio connectors start at 4096 (0x1000), well above the video ones, so a single comparison
    // with this value tells the two kinds apart. These are plain numbers, not bits, and must not
    // be combined.
    KS_PhysConn_Audio_Tuner = 4096,
    KS_PhysConn_Audio_Line = 4097,
    KS_PhysConn_Audio_Mic = 4098,
    KS_PhysConn_Audio_AESDigital = 4099,
    KS_PhysConn_Audio_SPDIFDigital = 4100,
    KS_PhysConn_Audio_SCSI = 4101,
    KS_PhysConn_Audio_AUX = 4102,
    KS_PhysConn_Audio_1394 = 4103,
    KS_PhysConn_Audio_USB = 4104,
    KS_PhysConn_Audio_AudioDecoder = 4105,
};


// Each mode is one bit. ModesSupported may hold several, such as TV with FM radio as 0x3, while a
// Mode member names a single one.
enum KSPROPERTY_TUNER_MODES : ULONG {
    KSPROPERTY_TUNER_MODE_TV = 0x0001,
    KSPROPERTY_TUNER_MODE_FM_RADIO = 0x0002,
    KSPROPERTY_TUNER_MODE_AM_RADIO = 0x0004,
    KSPROPERTY_TUNER_MODE_DSS = 0x0008,
    KSPROPERTY_TUNER_MODE_ATSC = 0x0010,
};

// Each medium is 24 bytes and needs only 4-byte alignment, so the first starts directly after
// ModesSupported at offset 28. The members end at 100 and padding makes 104.
struct KSPROPERTY_TUNER_CAPS_S {
    KSPROPERTY Property;
    ULONG ModesSupported;
    KSPIN_MEDIUM VideoMedium;
    KSPIN_MEDIUM TVAudioMedium;
    KSPIN_MEDIUM RadioAudioMedium;
};
static_assert(sizeof(KSPROPERTY_TUNER_CAPS_S) == 104);

// Mode is what the caller fills in; the other members answer for that mode alone, so limits read
// for TV must not be applied to radio.
struct KSPROPERTY_TUNER_MODE_CAPS_S {
    KSPROPERTY Property;
    ULONG Mode;
    ULONG StandardsSupported;
    ULONG MinFrequency;
    ULONG MaxFrequency;
    ULONG TuningGranularity;
    ULONG NumberOfInputs;
    ULONG SettlingTime;
    ULONG Strategy;
};
static_assert(sizeof(KSPROPERTY_TUNER_MODE_CAPS_S) == 56);

struct KSPROPERTY_TUNER_MODE_S {
    KSPROPERTY Property;
    ULONG Mode;
};
static_assert(sizeof(KSPROPERTY_TUNER_MODE_S) == 32);

struct KSPROPERTY_TUNER_STANDARD_S {
    KSPROPERTY Property;
    ULONG Standard;
};
static_assert(sizeof(KSPROPERTY_TUNER_STANDARD_S) == 32);

// Seven ULONGs after the 24-byte property header end at 52, padded to 56. Both frequencies are
// unsigned 32-bit values, so compare them before subtracting, or a lower minus a higher one wraps
// to a huge number.
struct KSPROPERTY_TUNER_FREQUENCY_S {
    KSPROPERTY Property;
    ULONG Frequency;
    ULONG LastFrequency;
    ULONG TuningFlags;
    ULONG VideoSubChannel;
    ULONG AudioSubChannel;
    ULONG Channel;
    ULONG Country;
};
static_assert(sizeof(KSPROPERTY_TUNER_FREQUENCY_S) == 56);

// Has 28 bytes of members but a sizeof of 32, as with the mode and standard records. InputIndex
// counts from 0, below the NumberOfInputs reported for the mode.
struct KSPROPERTY_TUNER_INPUT_S {
    KSPROPERTY Property;
    ULONG InputIndex;
};

