// The isochronous video engine: two transfers in flight on endpoint 0x82,
// packets parsed into frames (each starts with its 12-byte header) in a
// byte ring with a queue of 16 frames; a transfer that completes early is
// held until the one before it has been parsed.
#include <algorithm>
#include <cstring>

#include "Asic.h"
#include "lumacord/TimeServices.h"

namespace {

// Whether frame number `a` lies after `b` (bus frame numbers wrap).
bool Later(ULONG a, ULONG b) { return static_cast<LONG>(a - b) > 0; }

}  // namespace

// ---- the ring ----

ULONG CAsic::FramesPending()
{
    // Head and tail count up without being reduced to a slot; their difference is the number of
    // frames waiting, and the slot comes from the remainder by kFrameQueueEntries. ringWrite_ and
    // ringRead_ work the same way over the bytes.
    DwSpinLockHold hold(ringLock_);
    return frameHead_ - frameTail_;
}

// StartVideoIsoRing calls this before it submits a transfer, so bytes and queue entries of an
// earlier run cannot be paired with new ones.
VOID CAsic::ResetVideoRing()
{
    DwSpinLockHold hold(ringLock_);
    ringWrite_ = 0;
    ringRead_ = 0;
    frameHead_ = 0;
    frameTail_ = 0;
}

// Stores the whole packet or nothing: 0 means no ring or too little room, and ParseVideoTransfer
// passes that on as a failure.
ULONG CAsic::WriteVideoBytes(const UCHAR* data, ULONG count)
{
    DwSpinLockHold hold(ringLock_);
    if (videoRing_ == nullptr || videoRingSize_ - (ringWrite_ - ringRead_) < count) return 0;
    const ULONG at = ringWrite_ % videoRingSize_;
    // A packet that crosses the end of the ring is split. With a ring of 1000 bytes, a write
    // position of 990 and a count of 24, 10 bytes go to the end and 14 to the start.
    const ULONG first = std::min(count, videoRingSize_ - at);
    std::memcpy(videoRing_ + at, data, first);
    std::memcpy(videoRing_, data + first, count - first);
    ringWrite_ += count;
    return 1;
}

// Returns the length it queued, with 0 for a full queue, so a frame of 0 bytes would look like a
// failure; FrameComplete keeps those out.
ULONG CAsic::QueueFrame(ULONG bytes, ULONGLONG time)
{
    DwSpinLockHold hold(ringLock_);
    if (frameHead_ - frameTail_ >= kFrameQueueEntries) return 0;
    frameQueue_[frameHead_ % kFrameQueueEntries] = {bytes, time};
    ++frameHead_;
    return bytes;
}

// Takes the oldest frame out of the queue and copies it. The entry is gone even when 0 is returned
// for missing bytes, and frameBytes gets the full length, so a caller can tell a shortened copy
// from a whole one.
ULONG CAsic::TakeFrame(PUCHAR destination, ULONG capacity, ULONGLONG* time, PULONG frameBytes)
{
    DwSpinLockHold hold(ringLock_);
    if (frameHead_ == frameTail_) return 0;
    const QueuedFrame frame = frameQueue_[frameTail_ % kFrameQueueEntries];
    ++frameTail_;
    if (time != nullptr) *time = frame.time;
    if (frameBytes != nullptr) *frameBytes = frame.bytes;
    const ULONG used = ringWrite_ - ringRead_;
    if (used < frame.bytes) {
        // The queue promises more than the ring holds, so the two no longer agree; the remaining
        // bytes are discarded to bring them together again.
        ringRead_ = ringWrite_;
        return 0;
    }
    // Never more than the destination holds; the rest of a longer frame
    // is skipped.
    const ULONG copied = std::min(frame.bytes, capacity);
    const ULONG at = ringRead_ % videoRingSize_;
    const ULONG first = std::min(copied, videoRingSize_ - at);
    std::memcpy(destination, videoRing_ + at, first);
    std::memcpy(destination + first, videoRing_, copied - first);
    // Moves on by the full length, not by the copied part, or the next frame would begin inside
    // this one.
    ringRead_ += frame.bytes;
    return copied;
}

