// The simulated wireless camera bridge on its USB side: what the bridge
// shows a host (descriptors with eight alternate settings), how it answers
// control requests (the vendor requests that reach its registers, its page
// registers, its serial bus and the sensor or TV decoder behind it), and
// what it sends on its pipes (isochronous packets carrying frames, a sync
// byte per packet, 8-byte device events on the interrupt pipe).
//
// It knows nothing of a host stack: a simulated USB host controller (or a
// test) calls it for every transfer and schedules the packets itself. One
// object per plugged-in camera; every call may come from any thread.
//
// Pipes, the same four in every alternate setting:
//   0  interrupt IN  0x81, 8 bytes          device events
//   1  isochronous IN 0x82                   frames; the packet size grows
//                                             with the alternate setting
//                                             (0 in setting 0)
//   2  isochronous IN 0x83, 1 byte (or bulk IN, by option)   sync (or
//                                             frames, QueueBulkFrame)
//   3  bulk OUT 0x04, 64 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devices {

using Bytes = std::vector<std::uint8_t>;

// The friendly name every device and driver of this camera shows.
inline constexpr const char* kWirelessCameraName = "usbqn740 Wireless Camera";

struct SetupPacket {
    std::uint8_t requestType = 0;  // bit 7: device to host; bits 5-6: 2 = vendor
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool In() const { return (requestType & 0x80) != 0; }
    friend bool operator==(const SetupPacket&, const SetupPacket&) = default;
};

enum class ControlOutcome {
    Done,      // answered (data in, or data accepted)
    Stall,     // the bridge refused the request
    NoAnswer,  // the bridge never answers: the transfer stays pending
};

struct ControlRecord {
    SetupPacket setup;
    Bytes data;  // what went out, or what came back
    ControlOutcome outcome = ControlOutcome::Done;
};

// One write to a register, as the bridge saw it.
struct RegisterWrite {
    enum class Space { Bridge, Page25, Page26, PageA0, Page4A, Wide, Sensor };
    Space space;
    std::uint16_t address;
    std::uint16_t value;
    std::uint8_t busAddress = 0;  // Sensor: the device's bus address
    friend bool operator==(const RegisterWrite&, const RegisterWrite&) = default;
};

// Something on the bridge's serial bus that answers at one bus address: an
// image sensor or a TV decoder. Registers are 16-bit or 8-bit wide.
class BusDevice {
public:
    virtual ~BusDevice() = default;
    virtual std::uint8_t Address() const = 0;
    // A transfer of `wide` (16-bit) or 8-bit width; false when the device
    // does not answer (the bus stays busy).
    virtual bool Read(std::uint8_t reg, bool wide, std::uint16_t& value) = 0;
    virtual bool Write(std::uint8_t reg, bool wide, std::uint16_t value) = 0;
};

// A register file at one bus address: 16-bit registers (an 8-bit transfer
// gives the high byte, the first on the wire) or 8-bit ones (a 16-bit
// transfer gives the register and the next).
class RegisterBusDevice : public BusDevice {
public:
    RegisterBusDevice(std::uint8_t address, bool wideRegisters);
    std::uint8_t Address() const override { return address_; }
    bool Read(std::uint8_t reg, bool wide, std::uint16_t& value) override;
    bool Write(std::uint8_t reg, bool wide, std::uint16_t value) override;

    void Set(std::uint8_t reg, std::uint16_t value);
    std::uint16_t Get(std::uint8_t reg) const;

private:
    mutable std::mutex mu_;  // guards registers_
    std::uint8_t address_;
    bool wide_;
    std::uint16_t registers_[256] = {};
};

struct IsoPacket {
    Bytes data;
    bool error = false;  // the packet's status is an error (its data are not used)
};

