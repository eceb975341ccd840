#include "StillCam.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "DebugPrint.h"
#include "com/objbase.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/sync.h"

CStillCam::CStillCam(IBaseFilter* captureFilter, IPin* bulkPin, HRESULT* phr)
    : m_startTick(GetTickCount()), m_pendingFilter(captureFilter), m_pendingPin(bulkPin), m_comToBalance(true)
{
    HRESULT dummy = S_OK;
    if (phr == nullptr) phr = &dummy;
    m_hDataEvent = CreateEventA(nullptr, FALSE, FALSE, kBulkDataEventName);
    m_hPartialEvent = CreateEventA(nullptr, FALSE, FALSE, kPartialDataEventName);
    m_hAbortEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hDataEvent == nullptr || m_hPartialEvent == nullptr || m_hAbortEvent == nullptr) {
        *phr = E_FAIL;
        return;
    }
    if (!m_flashImage.Reserve()) {
        *phr = E_OUTOFMEMORY;
        return;
    }

    // From here the graph's end balances the device search's CoInitialize.
    HRESULT hr = S_OK;
    m_pBulkFilter = new (std::nothrow) CInternalBulkFilter(captureFilter, bulkPin, &m_flashImage, &hr);
    if (m_pBulkFilter == nullptr) {
        *phr = E_OUTOFMEMORY;
        return;
    }
    m_pendingFilter = nullptr;
    m_pendingPin = nullptr;
    m_comToBalance = false;
    if (FAILED(hr)) {
        *phr = hr;
        return;
    }

    NewKDAsicIo(captureFilter, &m_pAsicIo);
    if (m_pAsicIo == nullptr) {
        *phr = E_NOINTERFACE;
        return;
    }

    try {
        m_readerThread = std::thread(&CStillCam::ReadFlash, this);
        m_readerId = m_readerThread.get_id();
    } catch (const std::system_error&) {
        *phr = E_FAIL;
        return;
    }
    *phr = S_OK;
}

CStillCam::CallScope::CallScope(CStillCam& cam) : m_cam(cam) { m_cam.m_calls.fetch_add(1); }

CStillCam::CallScope::~CallScope()
{
    if (m_cam.m_calls.fetch_sub(1) == 1) {
        std::lock_guard hold(m_cam.m_callLock);
        m_cam.m_callsLeft.notify_all();
    }
}

CStillCam::~CStillCam()
{
    // Every wait of the reader and of the calls also ends on the abort
    // event, so they come back at once; the reader is never killed.
    m_abort.store(1);
    if (m_hAbortEvent != nullptr) SetEvent(m_hAbortEvent);
    if (m_readerThread.joinable()) {
        if (m_hDataEvent != nullptr) SetEvent(m_hDataEvent);
        m_readerThread.join();
    }
    {
        std::unique_lock hold(m_callLock);
        m_callsLeft.wait(hold, [this] { return m_calls.load() == 0; });
    }
    if (m_hDataEvent != nullptr) CloseHandle(m_hDataEvent);
    if (m_hPartialEvent != nullptr) CloseHandle(m_hPartialEvent);
    if (m_hAbortEvent != nullptr) CloseHandle(m_hAbortEvent);
    delete m_pAsicIo;
    delete m_pBulkFilter;
    if (m_pendingFilter != nullptr) m_pendingFilter->Release();
    if (m_pendingPin != nullptr) m_pendingPin->Release();
    if (m_comToBalance) CoUninitialize();
}

// Registers ----------------------------------------------------------------------

HRESULT CStillCam::ReadRegister(BYTE reg, BYTE* value)
{
    *value = 0;
    return m_pAsicIo->ReadRegister(reg, value, 1);
}

HRESULT CStillCam::WriteRegister(BYTE reg, BYTE value) { return m_pAsicIo->WriteRegister(reg, &value, 1); }

void CStillCam::SetBulkControl(bool on)
{
    BYTE value = 0;
    ReadRegister(kBulkControlRegister, &value);
    value = on ? static_cast<BYTE>(value | kBulkEnable) : static_cast<BYTE>(value & ~kBulkEnable);
    WriteRegister(kBulkControlRegister, value);
}

// Time and waits -----------------------------------------------------------------

bool CStillCam::TimeUp() const { return GetTickCount() - m_startTick >= kUploadLimitMs; }

