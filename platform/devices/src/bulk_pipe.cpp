/*
 * Cuts the flash camera's byte stream into bulk transfers. Pull moves what the camera has sent
 * into ring_ and notes where bytes were lost; TakeTransfer carves out full transfers, flushed
 * remainders and the bytes before a loss. NextTransferDueMs applies the same conditions to predict
 * when the next transfer is ready. Open must come before TakeTransfer, and TransferDone clears the
 * in-flight mark that TakeTransfer sets.
 */
#include "devices/bulk_pipe.h"

#include <algorithm>

#include "win32/clock.h"

namespace devices {

BridgeBulkPipe::BridgeBulkPipe(FlashCamera& camera) : camera_(camera)
{
    // The wake function is copied under the lock and called without it, so it can call back into
    // the pipe.
    camera_.SetChangeListener([this] {
        std::function<void()> wake;
        {
            std::lock_guard hold(mu_);
            wake = wake_;
        }
        if (wake) wake();
    });
}

// The listener captures this, so it has to go before the members do; the camera must outlive the
// pipe.
BridgeBulkPipe::~BridgeBulkPipe() { camera_.SetChangeListener(nullptr); }

void BridgeBulkPipe::SetWake(std::function<void()> wake)
{
    std::lock_guard hold(mu_);
    wake_ = std::move(wake);
}

void BridgeBulkPipe::Open(std::size_t transferBytes)
{
    std::lock_guard hold(mu_);
    transfer_ = std::max<std::size_t>(transferBytes, 1);
    // Whatever the camera sent before the pipe ran is gone.
    std::vector<std::uint8_t> stale(camera_.BulkWaiting());
    std::size_t first = 0;
    const std::size_t n = camera_.TakeBulk(stale.data(), stale.size(), &first);
    // The upload offset just past the last byte taken: 40 bytes from offset 100 give 140.
    pulled_ = first + n;
    ring_.clear();
    open_ = true;
    flushLeft_ = 0;
    flushAsked_ = false;
    gaps_.clear();
    inFlight_ = false;
}

void BridgeBulkPipe::Close()
{
    std::lock_guard hold(mu_);
    open_ = false;
    inFlight_ = false;
    flushAsked_ = false;
    flushLeft_ = 0;
}

// The caller holds mu_. Bytes whose upload offset lies in the loss range are dropped, and the ring
// size at that moment is recorded as a gap. If offsets 10 to 13 are lost with 10 bytes in the
// ring, the gap is 10 and byte 14 lands at ring index 10.
void BridgeBulkPipe::Pull()
{
    const std::size_t waiting = camera_.BulkWaiting();
    if (waiting == 0) return;
    std::vector<std::uint8_t> bytes(waiting);
    std::size_t first = 0;
    const std::size_t n = camera_.TakeBulk(bytes.data(), bytes.size(), &first);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = first + i;
        if (at >= loseAt_ && at < loseAt_ + loseCount_) {
            // A run of lost bytes sees the same ring size throughout, so it records one gap.
            if (gaps_.empty() || gaps_.back() != ring_.size()) gaps_.push_back(ring_.size());
            continue;
        }
        ring_.push_back(bytes[i]);
    }
    pulled_ = first + n;
}

bool BridgeBulkPipe::TakeTransfer(Transfer& transfer)
{
    std::lock_guard hold(mu_);
    if (!open_) return false;
    Pull();
    if (flushAsked_) {
        flushAsked_ = false;
        // Fixes the flush to what the ring holds now; bytes that arrive later are not part of it.
        flushLeft_ = ring_.size();
    }
    // A transfer never runs across lost bytes.
    const bool afterGap = !gaps_.empty() && gaps_.front() == 0;
    std::size_t gapAhead = 0;
    for (std::size_t g : gaps_) {
        if (g > 0) {
            gapAhead = g;
            break;
        }
    }
    // With a transfer size of 512 and a gap at 200, the transfer stops at 200 bytes.
    const std::size_t limit = gapAhead > 0 ? std::min(gapAhead, transfer_) : transfer_;
    std::size_t n = 0;
    bool flagged = afterGap;
    if (flushLeft_ > 0) {
        n = std::min(flushLeft_, limit);
        flushLeft_ -= n;
        flagged = true;
    } else if (gapAhead > 0 || ring_.size() > transfer_) {
        // The bytes before a loss go out at once when the bridge restarts.
        n = limit;
    } else {
        return false;
    }
    transfer.bytes.assign(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(n));
    ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(n));
    transfer.discontinuity = flagged;
    if (afterGap) gaps_.erase(gaps_.begin());
    // n never exceeds the nearest gap ahead, so this cannot wrap. A gap that reaches 0 flags the
    // next transfer as discontinuous.
    for (std::size_t& g : gaps_) g -= n;
    inFlight_ = true;
    return true;
}

