// The capture engine: the four video paths (preview, capture, still, VBI),
// the frame writers that move completed frames from the frame ring into the
// pins' buffers in the frame DPC, the check of compressed frames with the
// recovery mode, stills, and the worker thread with its message queue and
// watchdog.
#include <algorithm>
#include <cstring>

#include "Asic.h"
#include "FrameConverter.h"
#include "lumacord/TimeServices.h"

namespace {

// The low byte comes first: bytes 0x40 0x01 give 320. The read has no bounds check, so a caller
// must already know that the frame reaches at + 1; the writers and ValidateFrame test for 12 bytes
// first.
USHORT HeaderWord(const UCHAR* frame, ULONG at) { return static_cast<USHORT>(frame[at] | frame[at + 1] << 8); }

// The band code for a picture width (the decimation code the bridge will
// get for that output width).
UCHAR BandCodeFor(AsicModel model, ULONG width)
{
    // A width of 352 gives 1, 176 gives 2, 80 gives 4 and 77 gives 5. On the two models named
    // below, 2 becomes 0xF2, so the low four bits still hold the code.
    UCHAR code = width > 192 ? 1 : width > 128 ? 2 : width > 96 ? 3 : width >= 78 ? 4 : 5;
    if (model == AsicModel::K2204 || model == AsicModel::K2214) code = static_cast<UCHAR>(code + 0xF0);
    return code;
}

}  // namespace

// ---- opening and closing the paths ----

ULONG CAsic::AllocateFrameBuffers(ULONG width, ULONG height)
{
    // The preview and capture paths share one converter and one frame buffer. A second path joins
    // only with exactly the same size, and nothing is allocated for it; any other size is refused.
    if (converter_ != nullptr) return width == frameBufferWidth_ && height == frameBufferHeight_ ? 1 : 0;
    if (width == 0 || height == 0 || width > 1024 || height > 1024) return 0;
    converter_ = new CFrameConverter(width, height);
    frameBufferBytes_ = width * height + 12;
    frameBuffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, frameBufferBytes_, kAsicPoolTag));
    // If either allocation fails, the other is undone, so that converter_ and frameBuffer_ are
    // never left half set. The size fields are written only after both have succeeded.
    if (converter_ == nullptr || frameBuffer_ == nullptr) {
        delete converter_;
        converter_ = nullptr;
        if (frameBuffer_ != nullptr) ExFreePoolWithTag(frameBuffer_, kAsicPoolTag);
        frameBuffer_ = nullptr;
        frameBufferBytes_ = 0;
        return 0;
    }
    frameBufferWidth_ = width;
    frameBufferHeight_ = height;
    return 1;
}

// The buffers go only when the last path using them has closed; a still path doesn't count, as it
// has its own. The pointers are detached under clientLock_, which the frame writer holds for its
// whole run, and the memory is freed after the lock is released, when no writer can still reach
// it.
VOID CAsic::FreeFrameBuffers()
{
    if (capture_ != nullptr || preview_ != nullptr) return;
    CFrameConverter* converter = nullptr;
    PUCHAR buffer = nullptr;
    {
        DwSpinLockHold hold(clientLock_);
        if (vbi_ != nullptr) return;
        converter = converter_;
        buffer = frameBuffer_;
        converter_ = nullptr;
        frameBuffer_ = nullptr;
        frameBufferBytes_ = 0;
        frameBufferWidth_ = frameBufferHeight_ = 0;
    }
    delete converter;
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kAsicPoolTag);
}

// The argument must be the member itself, not a copy, because its address tells which path is
// being reset. Once the pointer is cleared under the lock, no later writer run picks up the
// client. Until SelectFrameWriter runs, writer_ may still name the old path, which is why
// NextBuffer accepts a null client.
VOID CAsic::ResetPath(ChipClient*& client)
{
    {
        DwSpinLockHold hold(clientLock_);
        client = nullptr;
    }
    if (&client == &still_) {
        delete stillConverter_;
        stillConverter_ = nullptr;
        if (stillBuffer_ != nullptr) ExFreePoolWithTag(stillBuffer_, kAsicPoolTag);
        stillBuffer_ = nullptr;
        stillBufferBytes_ = 0;
    }
    if (&client == &capture_) compressed_ = false;
    SelectFrameWriter();
    FreeFrameBuffers();
}