bool CStillCam::NoData() const
{
    const CBulkInputPin* pin = m_pBulkFilter != nullptr ? m_pBulkFilter->InputPin() : nullptr;
    return pin == nullptr || GetTickCount() - pin->LastDataTick() > kNoDataMs;
}

bool CStillCam::NoDataSince(DWORD since) const
{
    const CBulkInputPin* pin = m_pBulkFilter != nullptr ? m_pBulkFilter->InputPin() : nullptr;
    if (pin == nullptr) return true;
    DWORD last = pin->LastDataTick();
    if (static_cast<std::int32_t>(last - since) < 0) last = since;
    return GetTickCount() - last > kNoDataMs;
}

void CStillCam::PollPartial(DWORD ms)
{
    const HANDLE handles[2] = {m_hPartialEvent, m_hAbortEvent};
    if (WaitForMultipleObjects(2, handles, FALSE, ms) == WAIT_OBJECT_0) m_cutShort.store(1);
}

void CStillCam::Pause(DWORD ms) { WaitForSingleObject(m_hAbortEvent, ms); }

bool CStillCam::CutShortBefore(std::size_t end) const
{
    // The pin marks where the first gap came before it appends what follows
    // it: bytes below that are good whoever has seen the event.
    const CBulkInputPin* pin = m_pBulkFilter != nullptr ? m_pBulkFilter->InputPin() : nullptr;
    return pin != nullptr && pin->GapOffset() < end;
}

template <typename Ready>
void CStillCam::WaitFor(Ready ready, std::size_t needed)
{
    // The condition first: bytes that are in stay good, whatever comes after.
    while (!ready()) {
        // Silence alone is no end: the reader, which stops the camera after
        // 2 s of it, may still have the bridge hand on what it holds.
        if (Aborted() || m_readerFinished.load() != 0 || TimeUp() || CutShortBefore(needed)) break;
        PollPartial(kPollMs);
    }
}

// The reader thread ----------------------------------------------------------------

void CStillCam::FlushWhenQuiet()
{
    const DWORD now = GetTickCount();
    const DWORD last = m_pBulkFilter->InputPin()->LastDataTick();
    if (now - last < kQuietFlushMs || now - m_lastFlushTick < kQuietFlushMs) return;
    m_lastFlushTick = now;
    // Only a camera that has sent all it will leaves its last bytes in the
    // bridge. While it still sends, the quiet is the host's (a graph that
    // is behind, on a loaded machine): what the bridge holds comes on with
    // the next bytes, and a trigger would only mix flagged samples in.
    BYTE state = 0;
    if (FAILED(ReadRegister(kFlashCommandRegister, &state)) || state != 0) return;
    m_pBulkFilter->TriggerBulkPin();
}

bool CStillCam::WaitForFirstBlock()
{
    const HANDLE handles[2] = {m_hDataEvent, m_hAbortEvent};
    const DWORD start = GetTickCount();
    for (;;) {
        if (WaitForMultipleObjects(2, handles, FALSE, kPollMs) == WAIT_OBJECT_0 && m_abort.load() == 0) return true;
        if (m_abort.load() != 0 || GetTickCount() - start >= kFirstBlockWaitMs) return false;
        FlushWhenQuiet();
    }
}

void CStillCam::ParseFlashDirectory()
{
    std::vector<FlashDirectoryItem> items;
    std::string diagnostic;
    DirectoryEnd end = DirectoryEnd::NeedMore;
    for (;;) {
        // A record may run a few bytes past the first 1024: wait for them
        // while more can come.
        const bool final = m_abort.load() != 0 || m_cutShort.load() != 0 || TimeUp() || NoData();
        items.clear();
        {
            auto reading = m_flashImage.ReadLock();
            end = ParseDirectory(m_flashImage.Data(), m_flashImage.Size(), final, items, &diagnostic);
        }
        if (end != DirectoryEnd::NeedMore) break;
        PollPartial(kPollMs);
        FlushWhenQuiet();
    }
    if (end == DirectoryEnd::BadRecord) DebugPrint("%s", diagnostic.c_str());
    {
        std::lock_guard hold(m_listLock);
        m_directoryItems = std::move(items);
        m_directoryCorrupt.store(end == DirectoryEnd::BadRecord && m_directoryItems.empty() ? 1 : 0);
    }
    m_directoryParsed.store(1);
}

