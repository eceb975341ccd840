// The compressors installed on the machine, as applications meet them: the
// video compressors and "MPEG Layer-3" in the compressor categories of the
// device enumerator, the compressors' settings interface
// IVideoEncoderConfig, and the ffdshow encoder object with its settings.
// All live in the dshow_codecs server, on libavcodec.
//
// Video compressors, listed under "Quentar MPEG-4 Video Encoder" and
// "Quentar Mpeg4 Encoder" (one implementation under two names): input
// YUY2, UYVY, I420, IYUV, YV12, RGB24 or RGB32 in a VideoInfo block, output
// the codec the ffdshow value "codecId" names (HKCU
// "Software\GNU\ffdshow_enc"): 8 MJPEG ("MJPG"), 1 MPEG-1 ("mpg1"), 49
// MPEG-2 ("mpg2"), 10 or anything else MPEG-4 ("FMP4"). The output size is
// the one set through IVideoEncoderConfig, else "resizeDx" x "resizeDy"
// (HKCU "Software\GNU\ffdshow\ffdshowenc"), else the input's; the picture
// is scaled to it. Bit rate and key-frame interval come from the interface,
// else from the saved encoder settings, else 2000 kbit/s and 300 frames.
// The registry is read when the compressor is made and again when its
// input connects; the settings apply from the next start of streaming.
// Each frame keeps its times; the output's frame duration is the input's,
// except that MPEG-1 and MPEG-2 know only the standard rates (23.976, 24,
// 25, 29.97, 30, 50, 59.94, 60): a rate between them is written at the
// next standard rate above, frames keep their own times, and the AVI
// multiplexer leaves the slots between them empty.
//
// "MPEG Layer-3": 16-bit PCM, mono or stereo, at 8000 to 48000 samples a
// second in; MP3 frames out (one frame per sample, times counted from the
// first input sample of the run), at 128 kbit/s for stereo at 32 kHz and
// above, half that for mono, and a half and a quarter of that at the lower
// rates.
//
// The ffdshow encoder object (CLSID_FfdshowEncoder, created with
// IID_IFfdshowBase): the encoder settings the compressors read, loaded
// from the registry when it is made, changed through IFfdshowEncoderSettings
// or IFfdshowParams, written back by SaveSettings. It has no dialog: its
// ISpecifyPropertyPages lists no pages.
#pragma once

#include "com/unknown.h"
#include "win32/types.h"

DEFINE_GUID(CLSID_QuentarMpeg4VideoEncoder, 0x6F542D2F, 0xA203, 0x462D, 0xB4, 0x4B, 0x1F, 0x83, 0xB8, 0x1A, 0x88, 0x82);
DEFINE_GUID(CLSID_QuentarMpeg4Encoder, 0x03183F85, 0x2095, 0x4DBA, 0xB7, 0xA2, 0x90, 0x10, 0xED, 0x35, 0x42, 0x07);
DEFINE_GUID(CLSID_MpegLayer3Encoder, 0x8A9B47CC, 0x5E6E, 0x404E, 0x92, 0x65, 0x9A, 0x24, 0x1B, 0x38, 0xD2, 0x02);
DEFINE_GUID(CLSID_FfdshowEncoder, 0x04FE9017, 0xF873, 0x410E, 0x87, 0x1E, 0xAB, 0x91, 0x66, 0x1A, 0x4E, 0xF7);

DEFINE_GUID(IID_IVideoEncoderConfig, 0x34A56DEE, 0xCF62, 0x43A3, 0xBE, 0x70, 0x48, 0x66, 0x40, 0xAB, 0x44, 0x6B);
DEFINE_GUID(IID_IFfdshowBase, 0x00F99064, 0x70D5, 0x4BCC, 0x9D, 0x88, 0x38, 0x01, 0xF3, 0xE3, 0x88, 0x1B);
DEFINE_GUID(IID_IFfdshowEncoderSettings, 0x00F99065, 0x70D5, 0x4BCC, 0x9D, 0x88, 0x38, 0x01, 0xF3, 0xE3, 0x88, 0x1B);
DEFINE_GUID(IID_IFfdshowParams, 0xEC5BCCF4, 0xFD62, 0x45EE, 0xB0, 0x22, 0x38, 0x40, 0xEA, 0xEA, 0x77, 0xB2);

inline constexpr const char16_t* kQuentarMpeg4VideoEncoderName = u"Quentar MPEG-4 Video Encoder";
inline constexpr const char16_t* kQuentarMpeg4EncoderName = u"Quentar Mpeg4 Encoder";
inline constexpr const char16_t* kMpegLayer3Name = u"MPEG Layer-3";

