// The simulated still camera on the Lumacord bridge: its flash memory, the
// two bridge registers that command it, its erase, and the bytes it puts on
// the bridge's bulk pipe while it uploads.
//
// Registers (one byte each; any other register is plain storage):
//   7     bulk control. Bit 0x80 on lets an upload run; clearing it ends
//         the upload. The low bits are the serial port's mode and are kept.
//   0x42  flash command. Writing 2 starts an upload from flash offset 0
//         (ignored unless bit 0x80 of register 7 is on); 4 stops it; 3
//         erases the flash (an upload stops first). Reading gives the state,
//         not the last write: 0 idle, 2 uploading, 3 erasing.
//
// Upload: from its start the camera sends `bytesPerMs` bytes every
// millisecond of the current clock (win32/clock.h) until it has sent the
// upload's length - the whole chip (UploadExtent::WholeChip, the default) or
// only the used part of the flash (UsedFlash: the bytes loaded, at least the
// directory) - and then reads idle. A camera that does not answer
// (SetAnswering(false)) takes the command and sends nothing; one that stops
// part way (StopSendingAfter) sends that many bytes and then nothing, still
// reading busy; and one made to stay busy (SetBusyAfterUpload) sends its
// whole upload and still reads busy until told to stop.
//
// Erase: busy for `eraseMs` (negative: it never finishes), then every flash
// byte is 0xFF and the used part is the directory alone.
//
// The model knows nothing of a host: a USB bridge simulation or a capture
// device simulation takes the sent bytes with TakeBulk and reads and writes
// the registers for its own host. Every call may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "devices/bridge_lines.h"
#include "devices/flash_image.h"
#include "win32/types.h"

namespace devices {

class FlashCamera {
public:
    static constexpr BYTE kBulkControlRegister = 7;
    static constexpr BYTE kFlashCommandRegister = 0x42;
    static constexpr BYTE kBulkEnable = 0x80;
    static constexpr BYTE kCommandUpload = 2;
    static constexpr BYTE kCommandErase = 3;
    static constexpr BYTE kCommandStop = 4;
    static constexpr BYTE kStateIdle = 0;
    static constexpr BYTE kStateUploading = 2;
    static constexpr BYTE kStateErasing = 3;

    static constexpr std::uint32_t kDefaultBytesPerMs = 1000;
    static constexpr std::int64_t kDefaultEraseMs = 4000;
    static constexpr BYTE kPowerOnBulkControl = 0x30;  // the serial port in I2C mode

    enum class UploadExtent { WholeChip, UsedFlash };

    struct RegisterAccess {
        Transfer kind;
        BYTE reg;
        BYTE value;
        std::int64_t atMs;
        friend bool operator==(const RegisterAccess& a, const RegisterAccess& b)
        {
            return a.kind == b.kind && a.reg == b.reg && a.value == b.value;
        }
    };

    FlashCamera();
    FlashCamera(const FlashCamera&) = delete;
    FlashCamera& operator=(const FlashCamera&) = delete;

    // Back to power-on: the demo contents (DemoFlashContent), default
    // timing and behaviour, registers at their power-on values, no log.
    void Reset();

    // The flash from offset 0; the rest of the chip reads 0xFF. An image
    // longer than the chip is cut at the chip's end.
    void LoadFlash(const std::vector<std::uint8_t>& image);
    std::vector<std::uint8_t> Flash();
    // The chip's size (2 MiB unless set; a bigger chip sends more than a
    // reader reserves). Loading or resizing does not touch a running upload.
    void SetChipBytes(std::size_t bytes);

    void SetBytesPerMs(std::uint32_t bytesPerMs);
    void SetUploadExtent(UploadExtent extent);
    void SetEraseMs(std::int64_t ms);
    void SetAnswering(bool answering);
    // The next uploads send at most `bytes` (SIZE_MAX: no limit).
    void StopSendingAfter(std::size_t bytes);
    // The next uploads read busy after their last byte until stopped.
    void SetBusyAfterUpload(bool busy);

    // The bridge's register transfers for its host; false when the bridge
    // is unplugged (devices::AttachBridge), and then nothing changes.
    bool ReadRegister(BYTE reg, BYTE& value);
    bool WriteRegister(BYTE reg, BYTE value);
    // Sets a register without a transfer (the state a test starts from).
    void PresetRegister(BYTE reg, BYTE value);
    std::vector<RegisterAccess> RegisterLog();

    // Called (outside the camera's lock, on the thread that wrote the
    // register) when an upload starts or ends or an erase starts, so that a
    // host waiting for bytes looks again. One listener; null removes it.
    void SetChangeListener(std::function<void()> listener);

    // The bytes sent since the current (or last) upload began.
    std::size_t BytesSent();
    // Moves up to `max` bytes that were sent and not yet taken to `out`;
    // returns how many. `offset`, when given, receives the position of the
    // first of them in the upload's stream.
    std::size_t TakeBulk(std::uint8_t* out, std::size_t max, std::size_t* offset = nullptr);
    // Bytes sent and not yet taken.
    std::size_t BulkWaiting();
    // The clock time by which `bytes` will be waiting (now when they are),
    // or win32::kNever when the upload will not send that many.
    std::int64_t BulkDueMs(std::size_t bytes);
    // Whether the camera still has bytes to send in this upload.
    bool Uploading();

private:
    struct Upload {
        bool running = false;
        std::int64_t startMs = 0;
        std::size_t length = 0;  // what this upload sends
        bool hangs = false;      // it stays busy once it has sent what it will
        std::size_t frozen = 0;  // what it had sent when it ended
        std::size_t taken = 0;   // what the host took
    };

    // Brings time-driven state up to now (an erase that finished, an
    // upload that has sent everything). Lock held.
    void Settle(std::int64_t now);
    std::size_t SentAt(std::int64_t now) const;  // lock held
    void EndUpload(std::int64_t now);            // lock held
    void Write(BYTE reg, BYTE value);            // lock held
    void Log(Transfer kind, BYTE reg, BYTE value, std::int64_t now);

    std::mutex mu_;  // guards everything below
    std::vector<std::uint8_t> flash_;
    std::size_t used_ = 0;  // the loaded part, at least the directory
    std::uint32_t bytesPerMs_ = kDefaultBytesPerMs;
    UploadExtent extent_ = UploadExtent::WholeChip;
    std::int64_t eraseMs_ = kDefaultEraseMs;
    bool answering_ = true;
    std::size_t sendLimit_ = SIZE_MAX;
    bool busyAfterUpload_ = false;
    BYTE registers_[256] = {};
    Upload upload_;
    bool erasing_ = false;
    std::int64_t eraseEndMs_ = 0;
    std::vector<RegisterAccess> log_;
    std::function<void()> listener_;
};

// The camera on the process's simulated bridge (one per process).
FlashCamera& SimFlashCamera();

}  // namespace devices