struct WirelessBridgeOptions {
    std::uint16_t vendorId = 0x3274;
    std::uint16_t productId = 0x0740;
    // The answer to vendor request 0xAC: a value, or a stall when empty.
    std::optional<std::uint8_t> transferModeAnswer = 0;
    // Pipe 2: an isochronous IN sync pipe (true) or a bulk IN pipe.
    bool syncPipeIsochronous = true;
    // Where a raw picture starts in a frame (bridge register 0xBFCF).
    std::uint8_t rawDataOffset = 4;
};

// The isochronous packet size of the frame pipe in each alternate setting.
inline constexpr std::uint16_t kIsoPacketSize[8] = {0, 128, 256, 384, 512, 640, 896, 1023};

class WirelessBridge {
public:
    explicit WirelessBridge(WirelessBridgeOptions options = {});
    ~WirelessBridge();
    WirelessBridge(const WirelessBridge&) = delete;
    WirelessBridge& operator=(const WirelessBridge&) = delete;

    const WirelessBridgeOptions& Options() const { return options_; }

    // ---- descriptors ----
    Bytes DeviceDescriptor() const;       // 18 bytes
    Bytes ConfigurationDescriptor() const;  // the whole configuration (wTotalLength > 64)
    // The host selected an alternate setting (0-7) of interface 0.
    void SetAlternateSetting(int setting);
    int AlternateSetting() const;

    // ---- endpoint 0 ----
    // A vendor request: for an IN request `data` gets the answer (at most
    // setup.length bytes); for an OUT request it holds what was sent.
    ControlOutcome VendorRequest(const SetupPacket& setup, Bytes& data);
    // Every vendor request so far, in order.
    std::vector<ControlRecord> ControlLog() const;
    // A test's override: return an outcome to answer a request that way
    // instead (nothing is done), or nothing to let the bridge answer.
    using ControlFault = std::function<std::optional<ControlOutcome>(const SetupPacket&)>;
    void SetControlFault(ControlFault fault);

    // ---- registers ----
    std::uint8_t BridgeRegister(std::uint16_t address) const;
    void SetBridgeRegister(std::uint16_t address, std::uint8_t value);  // no log
    std::uint8_t PageRegister(std::uint8_t page, std::uint16_t address) const;  // 0x25, 0x26, 0xA0, 0x4A
    void SetPageRegister(std::uint8_t page, std::uint16_t address, std::uint8_t value);
    std::uint16_t WideRegister(std::uint16_t address) const;
    // The three 3-byte bridge control values (read with 0x8A, 0x8C, 0x8B).
    void SetControlBytes(std::uint8_t readRequest, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);
    Bytes ControlBytes(std::uint8_t readRequest) const;
    // The register writes the bridge saw (bridge, pages, 16-bit space and
    // the serial bus), in order; TakeWrites empties the log.
    std::vector<RegisterWrite> Writes() const;
    std::vector<RegisterWrite> TakeWrites();
    // The byte an IN raw request (item 4 of the custom set) answers.
    void SetRawRequestAnswer(std::uint8_t value);

    // ---- serial bus ----
    // Attaches a device to the bus (replacing one at the same address); the
    // bridge keeps it alive.
    void AttachBusDevice(std::shared_ptr<BusDevice> device);
    void DetachBusDevices();
    // The bus never reports ready (status register bit 1 stays clear).
    void SetBusReady(bool ready);

    // ---- isochronous frames (pipe 1) ----
    // Queues a frame as the bridge sends it: cut into packets of the
    // setting's size as the host asks for them. A packet inside a frame
    // never begins FF D8 (that marks a frame's start): such a cut moves one
    // byte earlier.
    void QueueFrame(Bytes frame);
    // Queues one packet as it is (for empty, short, erroneous packets).
    void QueuePacket(IsoPacket packet);
    // When nothing is queued, `source(n)` makes frame n, one frame every
    // `intervalMs` milliseconds of bus time at most (the next one starts
    // once the last is sent and the interval has passed). Empty: none.
    using FrameSource = std::function<Bytes(std::uint64_t frameIndex)>;
    void SetFrameSource(FrameSource source, std::uint32_t intervalMs);
    // The next packet of pipe `pipe` (1 frames, 2 sync) in USB frame
    // `busFrame` (milliseconds), at most `maxPacket` bytes; an empty packet
    // when there is nothing to send.
    IsoPacket NextIsoPacket(int pipe, std::uint64_t busFrame, std::size_t maxPacket);
    // Frames queued or in progress, and frames fully sent so far.
    std::size_t QueuedItems() const;
    std::uint64_t FramesSent() const;