bool CStillCam::ParsePictureHeaders()
{
    for (std::size_t i = 0;; ++i) {
        FlashDirectoryItem item;
        {
            std::lock_guard hold(m_listLock);
            if (i >= m_directoryItems.size() || m_pictureHeaders.size() != i) break;
            item = m_directoryItems[i];
        }
        for (;;) {
            if (m_abort.load() != 0 || m_cutShort.load() != 0 || TimeUp() ||
                CutShortBefore(static_cast<std::size_t>(item.imageOffset) + kPictureHeaderBytes + 1))
                return false;
            if (m_flashImage.Size() > static_cast<std::size_t>(item.imageOffset) + kPictureHeaderBytes) {
                try {
                    PictureHeaderInfo info;
                    {
                        auto reading = m_flashImage.ReadLock();
                        // Emptied by ClearFlash meanwhile: nothing to read.
                        if (m_flashImage.Size() <= static_cast<std::size_t>(item.imageOffset) + kPictureHeaderBytes)
                            return false;
                        info = ReadPictureHeader(m_flashImage.Data() + item.imageOffset);
                    }
                    std::lock_guard hold(m_listLock);
                    m_pictureHeaders.push_back(info);
                } catch (const flashInfo::EbadImgData& e) {
                    DebugPrint("%s", e.what());
                    return false;
                }
                break;
            }
            // The data stopped before this header: it comes, if at all,
            // once the upload is stopped and the bridge hands on the rest.
            if (NoData()) return true;
            PollPartial(kPollMs);
            FlushWhenQuiet();
        }
    }
    return false;
}

void CStillCam::CollectUpload(std::uint32_t size)
{
    while (m_flashImage.Size() < size && m_abort.load() == 0 && m_cutShort.load() == 0 && !TimeUp() && !NoData()) {
        PollPartial(kPollMs);
        FlushWhenQuiet();
    }
}

void CStillCam::StopUpload()
{
    BYTE state = 0;
    ReadRegister(kFlashCommandRegister, &state);
    if (state != 0) WriteRegister(kFlashCommandRegister, kCommandStop);
    for (int i = 0; i < kStopPolls; ++i) {
        if (SUCCEEDED(ReadRegister(kFlashCommandRegister, &state)) && state == 0) break;
        Pause(kPollMs);
    }
}

std::uint32_t CStillCam::DirectoryExtent()
{
    std::lock_guard hold(m_listLock);
    return FlashImageSize(m_directoryItems);
}

void CStillCam::ReadFlash()
{
    // The reader is the library's own thread: an exception leaving it would
    // end the host. Whatever stopped it, the camera is stopped and its bulk
    // control restored, and the callers learn that the reader has ended.
    try {
        Upload();
    } catch (...) {
        try {
            DebugPrint("the upload ended on an unexpected failure");
        } catch (...) {
        }
        try {
            StopUpload();
            if (m_pBulkFilter != nullptr) m_pBulkFilter->StopGraph();
            SetBulkControl(false);
        } catch (...) {
        }
        m_headersDone.store(1);
        m_readerFinished.store(1);
    }
}

void CStillCam::Upload()
{
    SetBulkControl(true);
    if (FAILED(m_pBulkFilter->RunGraph())) {
        SetBulkControl(false);
        m_readerFinished.store(1);
        return;
    }
    BYTE state = 0;
    ReadRegister(kFlashCommandRegister, &state);
    WriteRegister(kFlashCommandRegister, kCommandUpload);

    bool directory = WaitForFirstBlock();
    bool headersWaiting = false;
    if (directory) {
        m_directoryReceived.store(1);
        ParseFlashDirectory();
        headersWaiting = ParsePictureHeaders();
        if (!headersWaiting) m_headersDone.store(1);
        CollectUpload(DirectoryExtent());
    }
    bool complete = directory && m_flashImage.Size() >= DirectoryExtent();

    StopUpload();
    // A camera that still reads busy after its last byte never looks quiet,
    // so the bridge still holds the end of what it sent: now that it is
    // stopped, a trigger has it hand on what is still wanted.
    const bool flushed = !complete && m_abort.load() == 0 && m_cutShort.load() == 0 && !TimeUp();
    const DWORD stopped = GetTickCount();
    if (flushed) m_pBulkFilter->TriggerBulkPin();
    // What is still on its way comes in, or 2 s of silence (counted from
    // the stop at the earliest, so that what the trigger brings has its
    // time) says nothing will.
    while (m_abort.load() == 0 && !TimeUp() && !NoDataSince(stopped)) Pause(kPollMs);
    if (flushed) {
        // What came is read as it would have been while the camera sent.
        if (!directory && m_flashImage.Size() >= kFirstBlockBytes) {
            directory = true;
            headersWaiting = true;
            m_directoryReceived.store(1);
            ParseFlashDirectory();
        }
        if (headersWaiting) ParsePictureHeaders();
        complete = directory && m_flashImage.Size() >= DirectoryExtent();
    }
    m_headersDone.store(1);
    if (complete && !flushed && m_abort.load() == 0) {
        m_pBulkFilter->TriggerBulkPin();
        Pause(kPollMs);
    }
    m_pBulkFilter->StopGraph();
    SetBulkControl(false);
    m_readerFinished.store(1);
}