// Cuts 14 bytes off the front of the oldest frame, in the ring and in its queue entry alike, then
// lets TakeFrame deliver the rest. A frame of exactly 14 bytes passes the test and comes out as 0
// bytes.
ULONG CAsic::TakeRawFrame(PUCHAR destination, ULONG capacity, ULONGLONG* time, PULONG frameBytes)
{
    {
        // The inner scope releases the lock before TakeFrame takes it; a spin lock cannot be
        // acquired twice by its holder.
        DwSpinLockHold hold(ringLock_);
        if (frameHead_ == frameTail_) return 0;
        QueuedFrame& frame = frameQueue_[frameTail_ % kFrameQueueEntries];
        if (frame.bytes < 14 || ringWrite_ - ringRead_ < 14) {
            // Nothing after the frame start: the frame goes.
            ringRead_ += std::min(frame.bytes, ringWrite_ - ringRead_);
            ++frameTail_;
            return 0;
        }
        ringRead_ += 14;
        frame.bytes -= 14;
    }
    return TakeFrame(destination, capacity, time, frameBytes);
}

ULONG CAsic::DropFrame()
{
    DwSpinLockHold hold(ringLock_);
    if (frameHead_ == frameTail_) return 0;
    const ULONG bytes = frameQueue_[frameTail_ % kFrameQueueEntries].bytes;
    ++frameTail_;
    // Limited to what the ring holds, so that the read position cannot pass the write position.
    ringRead_ += std::min(bytes, ringWrite_ - ringRead_);
    return bytes;
}

// ---- start and stop ----

LONG CAsic::StartVideoIsoRing()
{
    const ULONG packet = videoPipe_.MaxPacketSize();
    if (!videoPipe_.Present() || packet == 0) return ASIC_E_INVALID;
    usb_->ResetPipe(videoPipe_);
    ResetVideoRing();
    // All parser and ordering state is set before the submission, because a completion may run
    // before SubmitIsoRing has returned.
    waitingForQuiet_ = true;
    videoStopping_ = false;
    videoFailed_ = false;
    videoHeld_ = false;
    videoExpected_ = 0;
    emptyPackets_ = 0;
    currentFrameBytes_ = 0;
    framesCompleted_ = 0;
    videoCompletions_ = 0;
    const ULONG bytes = kVideoPackets * packet;
    // The holding buffer is as large as a transfer's own buffer, since TakeVideoTransfer copies
    // the whole of it; without it no nodes are made.
    videoHold_.data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kAsicPoolTag));
    const ULONG made = videoHold_.data != nullptr ? MakeIsoRing(videoNodes_, videoPipe_, kVideoPackets, packet) : 0;
    videoRunning_ = true;
    if (made < 2) {
        StopVideoIsoRing();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS submitted = SubmitIsoRing(videoNodes_, VideoCompletion);
    if (!NT_SUCCESS(submitted)) {
        StopVideoIsoRing();
        return submitted;
    }
    return 0;
}

// Returns how many nodes are complete. On a failure the half-made node keeps its buffer, and
// TakeDownIsoRing frees it.
ULONG CAsic::MakeIsoRing(TransferNode (&nodes)[2], DwUsbPipe& pipe, ULONG packets, ULONG packet)
{
    const ULONG bytes = packets * packet;
    ULONG made = 0;
    for (ULONG i = 0; i < 2; ++i) {
        TransferNode& node = nodes[i];
        node.owner = this;
        node.index = i;
        node.completions = 0;
        node.inFlight = false;
        node.buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kAsicPoolTag));
        if (node.buffer == nullptr) break;
        node.transfer = DwUsbTransfer::CreateIso(*usb_, pipe, packets, packet, node.buffer);
        if (node.transfer == nullptr) break;
        ++made;
    }
    return made;
}

