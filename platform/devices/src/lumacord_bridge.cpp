/*
 * Simulates a USB video bridge as its host sees it: descriptors, register requests, isochronous
 * video and audio, and bulk data. ControlTransfer stores register writes, which also drive the I2C
 * bus and the attached flash camera. IsoIn has MakePacket read those registers for each USB frame
 * to decide what to send. Streaming therefore needs a configuration, an alternate setting with
 * bandwidth and the power bit first. mu_ guards the state; the bulk listener, the bulk source and
 * the clock timer are used after it is released.
 */
#include "devices/lumacord_bridge.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "devices/lumacord_encoder.h"
#include "win32/clock.h"

namespace devices::lumacord {

namespace {

constexpr std::size_t kSentFramesKept = 64;
constexpr std::size_t kRegisterLogKept = 200000;
constexpr std::uint8_t kWriteRequest = 0x42;  // host to device, vendor, endpoint
constexpr std::uint8_t kReadRequest = 0xC2;   // device to host, vendor, endpoint

// The configuration values of the 2204 family: 1 video, 2 with audio, 3 with
// bulk, 4 with both.
bool ConfigHasAudio(int value) { return value == 2 || value == 4; }
bool ConfigHasBulk(int value) { return value == 3 || value == 4; }

// The low byte sits at the lower register number.
std::uint16_t Le16(const std::array<std::uint8_t, kRegisterCount>& regs, int at)
{
    return static_cast<std::uint16_t>(regs[at] | regs[at + 1] << 8);
}

// A small hash for the scene's flicker: deterministic per frame and block.
std::uint32_t Mix(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

}  // namespace

struct Bridge::Impl {
    std::array<std::uint8_t, kRegisterCount> regs{};
    int configuration = 0;
    int alternate = 0;
    bool attached = true;
    bool bulkHalted = false;
    // The frame of the last packet made. Register requests carry no frame of their own, so the log
    // stamps them with this one.
    std::int64_t lastFrame = 0;
    std::deque<RegisterRequest> registerLog;
    int stallRequests = 0;
    bool neverReady = false;

    // I2C master
    int busyPolls = 0;
    int busyLeft = 0;
    bool i2cError = false;
    // Points to a device owned by i2c_.
    I2cDevice* i2cCurrent = nullptr;
    // True while a transaction is held open for a later request to continue.
    bool i2cOpen = false;
    std::vector<I2cTransaction> i2cLog;

    // video
    bool videoActive = false;
    bool sending = false;
    // The bytes of the frame now going out; frameOffset is how far it has got.
    std::vector<std::uint8_t> frame;
    std::size_t frameOffset = 0;
    // A double, so that a period such as 33.33 ms at 30 frames per second does not drift.
    double nextDue = 0;
    std::uint32_t frameNumber = 0;
    int framesSinceKey = 0;
    bool needKey = true;
    // The last compressed picture as a decoder would hold it. The next frame is compared with it
    // block by block.
    codectest::Picture reference;
    std::vector<std::uint8_t> flicker;  // per luma and chroma block: 0 or 1
    int flickerWidth = 0;
    int flickerHeight = 0;
    std::uint8_t sequence = 0;
    std::deque<SentFrame> sent;
    // Failures still to come per endpoint; a negative count fails packets until it is changed.
    std::map<std::uint8_t, int> failPackets;
    FrameDamage damage = FrameDamage::None;
    int damageCount = 0;
    bool videoStalled = false;
    bool stillButton = false;
    // How many blocks in a thousand change per frame when the quantiser register is 0.
    int detail = 200;
    std::uint32_t fieldsSinceStart = 0;  // frames since video started, for an interlaced camera

    // audio
    std::uint64_t audioSample = 0;
    std::vector<std::uint8_t> sentAudio;

    // the packets sent per isochronous endpoint, by frame
    struct SentPacket {
        std::int64_t frame = 0;
        std::vector<std::uint8_t> data;
        bool ok = true;
    };
    // Kept so that a frame already made can be read again with the same result.
    std::map<std::uint8_t, std::deque<SentPacket>> packets;
    std::map<std::uint8_t, std::int64_t> lastPacketFrame;