    // A raw frame in the bridge's layout: FF D8, filler up to the raw data
    // offset, then the picture.
    Bytes RawFrame(const Bytes& picture) const;

    // ---- frames on a bulk IN pipe (pipe 2 when it is one) ----
    // A bridge whose frames go out on its bulk IN pipe: each frame in
    // packets of the pipe's 64 bytes, its end a short packet (a zero-length
    // one when the frame is a whole number of packets and the host's read
    // had room for more).
    static constexpr std::size_t kBulkPacketSize = 64;
    void QueueBulkFrame(Bytes frame);
    // What the pipe sends a read that can take `maxLength` more bytes: whole
    // packets up to that, ending at the frame's end; nothing while no frame
    // is queued (the read waits).
    std::optional<Bytes> NextBulkIn(std::size_t maxLength);
    // Frames queued or in progress on the bulk pipe.
    std::size_t QueuedBulkFrames() const;

    // ---- interrupt pipe (0) and bulk pipe (3) ----
    // Queues an 8-byte device event; the interrupt read completes with it.
    void QueueDeviceEvent(Bytes event);
    // The next device event, or nothing (the read stays pending).
    std::optional<Bytes> NextDeviceEvent(std::size_t maxLength);
    void BulkOut(const Bytes& data);
    std::vector<Bytes> BulkOutLog() const;

    // ---- still button ----
    // Presses the button: register 0xBFFF reads 1 until the driver clears it.
    void PressStillButton();

private:
    struct QueueItem {
        Bytes bytes;
        std::size_t position = 0;
        bool frame = false;  // cut into packets; else one packet
        bool error = false;
    };

    std::uint8_t ReadBridgeLocked(std::uint16_t address);
    void WriteBridgeLocked(std::uint16_t address, std::uint8_t value, bool log);
    void RunBusCommandLocked(std::uint8_t command);
    std::uint8_t* PageLocked(std::uint8_t page);
    ControlOutcome AnswerLocked(const SetupPacket& setup, Bytes& data);

    const WirelessBridgeOptions options_;
    mutable std::mutex mu_;  // guards everything below
    int alternateSetting_ = 0;
    std::vector<std::uint8_t> bridge_;  // 64 KiB
    std::vector<std::uint8_t> page25_, page26_, pageA0_, page4A_;
    std::vector<std::uint16_t> wide_;
    std::uint8_t controlBytes_[3][3] = {};  // 0x8A, 0x8C, 0x8B
    std::uint8_t rawAnswer_ = 0;
    std::vector<ControlRecord> controlLog_;
    std::vector<RegisterWrite> writes_;
    ControlFault fault_;
    std::vector<std::shared_ptr<BusDevice>> bus_;
    bool busReady_ = true;
    std::deque<QueueItem> iso_;
    FrameSource source_;
    std::uint32_t sourceIntervalMs_ = 0;
    std::uint64_t sourceFrames_ = 0;
    std::optional<std::uint64_t> lastSourceStart_;
    std::uint64_t framesSent_ = 0;
    std::deque<QueueItem> bulkFrames_;
    bool bulkZeroLengthPacket_ = false;  // a frame ended on a packet's edge: its end is still to be sent
    std::deque<Bytes> events_;
    std::vector<Bytes> bulkOut_;
};

}  // namespace devices