ULONG CAsic::OpenPreview(ChipClient* client)
{
    if (vbi_ != nullptr) return 0;
    // An uncompressed-only capture's frame buffer is its own (its size, no
    // converter): a preview would take it over.
    if (uncompressedOnly_ != 0 && capture_ != nullptr) return 0;
    // Resetting first lets a reopen change the size: if no capture is open, the old frame buffer
    // is freed here. If a capture is open, the buffer stays and the new preview has to match it.
    ResetPath(preview_);
    const ULONG width = client->Param[0];
    if (AllocateFrameBuffers(width, client->Param[1]) == 0) return 0;
    converter_->SelectConversion(static_cast<LONG>(client->Param[3]), CFrameConverter::kPreviewSlot, width);
    // A running stream has its converter set up already, and a second path must not disturb it.
    // Before the stream starts, the band code is derived from the width; StartVideo repeats the
    // setup with decimation_.
    if (!videoRunning_) {
        converter_->SetupConverter(frameBufferWidth_, frameBufferHeight_, false, BandCodeFor(model_, frameBufferWidth_),
                                   compressionVariant_);
        PostMessage(MSG_PERIODIC);
    }
    {
        // The client is published only after its buffers and conversion are ready, since the frame
        // DPC may run as soon as the lock is released.
        DwSpinLockHold hold(clientLock_);
        preview_ = client;
    }
    SelectFrameWriter();
    return static_cast<ULONG>(AddStreamUser());
}

ULONG CAsic::OpenCapture(ChipClient* client)
{
    if (vbi_ != nullptr) return 0;
    ResetPath(capture_);
    const ULONG width = client->Param[0];
    const ULONG height = client->Param[1];
    if (uncompressedOnly_ != 0) {
        if (width == 0 || height == 0 || width > 1024 || height > 1024 || frameBuffer_ != nullptr) return 0;
        // Two bytes a pixel plus 14: 320 by 240 takes 153614 bytes. This mode creates no
        // converter, so its writer must never reach the cases that use converter_.
        frameBufferBytes_ = width * height * 2 + 14;
        frameBuffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, frameBufferBytes_, kAsicPoolTag));
        if (frameBuffer_ == nullptr) {
            frameBufferBytes_ = 0;
            return 0;
        }
        frameBufferWidth_ = width;
        frameBufferHeight_ = height;
    } else {
        if (AllocateFrameBuffers(width, height) == 0) return 0;
        converter_->SelectConversion(static_cast<LONG>(client->Param[3]), CFrameConverter::kCaptureSlot, width);
        // Format code 4 hands the client compressed frames as they arrive. The flag is set before
        // capture_ is published, so SelectFrameWriter finds both in agreement.
        compressed_ = client->Param[3] == 4;
        if (!videoRunning_) {
            converter_->SetupConverter(frameBufferWidth_, frameBufferHeight_, false,
                                       BandCodeFor(model_, frameBufferWidth_), compressionVariant_);
            PostMessage(MSG_PERIODIC);
        }
    }
    {
        DwSpinLockHold hold(clientLock_);
        capture_ = client;
    }
    SelectFrameWriter();
    return static_cast<ULONG>(AddStreamUser());
}

ULONG CAsic::OpenStill(ChipClient* client)
{
    if (vbi_ != nullptr) return 0;
    ResetPath(still_);
    const ULONG width = client->Param[0];
    const ULONG height = client->Param[1];
    // A still has its own converter and buffer, so it can be open beside a preview or capture of
    // another size. The buffer holds one and a half bytes a pixel plus a 12-byte header: 460812
    // bytes for 640 by 480.
    stillConverter_ = new CRgb24Converter(width, height, blockUnit_);
    stillBufferBytes_ = width * height * 3 / 2 + 12;
    stillBuffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, stillBufferBytes_, kAsicPoolTag));
    if (stillConverter_ == nullptr || !stillConverter_->Usable() || stillBuffer_ == nullptr) {
        ResetPath(still_);
        return 0;
    }
    {
        DwSpinLockHold hold(clientLock_);
        still_ = client;
    }
    // No frame writer is selected here, because SelectFrameWriter doesn't look at still_;
    // OnStillEvent and TakeStill serve this path.
    return static_cast<ULONG>(AddStreamUser());
}

ULONG CAsic::OpenVbi(ChipClient* client)
{
    // VBI excludes the other three paths, and their open methods refuse while vbi_ is set, so the
    // frame buffer has one owner.
    if (preview_ != nullptr || capture_ != nullptr || still_ != nullptr) return 0;
    ResetPath(vbi_);
    const ULONG samples = client->Param[0];
    const ULONG lines = client->Param[1];
    if (samples == 0 || lines == 0 || samples > 1024 || lines > 64 || frameBuffer_ != nullptr) return 0;
    // An odd line count is rounded up, as StartVideo does when it sets the output size. For 15
    // lines of 720 samples this is 16 * 720 * 3 / 2 + 12 = 17292 bytes.
    frameBufferBytes_ = ((lines + 1) & ~1u) * samples * 3 / 2 + 12;
    frameBuffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, frameBufferBytes_, kAsicPoolTag));
    if (frameBuffer_ == nullptr) {
        frameBufferBytes_ = 0;
        return 0;
    }
    {
        DwSpinLockHold hold(clientLock_);
        vbi_ = client;
    }
    SelectFrameWriter();
    return static_cast<ULONG>(AddStreamUser());
}

