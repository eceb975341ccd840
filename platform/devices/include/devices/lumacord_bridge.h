// The simulated Lumacord USB video bridge: the device behind LumacordCap and
// LumacordAud. It is the same bridge whose I/O lines QNIOControl drives
// (devices/bridge_lines.h): the lines choose which camera's picture it sends.
//
// What it answers, as the hardware would:
// - USB: a device descriptor, one to four configurations (video; with the
//   audio endpoint; with the bulk endpoint; with both), interface 0 with its
//   alternate settings, and a control endpoint 0x01 that carries the
//   register protocol (vendor request 0x33, registers 0..66, at most 8 a
//   request).
// - Registers: power (register 0 bit 5), hold (register 28 bit 7) and the
//   ready status that follows it (register 5), the output size, format, rate,
//   band code, recovery and key-frame interval of the video it sends, the
//   audio and bulk switches of register 50, and the serial port: an I2C
//   master (registers 7 to 13) with front ends, a KD2205 audio companion, an
//   address-0 device and a PLL tuner module on its bus.
// - Isochronous video on 0x82: frames that start at a packet boundary with
//   the 12-byte frame header, in the programmed format: 3 packed YUY2 (with
//   two bytes of header extension before the pixels), 20 the 4:2:0 block
//   layout, 96 the block codec's frames (plain framing, or the sync framing
//   on the 2206) made by the codec's test encoder.
// - Isochronous audio on 0x83 (PCM: signed bytes, or big-endian words of 12,
//   14 or 16 bits left-justified; A-law or mu-law bytes)
//   and bulk data on 0x84 from a pluggable source.
//
// Time is the bus's: the host asks for the packet of each 1-ms frame. The
// bridge keeps what it sent (pictures, audio bytes, register requests, I2C
// transactions) so tests can compare what a driver delivers with it, and
// takes injected faults: stalled register requests, I2C NAKs, a bus that
// stays busy, packets with an error status, damaged, short and overlong
// frames, stalled video, a still-button press, an unplug.
//
// Every call may come from any thread; one lock guards the bridge.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/bridge_lines.h"
#include "devices/decoder_picture.h"
#include "devices/flash_camera.h"

namespace devices::lumacord {

inline constexpr std::uint16_t kVendorId = 0x1B4C;
inline constexpr std::uint16_t kProductId = 0x2206;
inline constexpr int kRegisterCount = 67;
inline constexpr std::uint8_t kRegisterRequest = 0x33;

// The chip inside decides the block unit of the 4:2:0 layout and the framing
// of compressed frames.
enum class ChipModel { Generic, K2204, K2206, K2214 };

enum class AudioEncoding { Pcm = 1, ALaw = 6, MuLaw = 7 };

struct Options {
    std::uint16_t vendorId = kVendorId;
    std::uint16_t productId = kProductId;
    ChipModel model = ChipModel::K2204;
    bool audio = true;  // offers the configurations with endpoint 0x83
    bool bulk = true;   // offers the configurations with endpoint 0x84
    // Maximum packet size of 0x82 per alternate setting of interface 0.
    std::vector<std::uint16_t> videoPacketSizes = {0, 959, 895, 831, 767, 703, 639, 575};
    // Maximum packet size of 0x83 in every alternate but the first zero-sized one.
    std::uint16_t audioPacketSize = 64;
    std::uint16_t bulkPacketSize = 64;
    AudioEncoding audioEncoding = AudioEncoding::Pcm;
    // The frame rate of the camera behind the bridge: the maximum a rate code
    // divides down from, when the code does not carry its own maximum.
    int nativeFrameRate = 30;
    // An interlaced camera: every frame is one field of a scene twice its
    // height, the first field (header parity 1) its even lines and the
    // second its odd lines, and each start of video begins with a first
    // field. Otherwise every frame shows the whole scene and the parity
    // just alternates.
    bool interlaced = false;
};

// A standard USB setup packet.
struct Setup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

// One register request as the bridge received it.
struct RegisterRequest {
    std::int64_t frame = 0;  // bus frame (ms) of the last packet seen before it
    bool write = false;
    int first = 0;
    std::vector<std::uint8_t> bytes;  // written, or answered for a read
    bool stalled = false;
    friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

// One I2C transaction from its start condition to its stop.
struct I2cTransaction {
    std::uint8_t address = 0;  // as on the bus, read bit clear
    bool read = false;
    std::vector<std::uint8_t> bytes;  // written, or read
    bool nak = false;
    bool stopped = false;  // ended with a stop condition (not still held)
};

// A device on the bridge's I2C bus. Addresses are 8-bit bus addresses with
// the read bit clear.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // Start condition with this device's address; false = no acknowledge.
    virtual bool Start(bool read) { return true; }
    virtual bool Write(std::uint8_t byte) = 0;
    virtual std::uint8_t Read() = 0;
    virtual void Stop() {}
};

// A device with 256 8-bit registers: a write sets the register pointer with
// its first byte and writes the rest from there on, a read reads from the
// pointer on; the pointer moves with every byte. The video front ends, the
// KD2205 companion and the address-0 device are of this kind.
class RegisterDevice : public I2cDevice {
public:
    bool Start(bool read) override;
    bool Write(std::uint8_t byte) override;
    std::uint8_t Read() override;
    void Stop() override;

