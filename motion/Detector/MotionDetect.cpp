/*
 * Taps an RGB24 stream without changing it: a pin connection sets up a shared memory section sized
 * for one frame, and each later sample is copied into it before the host's sample callback runs.
 * CompleteConnect does nothing unless a connection callback is already set, so with none at the
 * first connection Transform hands the host a null view. The callbacks and the section fields are
 * shared between threads; both paths copy what they need into locals under m_csDetect and call the
 * host after releasing it.
 */
#include "MotionDetect.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "dshow/errors.h"
#include "dshow/uuids.h"
#include "win32/section.h"
#include "win32/win32.h"

CUnknown* CMotionDetect::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    // The nothrow form turns lack of memory into a null pointer, which is reported through phr
    // instead of as an exception.
    auto* filter = new (std::nothrow) CMotionDetect(pUnk, phr);
    if (!filter && phr) *phr = E_OUTOFMEMORY;
    return filter;
}

// No name; Transform only reads the frames.
CMotionDetect::CMotionDetect(LPUNKNOWN pUnk, HRESULT* phr)
    : CTransInPlaceFilter(nullptr, pUnk, CLSID_MotionDetect, phr, false)
{
}

CMotionDetect::~CMotionDetect() { DropFrameSection(); }

STDMETHODIMP CMotionDetect::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    // The cast picks the IMotionDetect base, whose vtable pointer lies at another address than
    // that of the filter base.
    if (riid == IID_IMotionDetect) return GetInterface(static_cast<IMotionDetect*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMotionDetect::GetFormat(BITMAPINFOHEADER* header, GUID* subtype)
{
    // On S_FALSE the outputs stay untouched, which is why CompleteConnect clears its locals before
    // calling.
    if (!header || !m_pInput || !m_pInput->IsConnected()) return S_FALSE;
    const CMediaType& mt = m_pInput->CurrentMediaType();
    const BITMAPINFOHEADER* input = VideoBitmapHeader(mt);
    if (!input) return S_FALSE;
    std::memcpy(header, input, sizeof(BITMAPINFOHEADER));
    if (subtype) *subtype = mt.subtype;
    return S_OK;
}

STDMETHODIMP CMotionDetect::SetOnSampleCallBack(OnSampleCallBack callback, void* context)
{
    // Callback and context change together under the lock, so Transform never pairs a new function
    // with an old context. A frame already past its locked block can still call the old pair after
    // this returns.
    CAutoLock lock(&m_csDetect);
    m_pfnOnSample = callback;
    m_pOnSampleCtx = context;
    return S_OK;
}

STDMETHODIMP CMotionDetect::SetOnConnectedCallBack(OnConnectedCallBack callback, void* context)
{
    // Only CompleteConnect reads this pair, so a change takes effect at the next pin connection.
    CAutoLock lock(&m_csDetect);
    m_pfnOnConnected = callback;
    m_pOnConnectedCtx = context;
    return S_OK;
}

STDMETHODIMP CMotionDetect::CopyFrame(BYTE* destination)
{
    CAutoLock lock(&m_csDetect);
    // The destination must hold m_nFrameSize bytes, the size fixed at connection. Holding the lock
    // keeps Transform from overwriting the section halfway through the copy.
    if (destination && m_pFrameView) std::memcpy(destination, m_pFrameView, m_nFrameSize);
    return S_OK;
}

HRESULT CMotionDetect::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn) return E_POINTER;
    // A VideoInfo block too short to hold its header is no VideoInfo.
    if (*mtIn->Type() == MEDIATYPE_Video && *mtIn->Subtype() == MEDIASUBTYPE_RGB24 &&
        *mtIn->FormatType() == FORMAT_VideoInfo && VideoBitmapHeader(*mtIn) != nullptr)
        return S_OK;
    // S_FALSE is the refusal although it is a success code, so callers have to compare with S_OK.
    return S_FALSE;
}

