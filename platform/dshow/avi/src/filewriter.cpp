/*
 * Puts what reaches one input pin into a file through positional system calls. Data arrives either
 * as media samples through Receive or as IStream calls on the same pin; both end in
 * CFileWriter::WriteAt and share one descriptor and one position under m_fileLock. Starting from
 * the stopped state with the pin connected opens the file afresh at position 0, and Stop closes
 * it. A stream write after the stop reopens the file without truncating it, so an index can still
 * be added, and Commit then closes it. Pause and Stop take m_csFilter first and m_fileLock second.
 */
#include "filewriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "com/objbase.h"
#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/strings.h"

namespace dshow::avi {

namespace {

// Errors without a case of their own become the caller's fallback: EIO gives STG_E_WRITEFAULT
// after a write but E_FAIL after an open. OpenFile passes O_CREAT, so ENOENT there points to a
// missing directory rather than a missing file, hence the path error.
HRESULT FromErrno(int error, HRESULT otherwise)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return E_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT: return STG_E_MEDIUMFULL;
    default: return otherwise;
    }
}

}  // namespace

// CFileWriterInputPin --------------------------------------------------------

CFileWriterInputPin::CFileWriterInputPin(CFileWriter* writer, HRESULT* phr)
    : CBaseInputPin("File Writer input", writer, writer->pStateLock(), phr, u"in"), m_writer(writer)
{
}

STDMETHODIMP CFileWriterInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    // IStream derives from ISequentialStream, so one pointer answers both requests.
    if (riid == IID_IStream || riid == IID_ISequentialStream)
        return GetInterface(static_cast<IStream*>(this), ppv);
    return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CFileWriterInputPin::CheckMediaType(const CMediaType* pmt)
{
    return pmt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CFileWriterInputPin::Inactive()
{
    if (PeekAllocator() == nullptr) return S_OK;
    return CBaseInputPin::Inactive();
}

STDMETHODIMP CFileWriterInputPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // S_FALSE is a success code but also ends here, so a sample the base class did not take with
    // S_OK leaves the file and the position alone.
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    hr = pSample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    LONG length = pSample->GetActualDataLength();
    if (length <= 0) return S_OK;
    LONGLONG start = 0, stop = 0;
    // The media time, when the sample has one, is a byte offset in the file. With the position at
    // 512, a 100-byte sample starting at 4096 fills 4096 to 4195 and moves the position to 4196,
    // where a following sample without media time goes. The stop value is not used; the length
    // comes from the sample's data.
    bool placed = pSample->GetMediaTime(&start, &stop) == S_OK;
    {
        std::lock_guard hold(m_writer->m_fileLock);
        std::int64_t offset = placed ? start : m_writer->m_position;
        hr = m_writer->WriteAt(offset, data, static_cast<size_t>(length));
        if (SUCCEEDED(hr)) m_writer->m_position = offset + length;
    }
    // Sent after the block above has released m_fileLock, so the notification does not run with
    // the file locked.
    if (FAILED(hr)) m_writer->NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
}

STDMETHODIMP CFileWriterInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_writer->EndOfStream();
}

STDMETHODIMP CFileWriterInputPin::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard hold(m_writer->m_fileLock);
    if (pcbRead != nullptr) *pcbRead = 0;
    HRESULT hr = m_writer->OpenFile(false);
    if (FAILED(hr)) return hr;
    // pread may deliver less than asked, so the loop goes on until the buffer is full or the file
    // ends. With 40 bytes left, a request for 100 returns S_FALSE, a count of 40 and a position 40
    // further on. A read error leaves the position unmoved and the count at 0.
    ULONG done = 0;
    while (done < cb) {
        ssize_t n = pread(m_writer->m_fd, static_cast<BYTE*>(pv) + done, cb - done, m_writer->m_position + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return STG_E_READFAULT;
        if (n == 0) break;
        done += static_cast<ULONG>(n);
    }
    m_writer->m_position += done;
    if (pcbRead != nullptr) *pcbRead = done;
    return done < cb ? S_FALSE : S_OK;
}

STDMETHODIMP CFileWriterInputPin::Write(const void* pv, ULONG cb, ULONG* pcbWritten)
{
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard hold(m_writer->m_fileLock);
    if (pcbWritten != nullptr) *pcbWritten = 0;
    HRESULT hr = m_writer->WriteAt(m_writer->m_position, static_cast<const BYTE*>(pv), cb);
    // On failure the count stays 0 and the position stays put, even if part of the data already
    // reached the file.
    if (FAILED(hr)) return hr;
    m_writer->m_position += cb;
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
}