// Gives back the stream user added by the open. A close must therefore pair with an open that got
// as far as AddStreamUser; the early failure returns add no user. The other three closes follow
// the same rule.
VOID CAsic::ClosePreview()
{
    ReleaseStreamUser();
    ResetPath(preview_);
}

VOID CAsic::CloseCapture()
{
    ReleaseStreamUser();
    ResetPath(capture_);
}

VOID CAsic::CloseStill()
{
    ReleaseStreamUser();
    ResetPath(still_);
}

VOID CAsic::CloseVbi()
{
    ReleaseStreamUser();
    ResetPath(vbi_);
    FreeFrameBuffers();
}

// ---- the frame writers ----

VOID CAsic::SelectFrameWriter()
{
    // The order of the tests matters: VBI and raw capture come first because they run without a
    // converter. The lock keeps the choice consistent with the client pointers it was made from,
    // and every change of a path or of compressed_ has to be followed by a call here.
    DwSpinLockHold hold(clientLock_);
    if (vbi_ != nullptr) {
        writer_ = Writer::Vbi;
    } else if (uncompressedOnly_ != 0 && capture_ != nullptr) {
        writer_ = Writer::RawCapture;
    } else if (capture_ != nullptr && preview_ != nullptr) {
        if (compressed_) {
            writer_ = Writer::CompressedAndPreview;
        } else if (capture_->Param[3] == preview_->Param[3] && capture_->Param[0] == preview_->Param[0]) {
            // With equal format and width, one conversion serves both clients. The heights agree
            // already, since both paths were opened on the same frame buffer.
            writer_ = Writer::Shared;
        } else {
            writer_ = Writer::CaptureAndPreview;
        }
    } else if (capture_ != nullptr) {
        writer_ = compressed_ ? Writer::CompressedCapture : Writer::Capture;
    } else if (preview_ != nullptr) {
        writer_ = Writer::Preview;
    } else {
        writer_ = Writer::Discard;
    }
}

VOID CAsic::FrameDpcRoutine(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    // FrameCompleted queues the DPC with both arguments null; a run with any other arguments does
    // nothing.
    if (argument1 == nullptr && argument2 == nullptr) static_cast<CAsic*>(context)->RunFrameWriter();
}

// True means that frameBuffer_ holds a frame that passed ValidateFrame. An empty result returns
// false without asking for recovery, while a damaged frame does ask for it.
bool CAsic::TakeAndCheck(ULONGLONG* time, PULONG bytes)
{
    ULONG whole = 0;
    *bytes = TakeFrame(frameBuffer_, frameBufferBytes_, time, &whole);
    if (whole > frameBufferBytes_) {
        // Longer than any frame of this size can be: damaged.
        RequestRecovery(true);
        return false;
    }
    return *bytes != 0 && ValidateFrame(frameBuffer_, *bytes) != 0;
}

namespace {

struct Buffer {
    PUCHAR data = nullptr;
    PVOID request = nullptr;
    ULONG size = 0;
};

// Once this returns true, the request belongs to the caller and must go back through Complete
// exactly once, with 0 bytes if there is no picture. False covers a null client, a missing
// callback and no buffer waiting.
bool NextBuffer(ChipClient* client, Buffer* b)
{
    return client != nullptr && client->GetNextBuffer != nullptr &&
           client->GetNextBuffer(client->Context, &b->data, &b->request, &b->size) != 0;
}

// The writers pass the frame time in value64 for captures, and the low bit of header byte 4 in
// value32 for preview and VBI.
void Complete(ChipClient* client, const Buffer& b, ULONG bytes, ULONGLONG value64, ULONG value32)
{
    client->CompleteBuffer(client->Context, b.request, bytes, value64, value32);
}

}  // namespace