HRESULT CMotionDetect::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    // Position 0 is the single type on offer, 1 ends the enumeration, and anything else is an
    // error.
    if (iPosition < 0 || iPosition > 1) return E_INVALIDARG;
    if (iPosition == 1) return VFW_S_NO_MORE_ITEMS;
    if (!pMediaType) return E_POINTER;
    if (!m_pInput || !m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
    const BITMAPINFOHEADER* input = VideoBitmapHeader(m_pInput->CurrentMediaType());
    if (!input) return VFW_E_NOT_CONNECTED;

    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(pMediaType->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    std::memset(vih, 0, sizeof(VIDEOINFOHEADER));
    BITMAPINFOHEADER& bih = vih->bmiHeader;
    bih.biSize = sizeof(BITMAPINFOHEADER);
    bih.biWidth = input->biWidth;
    bih.biHeight = input->biHeight;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = BI_RGB;
    // Dimensions are clamped to 0 before the unsigned conversion; a negative LONG would otherwise
    // become a number close to 2^64.
    const std::uint64_t size = DibImageBytes(std::uint64_t(std::max<LONG>(input->biWidth, 0)),
                                             std::uint64_t(std::max<LONG>(input->biHeight, 0)), 24);
    bih.biSizeImage = static_cast<DWORD>(size);
    pMediaType->SetType(&MEDIATYPE_Video);
    pMediaType->SetSubtype(&MEDIASUBTYPE_RGB24);
    pMediaType->SetFormatType(&FORMAT_VideoInfo);
    pMediaType->SetTemporalCompression(FALSE);
    pMediaType->SetSampleSize(bih.biSizeImage);
    return S_OK;
}

// Clearing all three fields lets this run repeatedly, or after a failed mapping that left only a
// handle. m_FrameSectionName is kept. Apart from the destructor, callers hold m_csDetect.
void CMotionDetect::DropFrameSection()
{
    if (m_pFrameView) UnmapViewOfFile(m_pFrameView);
    if (m_hFrameSection) CloseHandle(m_hFrameSection);
    m_pFrameView = nullptr;
    m_hFrameSection = nullptr;
    m_nFrameSize = 0;
}

bool CMotionDetect::MakeFrameSection(DWORD bytes)
{
    // The same section serves a reconnection with the same frame size, so
    // readers keep it and its name.
    if (m_pFrameView && m_nFrameSize == bytes) {
        // Wipes the last frame of the earlier connection.
        std::memset(m_pFrameView, 0xFF, m_nFrameSize);
        return true;
    }
    DropFrameSection();

    // The object's address names the section; the process id keeps another
    // process's filter at the same address from sharing it. A name that is
    // taken (a reader still holds an old section, or someone made it first)
    // is never opened and written into: the next free one is used.
    char base[64];
    std::snprintf(base, sizeof base, "DETECTVIDEOBUF%lld.%ld", static_cast<long long>(reinterpret_cast<intptr_t>(this)),
                  static_cast<long>(getpid()));
    // Set before anything can fail, so the host gets a name even when no section could be made.
    m_FrameSectionName = base;
    if (bytes == 0) return false;
    // Tries the plain name, then the suffixes -1 to -15.
    for (int attempt = 0; attempt < 16 && !m_hFrameSection; ++attempt) {
        std::string name = base;
        if (attempt != 0) name += "-" + std::to_string(attempt);
        // A leftover ERROR_ALREADY_EXISTS from an earlier call would make a newly created section
        // look taken.
        SetLastError(0);
        HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, bytes, name.c_str());
        // A section that already exists comes back as a valid handle, so null is a real failure
        // and ends the attempts.
        if (!section) break;
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(section);
            continue;
        }
        m_hFrameSection = section;
        m_FrameSectionName = name;
    }
    if (!m_hFrameSection) return false;
    m_pFrameView = static_cast<BYTE*>(MapViewOfFile(m_hFrameSection, FILE_MAP_WRITE, 0, 0, bytes));
    // The handle is still open here; CompleteConnect closes it through DropFrameSection when this
    // returns false.
    if (!m_pFrameView) return false;
    m_nFrameSize = bytes;
    // Nothing has arrived yet.
    std::memset(m_pFrameView, 0xFF, m_nFrameSize);
    return true;
}

// The direction is ignored, so either pin's connection takes the same path, and a repeat with an
// unchanged frame size reuses the section.
HRESULT CMotionDetect::CompleteConnect(PIN_DIRECTION /*direction*/, IPin* /*pReceivePin*/)
{
    OnConnectedCallBack onConnected;
    void* context;
    BITMAPINFOHEADER header{};
    GUID subtype{};
    std::string name;
    {
        CAutoLock lock(&m_csDetect);
        onConnected = m_pfnOnConnected;
        context = m_pOnConnectedCtx;
        if (!onConnected) return S_OK;
        GetFormat(&header, &subtype);
        // An image size of 0 is allowed for uncompressed frames: the section
        // then holds the rows.
        DWORD bytes = header.biSizeImage;
        // For example, 640 x 480 at 24 bits gives 1920 x 480 = 921600 bytes. A zero or negative
        // dimension leaves the size 0, which MakeFrameSection refuses.
        if (bytes == 0 && header.biWidth > 0 && header.biHeight > 0) {
            const std::uint64_t rows = DibImageBytes(std::uint64_t(header.biWidth), std::uint64_t(header.biHeight),
                                                     header.biBitCount);
            // A larger size would be truncated by the cast to DWORD, so it stays 0 and no section
            // is made.
            if (rows <= 0xFFFFFFFFu) bytes = static_cast<DWORD>(rows);
        }
        if (!MakeFrameSection(bytes)) DropFrameSection();
        name = m_FrameSectionName;
    }
    // The name was copied under the lock, so the pointer stays valid for the whole call even if
    // the member changes.
    onConnected(&header, subtype, context, name.c_str());
    return S_OK;
}

HRESULT CMotionDetect::Transform(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    BYTE* data = nullptr;
    const LONG length = pSample->GetActualDataLength();
    // S_OK lets an empty or unreadable sample travel on downstream; a failure code would disturb
    // the stream.
    if (length <= 0 || FAILED(pSample->GetPointer(&data)) || !data) return S_OK;

    OnSampleCallBack onSample;
    void* context;
    BYTE* view;
    {
        CAutoLock lock(&m_csDetect);
        onSample = m_pfnOnSample;
        context = m_pOnSampleCtx;
        // Without a sample callback the section is not updated either, so CopyFrame keeps
        // returning the older contents.
        if (!onSample) return S_OK;
        view = m_pFrameView;
        // A short sample is copied as far as it goes.
        if (view) std::memcpy(view, data, std::min<std::size_t>(m_nFrameSize, std::size_t(length)));
    }
    REFERENCE_TIME start = 0, stop = 0;
    // A sample with a start but no stop time answers with a success code, so its start time is
    // kept.
    if (FAILED(pSample->GetTime(&start, &stop))) start = 0;
    // The callback type takes a non-const header. Unlike CompleteConnect, no copy is made here.
    BITMAPINFOHEADER* header = VideoBitmapHeader(const_cast<CMediaType&>(m_pInput->CurrentMediaType()));
    onSample(view, header, start, context);
    return S_OK;
}