    std::uint8_t Register(int reg) const { return regs_[reg & 0xFF]; }
    void SetRegister(int reg, std::uint8_t value) { regs_[reg & 0xFF] = value; }
    // Every write transaction's bytes, register pointer first.
    const std::vector<std::vector<std::uint8_t>>& Writes() const { return writes_; }
    void ClearWrites() { writes_.clear(); }
    // The next `count` transactions are not acknowledged.
    void NakNext(int count) { nak_ = count; }

protected:
    // A register read; front ends answer their status register here.
    virtual std::uint8_t ReadRegister(int reg) { return regs_[reg & 0xFF]; }

    std::uint8_t regs_[256] = {};

private:
    int pointer_ = 0;
    bool pointerSet_ = false;
    bool writing_ = false;
    int nak_ = 0;
    std::vector<std::vector<std::uint8_t>> writes_;
};

// A video decoder front end. Its status register tells whether a signal is
// locked and its line standard: register 31 on the 0x48/0x4A decoders (bit 6
// no signal, bit 5 525 lines), register 0 on the 0x88/0x8A decoders (bit 6
// locked, bit 4 625 lines). Which signal it sees depends on the input its
// input register selects. The 0x48/0x4A decoders are of the SA7113's
// register family: the bridge's pictures follow their picture registers
// (brightness 0x0A, contrast 0x0B, saturation 0x0C, hue 0x0D, at their
// power-on values from the start; devices/decoder_picture.h). The 0x88/0x8A
// decoders send the picture as it comes.
class FrontEnd : public RegisterDevice {
public:
    explicit FrontEnd(std::uint8_t address);
    // What the picture registers do to the picture sent now.
    DecoderPicture Picture() const;
    // The lines (525, 625, or 0 for no signal) seen while `inputRegister`
    // holds `value`; `Signal` for every other value.
    void SetSignalForInput(int inputRegister, std::uint8_t value, int lines);
    void SetSignal(int lines) { defaultLines_ = lines; }
    int LinesSeen() const;

protected:
    std::uint8_t ReadRegister(int reg) override;

private:
    std::uint8_t address_;
    int inputRegister_ = -1;
    std::map<int, int> linesByValue_;
    int defaultLines_ = 625;
};

// A PLL tuner module: takes the four bytes {divider high, divider low,
// control, band} and answers one status byte (bit 6 locked, bits 0-2 the
// offset).
class PllModule : public I2cDevice {
public:
    bool Start(bool read) override;
    bool Write(std::uint8_t byte) override;
    std::uint8_t Read() override { return status_; }
    void Stop() override;