STDMETHODIMP CFileWriterInputPin::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition)
{
    std::lock_guard hold(m_writer->m_fileLock);
    std::int64_t base = 0;
    switch (dwOrigin) {
    case STREAM_SEEK_SET: break;
    case STREAM_SEEK_CUR: base = m_writer->m_position; break;
    // The end is the file's present size, so this origin needs an open file while the other two do
    // not. In a 1000-byte file a move of -24 leads to 976.
    case STREAM_SEEK_END: {
        HRESULT hr = m_writer->OpenFile(false);
        if (FAILED(hr)) return hr;
        struct stat st {};
        if (fstat(m_writer->m_fd, &st) != 0) return STG_E_READFAULT;
        base = st.st_size;
        break;
    }
    default: return STG_E_INVALIDFUNCTION;
    }
    std::int64_t to = base + dlibMove.QuadPart;
    // Checked before m_position changes, so a refused seek has no effect. Going past the end is
    // allowed; a write there leaves a gap that reads as zeros.
    if (to < 0) return STG_E_INVALIDFUNCTION;
    m_writer->m_position = to;
    if (plibNewPosition != nullptr) plibNewPosition->QuadPart = static_cast<ULONGLONG>(to);
    return S_OK;
}

STDMETHODIMP CFileWriterInputPin::SetSize(ULARGE_INTEGER libNewSize)
{
    std::lock_guard hold(m_writer->m_fileLock);
    // Changes the length alone; m_position stays where it was, even if it now lies past the end.
    HRESULT hr = m_writer->OpenFile(false);
    if (FAILED(hr)) return hr;
    if (ftruncate(m_writer->m_fd, static_cast<off_t>(libNewSize.QuadPart)) != 0)
        return FromErrno(errno, STG_E_WRITEFAULT);
    return S_OK;
}

STDMETHODIMP CFileWriterInputPin::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*)
{
    return STG_E_INVALIDFUNCTION;
}

// Before the stop this leaves the file open and has nothing to flush, as WriteAt keeps no buffer.
STDMETHODIMP CFileWriterInputPin::Commit(DWORD /*grfCommitFlags*/)
{
    std::lock_guard hold(m_writer->m_fileLock);
    // Writes after the stop (an index) are done: nothing keeps the file open.
    if (m_writer->IsStopped()) m_writer->CloseFile();
    return S_OK;
}

STDMETHODIMP CFileWriterInputPin::Revert() { return S_OK; }

STDMETHODIMP CFileWriterInputPin::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_INVALIDFUNCTION; }

STDMETHODIMP CFileWriterInputPin::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD)
{
    return STG_E_INVALIDFUNCTION;
}

STDMETHODIMP CFileWriterInputPin::Stat(STATSTG* pstatstg, DWORD grfStatFlag)
{
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    std::memset(pstatstg, 0, sizeof *pstatstg);
    std::lock_guard hold(m_writer->m_fileLock);
    struct stat st {};
    // Without a descriptor the path is asked instead of calling OpenFile, which would create a
    // missing file and leave it open.
    bool known = m_writer->m_fd >= 0 ? fstat(m_writer->m_fd, &st) == 0 : stat(m_writer->m_path.c_str(), &st) == 0;
    if (!known) return STG_E_ACCESSDENIED;
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(st.st_size);
    if (!(grfStatFlag & STATFLAG_NONAME)) {
        // The size includes the terminator: a name of 5 characters takes 12 bytes. The caller
        // frees it with CoTaskMemFree.
        size_t bytes = (m_writer->m_name.size() + 1) * sizeof(char16_t);
        auto* name = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (name == nullptr) return E_OUTOFMEMORY;
        std::memcpy(name, m_writer->m_name.c_str(), bytes);
        pstatstg->pwcsName = name;
    }
    return S_OK;
}

STDMETHODIMP CFileWriterInputPin::Clone(IStream** ppstm)
{
    if (ppstm != nullptr) *ppstm = nullptr;
    return STG_E_INVALIDFUNCTION;
}

// CFileWriter ----------------------------------------------------------------

