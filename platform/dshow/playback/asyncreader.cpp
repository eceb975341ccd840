/*
 * Serves a local file to a downstream filter that pulls bytes by position. Load opens the file and
 * settles its media type, and until then the output pin accepts and offers no type. Synchronous
 * and queued reads alike end in the filter's ReadAt; a queued one is read inside Request and then
 * waits in m_done until WaitForNext hands it back with its result. The queue and the flushing flag
 * are shared under m_queueLock, while Load and GetCurFile take the filter's m_lock and ReadAt
 * itself takes neither.
 */
#include "asyncreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "dshow/allocator.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/strings.h"

namespace dshow::playback {

namespace {

HRESULT FromErrno(int error)
{
    switch (error) {
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EISDIR: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    default: return E_FAIL;
    }
}

// What the file holds, from its first bytes: an AVI file is a RIFF form of
// type "AVI "; anything else is a stream of unknown kind.
GUID SubtypeOf(const BYTE* head, LONG length)
{
    // Bytes 4 to 7 hold the RIFF size and are passed over. The length test comes first because a
    // short file leaves the rest of head unset.
    if (length >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0)
        return MEDIASUBTYPE_Avi;
    return GUID_NULL;
}

}  // namespace

// CAsyncOutputPin -----------------------------------------------------------------

CAsyncOutputPin::CAsyncOutputPin(CAsyncReaderFilter* filter, CCritSec* lock)
    : CBasePin("CAsyncOutputPin", filter, lock, nullptr, u"Output", PINDIR_OUTPUT), m_pReader(filter)
{
}

STDMETHODIMP CAsyncOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAsyncOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!m_pReader->Loaded()) return VFW_E_TYPE_NOT_ACCEPTED;
    const CMediaType& offered = m_pReader->OfferedType();
    // Only the major type and subtype count; a differing format block is still accepted.
    return *pmt->Type() == *offered.Type() && *pmt->Subtype() == *offered.Subtype() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAsyncOutputPin::GetMediaType(int position, CMediaType* pMediaType)
{
    if (position < 0) return E_INVALIDARG;
    if (position > 0 || !m_pReader->Loaded()) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_pReader->OfferedType());
}

HRESULT CAsyncOutputPin::CheckConnect(IPin* pPin) { return CBasePin::CheckConnect(pPin); }

STDMETHODIMP CAsyncOutputPin::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                               IMemAllocator** ppActual)
{
    if (pProps == nullptr || ppActual == nullptr) return E_POINTER;
    *ppActual = nullptr;
    ALLOCATOR_PROPERTIES want = *pProps;
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    // The caller's allocator is used if it takes the properties, with a reference added for the
    // caller. If it refuses, or there is none, a memory allocator is made instead.
    if (pPreferred != nullptr && SUCCEEDED(pPreferred->SetProperties(&want, &actual))) {
        pPreferred->AddRef();
        *ppActual = pPreferred;
        return S_OK;
    }
    com::ComPtr<IMemAllocator> own;
    HRESULT hr = CreateMemoryAllocator(own.Put());
    if (FAILED(hr)) return hr;
    hr = own->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    *ppActual = own.Detach();
    return S_OK;
}

// Sample times carry byte positions multiplied by UNITS, which is 10,000,000. A start of
// 20,480,000,000 and a stop of 25,600,000,000 thus mean 512 bytes from position 2048.
HRESULT CAsyncOutputPin::ReadInto(IMediaSample* pSample)
{
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT hr = pSample->GetTime(&start, &stop);
    if (FAILED(hr)) return hr;
    LONGLONG position = start / UNITS;
    LONGLONG length = (stop - start) / UNITS;
    // A stop before the start gives a negative length. Holding length to the sample's size keeps
    // the read inside the buffer and makes the cast to LONG below lossless.
    if (position < 0 || length < 0 || length > pSample->GetSize()) return E_INVALIDARG;
    BYTE* buffer = nullptr;
    pSample->GetPointer(&buffer);
    LONG read = 0;
    hr = m_pReader->ReadAt(position, static_cast<LONG>(length), buffer, &read);
    pSample->SetActualDataLength(read);
    // Fewer bytes than asked for is a success with S_FALSE: 512 bytes from position 1000 of a
    // 1200-byte file set the actual length to 200.
    return FAILED(hr) ? hr : (read == length ? S_OK : S_FALSE);
}

STDMETHODIMP CAsyncOutputPin::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    if (pSample == nullptr) return E_POINTER;
    {
        std::lock_guard hold(m_queueLock);
        if (m_flushing) return VFW_E_WRONG_STATE;
    }
    // Reads are done at once; the request waits for its collection.
    HRESULT result = ReadInto(pSample);
    // The queue keeps its own reference, since the caller may release the sample before it is
    // collected.
    pSample->AddRef();
    {
        std::lock_guard hold(m_queueLock);
        // A failed read is queued too: Request still returns S_OK and the error comes out of
        // WaitForNext.
        m_done.push_back({pSample, dwUser, result});
    }
    m_queueChanged.notify_all();
    return S_OK;
}