NTSTATUS CAsic::SubmitIsoRing(TransferNode (&nodes)[2], DwUsbTransfer::Completion completion)
{
    for (TransferNode& node : nodes) {
        // Set ahead of Submit: a completion that ran at once would clear the flag, and setting it
        // afterwards would mark a finished transfer as in flight.
        node.inFlight = true;
        const NTSTATUS status = node.transfer->Submit(completion, &node);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// Cancels until no transfer is in flight (a completion may resubmit while
// the stopping flag is on its way), then frees both nodes.
VOID CAsic::TakeDownIsoRing(TransferNode (&nodes)[2], ULONG retryMs)
{
    // The completion is what clears inFlight, so the caller must have set its stopping flag first;
    // otherwise the transfers could go on resubmitting themselves and this loop would not end.
    for (;;) {
        bool inFlight = false;
        for (TransferNode& node : nodes) {
            if (node.inFlight && node.transfer != nullptr) {
                node.transfer->Cancel();
                inFlight = true;
            }
        }
        if (!inFlight) break;
        DelayMs(retryMs);
    }
    for (TransferNode& node : nodes) {
        if (node.transfer != nullptr) DwUsbTransfer::Destroy(node.transfer);
        if (node.buffer != nullptr) ExFreePoolWithTag(node.buffer, kAsicPoolTag);
        node.transfer = nullptr;
        node.buffer = nullptr;
    }
}

// Also cleans up after a failed start, since null nodes and a null holding buffer are skipped. The
// holding buffer goes last because a completion still running may copy into it.
VOID CAsic::StopVideoIsoRing()
{
    videoStopping_ = true;
    TakeDownIsoRing(videoNodes_, 16);
    if (videoHold_.data != nullptr) ExFreePoolWithTag(videoHold_.data, kAsicPoolTag);
    videoHold_.data = nullptr;
    videoRunning_ = false;
}

// ---- completion ----

VOID CAsic::VideoFailed()
{
    videoFailed_ = true;
    // The restart is posted rather than done here: this runs inside a completion, and stopping the
    // ring waits for that very transfer to leave flight.
    if (stillInProgress_ == 0) PostMessage(MSG_RESTART_VIDEO);
}

// Ends in one of two ways: the transfer is resubmitted and stays in flight, or its node is given
// up. Once one transfer has failed, the other retires without reporting again.
VOID CAsic::VideoCompletion(DwUsbTransfer* transfer, PVOID context)
{
    auto* node = static_cast<TransferNode*>(context);
    CAsic* self = node->owner;
    if (self->videoStopping_ || self->videoFailed_ || !NT_SUCCESS(transfer->Status())) {
        if (!self->videoStopping_ && !self->videoFailed_) self->VideoFailed();
        node->completions = 0;
        // From here TakeDownIsoRing may free the transfer and its buffer, so neither may be
        // touched afterwards.
        node->inFlight = false;
        return;
    }
    ULONG offsets[kVideoPackets];
    ULONG lengths[kVideoPackets];
    NTSTATUS statuses[kVideoPackets];
    IsoTransferResult result;
    result.startFrame = transfer->StartFrame();
    result.packets = std::min<ULONG>(transfer->PacketCount(), kVideoPackets);
    for (ULONG i = 0; i < result.packets; ++i) {
        offsets[i] = transfer->PacketOffset(i);
        lengths[i] = transfer->PacketLength(i);
        statuses[i] = transfer->PacketStatus(i);
    }
    result.offsets = offsets;
    result.lengths = lengths;
    result.statuses = statuses;
    result.data = transfer->Buffer();
    // The size of the whole buffer, not the sum of the lengths: packets lie at their offsets with
    // gaps between them, and a held copy must keep those offsets valid.
    result.bytes = kVideoPackets * self->videoPipe_.MaxPacketSize();
    if (self->TakeVideoTransfer(*node, result) && NT_SUCCESS(transfer->Submit(VideoCompletion, node))) return;
    node->completions = 0;
    node->inFlight = false;
    self->VideoFailed();
}

// Parses transfers in bus order and returns false when the engine must restart. Say kVideoPackets
// is 32 and 100 is expected: a transfer starting at 132 is held; the one at 100 is then parsed,
// the held one after it, and 164 is expected next.
bool CAsic::TakeVideoTransfer(TransferNode& node, const IsoTransferResult& r)
{
    ++node.completions;
    ++videoCompletions_;
    const ULONG start = r.startFrame;
    bool ok = true;
    ULONG parsedStart = start;
    if (videoHeld_) {
        // With one transfer held, the other must be exactly the missing one; another start frame
        // means data was lost between them.
        ok = start == videoExpected_ && ParseVideoTransfer(r.packets, r.offsets, r.lengths, r.statuses, r.data);
        if (ok) {
            HeldTransfer& held = videoHold_;
            videoHeld_ = false;
            parsedStart = videoExpected_ + kVideoPackets;
            ok = ParseVideoTransfer(held.packets, held.offsets, held.lengths, held.statuses, held.data);
        }
    } else {
        // Zero stands for no transfer seen yet, so the first start frame sets the sequence.
        if (videoExpected_ == 0) videoExpected_ = start;
        if (Later(start, videoExpected_)) {
            // Early: kept until the one before it has come.
            HeldTransfer& held = videoHold_;
            held.startFrame = start;
            held.packets = std::min<ULONG>(r.packets, kVideoPackets);
            std::memcpy(held.offsets, r.offsets, held.packets * sizeof(ULONG));
            std::memcpy(held.lengths, r.lengths, held.packets * sizeof(ULONG));
            std::memcpy(held.statuses, r.statuses, held.packets * sizeof(NTSTATUS));
            std::memcpy(held.data, r.data, r.bytes);
            videoHeld_ = true;
            return true;
        }
        ok = ParseVideoTransfer(r.packets, r.offsets, r.lengths, r.statuses, r.data);
    }
    // The two transfers should complete in turn. Counts of 5 and 2 give a spread of 3, which is
    // taken as a failure.
    const LONG spread = videoNodes_[0].completions.load() - videoNodes_[1].completions.load();
    if (!ok || spread < -2 || spread > 2) return false;
    videoExpected_ = parsedStart + kVideoPackets;
    return true;
}

bool CAsic::ParseVideoTransfer(ULONG packets, const ULONG* offsets, const ULONG* lengths, const NTSTATUS* statuses,
                               PUCHAR data)
{
    for (ULONG i = 0; i < packets; ++i) {
        // A packet with an error is skipped; it neither adds to the run of empty packets nor
        // breaks it.
        if (statuses[i] < 0) continue;
        const ULONG length = lengths[i];
        const PUCHAR packet = data + offsets[i];
        if (waitingForQuiet_) {
            if (length == 0) {
                // The test comes before the increment, so the wait ends on the 18th empty packet
                // in a row. Data packets until then are discarded and restart the count.
                if (emptyPackets_ > 16) {
                    waitingForQuiet_ = false;
                    KeSetEvent(&quietEvent_, 0, FALSE);
                }
                ++emptyPackets_;
            } else {
                emptyPackets_ = 0;
            }
            continue;
        }
        if (length == 0) continue;
        // The packet is stored before it is known to open a frame. That works because
        // currentFrameBytes_ does not include it yet: after 2200 bytes, a header packet of 1000
        // queues 2200 and the new frame starts at 1000.
        if (WriteVideoBytes(packet, length) == 0) return false;  // the ring is full
        if (length >= 7 && packet[0] == 0x55 && packet[1] == 0xAA && packet[2] == 12 && packet[6] == outputFormat_) {
            ChipClient* capture = capture_;
            // Taken when the next header arrives but before FrameComplete, so the frame being
            // closed carries the time of its end. Without a capture client the previous value
            // stays.
            if (capture != nullptr && capture->GetStreamTime != nullptr) currentFrameTime_ = capture->GetStreamTime(capture->Context);
            if (stillInProgress_ == 0 && (packet[3] & 0x80) != 0) OnStillEvent();
            if (!FrameComplete()) return false;  // the frame queue is full
        }
        currentFrameBytes_ += length;
    }
    return true;
}

bool CAsic::FrameComplete()
{
    // The first header after a start closes nothing, which is no failure.
    if (currentFrameBytes_ == 0) return true;
    if (QueueFrame(currentFrameBytes_, currentFrameTime_) == 0) return false;
    ++framesCompleted_;
    lastFrameBytes_ = currentFrameBytes_;
    currentFrameBytes_ = 0;
    FrameCompleted(currentFrameTime_);
    return true;
}