VOID CAsic::RunFrameWriter()
{
    // The lock is held across the whole loop, so clients, writer_ and buffers can't change between
    // frames. The client callbacks thus run at dispatch level under a spin lock: they must not
    // wait, nor call anything here that takes clientLock_.
    KeAcquireSpinLockAtDpcLevel(clientLock_.Native());
    ChipClient* capture = capture_;
    ChipClient* preview = preview_;
    ChipClient* vbi = vbi_;
    while (FramesPending() != 0) {
        // Each pass has to take or drop a frame, because the loop ends only when none is pending.
        if (frameBuffer_ == nullptr && writer_ != Writer::Discard) {
            DropFrame();
            continue;
        }
        ULONGLONG time = 0;
        ULONG bytes = 0;
        Buffer b;
        Buffer p;
        switch (writer_) {
        case Writer::Discard:
            DropFrame();
            break;
        case Writer::Vbi: {
            if (!NextBuffer(vbi, &b)) {
                DropFrame();
                break;
            }
            bytes = TakeFrame(frameBuffer_, frameBufferBytes_, &time);
            const ULONG lineBytes = vbi->Param[0] * vbi->Param[1];
            ULONG written = 0;
            const ULONG unit = blockUnit_;
            // Data comes in groups of three units, two of luma and one of chroma, and only the
            // luma is copied. With a unit of 256, 512 bytes are taken at offset 12, then 512 at
            // 780. The limit uses the client's own line count, so a line added by rounding up is
            // left out.
            for (ULONG at = 12; at + 2 * unit <= bytes && written + 2 * unit <= std::min(lineBytes, b.size); at += 3 * unit) {
                std::memcpy(b.data + written, frameBuffer_ + at, 2 * unit);
                written += 2 * unit;
            }
            // What was copied: a frame cut short fills fewer lines, and the
            // rest of the buffer holds nothing of it.
            Complete(vbi, b, written, 0, bytes >= 12 ? frameBuffer_[4] & 1 : 0);
            break;
        }
        case Writer::RawCapture: {
            if (!NextBuffer(capture, &b)) {
                DropFrame();
                break;
            }
            const ULONG code = capture->Param[3];
            if (code == 2) {
                bytes = TakeRawFrame(b.data, b.size, &time);
                Complete(capture, b, bytes, time, 0);
            } else if (code == 3) {
                bytes = TakeFrame(frameBuffer_, frameBufferBytes_, &time);
                const ULONG w = bytes >= 12 ? HeaderWord(frameBuffer_, 8) : 0;
                const ULONG h = bytes >= 12 ? HeaderWord(frameBuffer_, 10) : 0;
                const ULONG picture = w * h * 3 / 2;
                const ULONG unit = blockUnit_;
                // The size is read from the frame's header, not from the client, so it is checked
                // against both the bytes received and the client's buffer before any copy. A size
                // that doesn't divide into whole blocks is refused too, as the loops below move
                // whole blocks.
                if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0 || 12 + picture > bytes || picture > b.size ||
                    (w * h) % (2 * unit) != 0) {
                    Complete(capture, b, 0, time, 0);
                    break;
                }
                const ULONG blocks = w * h / (2 * unit);
                // The chroma of the blocks first, gathered at the start; its
                // rows hold Cr then Cb halves: the Cb halves become the U
                // plane behind the luma, the Cr halves the V plane.
                for (ULONG k = 0; k < blocks; ++k) std::memcpy(b.data + k * unit, frameBuffer_ + 12 + k * 3 * unit + 2 * unit, unit);
                PUCHAR u = b.data + w * h;
                PUCHAR v = u + w * h / 4;
                for (ULONG row = 0; row < h / 2; ++row) {
                    std::memcpy(u + row * (w / 2), b.data + row * w + w / 2, w / 2);
                    std::memcpy(v + row * (w / 2), b.data + row * w, w / 2);
                }
                for (ULONG k = 0; k < blocks; ++k) std::memcpy(b.data + k * 2 * unit, frameBuffer_ + 12 + k * 3 * unit, 2 * unit);
                Complete(capture, b, picture, time, 0);
            } else {
                DropFrame();
                Complete(capture, b, 0, 0, 0);
            }
            break;
        }
        case Writer::Preview:
        case Writer::Capture: {
            ChipClient* client = writer_ == Writer::Preview ? preview : capture;
            if (!TakeAndCheck(&time, &bytes)) break;
            if (converter_->Decode(frameBuffer_, bytes) == 0) {
                RequestRecovery(true);
                break;
            }
            // The buffer is asked for only after decoding. A frame without a waiting buffer is
            // still decoded, which keeps the converter in step with the stream, so no recovery is
            // needed when the client is slow.
            if (!NextBuffer(client, &b)) break;
            const ULONG written = writer_ == Writer::Preview ? converter_->ConvertPreview(b.data, b.size)
                                                             : converter_->ConvertCapture(b.data, b.size);
            if (writer_ == Writer::Preview) {
                Complete(client, b, written, 0, frameBuffer_[4] & 1);
            } else {
                Complete(client, b, written, time, 0);
            }
            break;
        }
        case Writer::CompressedCapture: {
            if (!TakeAndCheck(&time, &bytes)) break;
            if (!NextBuffer(capture, &b)) {
                RequestRecovery(true);  // a dropped compressed frame breaks the chain
                break;
            }
            if (bytes > b.size) {
                // Part of a compressed frame is of no use to the client, so the request returns
                // empty and the chain is started afresh, as for a dropped frame.
                RequestRecovery(true);
                Complete(capture, b, 0, time, 0);
                break;
            }
            std::memcpy(b.data, frameBuffer_, bytes);
            Complete(capture, b, bytes, time, 0);
            break;
        }
        case Writer::CaptureAndPreview:
        case Writer::Shared:
        case Writer::CompressedAndPreview: {
            if (!TakeAndCheck(&time, &bytes)) break;
            if (converter_->Decode(frameBuffer_, bytes) == 0) {
                RequestRecovery(true);
                break;
            }
            const ULONG field = frameBuffer_[4] & 1;
            if (writer_ == Writer::Shared) {
                const bool haveCapture = NextBuffer(capture, &b);
                const bool havePreview = NextBuffer(preview, &p);
                if (haveCapture) {
                    const ULONG written = converter_->ConvertCapture(b.data, b.size);
                    ULONG copied = 0;
                    // The preview receives a copy of the capture's result, made before the capture
                    // buffer is completed and given away. If its buffer is too small it comes back
                    // with 0 bytes. Without a capture buffer, the preview is converted directly.
                    if (havePreview && written <= p.size) {
                        std::memcpy(p.data, b.data, written);
                        copied = written;
                    }
                    Complete(capture, b, written, time, 0);
                    if (havePreview) Complete(preview, p, copied, 0, field);
                } else if (havePreview) {
                    Complete(preview, p, converter_->ConvertPreview(p.data, p.size), 0, field);
                }
                break;
            }
            if (NextBuffer(capture, &b)) {
                if (writer_ == Writer::CompressedAndPreview) {
                    if (bytes <= b.size) {
                        std::memcpy(b.data, frameBuffer_, bytes);
                        Complete(capture, b, bytes, time, 0);
                    } else {
                        RequestRecovery(true);
                        Complete(capture, b, 0, time, 0);
                    }
                } else {
                    Complete(capture, b, converter_->ConvertCapture(b.data, b.size), time, 0);
                }
            } else if (writer_ == Writer::CompressedAndPreview) {
                // Only the compressed client has lost a link in the chain here. The preview goes
                // on, because the converter has already decoded this frame.
                RequestRecovery(true);
            }
            if (NextBuffer(preview, &p)) Complete(preview, p, converter_->ConvertPreview(p.data, p.size), 0, field);
            break;
        }
        }
    }
    KeReleaseSpinLockFromDpcLevel(clientLock_.Native());
}

