// The File Writer filter: one input that writes what reaches it into a
// file, through IStream (the multiplexer's positional writes) or as samples.
// See dshow/avi.h for what applications see.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "dshow/avi.h"
#include "dshow/basefilter.h"

namespace dshow::avi {

class CFileWriter;

class CFileWriterInputPin final : public CBaseInputPin, public IStream {
public:
    CFileWriterInputPin(CFileWriter* writer, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Writers through IStream bring no allocator to decommit.
    HRESULT Inactive() override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;

    // IStream
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override;
    STDMETHODIMP CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
    // Closes a file opened again after the stop.
    STDMETHODIMP Commit(DWORD grfCommitFlags) override;
    STDMETHODIMP Revert() override;
    STDMETHODIMP LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    STDMETHODIMP Clone(IStream** ppstm) override;

private:
    CFileWriter* m_writer;
};

class CFileWriter final : public CBaseFilter, public IFileSinkFilter2, public IAMFilterMiscFlags {
public:
    static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr);
    ~CFileWriter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }

    // Opens the file when leaving the stopped state; closes it on stop.
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IFileSinkFilter2
    STDMETHODIMP SetFileName(LPCWSTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPWSTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP SetMode(DWORD dwFlags) override;
    STDMETHODIMP GetMode(DWORD* pdwFlags) override;

    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

private:
    friend class CFileWriterInputPin;
    explicit CFileWriter(IUnknown* pUnk, HRESULT* phr);

    // With m_fileLock held.
    HRESULT OpenFile(bool create);
    void CloseFile();
    HRESULT WriteAt(std::int64_t offset, const BYTE* data, size_t size);

    HRESULT EndOfStream();

    CCritSec m_csFilter;
    CFileWriterInputPin* m_pin = nullptr;  // owned

    // Set while stopped, under m_csFilter.
    std::u16string m_name;
    std::filesystem::path m_path;
    CMediaType m_type;
    DWORD m_mode = 0;

    // The open file: streaming threads write, the application thread opens
    // and closes it.
    std::mutex m_fileLock;
    int m_fd = -1;                 // guarded by m_fileLock
    std::int64_t m_position = 0;   // guarded by m_fileLock: the IStream position
    bool m_eosPending = false;     // guarded by m_fileLock: end-of-stream came while paused
};

}  // namespace dshow::avi