    // bulk
    std::deque<std::uint8_t> bulkQueue;
    // Unlike the packet failures, only a positive count has an effect here.
    int bulkFail = 0;
    std::shared_ptr<BulkSource> bulkSource;
    // Not owned. When set, BulkIn reads from it and ignores both the bulk source and the queue.
    FlashCamera* camera = nullptr;
    std::unique_ptr<win32::ClockTimer> cameraWatch;  // used without mu_ (it has its own lock)
};

Bridge::Bridge(const Options& options) : options_(options), impl_(std::make_unique<Impl>())
{
    // The listener is copied under the lock and called without it, so it can go straight on to
    // BulkIn.
    impl_->cameraWatch = std::make_unique<win32::ClockTimer>([this] {
        impl_->cameraWatch->Stop();  // once: the host's next read watches again
        std::function<void()> listener;
        {
            std::lock_guard lock(mu_);
            listener = bulkListener_;
        }
        if (listener) listener();
    });
}

Bridge::~Bridge()
{
    // Its callback tells the listener: it goes before anything it uses.
    impl_->cameraWatch.reset();
}

// ---- USB descriptors and requests ----

std::vector<std::uint8_t> Bridge::DeviceDescriptor() const
{
    // The standard 18-byte USB layout with two-byte fields low byte first, so 0x10, 0x01 reads as
    // USB 1.1. The last byte comes from the same list that ConfigurationDescriptor indexes, which
    // keeps the two in step.
    return {18,
            1,
            0x10,
            0x01,
            0xFF,
            0xFF,
            0xFF,
            8,
            static_cast<std::uint8_t>(options_.vendorId & 0xFF),
            static_cast<std::uint8_t>(options_.vendorId >> 8),
            static_cast<std::uint8_t>(options_.productId & 0xFF),
            static_cast<std::uint8_t>(options_.productId >> 8),
            0x00,
            0x01,
            0,
            0,
            0,
            static_cast<std::uint8_t>(ConfigurationCount())};
}

namespace {

// The configuration values a bridge offers, in order.
std::vector<int> ConfigValues(const Options& o)
{
    // The position in this list is the descriptor index, which can differ from the configuration
    // value: a bridge with bulk but no audio gives {1, 3}, so index 1 describes value 3.
    if (o.model == ChipModel::Generic) return {1};
    std::vector<int> values{1};
    if (o.audio) values.push_back(2);
    if (o.bulk) values.push_back(3);
    if (o.audio && o.bulk) values.push_back(4);
    return values;
}

}  // namespace

int Bridge::ConfigurationCount() const { return static_cast<int>(ConfigValues(options_).size()); }

// One interface with an alternate setting for each video packet size. An index out of range gives
// an empty result. With video alone, each alternate adds 9 + 7 + 7 = 23 bytes, so two alternates
// make 55 in all.
std::vector<std::uint8_t> Bridge::ConfigurationDescriptor(int index) const
{
    const std::vector<int> values = ConfigValues(options_);
    if (index < 0 || index >= static_cast<int>(values.size())) return {};
    const int value = values[static_cast<std::size_t>(index)];
    // The total length in bytes 2 and 3 stays zero until the whole descriptor has been built.
    std::vector<std::uint8_t> d = {9, 2, 0, 0, 1, static_cast<std::uint8_t>(value), 0, 0x80, 250};
    auto endpoint = [&d](std::uint8_t address, std::uint8_t attributes, std::uint16_t packet) {
        d.insert(d.end(), {7, 5, address, attributes, static_cast<std::uint8_t>(packet & 0xFF),
                           static_cast<std::uint8_t>(packet >> 8), 1});
    };
    for (std::size_t a = 0; a < options_.videoPacketSizes.size(); ++a) {
        const bool audio = ConfigHasAudio(value);
        const bool bulk = ConfigHasBulk(value);
        // The endpoint count is the two that are always there plus one for each true flag.
        d.insert(d.end(), {9, 4, 0, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(2 + audio + bulk), 0xFF, 0,
                           0, 0});
        endpoint(0x01, 0x00, 8);
        endpoint(0x82, 0x01, options_.videoPacketSizes[a]);
        // Alternate 0 without video bandwidth gives audio none either; MakePacket sends no audio
        // under the same condition.
        if (audio) endpoint(0x83, 0x01, options_.videoPacketSizes[a] == 0 && a == 0 ? 0 : options_.audioPacketSize);
        if (bulk) endpoint(0x84, 0x02, options_.bulkPacketSize);
    }
    d[2] = static_cast<std::uint8_t>(d.size() & 0xFF);
    d[3] = static_cast<std::uint8_t>(d.size() >> 8);
    return d;
}

// Value 0 takes the bridge out of its configuration. A value not on offer is refused and changes
// nothing; an accepted one also returns to alternate 0 and clears the bulk halt.
bool Bridge::SetConfiguration(int value)
{
    std::lock_guard lock(mu_);
    if (!impl_->attached) return false;
    if (value != 0) {
        const std::vector<int> values = ConfigValues(options_);
        if (std::find(values.begin(), values.end(), value) == values.end()) return false;
    }
    impl_->configuration = value;
    impl_->alternate = 0;
    impl_->bulkHalted = false;
    return true;
}

int Bridge::Configuration() const
{
    std::lock_guard lock(mu_);
    return impl_->configuration;
}

bool Bridge::SetInterface(int interface, int alternate)
{
    std::lock_guard lock(mu_);
    // An interface can be set only once a configuration has been chosen, and interface 0 is the
    // one there is.
    if (!impl_->attached || impl_->configuration == 0 || interface != 0) return false;
    if (alternate < 0 || alternate >= static_cast<int>(options_.videoPacketSizes.size())) return false;
    impl_->alternate = alternate;
    return true;
}

int Bridge::Alternate() const
{
    std::lock_guard lock(mu_);
    return impl_->alternate;
}

bool Bridge::SetEndpointHalt(std::uint8_t endpoint, bool halt)
{
    std::lock_guard lock(mu_);
    if (!impl_->attached) return false;
    // Other endpoints accept the request and keep no halt state.
    if (endpoint == 0x84) {
        impl_->bulkHalted = halt;
        // Halting the endpoint resets it: what the camera sent and the host
        // never fetched (the end of a stopped upload) is gone, so a host
        // that starts its pipe afresh gets only what is sent from then on.
        if (halt && impl_->camera != nullptr) {
            std::vector<std::uint8_t> stale(impl_->camera->BulkWaiting());
            impl_->camera->TakeBulk(stale.data(), stale.size());
        }
    }
    return true;
}

bool Bridge::Attached() const
{
    std::lock_guard lock(mu_);
    return impl_->attached;
}

// ---- registers ----

namespace {

bool IsPowered(const std::array<std::uint8_t, kRegisterCount>& regs) { return (regs[0] & 0x20) != 0; }

}  // namespace

bool Bridge::ControlTransfer(const Setup& setup, std::uint8_t* data)
{
    // Returns with mu_ released, which WatchCamera needs because it takes the lock itself.
    const bool done = Transfer(setup, data);
    // A write may have started the camera's upload.
    if (done && setup.requestType == kWriteRequest) WatchCamera();
    return done;
}

// Carries out one register request; false means the bridge stalled it or is detached. Refused
// requests are logged as stalled, but a detached bridge logs nothing.
bool Bridge::Transfer(const Setup& setup, std::uint8_t* data)
{
    std::lock_guard lock(mu_);
    Impl& s = *impl_;
    if (!s.attached) return false;
    const bool write = setup.requestType == kWriteRequest;
    const bool read = setup.requestType == kReadRequest;
    RegisterRequest logged;
    logged.frame = s.lastFrame;
    logged.write = write;
    logged.first = setup.index;
    auto log = [&](bool stalled) {
        logged.stalled = stalled;
        // The oldest entry goes first, so a long run cannot grow the log without bound.
        if (s.registerLog.size() >= kRegisterLogKept) s.registerLog.pop_front();
        s.registerLog.push_back(logged);
    };
    // A request moves at most eight bytes and must end within the registers; the loops below rely
    // on both.
    if ((!write && !read) || setup.request != kRegisterRequest || setup.value != 0 || setup.length > 8 ||
        setup.index + setup.length > kRegisterCount) {
        log(true);
        return false;
    }
    if (s.stallRequests > 0) {
        --s.stallRequests;
        // The bytes can be logged here because the length has passed the check above. A malformed
        // request is logged without them.
        if (write) logged.bytes.assign(data, data + setup.length);
        log(true);
        return false;
    }
    const int first = setup.index;
    const int n = setup.length;
    if (write) {
        logged.bytes.assign(data, data + n);
        // Read before the store, so the change from off to on can be seen afterwards.
        const bool wasPowered = IsPowered(s.regs);
        // The whole request is stored before anything acts on it, so one write of registers 8 to
        // 13 can bring address, control and data together.
        for (int i = 0; i < n; ++i) s.regs[first + i] = data[i];
        if (s.camera != nullptr) {
            for (int i = 0; i < n; ++i) {
                const int reg = first + i;
                if (reg == FlashCamera::kBulkControlRegister || reg == FlashCamera::kFlashCommandRegister) {
                    s.camera->WriteRegister(static_cast<BYTE>(reg), data[i]);
                }
            }
        }
        // Switching on restarts the frame numbers and makes the next compressed frame a key frame.
        // Writing the power bit again while it is set does neither.
        if (!wasPowered && IsPowered(s.regs)) {
            s.frameNumber = 0;
            s.needKey = true;
        }
        // Runs the I2C master, but only when this request wrote register 9. There the low three
        // bits are the byte count, 0x08 reads, 0x10 starts, 0x40 continues and 0x80 holds the bus.
        // Control 0x94 writes four bytes and holds; 0x52 then adds two and stops.
        if (first <= 9 && first + n > 9 && (s.regs[9] & 0x10) != 0) {
            // The go bit starts a transfer once the whole request is stored.
            const std::uint8_t control = s.regs[9];
            s.regs[9] = static_cast<std::uint8_t>(control & ~0x10);
            // Registers 10 to 13 are the data bytes, so a larger count is cut to four.
            const int count = std::min(control & 7, 4);
            const bool readBus = (control & 0x08) != 0;
            const bool cont = (control & 0x40) != 0;
            const bool hold = (control & 0x80) != 0;
            s.busyLeft = s.busyPolls;
            s.i2cError = false;
            if (!cont) {
                // A fresh start while a transaction is held open ends that one first.
                if (s.i2cOpen && s.i2cCurrent != nullptr) s.i2cCurrent->Stop();
                s.i2cOpen = false;
                I2cTransaction t;
                // The low bit of an I2C address byte is the direction, which comes from the
                // control register here, so the lookup uses the even address.
                t.address = static_cast<std::uint8_t>(s.regs[8] & 0xFE);
                t.read = readBus;
                auto it = i2c_.find(t.address);
                s.i2cCurrent = it == i2c_.end() ? nullptr : it->second.get();
                // An absent device and one that refuses the start look the same to the host: an
                // error, and a log entry marked both refused and stopped.
                if (s.i2cCurrent == nullptr || !s.i2cCurrent->Start(readBus)) {
                    t.nak = true;
                    t.stopped = true;
                    s.i2cLog.push_back(t);
                    s.i2cError = true;
                    s.i2cCurrent = nullptr;
                } else {
                    s.i2cOpen = true;
                    s.i2cLog.push_back(t);
                }
            } else if (!s.i2cOpen) {
                // Continuing needs an open transaction; without one no byte moves and the error is
                // set.
                s.i2cError = true;
            }
            if (s.i2cOpen && !s.i2cError) {
                I2cTransaction& t = s.i2cLog.back();
                for (int i = 0; i < count; ++i) {
                    if (readBus) {
                        s.regs[10 + i] = s.i2cCurrent->Read();
                        t.bytes.push_back(s.regs[10 + i]);
                    } else if (s.i2cCurrent->Write(s.regs[10 + i])) {
                        t.bytes.push_back(s.regs[10 + i]);
                    } else {
                        // The refused byte is not logged and the rest are not sent.
                        t.nak = true;
                        s.i2cError = true;
                        break;
                    }
                }
                // An error closes the bus even when the host asked to hold it.
                if (!hold || s.i2cError) {
                    s.i2cCurrent->Stop();
                    t.stopped = true;
                    s.i2cOpen = false;
                }
            }
        }
        log(false);
        return true;
    }
    for (int i = 0; i < n; ++i) {
        const int reg = first + i;
        std::uint8_t value = s.regs[reg];
        if (reg == 5) {
            // Reads 1 while bit 0x80 of register 28 is set, the bit that also stops video in
            // MakePacket, unless the bridge was told never to be ready.
            value = (s.regs[28] & 0x80) != 0 && !s.neverReady ? 1 : 0;
        } else if (reg == 9) {
            bool busy = s.busyPolls < 0;
            // Each read of register 9 uses up one busy answer. With two busy polls, the first two
            // reads give 0x10 and the third gives the result: 0x20 after an error, otherwise 0.
            if (s.busyLeft > 0) {
                --s.busyLeft;
                busy = true;
            }
            value = busy ? 0x10 : (s.i2cError ? 0x20 : 0x00);
        } else if (reg == FlashCamera::kFlashCommandRegister && s.camera != nullptr) {
            BYTE state = 0;
            // If the camera cannot be read, the stored register value is returned instead.
            if (s.camera->ReadRegister(static_cast<BYTE>(reg), state)) value = state;
        }
        data[i] = value;
    }
    // Logs what the host received, which can differ from the stored registers.
    logged.bytes.assign(data, data + n);
    log(false);
    return true;
}

// Gives the stored byte with none of a read's effects: no busy answer is used up and nothing is
// logged. The number must be below kRegisterCount.
std::uint8_t Bridge::Register(int reg) const
{
    std::lock_guard lock(mu_);
    return impl_->regs[static_cast<std::size_t>(reg)];
}

// Stores the byte alone: no I2C transfer, no camera write, no power-on handling and no log entry.
void Bridge::PresetRegister(int reg, std::uint8_t value)
{
    std::lock_guard lock(mu_);
    impl_->regs[static_cast<std::size_t>(reg)] = value;
}

bool Bridge::Powered() const
{
    std::lock_guard lock(mu_);
    return IsPowered(impl_->regs);
}

std::vector<RegisterRequest> Bridge::RegisterLog() const
{
    std::lock_guard lock(mu_);
    return {impl_->registerLog.begin(), impl_->registerLog.end()};
}

// Lists the accepted writes still in the log, in order; stalled requests and reads are left out.
std::vector<std::pair<int, std::vector<std::uint8_t>>> Bridge::RegisterWrites() const
{
    std::lock_guard lock(mu_);
    std::vector<std::pair<int, std::vector<std::uint8_t>>> writes;
    for (const RegisterRequest& r : impl_->registerLog) {
        if (r.write && !r.stalled) writes.emplace_back(r.first, r.bytes);
    }
    return writes;
}

void Bridge::ClearRegisterLog()
{
    std::lock_guard lock(mu_);
    impl_->registerLog.clear();
}

std::vector<I2cTransaction> Bridge::I2cLog() const
{
    std::lock_guard lock(mu_);
    return impl_->i2cLog;
}

void Bridge::ClearI2cLog()
{
    std::lock_guard lock(mu_);
    impl_->i2cLog.clear();
}

// The low address bit is ignored, so a read address finds the same device as a write address. The
// bridge keeps ownership of the device.
I2cDevice* Bridge::I2c(std::uint8_t address)
{
    std::lock_guard lock(mu_);
    auto it = i2c_.find(address & 0xFE);
    return it == i2c_.end() ? nullptr : it->second.get();
}

void Bridge::SetI2cBusyPolls(int polls)
{
    std::lock_guard lock(mu_);
    impl_->busyPolls = polls;
}

// ---- video ----

namespace {

// The rate register: steps of the maximum rate over 32 (the 2204 family: over
// 25 or 30 when bit 6 or bit 5 names that maximum).
int RateFromCode(const Options& options, std::uint8_t code)
{
    int maximum = options.nativeFrameRate;
    int divisor = 32;
    int steps = code + 1;
    if (options.model != ChipModel::Generic) {
        steps = (code & 0x1F) + 1;
        // Bit 6 is tested first, so it wins when both bits are set.
        if ((code & 0x40) != 0) {
            maximum = divisor = 25;
        } else if ((code & 0x20) != 0) {
            maximum = divisor = 30;
        }
    }
    // Rounded down but never below 1, since MakePacket divides by the rate. On the 2204 family,
    // code 0x2E has bit 5 and 14 in its low bits, so it gives 15 * 30 / 30 = 15. On a generic
    // bridge with a native rate of 30, code 31 gives 32 * 30 / 32 = 30.
    return std::max(1, steps * maximum / divisor);
}

}  // namespace

int Bridge::FrameRate() const
{
    std::lock_guard lock(mu_);
    return RateFromCode(options_, impl_->regs[37]);
}

namespace {

// The camera's scene at this size: gradients tinted by the camera the I/O
// lines select, with blocks that flicker by one level between frames.
// Picture row r shows scene row r * rowStep + rowOffset (one field of an
// interlaced scene when the step is 2).
codectest::Picture MakeScene(int width, int height, int camera, const std::vector<std::uint8_t>& flicker, int rowStep = 1,
                             int rowOffset = 0)
{
    // Only the size and the block counts matter here, so the band and key settings are simply 1.
    codectest::Geometry g{width, height, 1, 1};
    codectest::Picture p = codectest::Picture::Zero(g);
    const int ny = g.LumaBlocks();
    const int nc = g.ChromaBlocks();
    for (int r = 0; r < height; ++r) {
        std::uint8_t* y = p.Y(r);
        for (int x = 0; x < width; ++x) {
            // The flicker list holds, for each row, its luma blocks and then its chroma blocks.
            // The caller has to size it to height times the sum of both counts.
            const int f = flicker[static_cast<std::size_t>(r) * (ny + nc) + x / 24];
            // An interlaced scene's odd lines run half a cycle on, so its two fields differ.
            const int sceneRow = r * rowStep + rowOffset;
            const int shift = rowStep == 2 && sceneRow % 2 != 0 ? 100 : 0;
            // The base lies between 16 and 215, so the added flicker of 0 or 1 cannot wrap the
            // byte.
            y[x] = static_cast<std::uint8_t>(16 + (x * 3 + sceneRow * 2 + camera * 40 + shift) % 200 + f);
        }
        std::uint8_t* c = p.C(r);
        for (int x = 0; x < width / 2; ++x) {
            const int f = flicker[static_cast<std::size_t>(r) * (ny + nc) + ny + x / 24];
            // Even rows hold the chroma that varies across the picture, odd rows the one that
            // varies down it.
            const int value = (r % 2 == 0) ? 96 + (x + camera * 16) % 64 : 96 + ((r * rowStep + rowOffset) / 2 + camera * 24) % 64;
            c[x] = static_cast<std::uint8_t>(value + f);
        }
    }
    return p;
}

Picture ToPicture(const codectest::Picture& p) { return Picture{p.width, p.height, p.y, p.c}; }

void AppendYuy2(std::vector<std::uint8_t>& out, const codectest::Picture& p)
{
    for (int r = 0; r < p.height; ++r) {
        const std::uint8_t* y = p.Y(r);
        const std::uint8_t* cb = p.C(r & ~1);
        // Each pair of rows shares one Cb and one Cr row. The last row of an odd height has no Cr
        // row below it and uses its Cb row for both.
        const std::uint8_t* cr = p.C((r | 1) < p.height ? (r | 1) : (r & ~1));
        for (int x = 0; x < p.width; x += 2) out.insert(out.end(), {y[x], cb[x / 2], y[x + 1], cr[x / 2]});
    }
}

// The 4:2:0 block layout: blocks of 2U luma bytes and U chroma bytes; the
// chroma bytes, read as rows of the picture's width, hold Cr then Cb.
void AppendBlocks(std::vector<std::uint8_t>& out, const codectest::Picture& p, int unit)
{
    std::vector<std::uint8_t> chroma;
    for (int r = 0; r + 1 < p.height; r += 2) {
        const std::uint8_t* cb = p.C(r);
        const std::uint8_t* cr = p.C(r + 1);
        chroma.insert(chroma.end(), cr, cr + p.width / 2);
        chroma.insert(chroma.end(), cb, cb + p.width / 2);
    }
    // At 320 by 240 with a unit of 64 there are 76800 / 128 = 600 blocks of 192 bytes. The 38400
    // chroma bytes fill them exactly.
    const std::size_t blocks = p.y.size() / (2 * static_cast<std::size_t>(unit));
    for (std::size_t b = 0; b < blocks; ++b) {
        out.insert(out.end(), p.y.begin() + static_cast<std::ptrdiff_t>(b * 2 * unit),
                   p.y.begin() + static_cast<std::ptrdiff_t>((b + 1) * 2 * unit));
        const std::size_t at = b * static_cast<std::size_t>(unit);
        for (int i = 0; i < unit; ++i) out.push_back(at + i < chroma.size() ? chroma[at + i] : 0);
    }
}

}  // namespace

namespace {

// The band and key fields stay 0 except for format 96.
struct FrameShape {
    int width = 0;
    int height = 0;
    int format = 0;
    int rowsPerBand = 0;
    int keyInterval = 0;
};

// What the registers ask for; false when they ask for nothing the bridge can
// send (no size, an unknown format, a band code the codec cannot frame).
bool ShapeFromRegisters(const std::array<std::uint8_t, kRegisterCount>& regs, int unit, FrameShape* shape)
{
    // The size and format are filled in even when the result is false, so the caller must go by
    // the result.
    shape->width = Le16(regs, 38);
    shape->height = Le16(regs, 40);
    shape->format = regs[43];
    if (shape->width <= 0 || shape->height <= 0 || shape->width % 2 != 0) return false;
    switch (shape->format) {
    case 3:
        return true;
    case 20:
        // The luma must divide into whole blocks, because AppendBlocks writes no partial one.
        return shape->height % 2 == 0 && (shape->width * shape->height) % (2 * unit) == 0;
    case 96: {
        const int code = regs[45];
        shape->rowsPerBand = code & 0x0F;
        // Code 0x04 gives bands of 4 rows and a key interval of 4; 0x24 gives 4 rows and 2 * 4 =
        // 8; 0xF4 gives 4 rows and an interval of the full picture height.
        shape->keyInterval = code < 16 ? code : (code >> 4) == 15 ? shape->height : (code >> 4) * 4;
        return shape->rowsPerBand > 0 && shape->keyInterval > 0 && shape->width % 16 == 0 &&
               shape->height >= shape->rowsPerBand;
    }
    default:
        return false;
    }
}

}  // namespace

void Bridge::SetSceneDetail(int perMille)
{
    std::lock_guard lock(mu_);
    impl_->detail = std::clamp(perMille, 0, 1000);
}

void Bridge::StallVideo(bool stalled)
{
    std::lock_guard lock(mu_);
    impl_->videoStalled = stalled;
}

// The next frame built carries the mark in its header and clears it, so presses made before that
// frame count as one.
void Bridge::PressStillButton()
{
    std::lock_guard lock(mu_);
    impl_->stillButton = true;
}

void Bridge::SetNeverReady(bool never)
{
    std::lock_guard lock(mu_);
    impl_->neverReady = never;
}

// Damages the next frames built, up to the count. A frame uses up one of them even if its format
// has nothing that this kind of damage can alter.
void Bridge::DamageFrames(FrameDamage damage, int count)
{
    std::lock_guard lock(mu_);
    impl_->damage = damage;
    impl_->damageCount = count;
}

void Bridge::FailPackets(std::uint8_t endpoint, int count)
{
    std::lock_guard lock(mu_);
    impl_->failPackets[endpoint] = count;
}

void Bridge::StallRegisterRequests(int count)
{
    std::lock_guard lock(mu_);
    impl_->stallRequests = count;
}

// Only attachment changes: registers, configuration and queued data survive an unplug and are
// still there after Replug.
void Bridge::Unplug()
{
    std::lock_guard lock(mu_);
    impl_->attached = false;
}

void Bridge::Replug()
{
    std::lock_guard lock(mu_);
    impl_->attached = true;
}

// Copies of the frames most recently built, up to kSentFramesKept. A frame is listed from the
// moment it is built, before its packets have gone out.
std::vector<SentFrame> Bridge::SentFrames() const
{
    std::lock_guard lock(mu_);
    return {impl_->sent.begin(), impl_->sent.end()};
}

bool Bridge::IsoIn(std::uint8_t endpoint, std::int64_t frame, std::uint8_t* out, std::size_t capacity,
                   std::size_t* length)
{
    *length = 0;
    std::lock_guard lock(mu_);
    Impl& s = *impl_;
    if (!s.attached) return false;
    // A packet belongs to its frame: a host that reads the frames of two
    // transfers out of order still gets what the bridge sent in each. The
    // frames before are made first, in order (nobody reads the ones skipped).
    auto& sent = s.packets[endpoint];
    // Starts at -1, meaning that no packet was made for this endpoint yet.
    auto& last = s.lastPacketFrame.try_emplace(endpoint, -1).first->second;
    if (last >= 0 && frame <= last) {
        for (const Impl::SentPacket& p : sent) {
            if (p.frame != frame) continue;
            const std::size_t n = std::min(capacity, p.data.size());
            std::memcpy(out, p.data.data(), n);
            *length = n;
            return p.ok;
        }
        return true;  // too long ago: nothing kept
    }
    // After frame 10, asking for 12 makes 11 and 12; asking for 200 makes only 136 to 200. The
    // first request makes just its own frame.
    for (std::int64_t f = last < 0 ? frame : std::max(last + 1, frame - 64); f <= frame; ++f) {
        Impl::SentPacket p;
        p.frame = f;
        // Sized to the host's capacity while the packet is made, then cut to the length really
        // used.
        p.data.resize(capacity);
        std::size_t n = 0;
        p.ok = MakePacket(endpoint, f, p.data.data(), capacity, &n);
        p.data.resize(n);
        // Older packets fall out here, and a later request for their frame succeeds with no bytes.
        if (sent.size() >= 256) sent.pop_front();
        sent.push_back(std::move(p));
    }
    last = frame;
    const Impl::SentPacket& p = sent.back();
    std::memcpy(out, p.data.data(), p.data.size());
    *length = p.data.size();
    return p.ok;
}

bool Bridge::MakePacket(std::uint8_t endpoint, std::int64_t frame, std::uint8_t* out, std::size_t capacity,
                        std::size_t* length)
{
    *length = 0;
    Impl& s = *impl_;
    // The caller holds mu_. False marks a failed packet, whereas true with length 0 means there
    // was nothing to send.
    s.lastFrame = frame;
    const auto takeFailure = [&]() {
        auto it = s.failPackets.find(endpoint);
        if (it == s.failPackets.end() || it->second == 0) return false;
        if (it->second > 0) --it->second;
        return true;
    };
    if (endpoint == 0x83) {
        // Audio needs power, its enable bit in register 50, a configuration with audio, and an
        // alternate that is not the one without bandwidth.
        const bool active = IsPowered(s.regs) && (s.regs[50] & 1) != 0 && ConfigHasAudio(s.configuration) &&
                            !(s.alternate == 0 && options_.videoPacketSizes[0] == 0);
        if (!active) return true;
        const int rate = (s.regs[50] & 0x20) != 0 ? 16000 : 8000;
        const int channels = (s.regs[50] & 0x10) != 0 ? 2 : 1;
        static constexpr int kWidths[4] = {8, 12, 14, 16};
        const int bits = kWidths[(s.regs[50] >> 2) & 3];
        std::vector<std::uint8_t> packet;
        // A packet carries one millisecond of sound: at 16000 Hz in stereo with 16-bit samples, 16
        // * 2 * 2 = 64 bytes.
        for (int i = 0; i < rate / 1000; ++i, ++s.audioSample) {
            for (int ch = 0; ch < channels; ++ch) {
                const std::int16_t v = AudioSource(s.audioSample, ch);
                switch (options_.audioEncoding) {
                case AudioEncoding::ALaw:
                    packet.push_back(EncodeALaw(v));
                    break;
                case AudioEncoding::MuLaw:
                    packet.push_back(EncodeMuLaw(v));
                    break;
                case AudioEncoding::Pcm:
                    if (bits == 8) {
                        packet.push_back(static_cast<std::uint8_t>(v >> 8));  // signed; the host flips the sign bit
                    } else {
                        // Narrower samples stay at the top of the word with the low bits cleared:
                        // 12 bits use the mask 0xFFF0. The high byte is sent first.
                        const auto word = static_cast<std::uint16_t>(static_cast<std::uint16_t>(v) &
                                                                     static_cast<std::uint16_t>(0xFFFF << (16 - bits)));
                        packet.push_back(static_cast<std::uint8_t>(word >> 8));
                        packet.push_back(static_cast<std::uint8_t>(word & 0xFF));
                    }
                    break;
                }
            }
        }
        if (packet.size() > capacity) packet.resize(capacity);
        // Tested after the samples were made, so a failed packet loses its millisecond of sound.
        // SentAudio leaves out those bytes.
        if (takeFailure()) return false;
        std::memcpy(out, packet.data(), packet.size());
        *length = packet.size();
        s.sentAudio.insert(s.sentAudio.end(), packet.begin(), packet.end());
        return true;
    }
    if (endpoint != 0x82) return false;

    const std::size_t altPacket = options_.videoPacketSizes[static_cast<std::size_t>(s.alternate)];
    const bool active = IsPowered(s.regs) && (s.regs[28] & 0x80) == 0 && altPacket > 0 && !s.videoStalled &&
                        s.configuration != 0;
    if (!active) {
        // Stopping in the middle of a frame drops the rest of it; the next start begins with a new
        // key frame that is due at once.
        s.videoActive = false;
        s.sending = false;
        return true;
    }
    const int rate = RateFromCode(options_, s.regs[37]);
    if (!s.videoActive) {
        s.videoActive = true;
        s.fieldsSinceStart = 0;
        s.nextDue = static_cast<double>(frame);
        s.needKey = true;
    }
    // A new frame waits until the previous one is fully sent, and slots that pass meanwhile are
    // skipped. At 30 frames per second with a slot at 133.33, a frame that can only start at 140
    // leaves the next one due at 166.67.
    if (!s.sending && static_cast<double>(frame) >= s.nextDue) {
        // Half the number of luma bytes in a block of the 4:2:0 layout; it depends on the model.
        const int unit = options_.model == ChipModel::K2206 ? 128 : 64;
        FrameShape shape;
        while (s.nextDue <= static_cast<double>(frame)) s.nextDue += 1000.0 / rate;
        // If the registers ask for nothing that can be sent, the slot is used up and no frame goes
        // out.
        if (ShapeFromRegisters(s.regs, unit, &shape)) {
            // The scene: which blocks flicker this frame depends on the
            // quantiser the driver set (coarser: fewer changes).
            const int ny = (shape.width + 23) / 24;
            const int nc = (shape.width / 2 + 23) / 24;
            // The flicker list is laid out by block, so a new size needs a new one, and the old
            // reference no longer fits either.
            if (s.flickerWidth != shape.width || s.flickerHeight != shape.height) {
                s.flicker.assign(static_cast<std::size_t>(shape.height) * (ny + nc), 0);
                s.flickerWidth = shape.width;
                s.flickerHeight = shape.height;
                s.needKey = true;
            }
            const int level = s.regs[58] * 247;  // level / 247 on every model
            // With detail 200, a quantiser of 81 gives 200 * 19993 / 40000 = 99 blocks in a
            // thousand; from 162 on nothing changes.
            const int changePerMille = s.detail * std::max(0, 40000 - level) / 40000;
            for (std::size_t i = 0; i < s.flicker.size(); ++i) {
                if (static_cast<int>(Mix(s.frameNumber, static_cast<std::uint32_t>(i), 7) % 1000) < changePerMille) {
                    s.flicker[i] ^= 1;
                }
            }
            // SelectedCamera gives -1 for no clear choice, which shows camera 0's scene.
            const int camera = std::max(0, SelectedCamera());
            // A first field carries parity 1.
            const int field = options_.interlaced ? (s.fieldsSinceStart++ % 2 == 0 ? 1 : 0) : static_cast<int>(s.frameNumber & 1);
            // The two fields take alternate scene rows: the one with parity 1 shows rows 0, 2, 4
            // and so on, the other 1, 3, 5.
            codectest::Picture picture = options_.interlaced
                                             ? MakeScene(shape.width, shape.height, camera, s.flicker, 2, field == 1 ? 0 : 1)
                                             : MakeScene(shape.width, shape.height, camera, s.flicker);

            SentFrame sent;
            sent.number = s.frameNumber++;
            sent.format = shape.format;
            sent.field = field;
            sent.startFrame = frame;
            std::vector<std::uint8_t>& bytes = sent.bytes;
            if (shape.format == 96) {
                const bool recovery = (s.regs[46] & 1) != 0;
                const int intra = s.regs[44];
                // A key frame is forced by a fresh start, the recovery bit, a change of size or
                // the intra interval. An interval of 10 makes every tenth frame a key; 0 turns the
                // interval off.
                bool key = s.needKey || recovery || s.reference.width != shape.width ||
                           s.reference.height != shape.height || (intra != 0 && s.framesSinceKey + 1 >= intra);
                codectest::Geometry g{shape.width, shape.height, shape.rowsPerBand, shape.keyInterval};
                // Mode 3 throughout suits a key frame, which refers to no earlier picture. The
                // loops below replace it in other frames with 0 for an unchanged block and 1 for a
                // changed one.
                codectest::ModePlan plan = codectest::UniformModes(g, 3);
                if (!key) {
                    for (int r = 0; r < shape.height; ++r) {
                        for (int k = 0; k < g.LumaBlocks(); ++k) {
                            const int w = g.LumaBlockWidth(k);
                            const bool same = std::memcmp(picture.Y(r) + 24 * k, s.reference.Y(r) + 24 * k, w) == 0;
                            plan.Luma(g, r, k) = same ? 0 : 1;
                        }
                        for (int k = 0; k < g.ChromaBlocks(); ++k) {
                            const int w = g.ChromaBlockWidth(k);
                            const bool same = std::memcmp(picture.C(r) + 24 * k, s.reference.C(r) + 24 * k, w) == 0;
                            plan.Chroma(g, r, k) = same ? 0 : 1;
                        }
                    }
                }
                codectest::EncodeOptions encode;
                encode.framing = options_.model == ChipModel::K2206 ? codectest::Framing::Sync
                                                                     : codectest::Framing::Plain;
                encode.keyFrame = key;
                encode.firstSequence = s.sequence;
                encode.seed = sent.number + 1;
                const codectest::Picture& reference = key ? picture : s.reference;
                codectest::Encoded e = codectest::Encode(g, picture, reference, plan, encode);
                // Each band takes one sequence number, and the count carries on across frames,
                // wrapping after 255.
                s.sequence = static_cast<std::uint8_t>(s.sequence + g.Bands());
                bytes = std::move(e.bytes);
                sent.key = key;
                s.framesSinceKey = key ? 0 : s.framesSinceKey + 1;
                s.needKey = false;
                // Rows past the last whole band are never sent: a decoder
                // keeps them as it cleared them.
                for (int r = g.DecodedRows(); r < shape.height; ++r) {
                    std::memset(picture.Y(r), 0, static_cast<std::size_t>(shape.width));
                    std::memset(picture.C(r), 0, static_cast<std::size_t>(shape.width / 2));
                }
                // Stored after the unsent rows were cleared, so the next comparison is made with
                // what a decoder holds.
                s.reference = picture;
                // Damage to a band is done here, where the band positions are known; damage to the
                // length follows further down for every format. The reference stays intact, so
                // later frames build on a picture the host may not have.
                if (s.damageCount > 0 && !e.bandStarts.empty()) {
                    const bool sync = encode.framing == codectest::Framing::Sync;
                    if (s.damage == FrameDamage::BadSequence) {
                        bytes[e.bandStarts.back() + (sync ? 3 : 2)] ^= 0x55;
                    } else if (s.damage == FrameDamage::BadBandSize) {
                        // Makes the first band claim a size of zero; Sync framing has a second
                        // byte to clear.
                        bytes[e.bandStarts.front() + 1] = 0;
                        if (sync) bytes[e.bandStarts.front() + 2] = 0;
                    }
                }
            } else {
                codectest::AppendFrameHeader(bytes, shape.width, shape.height, true);
                // Replaces the format byte that the header helper wrote.
                bytes[6] = static_cast<std::uint8_t>(shape.format);
                if (shape.format == 3) {
                    bytes.insert(bytes.end(), {0, 0});  // the header's extension in packed mode
                    AppendYuy2(bytes, picture);
                } else {
                    AppendBlocks(bytes, picture, unit);
                }
                sent.key = true;
            }
            // Bytes 3 to 5 are set for every format once the header exists: button mark, field
            // parity, and the low byte of the frame number.
            bytes[3] = s.stillButton ? 0x80 : 0x00;
            s.stillButton = false;
            bytes[4] = static_cast<std::uint8_t>(sent.field);
            bytes[5] = static_cast<std::uint8_t>(sent.number);
            if (s.damageCount > 0) {
                --s.damageCount;
                if (s.damage == FrameDamage::Truncated) {
                    // This changes sent.bytes itself, so SentFrames shows the damaged bytes as
                    // they go out.
                    bytes.resize(bytes.size() / 2);
                } else if (s.damage == FrameDamage::Oversized) {
                    const std::size_t n = bytes.size();
                    // Doubles the length with filler between 0x11 and 0x50, so none of the added
                    // bytes is zero.
                    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(0x11 + i % 64));
                }
            }
            sent.picture = ToPicture(picture);
            // Copied before sent is moved into the history below, because bytes refers to sent's
            // own storage.
            s.frame = bytes;
            s.frameOffset = 0;
            s.sending = true;
            if (s.sent.size() >= kSentFramesKept) s.sent.pop_front();
            s.sent.push_back(std::move(sent));
        }
    }
    if (!s.sending) return true;
    // A frame of 2500 bytes with packets of 1000 goes out as 1000, 1000 and 500, given enough
    // capacity. The last packet may be short, and no packet mixes two frames.
    const std::size_t chunk = std::min({capacity, altPacket, s.frame.size() - s.frameOffset});
    std::memcpy(out, s.frame.data() + s.frameOffset, chunk);
    s.frameOffset += chunk;
    if (s.frameOffset == s.frame.size()) s.sending = false;
    // The offset has already moved on, so the failed packet's bytes are lost and not sent again,
    // as with real isochronous transfers.
    if (takeFailure()) return false;
    *length = chunk;
    return true;
}

std::vector<std::uint8_t> Bridge::SentAudio() const
{
    std::lock_guard lock(mu_);
    return impl_->sentAudio;
}

void Bridge::ClearSentAudio()
{
    std::lock_guard lock(mu_);
    impl_->sentAudio.clear();
}

std::int16_t Bridge::AudioSource(std::uint64_t n, int channel)
{
    // Two sawtooth tones, one per channel, that walk through every level.
    const std::uint32_t phase = static_cast<std::uint32_t>(n) * (channel == 0 ? 523u : 331u) + (channel == 0 ? 0u : 12000u);
    // The phase wraps at 65536 and is read as signed: sample 63 of channel 0 is 63 * 523 = 32949,
    // which becomes -32587. The value depends only on n and the channel, so a test can compute
    // what it expects.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(phase & 0xFFFF));
}

// ---- bulk ----

bool Bridge::BulkIn(std::uint8_t endpoint, std::uint8_t* out, std::size_t capacity, std::size_t* length)
{
    *length = 0;
    // The shared pointer keeps the source alive while it is read below without the lock, even if
    // another one is attached meanwhile.
    std::shared_ptr<BulkSource> source;
    bool watch = false;
    {
        std::lock_guard lock(mu_);
        Impl& s = *impl_;
        if (!s.attached || endpoint != 0x84) return false;
        // A pipe that is switched off, halted or not configured gives an empty read and not an
        // error. It uses up no injected failure.
        if ((s.regs[50] & 2) == 0 || s.bulkHalted || !ConfigHasBulk(s.configuration)) return true;
        if (s.bulkFail > 0) {
            --s.bulkFail;
            return false;
        }
        if (s.camera != nullptr) {
            *length = s.camera->TakeBulk(out, capacity);
            // The watch has to wait until the lock is released, since WatchCamera takes it as
            // well.
            watch = true;
        } else if (!s.bulkSource) {
            const std::size_t n = std::min(capacity, s.bulkQueue.size());
            std::copy_n(s.bulkQueue.begin(), n, out);
            s.bulkQueue.erase(s.bulkQueue.begin(), s.bulkQueue.begin() + static_cast<std::ptrdiff_t>(n));
            *length = n;
            return true;
        } else {
            source = s.bulkSource;
        }
    }
    if (watch) {
        WatchCamera();
        return true;
    }
    *length = source->Read(out, capacity);
    return true;
}

// Sets the timer for the moment the camera next has a byte waiting, so that the bulk listener is
// told. Without a camera it does nothing.
void Bridge::WatchCamera()
{
    FlashCamera* camera;
    {
        std::lock_guard lock(mu_);
        camera = impl_->camera;
    }
    if (camera == nullptr) return;
    const std::int64_t now = win32::CurrentClock().NowMs();
    const std::int64_t due = camera->BulkWaiting() > 0 ? now : camera->BulkDueMs(1);
    if (due == win32::kNever) return;  // nothing more is coming
    // Bytes already waiting still get a delay of 1 ms. The timer is started without mu_, which its
    // callback takes.
    impl_->cameraWatch->Start(std::max<std::int64_t>(1, due - now));
}

void Bridge::QueueBulk(const std::vector<std::uint8_t>& bytes)
{
    std::function<void()> listener;
    {
        std::lock_guard lock(mu_);
        impl_->bulkQueue.insert(impl_->bulkQueue.end(), bytes.begin(), bytes.end());
        listener = bulkListener_;
    }
    // Called after the lock is released, so the listener can read the new bytes through BulkIn at
    // once.
    if (listener) listener();
}

void Bridge::SetBulkListener(std::function<void()> listener)
{
    std::lock_guard lock(mu_);
    bulkListener_ = std::move(listener);
}

void Bridge::FailBulk(int count)
{
    std::lock_guard lock(mu_);
    impl_->bulkFail = count;
}

// The bridge keeps only the pointer, so the camera must stay alive until it is replaced; null goes
// back to the bulk source or the queue.
void Bridge::AttachFlashCamera(FlashCamera* camera)
{
    std::lock_guard lock(mu_);
    impl_->camera = camera;
}

// While a source is attached, bytes given to QueueBulk stay in the queue unread; a null source
// makes them readable again.
void Bridge::AttachBulkSource(std::shared_ptr<BulkSource> source)
{
    std::lock_guard lock(mu_);
    impl_->bulkSource = std::move(source);
}

}  // namespace devices::lumacord
