// CStillCam: the camera object behind IKDDigitalCamera. Its construction
// builds the private capture graph on the camera's bulk pin and starts the
// reader thread, which commands the bridge (register 7 bit 0x80, register
// 0x42: 2 upload, 4 stop), collects the whole flash through the graph and
// parses the directory and the picture headers as the bytes arrive. The
// callers' operations wait for the bytes they need.
//
// Every wait and tick is on the process's clock (win32/clock.h); waits poll
// in 3 ms steps. The 150 s limit counts from construction.
//
// Threads: the caller's thread (the operations, construction and
// destruction), the reader thread, and the graph's streaming thread (the
// pin's appends and events). The flags are atomics; the directory and the
// headers are guarded by m_listLock; the flash image guards itself.
//
// The reader is never killed: each of its waits also ends when the object
// goes (the abort event), so the destructor joins it. A call that waits on
// another thread when the object goes returns E_ABORT at once, and the
// destructor waits for it to have left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "BulkFilter.h"
#include "FlashCamLink/KDDigitalCamera.h"
#include "FlashFormat.h"
#include "FlashImage.h"
#include "kaldora/KDAsicIo.h"

class CStillCam final : public IKDDigitalCamera {
public:
    static constexpr BYTE kBulkControlRegister = 7;
    static constexpr BYTE kFlashCommandRegister = 0x42;
    static constexpr BYTE kBulkEnable = 0x80;
    static constexpr BYTE kCommandUpload = 2;
    static constexpr BYTE kCommandErase = 3;
    static constexpr BYTE kCommandStop = 4;

    static constexpr DWORD kUploadLimitMs = 150000;
    static constexpr DWORD kFirstBlockWaitMs = 5000;
    static constexpr DWORD kNoDataMs = 2000;
    static constexpr DWORD kPollMs = 3;
    static constexpr DWORD kClearPollMs = 5;
    static constexpr DWORD kErasePollMs = 1000;
    static constexpr int kStopPolls = 10;
    static constexpr int kErasePolls = 240;
    // The bridge keeps the last bytes of an upload until triggered: after
    // this long without a sample while bytes are still wanted, and once the
    // camera has sent all it will, the reader has it hand them on.
    static constexpr DWORD kQuietFlushMs = 50;
    // GetPictureParams waits for this much beyond the picture's offset.
    static constexpr std::uint32_t kParamsLookAhead = 5132;

    // Takes over the references on `captureFilter` and `bulkPin`; *phr is
    // S_OK or the failure after which the object is to be deleted.
    CStillCam(IBaseFilter* captureFilter, IPin* bulkPin, HRESULT* phr);
    ~CStillCam() override;

    HRESULT ClearFlash() override;
    HRESULT GetPictureCount(int* count) override;
    HRESULT GetPictureParams(int index, PictureParams* params) override;
    HRESULT GetPicture(int index, BYTE* picture, int pictureSize, BYTE* sound, int soundSize) override;

    // For tests that move a manual clock: the reader thread and whether its
    // work has ended.
    std::thread::id ReaderThreadId() const { return m_readerId; }
    bool ReaderFinished() const { return m_readerFinished.load() != 0; }

private:
    // The reader thread.
    void ReadFlash();
    void Upload();
    bool WaitForFirstBlock();
    void ParseFlashDirectory();
    // Appends the headers not yet read; true when it stopped only because
    // no more bytes came (a later call may find them).
    bool ParsePictureHeaders();
    // The end of the directory's last item (0 without a directory).
    std::uint32_t DirectoryExtent();
    void CollectUpload(std::uint32_t size);
    void StopUpload();
    void SetBulkControl(bool on);
    void FlushWhenQuiet();

    // Waits up to `ms` for the partial event (which marks the upload cut
    // short) or the object's end.
    void PollPartial(DWORD ms);
    // Until the directory is known (or will not be).
    void WaitForDirectory();
    // Sleeps `ms`, or less when the object goes.
    void Pause(DWORD ms);
    bool TimeUp() const;
    bool NoData() const;
    // The same, counting from `since` when no sample came after it.
    bool NoDataSince(DWORD since) const;
    // The callers' wait: until `ready`, the reader's end or the time limit;
    // or until the upload was cut short before `needed`.
    template <typename Ready>
    void WaitFor(Ready ready, std::size_t needed);
    // Whether bytes were lost before `end` (so the bytes below `end` are
    // not all the camera's).
    bool CutShortBefore(std::size_t end) const;

    // Counts a call from its start to its end, so the destructor can wait
    // for calls on other threads to leave.
    class CallScope {
    public:
        explicit CallScope(CStillCam& cam);
        ~CallScope();

    private:
        CStillCam& m_cam;
    };
    bool Aborted() const { return m_abort.load() != 0; }

    HRESULT DoClearFlash();
    HRESULT DoGetPictureCount(int* count);
    HRESULT DoGetPictureParams(int index, PictureParams* params);
    HRESULT DoGetPicture(int index, BYTE* picture, int pictureSize, BYTE* sound, int soundSize);
    // Runs an operation for the host: an exception becomes its failure.
    template <typename Call>
    static HRESULT Guarded(Call call);

    HRESULT ReadRegister(BYTE reg, BYTE* value);
    HRESULT WriteRegister(BYTE reg, BYTE value);

    std::mutex m_listLock;                            // guards the two lists
    std::vector<FlashDirectoryItem> m_directoryItems;  // appended by the reader before the directory flag
    std::vector<PictureHeaderInfo> m_pictureHeaders;   // appended by the reader, read by callers
    CFlashImage m_flashImage;
    CInternalBulkFilter* m_pBulkFilter = nullptr;
    KDAsicIo* m_pAsicIo = nullptr;
    HANDLE m_hDataEvent = nullptr;
    HANDLE m_hPartialEvent = nullptr;
    HANDLE m_hAbortEvent = nullptr;  // manual reset: set when the object goes
    std::thread m_readerThread;
    std::thread::id m_readerId;
    const DWORD m_startTick;
    IBaseFilter* m_pendingFilter = nullptr;  // the references held until the graph takes them
    IPin* m_pendingPin = nullptr;
    bool m_comToBalance = false;  // CoInitialize not yet balanced by the graph's end

    std::atomic<int> m_abort{0};
    std::atomic<int> m_directoryParsed{0};
    std::atomic<int> m_cutShort{0};
    std::atomic<int> m_readerFinished{0};
    std::atomic<int> m_directoryReceived{0};  // the first 1024 bytes came
    std::atomic<int> m_directoryCorrupt{0};   // its first record was already bad
    std::atomic<int> m_headersDone{0};        // header parsing ended
    DWORD m_lastFlushTick = 0;                // reader thread
    std::mutex m_callLock;
    std::condition_variable m_callsLeft;      // with m_callLock: m_calls reached 0
    std::atomic<int> m_calls{0};              // calls in progress
};
