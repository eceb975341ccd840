// The AVI writing filters as an application meets them: the "AVI Mux"
// (CLSID_AviDest) with IConfigAviMux, the File Writer (CLSID_FileWriter)
// with IFileSinkFilter2, and IStream, the byte stream through which the
// multiplexer writes the file the File Writer holds.
//
// Both filters live in the dshow_avi server (registered like every server)
// and are listed in the legacy filter category, the multiplexer as
// "AVI Mux", the writer as "File writer".
//
// AVI Mux: one output "AVI Out" and numbered inputs "Input 01", "Input 02",
// ...; a new free input appears whenever the last free one is connected, so
// inputs can be addressed by index in connection order. An input takes
// video with a VideoInfo block (uncompressed YUY2, UYVY, I420, IYUV, YV12,
// RGB24 or RGB32, or any compression libavformat knows by its FOURCC) or
// audio with a WaveFormatEx block (PCM or a known format tag). The output
// connects only to an input pin that offers IStream.
//
// How the file is laid out and why a recording survives a killed process:
// the header goes out complete at the start, with open sizes that readers
// take as "to the end of the file"; frames follow as they come, each video
// frame in the slot its start time gives (frame duration of its format),
// empty chunks in the slots of frames that never came. Once per second of
// recording the multiplexer pushes everything it holds to the file and
// rewrites the frame counts in the header, and the File Writer hands every
// write to the system at once, so a file cut short at any moment reads to
// its last second with the right duration. Stopping writes the index (and
// the OpenDML indexes of a file past 1 GiB) and the final counts.
//
// Master stream (IConfigAviMux::SetMasterStream): the stream whose first
// sample is the file's time zero; video frames that start before it are
// left out, as they lie before the recording. Without a master stream
// (-1, the default) time zero is stream time zero. The compatibility index
// (idx1) is always written: turning it off is refused with E_NOTIMPL.
//
// File Writer: one input "in" for MEDIATYPE_Stream. It opens its file when
// the graph leaves the stopped state (truncated in AM_FILE_OVERWRITE mode,
// else written over in place) and closes it when the graph stops; writes
// through IStream after the stop (the multiplexer's index) open it again
// until IStream::Commit. Samples delivered through IMemInputPin are written
// at the byte offset their media start time gives (else where the last
// write ended). File names are Windows paths (drive letters map under the
// machine root) or host paths. End-of-stream while running raises
// EC_COMPLETE.
#pragma once

#include "com/unknown.h"
#include "dshow/mediatype.h"
#include "win32/types.h"

DEFINE_GUID(CLSID_AviDest, 0xE2510970, 0xF137, 0x11CE, 0x8B, 0x67, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);
DEFINE_GUID(CLSID_FileWriter, 0x8596E5F0, 0x0DA5, 0x11D0, 0xBD, 0x21, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);

DEFINE_GUID(IID_IConfigAviMux, 0x5ACD6AA0, 0xF482, 0x11CE, 0x8B, 0x67, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);
DEFINE_GUID(IID_IFileSinkFilter, 0xA2104830, 0x7C70, 0x11CF, 0x8B, 0xCE, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);
DEFINE_GUID(IID_IFileSinkFilter2, 0x00855B90, 0xCE1B, 0x11D0, 0xBD, 0x4F, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
DEFINE_GUID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D);
DEFINE_GUID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

inline constexpr const char16_t* kAviMuxName = u"AVI Mux";
inline constexpr const char16_t* kFileWriterName = u"File writer";

// Storage results of IStream.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);
inline constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009);
inline constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001E);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070);

// The multiplexer's settings.
struct IConfigAviMux : IUnknown {
    // -1: no master stream; else the index of a connected input.
    STDMETHOD(SetMasterStream)(LONG iStream) PURE;
    STDMETHOD(GetMasterStream)(LONG* pStream) PURE;
    STDMETHOD(SetOutputCompatibilityIndex)(BOOL fOldIndex) PURE;
    STDMETHOD(GetOutputCompatibilityIndex)(BOOL* pfOldIndex) PURE;

protected:
    ~IConfigAviMux() = default;
};

inline constexpr DWORD AM_FILE_OVERWRITE = 0x00000001;

// The file a sink filter writes.
struct IFileSinkFilter : IUnknown {
    // Only while stopped; the media type may be null.
    STDMETHOD(SetFileName)(LPCWSTR pszFileName, const AM_MEDIA_TYPE* pmt) PURE;
    // The name in a CoTaskMemAlloc block (null when none is set) and the
    // type given with it.
    STDMETHOD(GetCurFile)(LPWSTR* ppszFileName, AM_MEDIA_TYPE* pmt) PURE;

protected:
    ~IFileSinkFilter() = default;
};

struct IFileSinkFilter2 : IFileSinkFilter {
    // 0 or AM_FILE_OVERWRITE.
    STDMETHOD(SetMode)(DWORD dwFlags) PURE;
    STDMETHOD(GetMode)(DWORD* pdwFlags) PURE;

protected:
    ~IFileSinkFilter2() = default;
};

// COM's byte streams.
enum STREAM_SEEK : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
inline constexpr DWORD STGC_DEFAULT = 0;
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;
inline constexpr DWORD STGTY_STREAM = 2;

struct STATSTG {
    LPWSTR pwcsName;  // CoTaskMemAlloc, unless STATFLAG_NONAME
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

struct ISequentialStream : IUnknown {
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) PURE;
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) PURE;

protected:
    ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
    STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) PURE;
    STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) PURE;
    STDMETHOD(CopyTo)(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) PURE;
    STDMETHOD(Commit)(DWORD grfCommitFlags) PURE;
    STDMETHOD(Revert)() PURE;
    STDMETHOD(LockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
    STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) PURE;
    STDMETHOD(Clone)(IStream** ppstm) PURE;

protected:
    ~IStream() = default;
};