    const std::vector<std::vector<std::uint8_t>>& Programs() const { return programs_; }
    void SetStatus(std::uint8_t status) { status_ = status; }

private:
    std::vector<std::uint8_t> current_;
    bool writing_ = false;
    std::vector<std::vector<std::uint8_t>> programs_;
    std::uint8_t status_ = 0x42;
};

// A picture as the bridge's camera sees it: luma rows `width` wide and one
// chroma row of width / 2 samples per picture row, Cb on even rows and Cr on
// odd rows (4:2:0: rows 2i and 2i + 1 share both).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> c;
    const std::uint8_t* Y(int row) const { return y.data() + static_cast<std::size_t>(row) * width; }
    const std::uint8_t* C(int row) const { return c.data() + static_cast<std::size_t>(row) * (width / 2); }
    std::uint8_t Cb(int x, int row) const { return C(row & ~1)[x / 2]; }
    std::uint8_t Cr(int x, int row) const { return C(row | 1)[x / 2]; }
};

// A video frame the bridge sent.
struct SentFrame {
    std::uint32_t number = 0;  // counts from 0 at each power-up; header byte 5 holds its low byte
    int format = 0;            // 3, 20 or 96
    bool key = false;
    int field = 0;             // header byte 4 bit 0
    std::int64_t startFrame = 0;  // bus frame of its first packet
    Picture picture;
    std::vector<std::uint8_t> bytes;  // as sent, header included
};

// What goes wrong with the next video frames.
enum class FrameDamage {
    None,
    BadSequence,  // a compressed frame whose last band carries a wrong sequence number
    Truncated,    // the frame ends early (the next header follows)
    Oversized,    // the frame carries as many junk bytes again behind it
    BadBandSize,  // a compressed frame whose first band has size byte 0
};

// Where the bulk endpoint's data comes from: the scripted queue of the
// bridge by default, a flash camera model once one is attached.
class BulkSource {
public:
    virtual ~BulkSource() = default;
    // Up to `capacity` bytes of the next transfer; 0 = nothing ready (the
    // transfer waits).
    virtual std::size_t Read(std::uint8_t* out, std::size_t capacity) = 0;
};