// The operations ------------------------------------------------------------------

HRESULT CStillCam::DoGetPictureCount(int* count)
{
    if (count == nullptr) return E_POINTER;
    CallScope call(*this);
    WaitForDirectory();
    if (Aborted()) return E_ABORT;
    {
        std::lock_guard hold(m_listLock);
        *count = static_cast<int>(m_directoryItems.size());
    }
    // A camera that sent no directory, or one broken from its first record,
    // has failed: it is not a camera without pictures.
    if (m_directoryParsed.load() == 0 || m_directoryCorrupt.load() != 0) return E_FAIL;
    return S_OK;
}

void CStillCam::WaitForDirectory()
{
    while (m_directoryParsed.load() == 0 && m_readerFinished.load() == 0 && !TimeUp() && !Aborted()) Pause(kPollMs);
}

HRESULT CStillCam::DoGetPictureParams(int index, PictureParams* params)
{
    if (params == nullptr) return E_POINTER;
    CallScope call(*this);
    // An index means something only against the whole directory.
    WaitForDirectory();
    if (Aborted()) return E_ABORT;
    FlashDirectoryItem item;
    std::uint32_t flashSize = 0;
    {
        std::lock_guard hold(m_listLock);
        if (index < 0 || static_cast<std::size_t>(index) >= m_directoryItems.size()) return E_INVALIDARG;
        item = m_directoryItems[static_cast<std::size_t>(index)];
        flashSize = FlashImageSize(m_directoryItems);
    }
    const std::size_t headerEnd = static_cast<std::size_t>(item.imageOffset) + kPictureHeaderBytes;
    if (headerEnd > kFlashImageReserve) return E_UNEXPECTED;

    // The last pictures may end before the look-ahead: the flash ends first.
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(item.imageOffset) + kParamsLookAhead,
                                                     std::max<std::size_t>(flashSize, headerEnd + 1));
    auto headerKnown = [&] {
        std::lock_guard hold(m_listLock);
        return m_pictureHeaders.size() > static_cast<std::size_t>(index) || m_headersDone.load() != 0;
    };
    WaitFor([&] { return m_flashImage.Size() >= wanted && headerKnown(); }, headerEnd);
    if (Aborted() || CutShortBefore(headerEnd)) return E_ABORT;

    // A clip that runs past the flash is no clip the camera can have.
    if (item.nextImageOffset != kNoNextImage && item.nextImageOffset > kFlashImageReserve) return E_UNEXPECTED;
    PictureHeaderInfo header;
    {
        std::lock_guard hold(m_listLock);
        if (static_cast<std::size_t>(index) >= m_pictureHeaders.size()) {
            // Never read: the upload ended before it, or parsing stopped at
            // a header of a size no camera stores.
            params->audioBytes = static_cast<LONG>(ClipBytes(item));
            params->waveFormat = {kWaveFormatMuLaw, 1, 8000, 8000, 1, 8};
            return m_flashImage.Size() <= headerEnd ? E_ABORT : E_INVALIDARG;
        }
        header = m_pictureHeaders[static_cast<std::size_t>(index)];
    }
    if (header.height != 240 && header.height != 480) return E_UNEXPECTED;
    FillPictureParams(header, ClipBytes(item), params);
    return S_OK;
}