ULONG CAsic::ValidateFrame(PUCHAR frame, ULONG bytes)
{
    if (bytes < 12) {
        // Not even a header: a bad frame like any other.
        RequestRecovery(true);
        return 0;
    }
    // During recovery, frames without the top bit of byte 7 are skipped quietly, with no new
    // request. The first marked frame that also passes the checks below ends the recovery.
    if (recoveryMark_ != 0 && (frame[7] & 0x80) == 0) return 0;
    const ULONG rows = decimation_ & 0x0F;
    const ULONG height = HeaderWord(frame, 10);
    // The low four bits of decimation_ are the rows in a band: 0xF2 and a height of 144 give 72
    // bands. Zero rows or a height below one band leaves no bands, and the frame is bad.
    const ULONG bands = rows != 0 ? height / rows : 0;
    const ULONG header = frame[2];
    bool good = bands > 0 && header <= bytes;
    ULONG at = header;
    ULONG left = good ? bytes - header : 0;
    UCHAR first = 0;
    for (ULONG n = 1; good && n <= bands; ++n) {
        // At each step at + left equals bytes, so testing left for 3 covers the marker, size and
        // number bytes read in this pass.
        if (left < 3 || frame[at] != 0x5A) {
            good = false;
            break;
        }
        // The size byte counts 16-bit words from the band's first header
        // byte; the bridge writes 2 for its 398-byte bands.
        const ULONG length = frame[at + 1] == 2 ? 398u : 2u * frame[at + 1];
        // A zero length would leave the walk standing on the same band.
        if (length == 0) {
            good = false;
            break;
        }
        if (n == 1) first = frame[at + 2];
        if (n == bands) {
            // Band numbers run on from the first and wrap at 256: ten bands starting at 250 must
            // end at 3. A lost or repeated band shows up as a wrong last number.
            good = frame[at + 2] == static_cast<UCHAR>(first + bands - 1);
            break;
        }
        if (length >= left) {
            good = false;  // the bytes ran out before the last band
            break;
        }
        left -= length;
        at += length;
    }
    if (good) {
        // Asked only while the mark is set, so good frames don't each post a message.
        if (recoveryMark_ != 0) RequestRecovery(false);
        return 1;
    }
    RequestRecovery(true);
    return 0;
}

VOID CAsic::RequestRecovery(bool on)
{
    // The mark changes at once, so the next frame in the same DPC run is already judged by it. The
    // mode change itself is left to the worker. Callers may hold clientLock_, and PostMessage
    // takes messageLock_ inside it; the two must never be taken in the opposite order.
    recoveryMark_ = on ? 1 : 0;
    PostMessage(on ? MSG_RECOVERY_ON : MSG_RECOVERY_OFF);
}

// ---- frames, as the video engine completes them ----