// The ffdshow codec ids.
inline constexpr LONG FFDSHOW_CODEC_MPEG1 = 1;
inline constexpr LONG FFDSHOW_CODEC_MJPEG = 8;
inline constexpr LONG FFDSHOW_CODEC_MPEG4 = 10;
inline constexpr LONG FFDSHOW_CODEC_MPEG2 = 49;

// A video compressor's settings. They apply from the next start of
// streaming; size and codec cannot change while the output is connected
// (VFW_E_ALREADY_CONNECTED).
struct IVideoEncoderConfig : IUnknown {
    // The output size (0 x 0: not set here).
    STDMETHOD(GetFrameSize)(LONG* width, LONG* height) PURE;
    // Even sides of 16 to 4096, else E_INVALIDARG.
    STDMETHOD(SetFrameSize)(LONG width, LONG height) PURE;
    STDMETHOD(GetCodec)(LONG* codecId) PURE;
    // An ffdshow codec id (1, 8, 10, 49), else E_INVALIDARG.
    STDMETHOD(SetCodec)(LONG codecId) PURE;
    STDMETHOD(GetBitRate)(LONG* bitsPerSecond) PURE;
    // Above 0, else E_INVALIDARG.
    STDMETHOD(SetBitRate)(LONG bitsPerSecond) PURE;
    STDMETHOD(GetKeyFrameInterval)(LONG* frames) PURE;
    // 1 (every frame a key frame) or more, else E_INVALIDARG.
    STDMETHOD(SetKeyFrameInterval)(LONG frames) PURE;

protected:
    ~IVideoEncoderConfig() = default;
};

// The ffdshow object's own interface.
struct IFfdshowBase : IUnknown {
    // 0xMMmm: major and minor version.
    STDMETHOD(GetVersion)(DWORD* version) PURE;

protected:
    ~IFfdshowBase() = default;
};

// The encoder settings, as the registry keeps them between runs.
struct IFfdshowEncoderSettings : IUnknown {
    // Reads them again from the registry (defaults where a value is missing).
    STDMETHOD(LoadSettings)() PURE;
    STDMETHOD(GetCodec)(int* codecId) PURE;
    STDMETHOD(SetCodec)(int codecId) PURE;
    STDMETHOD(GetCodecCount)(int* count) PURE;
    STDMETHOD(GetCodecAt)(int index, int* codecId) PURE;
    // The codec's name, cut to the buffer.
    STDMETHOD(GetCodecName)(int codecId, LPWSTR buffer, int chars) PURE;
    // 0 x 0: the input's size.
    STDMETHOD(GetFrameSize)(int* width, int* height) PURE;
    STDMETHOD(SetFrameSize)(int width, int height) PURE;
    STDMETHOD(GetBitRate)(int* kbitsPerSecond) PURE;
    STDMETHOD(SetBitRate)(int kbitsPerSecond) PURE;
    STDMETHOD(GetKeyFrameInterval)(int* frames) PURE;
    STDMETHOD(SetKeyFrameInterval)(int frames) PURE;
    STDMETHOD(GetQuantizerRange)(int* minimum, int* maximum) PURE;
    // 1 <= minimum <= maximum <= 31.
    STDMETHOD(SetQuantizerRange)(int minimum, int maximum) PURE;
    // Back to the defaults (not saved).
    STDMETHOD(ResetSettings)() PURE;
    // S_OK when changed since loaded or saved, else S_FALSE.
    STDMETHOD(IsDirty)() PURE;
    // The registry key of the codec settings, cut to the buffer.
    STDMETHOD(GetSettingsKey)(LPWSTR buffer, int chars) PURE;
    // Writes them to the registry.
    STDMETHOD(SaveSettings)() PURE;

protected:
    ~IFfdshowEncoderSettings() = default;
};

// The same settings by number: 1 codec, 2 width, 3 height, 4 key-frame
// interval, 5 minimum quantizer, 6 maximum quantizer, 7 bit rate (kbit/s).
struct IFfdshowParams : IUnknown {
    STDMETHOD(GetParamCount)(int* count) PURE;
    STDMETHOD(GetParamId)(int index, int* id) PURE;
    STDMETHOD(GetParam)(int id, int* value) PURE;
    // E_INVALIDARG for an unknown id or a value out of its range.
    STDMETHOD(PutParam)(int id, int value) PURE;

protected:
    ~IFfdshowParams() = default;
};
