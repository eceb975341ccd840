/*
 * Simulates a camera whose flash is uploaded at a steady byte rate or erased over a set time,
 * without a thread of its own. State is brought up to date on demand: calls that depend on time
 * take the lock, read the clock and run Settle, and SentAt turns elapsed time into bytes sent.
 * Commands come in through WriteRegister and are carried out by Write. The host fetches the bytes
 * with TakeBulk, which advances upload_.taken behind what has been sent.
 */
#include "devices/flash_camera.h"

#include <algorithm>
#include <cstring>

#include "win32/clock.h"

namespace devices {

namespace {

std::int64_t Now() { return win32::CurrentClock().NowMs(); }

}  // namespace

FlashCamera::FlashCamera() { Reset(); }

void FlashCamera::Reset()
{
    const FlashContent demo = DemoFlashContent();
    std::lock_guard hold(mu_);
    flash_.assign(kFlashChipBytes, 0xFF);
    std::copy(demo.image.begin(), demo.image.end(), flash_.begin());
    // Kept at the directory size or more, so an upload of the used part still carries the whole
    // directory.
    used_ = std::max<std::size_t>(demo.image.size(), kFlashDirectoryBytes);
    bytesPerMs_ = kDefaultBytesPerMs;
    extent_ = UploadExtent::WholeChip;
    eraseMs_ = kDefaultEraseMs;
    answering_ = true;
    // SIZE_MAX means no limit.
    sendLimit_ = SIZE_MAX;
    busyAfterUpload_ = false;
    std::memset(registers_, 0, sizeof registers_);
    registers_[kBulkControlRegister] = kPowerOnBulkControl;
    upload_ = {};
    erasing_ = false;
    eraseEndMs_ = 0;
    log_.clear();
}

void FlashCamera::LoadFlash(const std::vector<std::uint8_t>& image)
{
    std::lock_guard hold(mu_);
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    // An image longer than the chip is cut; a shorter one leaves 0xFF behind it.
    const std::size_t n = std::min(image.size(), flash_.size());
    std::copy_n(image.begin(), n, flash_.begin());
    used_ = std::max<std::size_t>(n, kFlashDirectoryBytes);
}

std::vector<std::uint8_t> FlashCamera::Flash()
{
    std::lock_guard hold(mu_);
    Settle(Now());
    return flash_;
}

void FlashCamera::SetChipBytes(std::size_t bytes)
{
    std::lock_guard hold(mu_);
    // A larger chip gains 0xFF bytes, the same value an erase leaves.
    flash_.resize(std::max<std::size_t>(bytes, kFlashDirectoryBytes), 0xFF);
    used_ = std::min(used_, flash_.size());
}

void FlashCamera::SetBytesPerMs(std::uint32_t bytesPerMs)
{
    std::lock_guard hold(mu_);
    // At least 1, because BulkDueMs divides by the rate.
    bytesPerMs_ = std::max<std::uint32_t>(bytesPerMs, 1);
}

void FlashCamera::SetUploadExtent(UploadExtent extent)
{
    std::lock_guard hold(mu_);
    extent_ = extent;
}

void FlashCamera::SetEraseMs(std::int64_t ms)
{
    std::lock_guard hold(mu_);
    eraseMs_ = ms;
}

void FlashCamera::SetAnswering(bool answering)
{
    std::lock_guard hold(mu_);
    answering_ = answering;
}

void FlashCamera::StopSendingAfter(std::size_t bytes)
{
    std::lock_guard hold(mu_);
    sendLimit_ = bytes;
}

void FlashCamera::SetBusyAfterUpload(bool busy)
{
    std::lock_guard hold(mu_);
    busyAfterUpload_ = busy;
}

// The caller holds mu_. At 100 bytes per millisecond, 5 ms after the start gives 500 bytes, capped
// at the upload's length. A clock before the start counts as no time, and a stopped upload keeps
// its frozen count.
std::size_t FlashCamera::SentAt(std::int64_t now) const
{
    if (!upload_.running) return upload_.frozen;
    const std::int64_t elapsed = std::max<std::int64_t>(now - upload_.startMs, 0);
    const auto sent = static_cast<std::uint64_t>(elapsed) * bytesPerMs_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(sent, upload_.length));
}

void FlashCamera::EndUpload(std::int64_t now)
{
    if (!upload_.running) return;
    // Frozen before running is cleared, since SentAt returns the frozen count from then on. Bytes
    // sent but not yet taken can still be fetched.
    upload_.frozen = SentAt(now);
    upload_.running = false;
}

// The caller holds mu_. A negative erase time never completes, so the camera goes on reading as
// erasing.
void FlashCamera::Settle(std::int64_t now)
{
    if (erasing_ && eraseMs_ >= 0 && now >= eraseEndMs_) {
        std::fill(flash_.begin(), flash_.end(), 0xFF);
        used_ = kFlashDirectoryBytes;
        erasing_ = false;
    }
    // A camera that has sent its whole upload is idle again; one that hangs
    // (silent, stopped part way, or made to stay busy) reads busy until told
    // to stop.
    if (upload_.running && !upload_.hangs && SentAt(now) >= upload_.length) EndUpload(now);
}

void FlashCamera::Log(Transfer kind, BYTE reg, BYTE value, std::int64_t now) { log_.push_back({kind, reg, value, now}); }