STDMETHODIMP CAsyncOutputPin::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    if (ppSample == nullptr || pdwUser == nullptr) return E_POINTER;
    *ppSample = nullptr;
    *pdwUser = 0;
    std::unique_lock hold(m_queueLock);
    // A zero timeout only polls. Otherwise the wait ends on a finished request, a flush or the
    // deadline.
    if (m_done.empty() && !m_flushing && dwTimeout != 0) {
        win32::Clock& clock = win32::CurrentClock();
        std::int64_t deadline = dwTimeout == INFINITE ? win32::kNever : clock.NowMs() + dwTimeout;
        clock.WaitUntil(hold, m_queueChanged, deadline, [this] { return !m_done.empty() || m_flushing; });
    }
    if (m_done.empty()) return m_flushing ? VFW_E_WRONG_STATE : VFW_E_TIMEOUT;
    Done done = m_done.front();
    m_done.pop_front();
    *ppSample = done.sample;  // the queue's reference goes to the caller
    *pdwUser = done.user;
    // During a flush finished samples are still handed over, with VFW_E_WRONG_STATE, so the caller
    // can drain and release them until the sample comes back null.
    return m_flushing ? VFW_E_WRONG_STATE : done.result;
}

STDMETHODIMP CAsyncOutputPin::SyncReadAligned(IMediaSample* pSample)
{
    if (pSample == nullptr) return E_POINTER;
    return ReadInto(pSample);
}

STDMETHODIMP CAsyncOutputPin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    if (pBuffer == nullptr && lLength > 0) return E_POINTER;
    if (llPosition < 0 || lLength < 0) return E_INVALIDARG;
    LONG read = 0;
    HRESULT hr = m_pReader->ReadAt(llPosition, lLength, pBuffer, &read);
    if (FAILED(hr)) return hr;
    // Past the file's end the buffer is zeroed, so no stale bytes remain: 100 bytes from position
    // 950 of a 1000-byte file give 50 read, 50 zeros and S_FALSE.
    if (read < lLength) {
        std::memset(pBuffer + read, 0, static_cast<size_t>(lLength - read));
        return S_FALSE;
    }
    return S_OK;
}

STDMETHODIMP CAsyncOutputPin::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    if (pTotal == nullptr || pAvailable == nullptr) return E_POINTER;
    *pTotal = *pAvailable = m_pReader->FileLength();
    return S_OK;
}

STDMETHODIMP CAsyncOutputPin::BeginFlush()
{
    {
        std::lock_guard hold(m_queueLock);
        m_flushing = true;
    }
    m_queueChanged.notify_all();
    return S_OK;
}

STDMETHODIMP CAsyncOutputPin::EndFlush()
{
    std::lock_guard hold(m_queueLock);
    m_flushing = false;
    return S_OK;
}

// CAsyncReaderFilter -------------------------------------------------------------

CAsyncReaderFilter::CAsyncReaderFilter() : CBaseFilter("CAsyncReaderFilter", nullptr, &m_lock, CLSID_AsyncReader)
{
    m_pin = std::make_unique<CAsyncOutputPin>(this, &m_lock);
}

CAsyncReaderFilter::~CAsyncReaderFilter()
{
    if (m_fd >= 0) close(m_fd);
}

CUnknown* CAsyncReaderFilter::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    if (outer != nullptr) {
        *phr = CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    auto* filter = new (std::nothrow) CAsyncReaderFilter();
    if (filter == nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

STDMETHODIMP CAsyncReaderFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CAsyncReaderFilter::GetPinCount() { return 1; }

CBasePin* CAsyncReaderFilter::GetPin(int n) { return n == 0 ? m_pin.get() : nullptr; }

STDMETHODIMP CAsyncReaderFilter::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt)
{
    if (pszFileName == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    // One file per filter: a second Load is refused, but one that failed to open its file left
    // m_fd negative and may be tried again.
    if (m_fd >= 0) return E_UNEXPECTED;
    std::optional<std::filesystem::path> path = win32::MapPath(win32::ToUtf8(pszFileName));
    if (!path) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // Opening a directory read-only succeeds, so it is caught here. The error is picked before
        // close, which may change errno.
        int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        close(fd);
        return FromErrno(error);
    }
    m_fd = fd;
    m_length = info.st_size;
    m_name = pszFileName;
    m_type.InitMediaType();
    if (pmt != nullptr) {
        m_type.Set(*pmt);
    } else {
        BYTE head[12];
        LONG read = 0;
        // m_fd must already be set for this read. An empty file leaves read at 0 and gets the
        // GUID_NULL subtype.
        ReadAt(0, sizeof head, head, &read);
        GUID subtype = SubtypeOf(head, read);
        m_type.SetType(&MEDIATYPE_Stream);
        m_type.SetSubtype(&subtype);
        m_type.SetFormatType(&FORMAT_None);
    }
    return S_OK;
}

STDMETHODIMP CAsyncReaderFilter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt)
{
    if (ppszFileName == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    *ppszFileName = nullptr;
    if (m_fd < 0) return E_FAIL;
    size_t bytes = (m_name.size() + 1) * sizeof(WCHAR);
    *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (*ppszFileName == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*ppszFileName, m_name.c_str(), bytes);
    if (pmt != nullptr) return CopyMediaType(pmt, &m_type);
    return S_OK;
}

// pread takes its position as an argument and leaves the descriptor's offset alone, so overlapping
// reads don't disturb each other. The loop carries on after short reads; reaching the end is S_OK
// with read below length, which the pin's methods turn into S_FALSE.
HRESULT CAsyncReaderFilter::ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* read)
{
    *read = 0;
    if (m_fd < 0) return E_UNEXPECTED;
    while (*read < length) {
        ssize_t n = pread(m_fd, buffer + *read, static_cast<size_t>(length - *read), position + *read);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return HRESULT_FROM_WIN32(30);  // ERROR_READ_FAULT
        if (n == 0) break;  // the file's end
        *read += static_cast<LONG>(n);
    }
    return S_OK;
}

}  // namespace dshow::playback
