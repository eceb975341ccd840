#include "devices/bulk_pipe.h"

#include <algorithm>

#include "win32/clock.h"

namespace devices {

BridgeBulkPipe::BridgeBulkPipe(FlashCamera& camera) : camera_(camera) {}

void BridgeBulkPipe::Open()
{
    std::lock_guard hold(mu_);
    // Whatever the camera sent before the pipe ran is gone.
    std::vector<std::uint8_t> stale(camera_.BulkWaiting());
    std::size_t first = 0;
    const std::size_t n = camera_.TakeBulk(stale.data(), stale.size(), &first);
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
    const std::size_t limit = gapAhead > 0 ? std::min(gapAhead, kTransferBytes) : kTransferBytes;
    std::size_t n = 0;
    bool flagged = afterGap;
    if (flushLeft_ > 0) {
        n = std::min(flushLeft_, limit);
        flushLeft_ -= n;
        flagged = true;
    } else if (gapAhead > 0 || ring_.size() > kTransferBytes) {
        // The bytes before a loss go out at once when the bridge restarts.
        n = limit;
    } else {
        return false;
    }
    transfer.bytes.assign(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(n));
    ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(n));
    transfer.discontinuity = flagged;
    if (afterGap) gaps_.erase(gaps_.begin());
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
    if (open_) flushAsked_ = true;
}

std::int64_t BridgeBulkPipe::NextTransferDueMs()
{
    std::lock_guard hold(mu_);
    Pull();
    const bool beforeGap = !gaps_.empty() && gaps_.back() > 0;
    if (flushAsked_ || flushLeft_ > 0 || beforeGap || ring_.size() > kTransferBytes) return win32::CurrentClock().NowMs();
    // Lost bytes do not reach the ring: ask for enough that what is kept
    // fills a transfer either way.
    std::size_t wanted = kTransferBytes + 1 - ring_.size();
    if (loseAt_ != SIZE_MAX && pulled_ < loseAt_ + loseCount_ && pulled_ + wanted > loseAt_) wanted += loseCount_;
    return camera_.BulkDueMs(wanted);
}

bool BridgeBulkPipe::HostIdle()
{
    const std::int64_t now = win32::CurrentClock().NowMs();
    const std::int64_t due = NextTransferDueMs();
    std::lock_guard hold(mu_);
    return !open_ || (!inFlight_ && !flushAsked_ && flushLeft_ == 0 && due > now);
}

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
    loseAt_ = SIZE_MAX;
    loseCount_ = 0;
}

BridgeBulkPipe& SimBulkPipe()
{
    static BridgeBulkPipe pipe(SimFlashCamera());
    return pipe;
}

}  // namespace devices