bool FlashCamera::ReadRegister(BYTE reg, BYTE& value)
{
    if (!BridgeAttached()) return false;
    std::lock_guard hold(mu_);
    const std::int64_t now = Now();
    Settle(now);
    if (reg == kFlashCommandRegister) {
        // The command register reads back as the camera's state, not the last command written;
        // erasing is tested before uploading.
        value = erasing_ ? kStateErasing : upload_.running ? kStateUploading : kStateIdle;
    } else {
        value = registers_[reg];
    }
    Log(Transfer::Read, reg, value, now);
    return true;
}

void FlashCamera::SetChangeListener(std::function<void()> listener)
{
    std::lock_guard hold(mu_);
    listener_ = std::move(listener);
}

bool FlashCamera::WriteRegister(BYTE reg, BYTE value)
{
    if (!BridgeAttached()) return false;
    std::function<void()> listener;
    {
        std::lock_guard hold(mu_);
        const bool wasRunning = upload_.running;
        const bool wasErasing = erasing_;
        Write(reg, value);
        // Set only if the upload or erase state changed, including an upload that Settle finds
        // finished during this write. It is called after the lock is released, so the listener may
        // call the camera.
        if (upload_.running != wasRunning || erasing_ != wasErasing) listener = listener_;
    }
    if (listener) listener();
    return true;
}

void FlashCamera::Write(BYTE reg, BYTE value)
{
    const std::int64_t now = Now();
    Settle(now);
    Log(Transfer::Write, reg, value, now);
    if (reg == kBulkControlRegister) {
        registers_[reg] = value;
        // Clearing the enable bit stops the upload just as the stop command does.
        if ((value & kBulkEnable) == 0) EndUpload(now);
        return;
    }
    if (reg != kFlashCommandRegister) {
        registers_[reg] = value;
        return;
    }
    switch (value) {
    case kCommandUpload:
        // Ignored while erasing or uploading, or when bulk is not enabled, so the enable bit has
        // to be written before this command.
        if (erasing_ || upload_.running || (registers_[kBulkControlRegister] & kBulkEnable) == 0) break;
        upload_ = {};
        upload_.running = true;
        upload_.startMs = now;
        {
            const std::size_t whole = extent_ == UploadExtent::WholeChip ? flash_.size() : used_;
            // A camera that does not answer starts an upload of length 0, which then hangs as
            // busy.
            upload_.length = answering_ ? std::min(whole, sendLimit_) : 0;
            // With 1000 bytes to send and a limit of 400, the upload stays running after byte 400
            // until it is stopped.
            upload_.hangs = upload_.length < whole || busyAfterUpload_;
        }
        break;
    case kCommandStop:
        EndUpload(now);
        break;
    case kCommandErase:
        EndUpload(now);
        erasing_ = true;
        eraseEndMs_ = now + std::max<std::int64_t>(eraseMs_, 0);
        // Completes an erase time of zero within the same write.
        Settle(now);
        break;
    default:
        break;
    }
}

void FlashCamera::PresetRegister(BYTE reg, BYTE value)
{
    std::lock_guard hold(mu_);
    registers_[reg] = value;
}

std::vector<FlashCamera::RegisterAccess> FlashCamera::RegisterLog()
{
    std::lock_guard hold(mu_);
    return log_;
}

std::size_t FlashCamera::BytesSent()
{
    std::lock_guard hold(mu_);
    const std::int64_t now = Now();
    Settle(now);
    return SentAt(now);
}

std::size_t FlashCamera::TakeBulk(std::uint8_t* out, std::size_t max, std::size_t* offset)
{
    std::lock_guard hold(mu_);
    const std::int64_t now = Now();
    Settle(now);
    const std::size_t sent = SentAt(now);
    // The inner min keeps the unsigned difference from wrapping when more was taken than is now
    // counted as sent.
    const std::size_t n = std::min(max, sent - std::min(sent, upload_.taken));
    // The modulo keeps the index inside the chip if SetChipBytes shrank it during the upload.
    for (std::size_t i = 0; i < n; ++i) out[i] = flash_[(upload_.taken + i) % flash_.size()];
    if (offset != nullptr) *offset = upload_.taken;
    upload_.taken += n;
    return n;
}

std::size_t FlashCamera::BulkWaiting()
{
    std::lock_guard hold(mu_);
    const std::int64_t now = Now();
    Settle(now);
    const std::size_t sent = SentAt(now);
    return sent - std::min(sent, upload_.taken);
}

// Gives the current time if that many untaken bytes are already waiting, and kNever if the upload
// has stopped or is too short to supply them.
std::int64_t FlashCamera::BulkDueMs(std::size_t bytes)
{
    std::lock_guard hold(mu_);
    const std::int64_t now = Now();
    Settle(now);
    const std::size_t target = upload_.taken + bytes;
    if (SentAt(now) >= target) return now;
    if (!upload_.running || target > upload_.length) return win32::kNever;
    // The first millisecond at which the camera has sent `target` bytes.
    const std::uint64_t ms = (target + bytesPerMs_ - 1) / bytesPerMs_;
    return upload_.startMs + static_cast<std::int64_t>(ms);
}

bool FlashCamera::Uploading()
{
    std::lock_guard hold(mu_);
    Settle(Now());
    return upload_.running;
}

FlashCamera& SimFlashCamera()
{
    static FlashCamera camera;
    return camera;
}

}  // namespace devices