VOID CAsic::FrameCompleted(ULONGLONG time)
{
    // During a still no DPC is queued: the frames stay in the ring for TakeStill, which waits on
    // this event. Two completed frames are enough even for a still of two fields, so the stream is
    // then marked as stopping.
    if (stillInProgress_ != 0) {
        KeSetEvent(&frameEvent_, 0, FALSE);
        if (framesCompleted_ >= 2) videoStopping_ = true;
        return;
    }
    AccumulateFrameSize();
    if (qualityPeriod_ != 0 && framesCompleted_ % qualityPeriod_ == 0) PostMessage(MSG_PERIODIC);
    // Queuing a DPC that is already queued does nothing, so one run may stand for several frames;
    // RunFrameWriter loops for that reason.
    KeInsertQueueDpc(&frameDpc_, nullptr, nullptr);
}

VOID CAsic::OnStillEvent()
{
    ChipClient* still = still_;
    if (!ClientRuns(still)) return;
    // A nonzero Param[4] asks for a real picture, which is left to the worker because TakeStill
    // waits for a mutex and for frames. Otherwise a waiting request is just completed, with a
    // length of at most 4.
    if (still->Param[4] != 0) {
        PostMessage(MSG_TAKE_STILL);
        return;
    }
    Buffer b;
    if (NextBuffer(still, &b)) Complete(still, b, std::min<ULONG>(4, b.size), 0, 0);
}

// ---- starting and stopping video ----

LONG CAsic::StartVideo()
{
    DwMutexHold hold(chipMutex_);
    stillInProgress_ = 0;
    const InputConfig& in = CurrentInputConfig();
    // VBI comes before capture and preview, and those before a still. videoMode_ records the
    // choice as 3, 1 or 2, and a start in the mode already set changes nothing; to force a full
    // setup, videoMode_ must first be cleared, as TakeStill and StopVideo do.
    if (ClientRuns(vbi_)) {
        if (videoMode_ == 3) return 0;
        vbiMark_ = 1;
        if (peripheral_ != nullptr) peripheral_->SetVbiMode(TRUE);
        SetOutputFormat(20);
        horzOffset_ = vbi_->Param[3];
        vertOffset_ = vbi_->Param[2];
        const ULONG samples = vbi_->Param[0];
        const ULONG lines = (vbi_->Param[1] + 1) & ~1u;
        SetInputWindow(samples, lines);
        SetOutputSize(samples, lines);
        SetFrameRate(in.maxFrameRate);
        videoMode_ = 3;
        return StartIsoVideo();
    }
    vbiMark_ = 0;
    if (peripheral_ != nullptr) peripheral_->SetVbiMode(FALSE);
    if (ClientRuns(capture_) || ClientRuns(preview_)) {
        if (videoMode_ == 1) return 0;
        ULONG format = 96;
        if (uncompressedOnly_ != 0) {
            // In uncompressed-only mode the capture's code decides the format, so a preview alone
            // gets ~0 and is refused.
            const ULONG code = capture_ != nullptr ? capture_->Param[3] : ~0u;
            if (code != 2 && code != 3) return ASIC_E_INVALID;
            format = code == 2 ? 3 : 20;
        }
        if (videoRunning_) StopIsoVideo();
        ULONG height = frameBufferHeight_;
        lineDoubling_ = 0;
        // A 240-line window can't fill a 288-line picture, so 240 lines are requested and the
        // converter is told to make up the rest through its line doubling flag.
        if (uncompressedOnly_ == 0 && in.windowHeight == 240 && frameBufferHeight_ == 288) {
            lineDoubling_ = 1;
            height = 240;
        }
        output_[6] = compressed_ ? intraCycle_ : 0xFF;
        // One stream feeds both paths, so with both open the capture's frame rate rules.
        const ChipClient* paced = capture_ != nullptr ? capture_ : preview_;
        SetFrameRate(paced->Param[2]);
        SetOutputFormat(format);
        SetOutputSize(frameBufferWidth_, height);
        ApplyWindow();
        if (converter_ != nullptr) {
            converter_->SetupConverter(frameBufferWidth_, height, lineDoubling_ != 0, decimation_, compressionVariant_);
        }
        videoMode_ = 1;
        return StartIsoVideo();
    }
    if (ClientRuns(still_)) {
        if (videoMode_ == 2) return 0;
        SetOutputFormat(20);
        // A small 32 by 32 stream runs while only a still path is open, and its frames are
        // discarded by the DPC. TakeStill sets the real size.
        SetOutputSize(32, 32);
        SetFrameRate(in.maxFrameRate);
        videoMode_ = 2;
        return StartIsoVideo();
    }
    return ASIC_E_NO_CLIENT;
}

LONG CAsic::StopVideo()
{
    DwMutexHold hold(chipMutex_);
    if (videoMode_ == 3 && ClientRuns(vbi_)) return 0;
    if (videoMode_ == 1 && (ClientRuns(capture_) || ClientRuns(preview_))) return 0;
    videoMode_ = 0;
    // With a still client running, the stream isn't stopped here; the worker calls StartVideo,
    // which sees the cleared mode and switches to the still stream.
    if (ClientRuns(still_)) {
        PostMessage(MSG_START_VIDEO);
    } else if (videoRunning_) {
        StopIsoVideo();
    }
    return 0;
}