HRESULT CStillCam::DoGetPicture(int index, BYTE* picture, int pictureSize, BYTE* sound, int soundSize)
{
    CallScope call(*this);
    WaitForDirectory();
    if (Aborted()) return E_ABORT;
    FlashDirectoryItem item;
    {
        std::lock_guard hold(m_listLock);
        if (index < 0 || static_cast<std::size_t>(index) >= m_directoryItems.size()) return E_INVALIDARG;
        item = m_directoryItems[static_cast<std::size_t>(index)];
    }
    // An item that runs past the flash cannot be read whole.
    const std::size_t end = ItemEnd(item);
    if (end > kFlashImageReserve) return E_FAIL;

    WaitFor([&] { return m_flashImage.Size() >= end; }, end);
    if (Aborted() || CutShortBefore(end)) return E_ABORT;
    // The upload ended before the whole item came: refuse it rather than
    // decode what is not there.
    if (m_flashImage.Size() < end) return E_ABORT;

    PictureHeaderInfo header;
    {
        std::lock_guard hold(m_listLock);
        if (static_cast<std::size_t>(index) >= m_pictureHeaders.size()) return E_FAIL;
        header = m_pictureHeaders[static_cast<std::size_t>(index)];
    }
    const int width = OutputWidth(header.storedWidth);
    if (picture == nullptr || pictureSize != width * header.height * 3) return E_INVALIDARG;
    const std::uint32_t clip = ClipBytes(item);
    if (sound != nullptr && (soundSize < 0 || static_cast<std::uint32_t>(soundSize) != clip)) return E_INVALIDARG;

    try {
        auto reading = m_flashImage.ReadLock();
        // Emptied by ClearFlash meanwhile.
        if (m_flashImage.Size() < end) return E_ABORT;
        const BYTE* flash = m_flashImage.Data();
        HRESULT hr = DecodePicture(header, flash + item.imageOffset, item.audioOffset - item.imageOffset, picture);
        if (FAILED(hr)) return hr;
        if (item.nextImageOffset != kNoNextImage && clip != 0 && sound != nullptr)
            std::memcpy(sound, flash + item.audioOffset, clip);
    } catch (...) {
        // A picture that could not be made is a failure, not a picture.
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CStillCam::DoClearFlash()
{
    CallScope call(*this);
    BYTE state = 0;
    HRESULT last = ReadRegister(kFlashCommandRegister, &state);
    if (SUCCEEDED(last) && state == kCommandUpload) WriteRegister(kFlashCommandRegister, kCommandStop);
    for (int i = 0; i < kStopPolls; ++i) {
        last = ReadRegister(kFlashCommandRegister, &state);
        if (SUCCEEDED(last) && state == 0) break;
        Pause(kClearPollMs);
    }
    WriteRegister(kFlashCommandRegister, kCommandErase);
    bool erased = false;
    for (int i = 0; i < kErasePolls; ++i) {
        last = ReadRegister(kFlashCommandRegister, &state);
        if (SUCCEEDED(last) && state == 0) {
            erased = true;
            break;
        }
        if (Aborted()) return E_ABORT;
        if (i + 1 < kErasePolls) Pause(kErasePollMs);
    }
    // An erase still running after the last poll has not erased anything
    // the caller may count on: that is a failure, and the lists stay.
    if (!erased) return FAILED(last) ? last : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    {
        std::lock_guard hold(m_listLock);
        m_directoryItems.clear();
        m_pictureHeaders.clear();
    }
    m_flashImage.Clear();
    return last;
}

// The operations, as the host calls them: nothing leaves as an exception.
template <typename Call>
HRESULT CStillCam::Guarded(Call call)
{
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT CStillCam::GetPictureCount(int* count)
{
    return Guarded([&] { return DoGetPictureCount(count); });
}

HRESULT CStillCam::GetPictureParams(int index, PictureParams* params)
{
    return Guarded([&] { return DoGetPictureParams(index, params); });
}

HRESULT CStillCam::GetPicture(int index, BYTE* picture, int pictureSize, BYTE* sound, int soundSize)
{
    return Guarded([&] { return DoGetPicture(index, picture, pictureSize, sound, soundSize); });
}

HRESULT CStillCam::ClearFlash()
{
    return Guarded([&] { return DoClearFlash(); });
}
