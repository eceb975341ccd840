// The AVI file library, reading side: open an AVI file, read its main
// header (AVIFileInfo) and find its streams by type (AVIFileGetStream,
// AVIStreamInfo). Files are read once, when opened: the RIFF header list
// ("hdrl": "avih" and one "strl" per stream with its "strh") is parsed with
// every size checked against the file, so a truncated or corrupt file gives
// an AVIERR_* result, never a read outside it. Writing, stream data and
// editing are not offered (AVIERR_READONLY / AVIERR_UNSUPPORTED).
//
// AVIFileInit/AVIFileExit are kept for the callers' shape; the library
// needs no set-up, so opening works without them. Open files and streams
// count as "CAVIFile" and "CAVIStream" in com::LiveObjects.
#pragma once

#include "com/unknown.h"
#include "win32/types.h"

// Result codes.
inline constexpr HRESULT MAKE_AVIERR(ULONG error) { return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x4000 + error); }
inline constexpr HRESULT AVIERR_OK = 0;
inline constexpr HRESULT AVIERR_UNSUPPORTED = MAKE_AVIERR(101);
inline constexpr HRESULT AVIERR_BADFORMAT = MAKE_AVIERR(102);
inline constexpr HRESULT AVIERR_MEMORY = MAKE_AVIERR(103);
inline constexpr HRESULT AVIERR_BADFLAGS = MAKE_AVIERR(105);
inline constexpr HRESULT AVIERR_BADPARAM = MAKE_AVIERR(106);
inline constexpr HRESULT AVIERR_BADSIZE = MAKE_AVIERR(107);
inline constexpr HRESULT AVIERR_FILEREAD = MAKE_AVIERR(109);
inline constexpr HRESULT AVIERR_FILEOPEN = MAKE_AVIERR(111);
inline constexpr HRESULT AVIERR_READONLY = MAKE_AVIERR(114);
inline constexpr HRESULT AVIERR_NODATA = MAKE_AVIERR(115);

// Open modes (only reading is offered).
inline constexpr UINT OF_READ = 0x0000;
inline constexpr UINT OF_WRITE = 0x0001;
inline constexpr UINT OF_READWRITE = 0x0002;
inline constexpr UINT OF_SHARE_DENY_WRITE = 0x0020;
inline constexpr UINT OF_CREATE = 0x1000;

// Stream types.
inline constexpr DWORD streamtypeVIDEO = MAKEFOURCC('v', 'i', 'd', 's');
inline constexpr DWORD streamtypeAUDIO = MAKEFOURCC('a', 'u', 'd', 's');
inline constexpr DWORD streamtypeMIDI = MAKEFOURCC('m', 'i', 'd', 's');
inline constexpr DWORD streamtypeTEXT = MAKEFOURCC('t', 'x', 't', 's');

// AVIFILEINFO flags and capabilities.
inline constexpr DWORD AVIFILEINFO_HASINDEX = 0x00000010;
inline constexpr DWORD AVIFILEINFO_MUSTUSEINDEX = 0x00000020;
inline constexpr DWORD AVIFILEINFO_ISINTERLEAVED = 0x00000100;
inline constexpr DWORD AVIFILECAPS_CANREAD = 0x00000001;

struct AVIFILEINFOW {
    DWORD dwMaxBytesPerSec;
    DWORD dwFlags;
    DWORD dwCaps;
    DWORD dwStreams;
    DWORD dwSuggestedBufferSize;
    DWORD dwWidth;   // the main header's frame size
    DWORD dwHeight;
    DWORD dwScale;   // dwRate / dwScale = frames per second
    DWORD dwRate;
    DWORD dwLength;  // frames
    DWORD dwEditCount;
    WCHAR szFileType[64];
};
static_assert(sizeof(AVIFILEINFOW) == 172);
using AVIFILEINFO = AVIFILEINFOW;

struct AVISTREAMINFOW {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    WORD wPriority;
    WORD wLanguage;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    WCHAR szName[64];
};
static_assert(sizeof(AVISTREAMINFOW) == 204);
using AVISTREAMINFO = AVISTREAMINFOW;

DEFINE_GUID(IID_IAVIFile, 0x00020020, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IAVIStream, 0x00020021, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IAVIStream : IUnknown {
    STDMETHOD(Info)(AVISTREAMINFOW* psi, LONG lSize) PURE;

protected:
    ~IAVIStream() = default;
};

struct IAVIFile : IUnknown {
    STDMETHOD(Info)(AVIFILEINFOW* pfi, LONG lSize) PURE;
    // The lParam-th stream (from 0) of the type (0: of any type).
    STDMETHOD(GetStream)(IAVIStream** ppStream, DWORD fccType, LONG lParam) PURE;

protected:
    ~IAVIFile() = default;
};

using PAVIFILE = IAVIFile*;
using PAVISTREAM = IAVIStream*;

void AVIFileInit();
void AVIFileExit();

// Opens a file for reading (a Windows path, mapped under the machine root;
// the A form takes UTF-8). A handler class is not supported.
HRESULT AVIFileOpenW(PAVIFILE* ppfile, LPCWSTR szFile, UINT uMode, const CLSID* lpHandler);
HRESULT AVIFileOpenA(PAVIFILE* ppfile, LPCSTR szFile, UINT uMode, const CLSID* lpHandler);

// Copy at most lSize bytes of the information (a short buffer gets what
// fits).
HRESULT AVIFileInfoW(PAVIFILE pfile, AVIFILEINFOW* pfi, LONG lSize);
HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, DWORD fccType, LONG lParam);
HRESULT AVIStreamInfoW(PAVISTREAM pavi, AVISTREAMINFOW* psi, LONG lSize);

// Each returns the reference count left.
ULONG AVIFileRelease(PAVIFILE pfile);
ULONG AVIStreamRelease(PAVISTREAM pavi);