class Bridge {
public:
    explicit Bridge(const Options& options = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const Options& GetOptions() const { return options_; }

    // ---- USB, as the host controller sees the device ----
    std::vector<std::uint8_t> DeviceDescriptor() const;
    int ConfigurationCount() const;
    // The whole configuration descriptor of configuration `index` (0-based).
    std::vector<std::uint8_t> ConfigurationDescriptor(int index) const;
    // SET_CONFIGURATION by value (0 = unconfigured); false for a value the
    // device does not have.
    bool SetConfiguration(int value);
    int Configuration() const;
    // SET_INTERFACE of interface 0; false for an alternate it does not have.
    bool SetInterface(int interface, int alternate);
    int Alternate() const;
    // SET_FEATURE / CLEAR_FEATURE ENDPOINT_HALT.
    bool SetEndpointHalt(std::uint8_t endpoint, bool halt);
    // A control transfer on endpoint 0x01 (the register protocol): `data`
    // holds `setup.length` bytes to write or receives them. False = stalled.
    bool ControlTransfer(const Setup& setup, std::uint8_t* data);
    // The packet of bus frame `frame` on isochronous endpoint 0x82 or 0x83:
    // its length (0 = empty); false = an error status for this packet.
    bool IsoIn(std::uint8_t endpoint, std::int64_t frame, std::uint8_t* out, std::size_t capacity, std::size_t* length);
    // A bulk IN transfer on 0x84: the bytes delivered (0 = nothing yet);
    // false = the transfer fails.
    bool BulkIn(std::uint8_t endpoint, std::uint8_t* out, std::size_t capacity, std::size_t* length);
    // Whether the device is on the bus (port status).
    bool Attached() const;

    // ---- tests: state ----
    std::uint8_t Register(int reg) const;
    void PresetRegister(int reg, std::uint8_t value);
    bool Powered() const;
    std::vector<RegisterRequest> RegisterLog() const;
    // Only the writes, as {first register, bytes}.
    std::vector<std::pair<int, std::vector<std::uint8_t>>> RegisterWrites() const;
    void ClearRegisterLog();
    std::vector<I2cTransaction> I2cLog() const;
    void ClearI2cLog();
    // The last sent frames, oldest first (at most 64).
    std::vector<SentFrame> SentFrames() const;
    std::vector<std::uint8_t> SentAudio() const;  // every audio byte sent since the last clear
    void ClearSentAudio();
    // The 16-bit sample the audio source holds for sample `n` of `channel`.
    static std::int16_t AudioSource(std::uint64_t n, int channel);

    // ---- tests: the bus ----
    // Adds a device at an 8-bit address (read bit clear); the bridge keeps it.
    template <typename T>
    T& AddI2cDevice(std::uint8_t address, std::unique_ptr<T> device)
    {
        T& d = *device;
        std::lock_guard lock(mu_);
        i2c_[address & 0xFE] = std::move(device);
        return d;
    }
    I2cDevice* I2c(std::uint8_t address);
    // The register 9 busy bit stays set for `polls` reads after every start
    // (0 = done at the first read); -1 = never ready.
    void SetI2cBusyPolls(int polls);

    // ---- tests: faults and events ----
    void StallRegisterRequests(int count);
    void FailPackets(std::uint8_t endpoint, int count);
    void DamageFrames(FrameDamage damage, int count);
    void StallVideo(bool stalled);
    void PressStillButton();
    // The bridge never reads ready (register 5 stays 0).
    void SetNeverReady(bool never);
    void Unplug();
    void Replug();
    // The default bulk source: bytes queued here; FailBulk makes the next
    // transfers fail.
    void QueueBulk(const std::vector<std::uint8_t>& bytes);
    // Told (outside the bridge's lock) when queued bulk data arrives, so a
    // host waiting for it looks again. Null removes it.
    void SetBulkListener(std::function<void()> listener);
    void FailBulk(int count);
    void AttachBulkSource(std::shared_ptr<BulkSource> source);
    // A flash camera behind the bridge: it answers registers 7 and 0x42 (the
    // bridge keeps its copy of 7 for the serial port) and its upload is the
    // bulk data. Its bytes come as the clock goes on: after a register write
    // or a bulk read the bulk listener is told (on a clock timer) when the
    // next of them is due. Null detaches it.
    void AttachFlashCamera(FlashCamera* camera);
    // The share of blocks (per mille) that change between compressed frames
    // when the quantiser is at its finest; coarser quantisers change fewer,
    // which is how the bridge's encoder saves bandwidth.
    void SetSceneDetail(int perMille);

    // The frame rate the rate register asks for.
    int FrameRate() const;

private:
    struct Impl;
    bool Transfer(const Setup& setup, std::uint8_t* data);
    // An attached flash camera sends its bytes as time goes on: the bulk
    // listener is told when the next of them is due, so that a host waiting
    // for bulk data asks again. Called without mu_.
    void WatchCamera();
    bool MakePacket(std::uint8_t endpoint, std::int64_t frame, std::uint8_t* out, std::size_t capacity, std::size_t* length);
    // What the video front end (the first on the bus) does to the picture
    // now; neutral without one. Called with mu_ held.
    DecoderPicture FrontEndPicture() const;
    Options options_;
    mutable std::mutex mu_;
    std::unique_ptr<Impl> impl_;
    std::map<int, std::unique_ptr<I2cDevice>> i2c_;
    std::function<void()> bulkListener_;  // guarded by mu_
};

// G.711 encoders of a 16-bit sample (the bridge's audio codec).
std::uint8_t EncodeALaw(std::int16_t sample);
std::uint8_t EncodeMuLaw(std::int16_t sample);

}  // namespace devices::lumacord
