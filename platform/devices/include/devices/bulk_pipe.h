// The Lumacord bridge's bulk engine as its host sees it, over the simulated
// flash camera: the bytes the camera sends collect in the bridge's ring and
// come out in transfers of 4096 bytes (the size the host's raw pin asks
// for), each only while more than one transfer's worth waits, so the last bytes of an upload stay in the ring
// until the host triggers the pin (Flush): then the ring's content comes out
// in transfers of at most 4096 bytes, each flagged as a discontinuity, as
// the bridge completes them. When the bridge loses bytes (LoseBytes: its
// ring overflowed) it restarts its pipe: what it held before the loss comes
// out at once, and the transfer that starts after the loss is flagged.
//
// The capture device simulation pulls transfers on its streaming thread;
// the bridge driver, once it runs on a simulated USB bridge, does this work
// itself and this class is not used. Every call may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devices/flash_camera.h"

namespace devices {

class BridgeBulkPipe {
public:
    static constexpr std::size_t kTransferBytes = 4096;

    struct Transfer {
        std::vector<std::uint8_t> bytes;
        bool discontinuity = false;
    };

    // Listens to the camera's uploads (the camera's one listener).
    explicit BridgeBulkPipe(FlashCamera& camera);
    ~BridgeBulkPipe();
    BridgeBulkPipe(const BridgeBulkPipe&) = delete;
    BridgeBulkPipe& operator=(const BridgeBulkPipe&) = delete;

    // The host's stream starts (the ring is emptied, the bytes waiting at
    // the camera are dropped) with transfers of `transferBytes` (the raw
    // pin's sample size), or stops.
    void Open(std::size_t transferBytes = kTransferBytes);
    void Close();

    // Called when the camera starts or ends an upload (on the thread that
    // commanded it): the host's thread waiting for the next transfer looks
    // again. Null removes it.
    void SetWake(std::function<void()> wake);

    // The next transfer, when one is due now (a flushed remainder first);
    // false when none is.
    bool TakeTransfer(Transfer& transfer);
    // The host handed the last transfer on.
    void TransferDone();
    // The trigger: what the ring holds now comes out at once.
    void Flush();
    // Triggers taken while the pipe was open, since it was last reset.
    int Flushes();
    // When the next transfer will be due without a flush (now when one is;
    // win32::kNever when the upload will not fill one).
    std::int64_t NextTransferDueMs();

    // For tests that move a manual clock while the host streams: true when
    // the host has nothing to do until the clock moves (no host, or nothing
    // due, no flush asked for and no transfer being handed on).
    bool HostIdle();
    // The pipe's state in words, for failure messages.
    std::string Describe();

    // The bytes of the camera's stream from `at` (counted from the upload's
    // start) for `count` bytes never reach the host.
    void LoseBytes(std::size_t at, std::size_t count);
    // Back to power-on: closed, empty, no losses planned.
    void Reset();

private:
    void Pull();  // camera -> ring, lock held

    FlashCamera& camera_;
    std::mutex mu_;  // guards everything below
    bool open_ = false;
    std::size_t transfer_ = kTransferBytes;
    std::vector<std::uint8_t> ring_;
    std::size_t pulled_ = 0;       // bytes of the stream taken from the camera
    std::size_t flushLeft_ = 0;    // ring bytes the trigger asked for
    bool flushAsked_ = false;      // a trigger not yet looked at
    int flushes_ = 0;
    std::function<void()> wake_;
    std::vector<std::size_t> gaps_;  // ring positions that follow lost bytes, in order
    bool inFlight_ = false;
    std::size_t loseAt_ = SIZE_MAX;
    std::size_t loseCount_ = 0;
};

// The bulk pipe of the process's simulated bridge, over SimFlashCamera().
BridgeBulkPipe& SimBulkPipe();

}  // namespace devices