VOID CAsic::TakeStill()
{
    ChipClient* still = still_;
    if (still == nullptr || stillConverter_ == nullptr) return;
    Buffer b;
    // The request is fetched before video is touched, so a trigger with no buffer waiting doesn't
    // interrupt the stream.
    if (!NextBuffer(still, &b)) return;
    DwMutexHold hold(chipMutex_);
    videoMode_ = 0;
    StopIsoVideo();
    const InputConfig& in = CurrentInputConfig();
    ULONG h = still->Param[1];
    ULONG w = still->Param[0];
    stillTwoFields_ = h > in.windowHeight;
    if (stillTwoFields_) {
        w = std::min<ULONG>(w, in.windowWidth);
        // Both fields must fit in the ring together, so the width shrinks if needed. With h 480, w
        // 640 and a ring of 400000 bytes, 462720 would be needed; the width becomes 266666 / 482 =
        // 553, made even as 552.
        if (videoRingSize_ < (h + 2) * w * 3 / 2) w = (videoRingSize_ * 2 / 3 / (h + 2)) & ~1u;
        h /= 2;
    }
    stillConverter_->SetFieldHeight(h);
    // Set before the stream starts, so that FrameCompleted signals the event instead of queuing
    // the DPC. Clearing the event keeps an earlier signal from ending the wait.
    stillInProgress_ = 1;
    KeClearEvent(&frameEvent_);
    SetFrameRate(in.maxFrameRate);
    SetOutputFormat(20);
    SetOutputSize(w, h);
    zoom_ = 100;
    pan_ = 0;
    tilt_ = 0;
    ApplyWindow();
    const LONG started = StartIsoVideo();
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: a frameWaitMs_ of 100 waits up to 200 ms for
    // each frame.
    timeout.QuadPart = -static_cast<LONGLONG>(2 * frameWaitMs_) * 10000;
    if (started == 0) {
        KeWaitForSingleObject(&frameEvent_, Executive, KernelMode, FALSE, &timeout);
        if (stillTwoFields_) {
            KeClearEvent(&frameEvent_);
            KeWaitForSingleObject(&frameEvent_, Executive, KernelMode, FALSE, &timeout);
        }
    }
    StopIsoVideo();
    // The frames are copied out of the ring before conversion (a frame may
    // wrap round the ring's end).
    ULONG written = 0;
    ULONGLONG time = 0;
    const ULONG first = TakeFrame(stillBuffer_, stillBufferBytes_, &time);
    if (stillTwoFields_) {
        written = stillConverter_->ConvertStill(w, stillBuffer_, first, b.data, b.size, 1);
        const ULONG second = TakeFrame(stillBuffer_, stillBufferBytes_, &time);
        const ULONG both = stillConverter_->ConvertStill(w, stillBuffer_, second, b.data, b.size, 2);
        // Both fields are needed; with one missing, half of the lines would not belong to this
        // picture.
        if (written == 0 || both == 0) written = 0;
    } else {
        written = stillConverter_->ConvertStill(w, stillBuffer_, first, b.data, b.size, 0);
    }
    // No picture: the request comes back empty, not with stale bytes.
    Complete(still, b, written, 0, 0);
    stillInProgress_ = 0;
    stillTwoFields_ = false;
    PostMessage(MSG_START_VIDEO);
}

// ---- the worker ----

VOID CAsic::PostMessage(ULONG code)
{
    {
        DwSpinLockHold hold(messageLock_);
        // The counters run on and only the slot index wraps: with write at 300 and read at 298,
        // two messages wait and the next goes into slot 44. When 256 are waiting, all of them are
        // discarded and only the new one is kept.
        if (messageWrite_ - messageRead_ >= 256) messageWrite_ = messageRead_ = 0;
        messages_[messageWrite_ % 256] = code;
        ++messageWrite_;
    }
    KeSetEvent(&workerEvent_, 0, FALSE);
}

ULONG CAsic::GetMessage()
{
    DwSpinLockHold hold(messageLock_);
    // Zero means an empty queue, so no message may have the code 0.
    if (messageRead_ >= messageWrite_) return 0;
    return messages_[messageRead_++ % 256];
}

VOID CAsic::StartWorker()
{
    if (workerObject_ != nullptr && workerEnded_ == 0) return;
    if (workerObject_ != nullptr) {
        ObDereferenceObject(workerObject_);
        workerObject_ = nullptr;
    }
    // Both flags are set before the thread exists, because it tests workerRun_ as soon as it
    // starts.
    workerRun_ = 1;
    workerEnded_ = 0;
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerThread, this))) {
        workerEnded_ = 1;
        return;
    }
    // The object reference outlives the handle and lets StopWorker wait for the thread's end.
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &workerObject_, nullptr);
    ZwClose(thread);
}