void BridgeBulkPipe::TransferDone()
{
    std::lock_guard hold(mu_);
    inFlight_ = false;
}

void BridgeBulkPipe::Flush()
{
    std::lock_guard hold(mu_);
    if (!open_) return;
    flushAsked_ = true;
    ++flushes_;
}

int BridgeBulkPipe::Flushes()
{
    std::lock_guard hold(mu_);
    return flushes_;
}

std::int64_t BridgeBulkPipe::NextTransferDueMs()
{
    std::lock_guard hold(mu_);
    Pull();
    const bool beforeGap = !gaps_.empty() && gaps_.back() > 0;
    if (flushAsked_ || flushLeft_ > 0 || beforeGap || ring_.size() > transfer_) return win32::CurrentClock().NowMs();
    // Lost bytes do not reach the ring: ask for enough that what is kept
    // fills a transfer either way.
    std::size_t wanted = transfer_ + 1 - ring_.size();
    const bool lossAhead = loseAt_ != SIZE_MAX && pulled_ <= loseAt_ + loseCount_;
    // With a transfer size of 100 and 40 bytes held, 61 more are wanted; a loss of 30 among them
    // raises that to 91.
    if (lossAhead && pulled_ + wanted > loseAt_) wanted += loseCount_;
    std::int64_t due = camera_.BulkDueMs(wanted);
    // The bridge restarts when the first byte after the loss comes: what it
    // held goes out then.
    if (lossAhead) due = std::min(due, camera_.BulkDueMs(loseAt_ + loseCount_ + 1 - pulled_));
    return due;
}

bool BridgeBulkPipe::HostIdle()
{
    const std::int64_t now = win32::CurrentClock().NowMs();
    const std::int64_t due = NextTransferDueMs();
    std::lock_guard hold(mu_);
    return !open_ || (!inFlight_ && !flushAsked_ && flushLeft_ == 0 && due > now);
}

std::string BridgeBulkPipe::Describe()
{
    const std::int64_t due = NextTransferDueMs();
    std::lock_guard hold(mu_);
    return std::string(open_ ? "open" : "closed") + ", ring " + std::to_string(ring_.size()) + ", flush " +
           (flushAsked_ ? "asked" : "-") + " left " + std::to_string(flushLeft_) + ", in flight " +
           (inFlight_ ? "yes" : "no") + ", gaps " + std::to_string(gaps_.size()) + ", next due " +
           (due == win32::kNever ? std::string("never") : std::to_string(due));
}

// The position is an upload offset, not an index into the ring.
void BridgeBulkPipe::LoseBytes(std::size_t at, std::size_t count)
{
    std::lock_guard hold(mu_);
    loseAt_ = at;
    loseCount_ = count;
}

void BridgeBulkPipe::Reset()
{
    std::lock_guard hold(mu_);
    open_ = false;
    ring_.clear();
    pulled_ = 0;
    flushLeft_ = 0;
    flushAsked_ = false;
    gaps_.clear();
    inFlight_ = false;
    flushes_ = 0;
    loseAt_ = SIZE_MAX;
    loseCount_ = 0;
}

BridgeBulkPipe& SimBulkPipe()
{
    // SimFlashCamera is built first, so it is destroyed after the pipe whose destructor uses it.
    static BridgeBulkPipe pipe(SimFlashCamera());
    return pipe;
}

}  // namespace devices