CUnknown* CFileWriter::CreateInstance(IUnknown* pUnk, HRESULT* phr)
{
    auto* writer = new (std::nothrow) CFileWriter(pUnk, phr);
    if (writer == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return writer;
}

CFileWriter::CFileWriter(IUnknown* pUnk, HRESULT* phr) : CBaseFilter("File Writer", pUnk, &m_csFilter, CLSID_FileWriter)
{
    m_pin = new (std::nothrow) CFileWriterInputPin(this, phr);
    if (m_pin == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
}

CFileWriter::~CFileWriter()
{
    {
        // A stream call after the last stop may have opened the file again, so the descriptor is
        // released here too.
        std::lock_guard hold(m_fileLock);
        CloseFile();
    }
    delete m_pin;
}

STDMETHODIMP CFileWriter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IFileSinkFilter2 || riid == IID_IFileSinkFilter)
        return GetInterface(static_cast<IFileSinkFilter2*>(this), ppv);
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Does nothing when a descriptor is already open. `create` marks the start of a recording: it
// rewinds the position and, with AM_FILE_OVERWRITE, empties the file. Without it, contents and
// position survive, which late index writes rely on. O_CREAT applies in both cases, and O_RDWR
// lets Read and Write share the descriptor.
HRESULT CFileWriter::OpenFile(bool create)
{
    if (m_fd >= 0) return S_OK;
    if (m_path.empty()) return E_UNEXPECTED;
    int flags = O_RDWR | O_CLOEXEC | O_CREAT;
    if (create && (m_mode & AM_FILE_OVERWRITE)) flags |= O_TRUNC;
    int fd = open(m_path.c_str(), flags, 0666);
    if (fd < 0) return FromErrno(errno, E_FAIL);
    m_fd = fd;
    if (create) m_position = 0;
    return S_OK;
}

void CFileWriter::CloseFile()
{
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
}

// Leaves m_position alone; callers advance it once the whole block is written. pwrite may take
// only a part: if 4096 of 10000 bytes go out at offset 0, the next round writes 5904 at 4096.
HRESULT CFileWriter::WriteAt(std::int64_t offset, const BYTE* data, size_t size)
{
    if (offset < 0) return STG_E_INVALIDFUNCTION;
    HRESULT hr = OpenFile(false);
    if (FAILED(hr)) return hr;
    // Straight to the system: what was written survives the process.
    while (size > 0) {
        ssize_t n = pwrite(m_fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FromErrno(errno, STG_E_WRITEFAULT);
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return S_OK;
}

STDMETHODIMP CFileWriter::Pause()
{
    CAutoLock lock(&m_csFilter);
    // Pausing from the running state skips this, so the recording goes on in the same file.
    if (IsStopped() && m_pin->IsConnected()) {
        std::lock_guard hold(m_fileLock);
        // A stream call since the last stop may have left the file open. OpenFile would then
        // return at once, without truncating or rewinding.
        CloseFile();
        HRESULT hr = OpenFile(true);
        // Returning before the base class is called leaves the filter stopped when the file cannot
        // be opened.
        if (FAILED(hr)) return hr;
        m_eosPending = false;
    }
    return CBaseFilter::Pause();
}

STDMETHODIMP CFileWriter::Run(REFERENCE_TIME tStart)
{
    HRESULT hr;
    {
        CAutoLock lock(&m_csFilter);
        hr = CBaseFilter::Run(tStart);
    }
    bool complete = false;
    {
        std::lock_guard hold(m_fileLock);
        // Reading and clearing in one step under the lock means an end that came while paused is
        // reported by one Run and not again by the next.
        complete = std::exchange(m_eosPending, false);
    }
    // A renderer reports completion only while running.
    if (SUCCEEDED(hr) && complete) NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr;
}

STDMETHODIMP CFileWriter::Stop()
{
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CBaseFilter::Stop();
    std::lock_guard hold(m_fileLock);
    CloseFile();
    // An end of stream from this session must not complete a later one.
    m_eosPending = false;
    return hr;
}

HRESULT CFileWriter::EndOfStream()
{
    // The end is remembered here and turned into EC_COMPLETE by the next Run.
    if (State() != State_Running) {
        std::lock_guard hold(m_fileLock);
        m_eosPending = true;
        return S_OK;
    }
    NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
}

STDMETHODIMP CFileWriter::SetFileName(LPCWSTR pszFileName, const AM_MEDIA_TYPE* pmt)
{
    if (pszFileName == nullptr) return E_POINTER;
    CAutoLock lock(&m_csFilter);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    std::u16string name(pszFileName);
    // Whatever can be refused is tried on locals first, so a failed call keeps the previous name,
    // path and type. The file itself is not touched until the filter starts or a stream call needs
    // it.
    std::optional<std::filesystem::path> path = win32::MapPath(win32::ToUtf8(name));
    if (!path || name.empty()) return E_INVALIDARG;
    CMediaType type;
    if (pmt != nullptr && FAILED(type.Set(*pmt))) return E_OUTOFMEMORY;
    m_name = std::move(name);
    m_path = *path;
    m_type = std::move(type);
    return S_OK;
}

STDMETHODIMP CFileWriter::GetCurFile(LPWSTR* ppszFileName, AM_MEDIA_TYPE* pmt)
{
    if (ppszFileName == nullptr) return E_POINTER;
    CAutoLock lock(&m_csFilter);
    *ppszFileName = nullptr;
    if (m_name.empty()) return E_FAIL;
    size_t bytes = (m_name.size() + 1) * sizeof(char16_t);
    auto* name = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (name == nullptr) return E_OUTOFMEMORY;
    std::memcpy(name, m_name.c_str(), bytes);
    if (pmt != nullptr) {
        // Zeroed first, so the caller gets an empty type when none was set.
        std::memset(pmt, 0, sizeof *pmt);
        if (m_type.IsValid() && FAILED(CopyMediaType(pmt, &m_type))) {
            CoTaskMemFree(name);
            return E_OUTOFMEMORY;
        }
    }
    *ppszFileName = name;
    return S_OK;
}

STDMETHODIMP CFileWriter::SetMode(DWORD dwFlags)
{
    if (dwFlags & ~AM_FILE_OVERWRITE) return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    // Takes effect when Pause next opens the file from the stopped state; a file already open is
    // not affected.
    m_mode = dwFlags;
    return S_OK;
}

STDMETHODIMP CFileWriter::GetMode(DWORD* pdwFlags)
{
    if (pdwFlags == nullptr) return E_POINTER;
    *pdwFlags = m_mode;
    return S_OK;
}

}  // namespace dshow::avi
