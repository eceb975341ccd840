/*
 * Measures how far each video frame differs from a stored reference frame, reports that level to
 * the host's callbacks, and copies raw frames out on request. OnConnected fixes the format and the
 * buffer sizes; while no usable format is set, OnSample neither measures nor captures. The first
 * frame seeds the reference. A later one is taken together with the settings under m_BufLock,
 * measured and reported with the lock released, then kept as the next reference. The state and
 * callback setters drop the reference, and m_nRefGeneration lets a running evaluation notice.
 * CaptureBmp meets OnSample through a buffer, a flag and an event.
 */
#include "DetectNotify.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "ChangeLevel.h"
#include "Dib.h"

// Atomic because all engines share it while each holds only its own m_BufLock.
std::atomic<DWORD> g_LastEvaluationTick{0};

namespace {

// The I420 subtype: its FOURCC in the standard media subtype GUID.
constexpr GUID kSubtypeI420 = {0x30323449, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Holds a critical section for a scope, so early returns and exceptions release it too. A critical
// section may be entered again by the thread that owns it, and the methods rely on that:
// OnConnected calls UpdateBuffers, which calls BufferOp, and each takes m_BufLock.
class Lock {
public:
    explicit Lock(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~Lock() { LeaveCriticalSection(&section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    CRITICAL_SECTION& section_;
};

}  // namespace

CDetectNotify::AreaMask::~AreaMask()
{
    // MakeMask sets block only after GlobalLock has succeeded, so the unlock here has its matching
    // lock.
    if (block) {
        GlobalUnlock(block);
        GlobalFree(block);
    }
}

// Takes ownership of the block: it ends up in the mask or is freed on failure. Null in gives null
// out, so the result of DibLoadFile or DibResample can be passed straight in.
CDetectNotify::MaskPtr CDetectNotify::MakeMask(HGLOBAL block)
{
    if (!block) return nullptr;
    std::shared_ptr<AreaMask> mask;
    try {
        mask = std::make_shared<AreaMask>();
    } catch (const std::bad_alloc&) {
        GlobalFree(block);
        return nullptr;
    }
    auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(block));
    if (!header) {
        GlobalFree(block);
        return nullptr;
    }
    // From here the mask's destructor unlocks and frees the block; the exits above had to free it
    // themselves.
    mask->block = block;
    mask->pixels = DibPixels(header);
    mask->width = header->biWidth;
    mask->height = header->biHeight;
    mask->bytesPerPixel = header->biBitCount / 8;
    try {
        mask->packed = PackWholeFrameMask(mask->pixels, mask->width, mask->height, mask->bytesPerPixel);
    } catch (const std::bad_alloc&) {
        // The statistic reads the mask as it is.
    }
    return mask;
}

CDetectNotify::CDetectNotify()
{
    InitializeCriticalSection(&m_BufLock);
    try {
        InitializeCriticalSection(&m_CaptureLock);
    } catch (...) {
        DeleteCriticalSection(&m_BufLock);
        throw;
    }
    // The event that hands a frame to a waiting capture is this engine's
    // alone: a frame of another engine or process must not end its wait.
    char name[96];
    std::snprintf(name, sizeof name, "GetImgData.%ld.%p", static_cast<long>(getpid()), static_cast<void*>(this));
    try {
        // Manual reset, initially unset: a frame that arrives before CaptureBmp begins to wait
        // leaves the event set, and CaptureBmp does the resetting.
        m_hCaptureEvent = CreateEventA(nullptr, TRUE, FALSE, name);
    } catch (...) {
        // The destructor does not run for an engine that was never made.
        DeleteCriticalSection(&m_CaptureLock);
        DeleteCriticalSection(&m_BufLock);
        throw;
    }
}

CDetectNotify::~CDetectNotify()
{
    // No lock is taken here, so OnSample, CaptureBmp and the setters must have finished before the
    // engine is destroyed.
    m_pRects.reset();
    m_pCaptureBuf.reset();
    m_pRefFrame.reset();
    m_pConvFrame.reset();
    m_hAreaMask.reset();
    if (m_hCaptureEvent) CloseHandle(m_hCaptureEvent);
    DeleteCriticalSection(&m_CaptureLock);
    DeleteCriticalSection(&m_BufLock);
}

bool CDetectNotify::BufferOp(BufOp op, BufferPtr& buffer, const BYTE* source, std::size_t bytes,
                             const BufferPtr& assign)
{
    Lock lock(m_BufLock);
    switch (op) {
    case BUFOP_ALLOC:
        try {
            auto fresh = std::make_shared<FrameBuffer>();
            fresh->data.reset(new BYTE[bytes]);
            fresh->size = bytes;
            // Only this owner moves to the new buffer; an evaluation that still holds the old one
            // keeps it alive. When allocation fails the old buffer is let go as well, so the
            // caller is left with none.
            buffer = std::move(fresh);
        } catch (const std::bad_alloc&) {
            buffer.reset();
            return false;
        }
        return true;
    case BUFOP_FREE:
        buffer.reset();
        return true;
    case BUFOP_COPY:
        if (!buffer || !source || bytes > buffer->size) return false;
        std::memcpy(buffer->data.get(), source, bytes);
        return true;
    case BUFOP_I420TORGB24:
        // RGB24 rows are written without padding, so 640 x 480 needs 921600 bytes. The dimensions
        // are positive here because OnSample converts only while m_nFrameBytes is not 0.
        if (!buffer || !source || buffer->size < std::size_t(m_bih.biWidth) * std::size_t(m_bih.biHeight) * 3)
            return false;
        return m_ColorConvert.I420ToRGB24(source, buffer->data.get(), m_bih.biWidth, m_bih.biHeight);
    case BUFOP_ASSIGN:
        buffer = assign;
        return true;
    }
    return false;
}

bool CDetectNotify::IsActive() const
{
    // An alert needs both its callback and the detecting state; the level callback keeps the
    // engine measuring on its own.
    return (m_pfnOnAlert && m_DetectState == kDetectStateDetecting) || m_pfnOnGetThreshold;
}

// Leaves the buffers in place, so the next frame can seed them again. The new generation stops an
// evaluation already under way from storing its older frame as the reference.
void CDetectNotify::ClearReference()
{
    m_bHaveRef = false;
    ++m_nRefGeneration;
}

void CDetectNotify::UpdateBuffers()
{
    Lock lock(m_BufLock);
    if (!IsActive()) {
        BufferOp(BUFOP_FREE, m_pRefFrame);
        BufferOp(BUFOP_FREE, m_pConvFrame);
        ++m_nRefGeneration;
        return;
    }
    // Existing buffers are kept. OnConnected frees them first when the format has changed, which
    // is what makes this allocate again.
    if (m_pRefFrame || m_nRefBytes == 0) return;
    // The reference holds a whole frame as it came, or as RGB24 when the
    // frames are converted.
    BufferOp(BUFOP_ALLOC, m_pRefFrame, nullptr, m_nRefBytes);
    if (m_bI420) BufferOp(BUFOP_ALLOC, m_pConvFrame, nullptr, m_nRefBytes);
    ClearReference();
}

void CDetectNotify::ClampDetectRects()
{
    Lock lock(m_BufLock);
    // Without a connected format there is no frame to clamp to; OnConnected calls this again once
    // there is one.
    if (!m_pRects || m_bih.biWidth <= 0) return;
    // Works on a copy because a running evaluation may be reading the current list. In a 640 x 480
    // frame, a rectangle with right 700 and bottom 300 becomes 640 and 300.
    auto clamped = std::make_shared<std::vector<DetectRect>>(*m_pRects);
    for (DetectRect& r : *clamped) {
        r.right = std::min(r.right, m_bih.biWidth);
        r.bottom = std::min(r.bottom, m_bih.biHeight);
    }
    m_pRects = std::move(clamped);
}

bool CDetectNotify::OnConnected(const BITMAPINFOHEADER* header, const GUID& subtype)
{
    Lock lock(m_BufLock);
    const BITMAPINFOHEADER before = m_bih;
    const bool wasI420 = m_bI420;
    // A null header keeps the previous format and changes only the subtype.
    if (header) m_bih = *header;
    m_Subtype = subtype;
    m_bI420 = subtype == kSubtypeI420;

    // What one frame of this format holds; the image size may be left 0 for
    // uncompressed frames, and must not be smaller than the rows it covers.
    const LONG w = m_bih.biWidth;
    const LONG h = m_bih.biHeight;
    bool usable = w > 0 && h > 0;
    std::uint64_t frameBytes = 0;
    if (usable && m_bI420) {
        usable = CColorConvert::SizeSupported(w, h);
        // A full-size Y plane and two quarter-size planes: 640 x 480 gives 460800 bytes.
        frameBytes = std::uint64_t(w) * std::uint64_t(h) * 3 / 2;
    } else if (usable) {
        frameBytes = DibImageBytes(std::uint64_t(w), std::uint64_t(h), m_bih.biBitCount);
    }
    // biSizeImage is 32 bits wide and could not hold a larger size.
    if (usable && frameBytes > 0xFFFFFFFFu) usable = false;
    if (usable) {
        if (m_bih.biSizeImage == 0) m_bih.biSizeImage = static_cast<DWORD>(frameBytes);
        usable = m_bih.biSizeImage >= frameBytes;
    }
    m_nFrameBytes = usable ? m_bih.biSizeImage : 0;
    // Sized for the larger of RGB24 and the raw frame, since uncompressed frames are copied in as
    // they come. At 640 x 480, I420 needs 921600 bytes for its converted form, while a 32-bit
    // frame needs 1228800.
    const std::size_t refBytes =
        usable ? std::max<std::size_t>(std::size_t(w) * std::size_t(h) * 3, m_bI420 ? 0 : m_nFrameBytes) : 0;

    // Buffers made for another format are made anew.
    const bool formatChanged = before.biWidth != m_bih.biWidth || before.biHeight != m_bih.biHeight ||
                               before.biBitCount != m_bih.biBitCount || wasI420 != m_bI420 ||
                               refBytes != m_nRefBytes;
    m_nRefBytes = refBytes;
    // Reconnecting with the same format keeps the buffers and the reference.
    if (formatChanged) {
        BufferOp(BUFOP_FREE, m_pRefFrame);
        BufferOp(BUFOP_FREE, m_pConvFrame);
        ClearReference();
    }
    UpdateBuffers();
    ClampDetectRects();
    return usable;
}

CDetectNotify::MaskPtr CDetectNotify::PrepareAreaMask(int w, int h, int s)
{
    if (!m_bAreaApply || !m_hAreaMask || m_hAreaMask->bytesPerPixel != s) return nullptr;
    if (m_hAreaMask->width != w || m_hAreaMask->height != h) {
        // Fitted to the frame once; a failed resample leaves no mask.
        m_hAreaMask = MakeMask(DibResample(m_hAreaMask->block, w, h));
        if (!m_hAreaMask) return nullptr;
    }
    return m_hAreaMask;
}

void CDetectNotify::OnSample(BYTE* frame)
{
    // A host without a frame (a Detector with no shared section) has
    // nothing to measure or capture.
    if (!frame) return;

    bool evaluate = false;
    BufferPtr reference, converted;
    MaskPtr mask;
    RectsPtr rects;
    BITMAPINFOHEADER header24{};
    OnAlertCallBack onAlert = nullptr;
    void* onAlertCtx = nullptr;
    OnGetThresholdCallBack onLevel = nullptr;
    void* onLevelCtx = nullptr;
    double threshold = 0;
    int state = 0;
    int width = 0, height = 0, bytesPerPixel = 0;
    unsigned generation = 0;
    BYTE* current = nullptr;
    {
        Lock lock(m_BufLock);
        if (IsActive() && m_nFrameBytes != 0) {
            if (!m_bHaveRef) {
                // The first frame only becomes the reference.
                m_bHaveRef = m_bI420 ? BufferOp(BUFOP_I420TORGB24, m_pRefFrame, frame)
                                     : BufferOp(BUFOP_COPY, m_pRefFrame, frame, m_nFrameBytes);
            } else {
                const DWORD now = GetTickCount();
                const DWORD last = g_LastEvaluationTick.load();
                // Unsigned subtraction survives the tick counter's wrap: last 0xFFFFFFF0 and now
                // 0xE0 give 240, which is over 200. In optimise mode an evaluation by another
                // engine also holds this one back.
                if (!m_OptimizeMode || DWORD(now - last) > kOptimizeSpacingMs) {
                    g_LastEvaluationTick.store(now);
                    evaluate = true;
                    width = m_bih.biWidth;
                    height = m_bih.biHeight;
                    if (m_bI420) {
                        // An I420 stream without a conversion buffer has no
                        // current frame and measures 0.
                        if (BufferOp(BUFOP_I420TORGB24, m_pConvFrame, frame)) current = m_pConvFrame->data.get();
                        bytesPerPixel = 3;
                    } else {
                        current = frame;
                        bytesPerPixel = m_bih.biBitCount / 8;
                    }
                    // These copies share ownership, so what they point to outlives the lock for
                    // the whole evaluation.
                    reference = m_pRefFrame;
                    converted = m_pConvFrame;
                    rects = m_pRects;
                    mask = PrepareAreaMask(width, height, bytesPerPixel);
                    header24 = m_bih;
                    header24.biBitCount = 24;
                    header24.biCompression = BI_RGB;
                    header24.biSizeImage = static_cast<DWORD>(width) * static_cast<DWORD>(height) * 3;
                    onAlert = m_pfnOnAlert;
                    onAlertCtx = m_pOnAlertCtx;
                    onLevel = m_pfnOnGetThreshold;
                    onLevelCtx = m_pOnGetThresholdCtx;
                    threshold = m_Threshold;
                    state = m_DetectState;
                    generation = m_nRefGeneration;
                }
            }
        }
    }

    // Runs unlocked, so setters and captures on other threads need not wait for the measurement or
    // for the host's callbacks.
    if (evaluate) {
        ChangeLevelInput in;
        in.reference = reference ? reference->data.get() : nullptr;
        in.current = current;
        in.width = width;
        in.height = height;
        in.bytesPerPixel = bytesPerPixel;
        // Told apart from an empty list, whose data pointer may also be null: no list means the
        // whole frame.
        in.haveRects = rects != nullptr;
        in.rects = rects ? rects->data() : nullptr;
        in.rectCount = rects ? rects->size() : 0;
        in.mask = mask ? mask->pixels : nullptr;
        in.packedMask = mask && !mask->packed.empty() ? mask->packed.data() : nullptr;
        const double level = CalcChangeLevel(in);

        if (onLevel) {
            onLevel(level, onLevelCtx);
            // The host may have changed the alert settings from inside.
            Lock lock(m_BufLock);
            onAlert = m_pfnOnAlert;
            onAlertCtx = m_pOnAlertCtx;
            threshold = m_Threshold;
            state = m_DetectState;
        }
        // The threshold itself already alerts. The callback gets tenths, the unit SetThreshold
        // takes: a level of 7.0 against a threshold of 7.0 is reported as 70.
        if (level >= threshold && onAlert && state == kDetectStateDetecting)
            onAlert(level * 10, reference ? reference->data.get() : nullptr, current, &header24, onAlertCtx);

        // The current frame becomes the reference, unless the reference was
        // dropped or remade meanwhile.
        Lock lock(m_BufLock);
        if (generation == m_nRefGeneration && m_pRefFrame == reference) {
            if (m_bI420) {
                // Without a converted frame the old reference stays.
                if (m_pConvFrame == converted && current) {
                    // Swaps the two buffers instead of copying a frame; the old reference becomes
                    // the next conversion target. The local pointers keep both alive between the
                    // assignments.
                    BufferOp(BUFOP_ASSIGN, m_pConvFrame, nullptr, 0, reference);
                    BufferOp(BUFOP_ASSIGN, m_pRefFrame, nullptr, 0, converted);
                }
            } else {
                // The frame is the host's memory, so its bytes are copied rather than shared.
                BufferOp(BUFOP_COPY, m_pRefFrame, frame, m_nFrameBytes);
            }
        }
    }

    // Always last: a waiting capture gets the raw frame.
    Lock lock(m_BufLock);
    // The buffer exists only while CaptureBmp is waiting. The smaller size keeps the copy inside a
    // buffer allocated before the format changed.
    if (m_pCaptureBuf && m_nFrameBytes != 0 &&
        BufferOp(BUFOP_COPY, m_pCaptureBuf, frame, std::min(m_nFrameBytes, m_pCaptureBuf->size))) {
        m_bCaptureFilled = true;
        SetEvent(m_hCaptureEvent);
    }
}

// Waits for OnSample to deliver the next raw frame. The caller's buffer must hold m_nFrameBytes,
// which equals biSizeImage of the header returned by the same call.
bool CDetectNotify::CaptureBmp(BYTE* buffer, BITMAPINFOHEADER* header)
{
    BITMAPINFOHEADER connection;
    std::size_t frameBytes;
    {
        Lock lock(m_BufLock);
        connection = m_bih;
        frameBytes = m_nFrameBytes;
    }
    if (header) *header = connection;
    // With a null buffer the call only reports the format and succeeds; before any connection it
    // succeeds without copying.
    if (connection.biWidth <= 0 || !buffer) return true;
    // A format no frame can be taken in gives no frame.
    if (frameBytes == 0) return false;

    // Taken before m_BufLock and held to the end, so a second capture cannot replace the buffer of
    // the first. m_BufLock must be free during the wait, or OnSample could not deliver.
    Lock captureLock(m_CaptureLock);
    {
        Lock lock(m_BufLock);
        if (!BufferOp(BUFOP_ALLOC, m_pCaptureBuf, nullptr, frameBytes)) return false;
        // Flag and event are cleared under the same lock as the allocation, so no frame can arrive
        // in between and be lost.
        m_bCaptureFilled = false;
        ResetEvent(m_hCaptureEvent);
    }
    // The result is not needed: a frame that lands after the time-out but before the lock below
    // still counts.
    WaitForSingleObject(m_hCaptureEvent, kCaptureWaitMs);
    Lock lock(m_BufLock);
    // Only a frame copied in whole counts, whatever woke the wait.
    const bool filled = m_bCaptureFilled && m_pCaptureBuf;
    if (filled) std::memcpy(buffer, m_pCaptureBuf->data.get(), m_pCaptureBuf->size);
    ResetEvent(m_hCaptureEvent);
    // Without the buffer OnSample stops copying frames for a capture.
    BufferOp(BUFOP_FREE, m_pCaptureBuf);
    m_bCaptureFilled = false;
    return filled;
}

bool CDetectNotify::SetAreaApply(bool apply)
{
    Lock lock(m_BufLock);
    m_bAreaApply = apply;
    return true;
}

bool CDetectNotify::SetAreaFile(const char* path)
{
    {
        Lock lock(m_BufLock);
        // The old mask goes first, so a missing path or a failed load leaves the engine without
        // one.
        m_hAreaMask.reset();
    }
    if (!path || !*path) return false;
    // The file is read outside the lock so that disk access does not hold up OnSample.
    MaskPtr mask = MakeMask(DibLoadFile(path));
    if (!mask) return false;
    Lock lock(m_BufLock);
    m_hAreaMask = std::move(mask);
    return true;
}

// Null removes the list and measures the whole frame; a negative count or failed allocation leaves
// the current list untouched.
bool CDetectNotify::SetDetectRects(const DetectRect* rects, int count)
{
    if (rects && count < 0) return false;
    RectsPtr fresh;
    if (rects) {
        try {
            auto copy = std::make_shared<std::vector<DetectRect>>(rects, rects + count);
            for (DetectRect& r : *copy) {
                // The lower bounds need no frame size and are applied once here; ClampDetectRects
                // handles right and bottom.
                r.left = std::max(r.left, 0);
                r.top = std::max(r.top, 0);
            }
            fresh = std::move(copy);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    Lock lock(m_BufLock);
    m_pRects = std::move(fresh);
    ClampDetectRects();
    return true;
}

bool CDetectNotify::SetDetectState(int state)
{
    Lock lock(m_BufLock);
    m_DetectState = state;
    if (state != 1) UpdateBuffers();
    ClearReference();
    return true;
}

// Callback and context change together under the lock, so OnSample cannot pair one with the
// other's predecessor. An evaluation under way may still call the old pair after this returns, so
// the old context must stay valid until then.
bool CDetectNotify::SetOnAlertCallBack(OnAlertCallBack callback, void* context)
{
    Lock lock(m_BufLock);
    m_pfnOnAlert = callback;
    m_pOnAlertCtx = context;
    UpdateBuffers();
    ClearReference();
    return true;
}

bool CDetectNotify::SetOnGetThresholdCallBack(OnGetThresholdCallBack callback, void* context)
{
    Lock lock(m_BufLock);
    m_pfnOnGetThreshold = callback;
    m_pOnGetThresholdCtx = context;
    // Setting this callback can make the engine active and allocate its buffers; removing it can
    // free them.
    UpdateBuffers();
    ClearReference();
    return true;
}

void CDetectNotify::SetOptimizeMode(int mode)
{
    Lock lock(m_BufLock);
    m_OptimizeMode = mode != 0;
}

bool CDetectNotify::SetThreshold(int tenths)
{
    Lock lock(m_BufLock);
    // Tenths to level units: 70 gives 7.0, the default.
    m_Threshold = tenths * 0.1;
    return true;
}
