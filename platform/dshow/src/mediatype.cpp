/*
 * Manages the memory and references behind AM_MEDIA_TYPE, as free functions and as the owning
 * class CMediaType built on them. A media type owns its format block, allocated with
 * CoTaskMemAlloc, and one reference on pUnk; copies duplicate the block and add a reference, while
 * moves take both over and empty the source. cbFormat and pbFormat have to change together, since
 * copying, comparing and freeing rely on the pair.
 */
#include "dshow/mediatype.h"

#include <cstring>
#include <utility>

#include "com/objbase.h"

// The result points into mt's own format block and is valid only as long as that block. The size
// is checked before the cast, so a block too short for its declared format gives null.
const BITMAPINFOHEADER* VideoBitmapHeader(const AM_MEDIA_TYPE& mt)
{
    if (mt.pbFormat == nullptr) return nullptr;
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
    return nullptr;
}

// Clears what it releases, so a second call does nothing. The GUIDs and sample fields are left as
// they were.
void FreeMediaType(AM_MEDIA_TYPE& mt)
{
    if (mt.cbFormat != 0 || mt.pbFormat != nullptr) {
        CoTaskMemFree(mt.pbFormat);
        mt.cbFormat = 0;
        mt.pbFormat = nullptr;
    }
    if (mt.pUnk != nullptr) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

// The structure itself must come from CoTaskMemAlloc, as CreateMediaType provides; for one on the
// stack use FreeMediaType.
void DeleteMediaType(AM_MEDIA_TYPE* pmt)
{
    if (pmt == nullptr) return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

// Overwrites dest without freeing it, so anything dest owned must be released first, as
// CMediaType::Set does.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dest, const AM_MEDIA_TYPE* source)
{
    if (dest == nullptr || source == nullptr) return E_POINTER;
    *dest = *source;
    if (source->cbFormat != 0 && source->pbFormat != nullptr) {
        dest->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
        if (dest->pbFormat == nullptr) {
            // The plain assignment above copied pUnk without a reference. Clearing it keeps a
            // later free from releasing one that was never taken.
            dest->cbFormat = 0;
            dest->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(dest->pbFormat, source->pbFormat, source->cbFormat);
    } else {
        // A length without a block, or a block without a length, is copied as no format at all.
        dest->cbFormat = 0;
        dest->pbFormat = nullptr;
    }
    if (dest->pUnk != nullptr) dest->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source)
{
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (pmt == nullptr) return nullptr;
    // A failed copy leaves nothing owned inside, so freeing the bare structure is enough.
    if (FAILED(CopyMediaType(pmt, source))) {
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type)
{
    InitMediaType();
    majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& other)
{
    // Has to come first: Set frees the current contents, which would otherwise be uninitialised
    // pointers.
    InitMediaType();
    Set(other);
}

CMediaType::CMediaType(const CMediaType& other) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(other)) {}

CMediaType::CMediaType(CMediaType&& other) noexcept
{
    static_cast<AM_MEDIA_TYPE&>(*this) = other;
    // Takes ownership away from other, so its destructor does not free the block a second time.
    other.cbFormat = 0;
    other.pbFormat = nullptr;
    other.pUnk = nullptr;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& other)
{
    Set(other);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& other)
{
    Set(other);
    return *this;
}

CMediaType& CMediaType::operator=(CMediaType&& other) noexcept
{
    // Without this test a self-move would free the block and then go on using it.
    if (this != &other) {
        FreeMediaType(*this);
        static_cast<AM_MEDIA_TYPE&>(*this) = other;
        other.cbFormat = 0;
        other.pbFormat = nullptr;
        other.pUnk = nullptr;
    }
    return *this;
}

// Compares the three GUIDs and the format bytes. The sample size, the flags and pUnk play no part,
// so types differing only there are equal.
bool CMediaType::operator==(const CMediaType& other) const
{
    return majortype == other.majortype && subtype == other.subtype && formattype == other.formattype &&
           cbFormat == other.cbFormat &&
           (cbFormat == 0 || (pbFormat != nullptr && other.pbFormat != nullptr &&
                              std::memcmp(pbFormat, other.pbFormat, cbFormat) == 0));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& other)
{
    // Freeing first would destroy the source when a type is assigned to itself.
    if (&other == this) return S_OK;
    FreeMediaType(*this);
    HRESULT hr = CopyMediaType(this, &other);
    // After a failed copy the type is blank; the old value is already gone.
    if (FAILED(hr)) InitMediaType();
    return hr;
}

void CMediaType::SetSampleSize(ULONG size)
{
    // Zero stands for samples of varying size.
    if (size == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = size;
    }
}

void CMediaType::SetVariableSize()
{
    bFixedSizeSamples = FALSE;
    lSampleSize = 0;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    // An exact fit is reused with its old bytes still in it. A new block is not cleared either, so
    // callers must fill the buffer.
    if (cbFormat == length && pbFormat != nullptr) return pbFormat;
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    // The old block is still in place, so a failed allocation changes nothing.
    if (block == nullptr) return nullptr;
    CoTaskMemFree(pbFormat);
    pbFormat = block;
    cbFormat = length;
    return pbFormat;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, length);
    // Growing from 40 to 60 bytes keeps the 40 and leaves 20 zeros; shrinking from 60 to 40 keeps
    // the first 40.
    if (pbFormat != nullptr) std::memcpy(block, pbFormat, std::min(length, cbFormat));
    CoTaskMemFree(pbFormat);
    pbFormat = block;
    cbFormat = length;
    return pbFormat;
}

BOOL CMediaType::SetFormat(const BYTE* format, ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return TRUE;
    }
    BYTE* block = AllocFormatBuffer(length);
    if (block == nullptr) return FALSE;
    // A null format asks for a zeroed block of the given length.
    if (format != nullptr)
        std::memcpy(block, format, length);
    else
        std::memset(block, 0, length);
    return TRUE;
}

void CMediaType::ResetFormatBuffer()
{
    CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

// Sets the defaults without freeing, so it may run only while nothing is owned: in constructors or
// after a failed copy.
void CMediaType::InitMediaType()
{
    majortype = GUID_NULL;
    subtype = GUID_NULL;
    formattype = GUID_NULL;
    bFixedSizeSamples = TRUE;
    bTemporalCompression = FALSE;
    lSampleSize = 1;
    pUnk = nullptr;
    cbFormat = 0;
    pbFormat = nullptr;
}

bool CMediaType::IsPartiallySpecified() const
{
    return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

// A GUID_NULL field in partial accepts any value here. The format bytes count only when partial
// names a format type; then length and content must both be equal.
bool CMediaType::MatchesPartial(const CMediaType* partial) const
{
    if (!(partial->majortype == GUID_NULL) && !(majortype == partial->majortype)) return false;
    if (!(partial->subtype == GUID_NULL) && !(subtype == partial->subtype)) return false;
    if (!(partial->formattype == GUID_NULL)) {
        if (!(formattype == partial->formattype)) return false;
        if (cbFormat != partial->cbFormat) return false;
        if (cbFormat != 0 && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return false;
    }
    return true;
}
