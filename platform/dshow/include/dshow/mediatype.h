// Media types: the AM_MEDIA_TYPE record pins agree on, the CMediaType class
// that owns one, and the format blocks at their Windows sizes
// (VIDEOINFOHEADER 88 bytes, VIDEOINFOHEADER2 112, WAVEFORMATEX 18 packed).
//
// A format block belongs to its media type and lives in task memory
// (CoTaskMemAlloc), so a type handed across an interface can be freed by the
// receiver with FreeMediaType/DeleteMediaType.
#pragma once

#include "com/unknown.h"
#include "dshow/uuids.h"
#include "win32/bitmap.h"
#include "win32/types.h"
#include "win32/wave.h"

// Stream and media times: 100-nanosecond units.
using REFERENCE_TIME = LONGLONG;
inline constexpr REFERENCE_TIME UNITS = 10000000;
inline constexpr REFERENCE_TIME MILLISECONDS = 10000;

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;  // unused; released with the type when set
    ULONG cbFormat;
    BYTE* pbFormat;
};

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);

struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    union {
        DWORD dwControlFlags;
        DWORD dwReserved1;
    };
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER2) == 112);


// The bitmap header inside a video format block (VideoInfo or VideoInfo2);
// null for other formats or a block too short to hold it.
const BITMAPINFOHEADER* VideoBitmapHeader(const AM_MEDIA_TYPE& mt);
inline BITMAPINFOHEADER* VideoBitmapHeader(AM_MEDIA_TYPE& mt)
{
    return const_cast<BITMAPINFOHEADER*>(VideoBitmapHeader(static_cast<const AM_MEDIA_TYPE&>(mt)));
}

// Frees what the type owns (format block, pUnk) and leaves it without them.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees the type and the record itself (one made by CreateMediaType).
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
// Deep copy into *dest (whose own contents are not freed); E_OUTOFMEMORY.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dest, const AM_MEDIA_TYPE* source);
// A deep copy in task memory, or null.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);

// Owns one media type. GUID_NULL in the major type, subtype or format type
// means "any" when types are matched partially.
class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* majortype);
    CMediaType(const AM_MEDIA_TYPE& other);
    CMediaType(const CMediaType& other);
    CMediaType(CMediaType&& other) noexcept;
    ~CMediaType();

    CMediaType& operator=(const AM_MEDIA_TYPE& other);
    CMediaType& operator=(const CMediaType& other);
    CMediaType& operator=(CMediaType&& other) noexcept;

    // Same major type, subtype, format type and format bytes.
    bool operator==(const CMediaType& other) const;
    bool operator!=(const CMediaType& other) const { return !(*this == other); }

    // Deep copy; E_OUTOFMEMORY leaves this type empty.
    HRESULT Set(const AM_MEDIA_TYPE& other);
    bool IsValid() const { return !(majortype == GUID_NULL); }

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* type) { majortype = *type; }
    const GUID* Subtype() const { return &subtype; }
    void SetSubtype(const GUID* type) { subtype = *type; }
    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* type) { formattype = *type; }

    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
    void SetSampleSize(ULONG size);  // 0 means variable size
    void SetVariableSize();
    void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

    ULONG FormatLength() const { return cbFormat; }
    BYTE* Format() const { return pbFormat; }
    // A fresh (uninitialised) block of `length` bytes, or null.
    BYTE* AllocFormatBuffer(ULONG length);
    // Keeps the first bytes of the old block; null when out of memory.
    BYTE* ReallocFormatBuffer(ULONG length);
    // Copies `length` bytes; FALSE when out of memory.
    BOOL SetFormat(const BYTE* format, ULONG length);
    void ResetFormatBuffer();

    // Back to an empty type that matches anything.
    void InitMediaType();

    // Whether the major type, subtype or format type is left open (GUID_NULL).
    bool IsPartiallySpecified() const;
    // Whether this (full) type fits the partial type `partial`: every field
    // `partial` gives must be equal, and its format bytes when it has any.
    bool MatchesPartial(const CMediaType* partial) const;
};

// Video helpers.
inline const VIDEOINFOHEADER* VideoInfo(const AM_MEDIA_TYPE& mt)
{
    return mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER) && mt.pbFormat != nullptr
               ? reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)
               : nullptr;
}
