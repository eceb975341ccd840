/*
 * Simulates a USB video bridge: its descriptors, its registers, the serial bus behind them, and
 * its data pipes. Control requests enter through VendorRequest and end up in plain register
 * arrays; a write to the bus command register also runs a transfer with an attached device. On the
 * other side a test queues frames, packets and events, and the host side draws them out one read
 * at a time. The mutex mu_ guards this shared state, and methods whose names end in Locked expect
 * the caller to hold it already. Requests, register writes and bulk output are logged so that a
 * test can check them afterwards.
 */
#include "devices/wireless_bridge.h"

#include <algorithm>
#include <utility>

namespace devices {

namespace {

// Bridge registers of the serial bus.
constexpr std::uint16_t kBusWidth = 0xB334;
constexpr std::uint16_t kBusAddress = 0xB335;
// Two-byte writes use this register and the next one; a one-byte write takes its value from this
// one alone.
constexpr std::uint16_t kBusWriteHigh = 0xB336;
constexpr std::uint16_t kBusWriteLow = 0xB337;
// Writing here starts the transfer, so address, width, register and data must be set beforehand.
constexpr std::uint16_t kBusCommand = 0xB339;
constexpr std::uint16_t kBusRegister = 0xB33A;
constexpr std::uint16_t kBusBusy = 0xB33B;
constexpr std::uint16_t kBusReadHigh = 0xB33C;
constexpr std::uint16_t kBusReadLow = 0xB33D;
// Reads of this address are answered from the ready flag and not from the stored byte.
constexpr std::uint16_t kBusStatus = 0xB33F;
constexpr std::uint16_t kRawDataOffset = 0xBFCF;
constexpr std::uint16_t kStillButton = 0xBFFF;

constexpr std::uint8_t kVendorRequest = 0x40;  // bits 5-6 of the request type

// Low byte first, as USB descriptors need it.
void Put16(Bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Endpoint(Bytes& out, std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket, std::uint8_t interval)
{
    // 7 is the length of an endpoint descriptor and 5 its type.
    out.insert(out.end(), {7, 5, address, attributes});
    Put16(out, maxPacket);
    out.push_back(interval);
}

// Maps a read request and its matching write request to the same three stored bytes: 0x8A with
// 0x87, 0x8C with 0x89, 0x8B with 0x88. Other requests give -1, which must not be used as an
// index.
int ControlIndex(std::uint8_t request)
{
    switch (request) {
    case 0x8A:
    case 0x87:
        return 0;
    case 0x8C:
    case 0x89:
        return 1;
    case 0x8B:
    case 0x88:
        return 2;
    default:
        return -1;
    }
}

}  // namespace

// ---- RegisterBusDevice ----

RegisterBusDevice::RegisterBusDevice(std::uint8_t address, bool wideRegisters) : address_(address), wide_(wideRegisters)
{
}

bool RegisterBusDevice::Read(std::uint8_t reg, bool wide, std::uint16_t& value)
{
    std::lock_guard lock(mu_);
    if (wide_) {
        value = wide ? registers_[reg] : static_cast<std::uint16_t>(registers_[reg] >> 8);
    } else {
        // A device with 8-bit registers answers a two-byte read from two neighbours, high byte
        // first: 0x12 and 0x34 read as 0x1234. The cast makes register 0xFF continue at 0.
        const std::uint8_t next = static_cast<std::uint8_t>(reg + 1);
        value = wide ? static_cast<std::uint16_t>((registers_[reg] & 0xFF) << 8 | (registers_[next] & 0xFF))
                     : static_cast<std::uint16_t>(registers_[reg] & 0xFF);
    }
    return true;
}

bool RegisterBusDevice::Write(std::uint8_t reg, bool wide, std::uint16_t value)
{
    std::lock_guard lock(mu_);
    if (wide_) {
        registers_[reg] = wide ? value : static_cast<std::uint16_t>(value & 0xFF);
    } else if (wide) {
        registers_[reg] = static_cast<std::uint16_t>(value >> 8);
        // Second half of the same split that Read joins again, with the same wrap from 0xFF to 0.
        registers_[static_cast<std::uint8_t>(reg + 1)] = static_cast<std::uint16_t>(value & 0xFF);
    } else {
        registers_[reg] = static_cast<std::uint16_t>(value & 0xFF);
    }
    return true;
}

void RegisterBusDevice::Set(std::uint8_t reg, std::uint16_t value)
{
    std::lock_guard lock(mu_);
    // Keeps the rule that a device with 8-bit registers holds nothing above 0xFF.
    registers_[reg] = wide_ ? value : static_cast<std::uint16_t>(value & 0xFF);
}

std::uint16_t RegisterBusDevice::Get(std::uint8_t reg) const
{
    std::lock_guard lock(mu_);
    return registers_[reg];
}

// ---- WirelessBridge ----

WirelessBridge::WirelessBridge(WirelessBridgeOptions options)
    : options_(options),
      bridge_(0x10000, 0),
      page25_(0x10000, 0),
      page26_(0x10000, 0),
      pageA0_(0x10000, 0),
      page4A_(0x10000, 0),
      wide_(0x10000, 0)
{
    // Stored directly, so it does not show up in the write log. Each array has 0x10000 entries, so
    // a 16-bit address needs no range check.
    bridge_[kRawDataOffset] = options_.rawDataOffset;
}

WirelessBridge::~WirelessBridge() = default;

Bytes WirelessBridge::DeviceDescriptor() const
{
    Bytes d = {18, 1};
    Put16(d, 0x0110);                   // USB 1.1
    d.insert(d.end(), {0xFF, 0xFF, 0xFF, 8});  // vendor class; endpoint 0 of 8 bytes
    Put16(d, options_.vendorId);
    Put16(d, options_.productId);
    Put16(d, 0x0100);
    d.insert(d.end(), {1, 2, 0, 1});  // strings: maker, product, none; one configuration
    return d;
}

Bytes WirelessBridge::ConfigurationDescriptor() const
{
    // The alternate settings are built first because the header in front of them carries the total
    // length.
    Bytes body;
    for (std::uint8_t setting = 0; setting < 8; ++setting) {
        body.insert(body.end(), {9, 4, 0, setting, 4, 0xFF, 0xFF, 0xFF, 0});
        Endpoint(body, 0x81, 3, 8, 10);                       // interrupt IN
        // The isochronous packet size is what tells the eight settings apart for the frame pipe;
        // the host picks bandwidth by choosing a setting.
        Endpoint(body, 0x82, 1, kIsoPacketSize[setting], 1);  // isochronous IN, frames
        if (options_.syncPipeIsochronous) {
            // Setting 0 gives the sync pipe a packet size of 0, so it reserves no bandwidth.
            Endpoint(body, 0x83, 1, setting == 0 ? 0 : 1, 1);  // isochronous IN, sync
        } else {
            Endpoint(body, 0x83, 2, 64, 0);  // bulk IN
        }
        Endpoint(body, 0x04, 2, 64, 0);  // bulk OUT
    }
    Bytes c = {9, 2};
    // Each setting takes 9 bytes plus four endpoints of 7, which is 37; eight of them and this
    // 9-byte header make 305, written as 0x31, 0x01.
    Put16(c, static_cast<std::uint16_t>(9 + body.size()));
    c.insert(c.end(), {1, 1, 0, 0x80, 0xFA});
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

void WirelessBridge::SetAlternateSetting(int setting)
{
    std::lock_guard lock(mu_);
    // Out-of-range settings move to the nearest end, which keeps the value among the eight
    // settings described to the host.
    alternateSetting_ = std::clamp(setting, 0, 7);
}

int WirelessBridge::AlternateSetting() const
{
    std::lock_guard lock(mu_);
    return alternateSetting_;
}

// ---- endpoint 0 ----

ControlOutcome WirelessBridge::VendorRequest(const SetupPacket& setup, Bytes& data)
{
    std::lock_guard lock(mu_);
    ControlOutcome outcome;
    std::optional<ControlOutcome> forced;
    // The fault sees the request first and may answer in its place or return nothing to let it
    // through. It runs with mu_ held, so calling back into the bridge's locking methods would lock
    // it a second time.
    if (fault_) forced = fault_(setup);
    if (forced) {
        outcome = *forced;
        // A forced answer leaves the registers untouched, and a read must not hand back what was
        // in the buffer before.
        if (setup.In()) data.clear();
    } else {
        outcome = AnswerLocked(setup, data);
    }
    // Logged after the answer, so the record of a read holds the bytes returned. Stalled and
    // forced requests are logged too.
    controlLog_.push_back({setup, data, outcome});
    return outcome;
}

ControlOutcome WirelessBridge::AnswerLocked(const SetupPacket& setup, Bytes& data)
{
    // Bits 5 and 6 tell standard, class and vendor requests apart; only vendor ones are handled
    // here.
    if ((setup.requestType & 0x60) != kVendorRequest) return ControlOutcome::Stall;
    const auto answer = [&](Bytes bytes) {
        // A device may send less than the host asked for but not more.
        if (bytes.size() > setup.length) bytes.resize(setup.length);
        data = std::move(bytes);
        return ControlOutcome::Done;
    };
    // The two halves of the value field: page requests carry the page number in the high byte, and
    // writes carry the data in the low one.
    const std::uint8_t low = static_cast<std::uint8_t>(setup.value);
    const std::uint8_t page = static_cast<std::uint8_t>(setup.value >> 8);

    if (setup.In()) {
        switch (setup.request) {
        case 0xAC:
            if (!options_.transferModeAnswer) return ControlOutcome::Stall;
            return answer({*options_.transferModeAnswer});
        case 0xA1:
            return answer({ReadBridgeLocked(setup.index)});
        case 0xA5:
            // Reads split the pages between two requests, 0xA5 for 0x25 and 0x26, 0xA6 for 0xA0
            // and 0x4A, while the write request 0xA5 takes all four. The check also ensures that
            // PageLocked does not return null below.
            if (page != 0x25 && page != 0x26) return ControlOutcome::Stall;
            return answer({PageLocked(page)[setup.index]});
        case 0xA6:
            if (page != 0xA0 && page != 0x4A) return ControlOutcome::Stall;
            return answer({PageLocked(page)[setup.index]});
        case 0xAA: {
            const std::uint16_t v = wide_[setup.index];
            return answer({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
        }
        case 0x8A:
        case 0x8C:
        case 0x8B: {
            const auto& b = controlBytes_[ControlIndex(setup.request)];
            return answer({b[0], b[1], b[2]});
        }
        case 4:
        case 5:
        // The direction decides what 0x87 means: as a read it gives the raw answer, as a write it
        // stores control bytes.
        case 0x87:
            return answer({rawAnswer_});
        default:
            return ControlOutcome::Stall;
        }
    }

    switch (setup.request) {
    case 0xA0:
        // May do more than store: at the bus command register the whole transfer runs before this
        // request returns.
        WriteBridgeLocked(setup.index, low, true);
        return ControlOutcome::Done;
    case 0xA5: {
        std::uint8_t* registers = PageLocked(page);
        if (registers == nullptr) return ControlOutcome::Stall;
        registers[setup.index] = low;
        // The last branch can only be page 0x4A, since an unknown page has already stalled.
        const auto space = page == 0x25   ? RegisterWrite::Space::Page25
                           : page == 0x26 ? RegisterWrite::Space::Page26
                           : page == 0xA0 ? RegisterWrite::Space::PageA0
                                          : RegisterWrite::Space::Page4A;
        writes_.push_back({space, setup.index, low});
        return ControlOutcome::Done;
    }
    case 0xA9:
        wide_[setup.index] = setup.value;
        writes_.push_back({RegisterWrite::Space::Wide, setup.index, setup.value});
        return ControlOutcome::Done;
    case 0x87:
    case 0x89:
    case 0x88: {
        auto& b = controlBytes_[ControlIndex(setup.request)];
        // Value 0x0011 with index 0x3322 is stored as 0x11, 0x22, 0x33; the high byte of the value
        // is dropped.
        b[0] = low;
        b[1] = static_cast<std::uint8_t>(setup.index);
        b[2] = static_cast<std::uint8_t>(setup.index >> 8);
        return ControlOutcome::Done;
    }
    case 1:
    case 2:
    case 3:
    case 6:
    case 0x80:
    case 0xA8:
        // Accepted without any effect on the registers; only the control log shows them.
        return ControlOutcome::Done;
    default:
        return ControlOutcome::Stall;
    }
}

std::vector<ControlRecord> WirelessBridge::ControlLog() const
{
    std::lock_guard lock(mu_);
    return controlLog_;
}

void WirelessBridge::SetControlFault(ControlFault fault)
{
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
}

// ---- registers ----

std::uint8_t* WirelessBridge::PageLocked(std::uint8_t page)
{
    switch (page) {
    case 0x25:
        return page25_.data();
    case 0x26:
        return page26_.data();
    case 0xA0:
        return pageA0_.data();
    case 0x4A:
        return page4A_.data();
    default:
        return nullptr;
    }
}

std::uint8_t WirelessBridge::ReadBridgeLocked(std::uint16_t address)
{
    // Must match BridgeRegister, so that a test sees what the host would read.
    if (address == kBusStatus) return busReady_ ? 0x02 : 0x00;
    return bridge_[address];
}

void WirelessBridge::WriteBridgeLocked(std::uint16_t address, std::uint8_t value, bool log)
{
    // The command is stored and logged before it runs, so in the write log it comes ahead of the
    // device write it causes.
    bridge_[address] = value;
    if (log) writes_.push_back({RegisterWrite::Space::Bridge, address, value});
    if (address == kBusCommand) RunBusCommandLocked(value);
}

void WirelessBridge::RunBusCommandLocked(std::uint8_t command)
{
    const std::uint8_t address = bridge_[kBusAddress];
    const bool wide = bridge_[kBusWidth] == 2;
    const std::uint8_t reg = bridge_[kBusRegister];
    BusDevice* device = nullptr;
    // Addresses are unique when devices are attached, as AttachBusDevice removes an older one
    // first.
    for (const auto& d : bus_) {
        if (d->Address() == address) device = d.get();
    }
    bool answered = false;
    // Command 2 reads and command 1 writes. Any other value, or an address without a device,
    // leaves answered false and so sets the busy register.
    if (device != nullptr && command == 2) {
        std::uint16_t value = 0;
        answered = device->Read(reg, wide, value);
        if (answered) {
            // A one-byte result is put in both read registers, while 0x1234 is split into 0x12 and
            // 0x34. After a failed read both keep their old contents.
            bridge_[kBusReadHigh] = static_cast<std::uint8_t>(wide ? value >> 8 : value);
            bridge_[kBusReadLow] = static_cast<std::uint8_t>(value);
        }
    } else if (device != nullptr && command == 1) {
        const std::uint16_t value =
            wide ? static_cast<std::uint16_t>(bridge_[kBusWriteHigh] << 8 | bridge_[kBusWriteLow]) : bridge_[kBusWriteHigh];
        answered = device->Write(reg, wide, value);
        // Only writes the device accepted are logged. This is also the one kind of record that is
        // given a bus address here.
        if (answered) writes_.push_back({RegisterWrite::Space::Sensor, reg, value, address});
    }
    // Nobody at the address: the bus stays busy.
    bridge_[kBusBusy] = answered ? 0 : 1;
}

std::uint8_t WirelessBridge::BridgeRegister(std::uint16_t address) const
{
    std::lock_guard lock(mu_);
    if (address == kBusStatus) return busReady_ ? 0x02 : 0x00;
    return bridge_[address];
}

void WirelessBridge::SetBridgeRegister(std::uint16_t address, std::uint8_t value)
{
    std::lock_guard lock(mu_);
    // Bypasses the log and starts no bus transfer, even at the command register. A value stored at
    // the bus status address is never seen by a read.
    bridge_[address] = value;
}

std::uint8_t WirelessBridge::PageRegister(std::uint8_t page, std::uint16_t address) const
{
    std::lock_guard lock(mu_);
    // PageLocked is not const because it hands out writable storage; here the pointer is only
    // read, so the bridge does not change.
    std::uint8_t* registers = const_cast<WirelessBridge*>(this)->PageLocked(page);
    return registers == nullptr ? 0 : registers[address];
}

void WirelessBridge::SetPageRegister(std::uint8_t page, std::uint16_t address, std::uint8_t value)
{
    std::lock_guard lock(mu_);
    if (std::uint8_t* registers = PageLocked(page)) registers[address] = value;
}

std::uint16_t WirelessBridge::WideRegister(std::uint16_t address) const
{
    std::lock_guard lock(mu_);
    return wide_[address];
}

void WirelessBridge::SetControlBytes(std::uint8_t readRequest, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2)
{
    std::lock_guard lock(mu_);
    // The write request of a pair works as well, since both map to the same slot. Other requests
    // are ignored.
    const int i = ControlIndex(readRequest);
    if (i < 0) return;
    controlBytes_[i][0] = b0;
    controlBytes_[i][1] = b1;
    controlBytes_[i][2] = b2;
}

Bytes WirelessBridge::ControlBytes(std::uint8_t readRequest) const
{
    std::lock_guard lock(mu_);
    const int i = ControlIndex(readRequest);
    if (i < 0) return {};
    return {controlBytes_[i][0], controlBytes_[i][1], controlBytes_[i][2]};
}

std::vector<RegisterWrite> WirelessBridge::Writes() const
{
    std::lock_guard lock(mu_);
    return writes_;
}

std::vector<RegisterWrite> WirelessBridge::TakeWrites()
{
    std::lock_guard lock(mu_);
    // Copying and emptying happen under one lock, so no write can fall between them and be lost.
    return std::exchange(writes_, {});
}

void WirelessBridge::SetRawRequestAnswer(std::uint8_t value)
{
    std::lock_guard lock(mu_);
    rawAnswer_ = value;
}

// ---- serial bus ----

void WirelessBridge::AttachBusDevice(std::shared_ptr<BusDevice> device)
{
    std::lock_guard lock(mu_);
    // A new device takes the place of one at the same address. This has to run before the move
    // below, which empties the pointer the comparison uses.
    std::erase_if(bus_, [&](const auto& d) { return d->Address() == device->Address(); });
    bus_.push_back(std::move(device));
}

void WirelessBridge::DetachBusDevices()
{
    std::lock_guard lock(mu_);
    bus_.clear();
}

void WirelessBridge::SetBusReady(bool ready)
{
    std::lock_guard lock(mu_);
    // Changes only what the status register reports; a transfer is carried out either way.
    busReady_ = ready;
}

// ---- isochronous frames ----

void WirelessBridge::QueueFrame(Bytes frame)
{
    std::lock_guard lock(mu_);
    // The flags mark a whole frame without an error. NextIsoPacket cuts it into packets and keeps
    // its place in the position field.
    iso_.push_back({std::move(frame), 0, true, false});
}

void WirelessBridge::QueuePacket(IsoPacket packet)
{
    std::lock_guard lock(mu_);
    // Sent in one piece with its own error flag, whatever packet size the host asks for.
    iso_.push_back({std::move(packet.data), 0, false, packet.error});
}

void WirelessBridge::SetFrameSource(FrameSource source, std::uint32_t intervalMs)
{
    std::lock_guard lock(mu_);
    source_ = std::move(source);
    sourceIntervalMs_ = intervalMs;
    // Forgetting the last start lets a new source deliver at the next poll with an empty queue,
    // without waiting out the interval.
    lastSourceStart_.reset();
}

// Gives what the device sends on one isochronous pipe in one bus frame. An empty packet means
// there was nothing to send.
IsoPacket WirelessBridge::NextIsoPacket(int pipe, std::uint64_t busFrame, std::size_t maxPacket)
{
    std::lock_guard lock(mu_);
    if (pipe == 2) return {Bytes(std::min<std::size_t>(maxPacket, 1), 0), false};
    if (pipe != 1 || maxPacket == 0) return {};
    // The source is asked only when the queue is empty, so queued items go first and frames do not
    // pile up. The interval is added straight to the bus frame number, one frame per millisecond:
    // at 33, a frame begun at 100 is followed by one at 133 or later. The source runs with mu_
    // held.
    if (iso_.empty() && source_ && (!lastSourceStart_ || busFrame >= *lastSourceStart_ + sourceIntervalMs_)) {
        lastSourceStart_ = busFrame;
        iso_.push_back({source_(sourceFrames_++), 0, true, false});
    }
    if (iso_.empty()) return {};
    QueueItem& item = iso_.front();
    if (!item.frame) {
        // The contents are moved out before the pop, because item refers to the queue's front and
        // dies with it.
        IsoPacket packet{std::move(item.bytes), item.error};
        iso_.pop_front();
        return packet;
    }
    const std::size_t remaining = item.bytes.size() - item.position;
    std::size_t n = std::min(maxPacket, remaining);
    // Where the next packet would start. If 0xFF 0xD8 lies there, this packet gives up one byte:
    // with the marker at offset 512 and 512-byte packets, 511 bytes go out and the next packet
    // starts one byte ahead of the marker. A packet of one byte is not shortened, or the frame
    // would never advance.
    const std::size_t end = item.position + n;
    // The next packet must not look like a frame's start.
    if (n > 1 && end + 1 < item.bytes.size() && item.bytes[end] == 0xFF && item.bytes[end + 1] == 0xD8) --n;
    IsoPacket packet{Bytes(item.bytes.begin() + static_cast<std::ptrdiff_t>(item.position),
                           item.bytes.begin() + static_cast<std::ptrdiff_t>(item.position + n)),
                     false};
    item.position += n;
    if (item.position >= item.bytes.size()) {
        iso_.pop_front();
        // Counts whole frames once their last byte is handed out; items from QueuePacket are left
        // out.
        ++framesSent_;
    }
    return packet;
}

std::size_t WirelessBridge::QueuedItems() const
{
    std::lock_guard lock(mu_);
    // A frame that is partly sent still counts as one item.
    return iso_.size();
}

std::uint64_t WirelessBridge::FramesSent() const
{
    std::lock_guard lock(mu_);
    return framesSent_;
}

Bytes WirelessBridge::RawFrame(const Bytes& picture) const
{
    // At least 2, so that the start marker fits even when the configured offset is smaller. The
    // bytes between the marker and the picture are 0.
    const std::size_t offset = std::max<std::size_t>(options_.rawDataOffset, 2);
    Bytes frame(offset, 0);
    frame[0] = 0xFF;
    frame[1] = 0xD8;
    frame.insert(frame.end(), picture.begin(), picture.end());
    return frame;
}

// ---- frames on the bulk IN pipe ----

void WirelessBridge::QueueBulkFrame(Bytes frame)
{
    std::lock_guard lock(mu_);
    bulkFrames_.push_back({std::move(frame), 0, true, false});
}

// Answers one bulk read. No value means that nothing is waiting, while an empty result is a
// zero-length packet that ends a read.
std::optional<Bytes> WirelessBridge::NextBulkIn(std::size_t maxLength)
{
    std::lock_guard lock(mu_);
    // Belongs to the frame sent last, so it has to go out before the next frame begins.
    if (bulkZeroLengthPacket_) {
        bulkZeroLengthPacket_ = false;
        return Bytes{};
    }
    if (bulkFrames_.empty()) return std::nullopt;
    QueueItem& item = bulkFrames_.front();
    // Whole packets, as many as the read takes (one, at least).
    std::size_t room = maxLength - maxLength % kBulkPacketSize;
    // A read shorter than one packet still gets as much as it can hold; otherwise the frame would
    // never move on.
    if (room == 0) room = std::min(maxLength, kBulkPacketSize);
    const std::size_t remaining = item.bytes.size() - item.position;
    const std::size_t n = std::min(room, remaining);
    Bytes sent(item.bytes.begin() + static_cast<std::ptrdiff_t>(item.position),
               item.bytes.begin() + static_cast<std::ptrdiff_t>(item.position + n));
    item.position += n;
    if (item.position >= item.bytes.size()) {
        bulkFrames_.pop_front();
        // A frame that ends on a full packet shows no short packet, so the host could not tell
        // that it is over. A read that was filled exactly is complete by itself and needs no extra
        // packet.
        if (n % kBulkPacketSize == 0 && n < maxLength) bulkZeroLengthPacket_ = true;
    }
    return sent;
}

std::size_t WirelessBridge::QueuedBulkFrames() const
{
    std::lock_guard lock(mu_);
    return bulkFrames_.size();
}

// ---- interrupt and bulk pipes ----

void WirelessBridge::QueueDeviceEvent(Bytes event)
{
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
}

std::optional<Bytes> WirelessBridge::NextDeviceEvent(std::size_t maxLength)
{
    std::lock_guard lock(mu_);
    if (events_.empty()) return std::nullopt;
    Bytes event = std::move(events_.front());
    events_.pop_front();
    // The rest of an event that does not fit is lost, not kept for the next read.
    if (event.size() > maxLength) event.resize(maxLength);
    return event;
}

void WirelessBridge::BulkOut(const Bytes& data)
{
    std::lock_guard lock(mu_);
    bulkOut_.push_back(data);
}

std::vector<Bytes> WirelessBridge::BulkOutLog() const
{
    std::lock_guard lock(mu_);
    return bulkOut_;
}

void WirelessBridge::PressStillButton()
{
    std::lock_guard lock(mu_);
    // Nothing here resets it: the button reads as pressed until the register is written again.
    bridge_[kStillButton] = 1;
}

}  // namespace devices