VOID CAsic::StopWorker()
{
    // The flag goes first, then the event, so that the woken worker sees it. The wait has no
    // timeout, so this must not be called from the worker itself or with a lock held that the
    // worker needs.
    workerRun_ = 0;
    if (workerObject_ == nullptr) return;
    KeSetEvent(&workerEvent_, 0, FALSE);
    KeWaitForSingleObject(workerObject_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(workerObject_);
    workerObject_ = nullptr;
}

VOID CAsic::WorkerThread(PVOID context)
{
    static_cast<CAsic*>(context)->RunWorker();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CAsic::RunWorker()
{
    while (workerRun_ != 0 && stopReason_ == 0) {
        LARGE_INTEGER timeout;
        // Half a second, relative. The watchdog runs only after that long without a wake-up.
        timeout.QuadPart = -5000000;
        if (KeWaitForSingleObject(&workerEvent_, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            CheckWatchdog();
            continue;
        }
        // One wake-up may stand for several posts, so the queue is drained completely.
        for (ULONG code = GetMessage(); code != 0 && workerRun_ != 0; code = GetMessage()) {
            switch (code) {
            case MSG_RESTART_VIDEO:
                // The clients may have stopped since the message was posted, so they are tested
                // again. Only the stream is restarted; the settings made by StartVideo are kept.
                if ((videoMode_ == 1 && (ClientRuns(capture_) || ClientRuns(preview_))) ||
                    (videoMode_ == 3 && ClientRuns(vbi_))) {
                    StartIsoVideo();
                }
                break;
            case MSG_START_VIDEO:
                StartVideo();
                break;
            case MSG_PERIODIC:
                if (outputFormat_ == 96) AdjustQuality();
                if (windowDeferred_ || outputDeferred_) {
                    // The postponed register writes are made between setting and clearing bit 7 of
                    // input_[1], after WaitReady.
                    input_[1] |= 0x80;
                    WriteInputControl();
                    WaitReady();
                    if (windowDeferred_) WriteWindowRegisters(true);
                    if (outputDeferred_) WriteOutputRegisters(true);
                    input_[1] &= static_cast<UCHAR>(~0x80);
                    WriteInputControl();
                }
                if (peripheral_ != nullptr) peripheral_->CommitFeatures();
                break;
            case MSG_RECOVERY_ON:
                SetRecoveryMode(1);
                break;
            case MSG_RECOVERY_OFF:
                SetRecoveryMode(0);
                break;
            case MSG_TAKE_STILL:
                TakeStill();
                break;
            default:
                HandleMessage(code);
                break;
            }
        }
    }
    // Lets StartWorker replace a thread that ended by itself through stopReason_.
    workerEnded_ = 1;
}

bool CAsic::VideoPathWaits() const
{
    return ClientRuns(preview_) || ClientRuns(capture_) || ClientRuns(still_) || ClientRuns(vbi_);
}

VOID CAsic::CheckWatchdog()
{
    if (stillInProgress_ != 0) return;
    const bool watching = videoRunning_ && !videoStopping_;
    // A path still waiting on video that could not be restarted (the device
    // went while it ran) is told so too, not left waiting for a removal.
    if (!watching && !VideoPathWaits()) return;
    ULONG status = 0;
    // A failed query counts as a missing device, the same as a status of 0.
    if (!NT_SUCCESS(usb_->GetPortStatus(&status))) status = 0;
    if (status != 0) {
        if (!watching) return;
        // A frame still coming in counts as well: the largest frames take
        // longer than a watch period on the bus.
        ULONG bytes = 0;
        {
            DwSpinLockHold hold(ringLock_);
            bytes = ringWrite_;
        }
        // A restart needs both values unchanged since the last look. If the frame count stands
        // still but ringWrite_ has moved from 5000 to 9000, a large frame is still arriving and
        // the stream is left alone.
        if (framesCompleted_ == lastWatchedFrames_ && bytes == lastWatchedBytes_) {
            PostMessage(MSG_RESTART_VIDEO);
        } else {
            lastWatchedFrames_ = framesCompleted_;
            lastWatchedBytes_ = bytes;
        }
        return;
    }
    // The device is gone: whatever the paths hold comes back cancelled.
    ChipClient* clients[4];
    {
        // The pointers are copied under the lock and Flush is called after its release, so a
        // callback may take its time or lead back to code that needs clientLock_.
        DwSpinLockHold hold(clientLock_);
        clients[0] = preview_;
        clients[1] = capture_;
        clients[2] = still_;
        clients[3] = vbi_;
    }
    for (ChipClient* c : clients) {
        if (c != nullptr && c->Flush != nullptr) c->Flush(c->Context);
    }
}
