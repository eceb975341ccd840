/*
 * Drives a simulated USB video bridge the way a host does, through register requests and reads of
 * its isochronous and bulk endpoints, and checks what comes back against what the bridge recorded.
 * A small helper turns register numbers into control transfers and joins packets into frames.
 * Video needs the order the helper follows: configuration, alternate setting, power, then geometry
 * and format, and only then bus frames. Tests arm faults such as stalls, damage and failed packets
 * on the bridge itself before the traffic they should hit. Audio companding is checked by an
 * external ffmpeg run, compressed video by the real decoder.
 */
#include "devices/lumacord_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bridgecodec/SequenceRealCoDec.h"
#include "bridgecodec/testing/DecodedPicture.h"
#include "camward/command.h"
#include "win32/clock.h"

namespace {

using namespace devices::lumacord;

// The host side of the tests: register requests and the packets of each bus
// frame, assembled into frames the way a driver finds them (a packet that
// starts with the header ends the previous frame).
class Host {
public:
    // Keeps only a reference, so the bridge must be declared before the host and outlive it.
    explicit Host(Bridge& bridge) : bridge_(bridge) {}

    // A vendor request to the device: the first register travels as the index and the byte count
    // as the length, so one call covers consecutive registers. Returns false when the bridge
    // stalls the request.
    bool Write(int first, std::vector<std::uint8_t> bytes)
    {
        Setup s{0x42, 0x33, 0, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(bytes.size())};
        return bridge_.ControlTransfer(s, bytes.data());
    }
    // The 0xC2 twin of Write, with the direction bit set. The vector has n bytes even when the
    // request fails, so a caller that expects a stall must look at `ok`, not at the bytes.
    std::vector<std::uint8_t> Read(int first, int n, bool* ok = nullptr)
    {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        Setup s{0xC2, 0x33, 0, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(n)};
        const bool done = bridge_.ControlTransfer(s, bytes.data());
        if (ok != nullptr) *ok = done;
        return bytes;
    }
    // Powered, configured, at an alternate with packets, showing `format` at
    // w x h with band code `code`.
    void StartVideo(int format, int w, int h, int code = 1, int config = 1, int alternate = 1)
    {
        // A failed ASSERT leaves only this helper, not the test that called it; the test then runs
        // on with an unconfigured bridge. ASSERT also needs the function to return void.
        ASSERT_TRUE(bridge_.SetConfiguration(config));
        ASSERT_TRUE(bridge_.SetInterface(0, alternate));
        Write(0, {0x22});
        Write(37, {0x3D});  // 30 of 30
        // Eight registers, 38 to 45, which is the most one request may carry. Sizes go low byte
        // first: a width of 320 is 0x40 in register 38 and 0x01 in 39. The format lands in 43 and
        // the band code in 45.
        Write(38, {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(h),
                   static_cast<std::uint8_t>(h >> 8), 0, static_cast<std::uint8_t>(format), 0xFF,
                   static_cast<std::uint8_t>(code)});
    }
    // Runs `ms` bus frames on 0x82; returns the complete frames seen.
    std::vector<std::vector<std::uint8_t>> Pump(int ms, int format)
    {
        // A frame is returned only when the next header shows that it has ended. The last one
        // therefore stays in current_, and a later Pump may return it as its first frame.
        std::vector<std::vector<std::uint8_t>> frames;
        std::vector<std::uint8_t> packet(1023);
        for (int i = 0; i < ms; ++i) {
            std::size_t n = 0;
            // The bus frame number advances on a failed packet too, so an error costs its
            // millisecond just as a good packet does.
            if (!bridge_.IsoIn(0x82, frame_++, packet.data(), packet.size(), &n)) {
                ++errors_;
                continue;
            }
            // The length is tested first because the packet buffer is reused: after a short or
            // empty packet, the header bytes of an earlier one would still be there.
            if (n >= 7 && packet[0] == 0x55 && packet[1] == 0xAA && packet[2] == 12 && packet[6] == format) {
                if (!current_.empty()) frames.push_back(current_);
                current_.clear();
            }
            if (n > 0) ++nonEmpty_;
            current_.insert(current_.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return frames;
    }
    // Both counters run on across Pump calls, so a test that measures one stretch sets them to
    // zero first.
    int errors_ = 0;
    int nonEmpty_ = 0;
    // Carries on between Pump calls, so the bridge sees bus time that never jumps back.
    std::int64_t frame_ = 100;

private:
    Bridge& bridge_;
    std::vector<std::uint8_t> current_;
};

TEST(LumacordBridge, RegisterRequestsAreBoundedAndLogged)
{
    Bridge bridge;
    Host host(bridge);
    EXPECT_TRUE(host.Write(19, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(host.Read(19, 8), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    bool ok = true;
    // Registers 10 to 18 all exist; the count of nine alone makes this fail. The next read has a
    // legal count but would reach register 67.
    host.Read(10, 9, &ok);
    EXPECT_FALSE(ok);  // more than 8 registers
    host.Read(66, 2, &ok);
    EXPECT_FALSE(ok);  // past register 66
    EXPECT_TRUE(host.Write(66, {1}));
    bridge.StallRegisterRequests(1);
    EXPECT_FALSE(host.Write(20, {9}));
    // The 2 comes from the first write, which began at 19 and so put its second byte in register
    // 20.
    EXPECT_EQ(bridge.Register(20), 2);  // a stalled write changes nothing
    const std::vector<RegisterRequest> log = bridge.RegisterLog();
    // Six host requests, stalled ones included; the direct Register() call above adds nothing.
    // Entry 2 is the nine-byte read and entry 5 the write stalled on demand.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_TRUE(log[2].stalled);
    EXPECT_TRUE(log[5].stalled);
    const auto writes = bridge.RegisterWrites();
    // Unlike the log, this list holds only the writes that took effect: eight bytes at 19 and one
    // byte at 66.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], (std::pair<int, std::vector<std::uint8_t>>{66, {1}}));
    bridge.Unplug();
    EXPECT_FALSE(host.Write(20, {9}));
    EXPECT_FALSE(bridge.Attached());
}

TEST(LumacordBridge, ReadyFollowsTheHoldBitUnlessNeverReady)
{
    Bridge bridge;
    Host host(bridge);
    EXPECT_EQ(host.Read(5, 1)[0], 0);
    // Two registers in one request: 27 gets 0 and 28 gets 0x80, the hold bit. The video test uses
    // the same write to keep frames back.
    host.Write(27, {0, 0x80});
    EXPECT_EQ(host.Read(5, 1)[0], 1);
    // The hold bit is still set here, so the 0 read next shows that the override wins over it.
    bridge.SetNeverReady(true);
    EXPECT_EQ(host.Read(5, 1)[0], 0);
}

// The I2C master: address, control and data in one request; a chunked write
// with hold and continue reaches the device as one transaction.
TEST(LumacordBridge, I2cWritesReadsChunksAndNaks)
{
    Bridge bridge;
    Host host(bridge);
    FrontEnd& decoder = bridge.AddI2cDevice(0x48, std::make_unique<FrontEnd>(0x48));
    // Register 8 takes the address, 9 the control byte and 10 onwards the data. The low control
    // bits count the data bytes, here 3: the device's register pointer 2, then 0x11 for register 2
    // and 0x22 for register 3.
    EXPECT_TRUE(host.Write(8, {0x48, 0x10 | 3, 0x02, 0x11, 0x22}));
    EXPECT_EQ(host.Read(9, 1)[0], 0x00);
    EXPECT_EQ(decoder.Register(2), 0x11);
    EXPECT_EQ(decoder.Register(3), 0x22);
    // 4 bytes with hold, then 2 with continue: one transaction of 6 bytes.
    host.Write(8, {0x48, 0x90 | 4, 0x07, 1, 2, 3});
    // 0x80 in the previous control byte held the transaction open and 0x40 here continues it. The
    // 4 and 5 are therefore data, not a new register pointer, and land in device registers 10 and
    // 11.
    host.Write(8, {0x48, 0x50 | 2, 4, 5});
    EXPECT_EQ(decoder.Register(7), 1);
    EXPECT_EQ(decoder.Register(11), 5);
    ASSERT_EQ(decoder.Writes().size(), 2u);
    EXPECT_EQ(decoder.Writes()[1], (std::vector<std::uint8_t>{7, 1, 2, 3, 4, 5}));
    // Register pointer, then a read of two bytes from it.
    host.Write(8, {0x48, 0x10 | 1, 2});
    // Bit 0x08 turns the request into a read of two bytes; they appear from register 10 on, where
    // write data would go.
    host.Write(8, {0x48, 0x18 | 2});
    EXPECT_EQ(host.Read(10, 2), (std::vector<std::uint8_t>{0x11, 0x22}));
    // Nobody at 0x60: the error bit, once the bus is no longer busy.
    bridge.SetI2cBusyPolls(2);
    // With two busy polls set, status register 9 reads 0x10 twice and only then 0x20 for the
    // missing device. A host that stops at the first poll would miss the error.
    host.Write(8, {0x60, 0x10 | 1, 0});
    EXPECT_EQ(host.Read(9, 1)[0], 0x10);
    EXPECT_EQ(host.Read(9, 1)[0], 0x10);
    EXPECT_EQ(host.Read(9, 1)[0], 0x20);
    const auto log = bridge.I2cLog();
    // Transactions, not requests: the first write, the chunked write counted once, the pointer
    // write, the read, and the unanswered one.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_TRUE(log.back().nak);
    EXPECT_FALSE(log[1].nak);
    EXPECT_EQ(log[1].bytes.size(), 6u);
    // A negative count keeps the bus busy with no end in sight, which lets a driver's timeout be
    // exercised.
    bridge.SetI2cBusyPolls(-1);
    host.Write(8, {0x48, 0x10 | 1, 0});
    for (int i = 0; i < 50; ++i) EXPECT_EQ(host.Read(9, 1)[0], 0x10);
}

TEST(LumacordBridge, FrontEndsReportTheStandardOfTheSelectedInput)
{
    struct Case {
        std::uint8_t address;
        int statusRegister;
        int lines;
        std::uint8_t status;
    } cases[] = {
        {0x48, 31, 525, 0x20}, {0x48, 31, 625, 0x00}, {0x4A, 31, 0, 0x40},
        {0x88, 0, 625, 0x50},  {0x8A, 0, 525, 0x40},  {0x88, 0, 0, 0x00},
    };
    for (const Case& c : cases) {
        FrontEnd fe(c.address);
        // 625 lines is the general signal; the next call overrides it for the input chosen by 0xC4
        // in register 2. The rows with 525 or 0 lines fail if the chip ignores that selection.
        fe.SetSignal(625);
        fe.SetSignalForInput(2, 0xC4, c.lines);
        fe.Start(false);
        fe.Write(2);
        fe.Write(0xC4);
        fe.Stop();
        // The first byte after a write start sets the register pointer. The status is then fetched
        // by a second start in read direction, with no byte between to move the pointer.
        fe.Start(false);
        fe.Write(static_cast<std::uint8_t>(c.statusRegister));
        fe.Stop();
        fe.Start(true);
        EXPECT_EQ(fe.Read(), c.status) << std::hex << int(c.address) << " " << std::dec << c.lines;
    }
}

TEST(LumacordBridge, ConfigurationsFollowTheModelAndPaths)
{
    struct Case {
        // Audio adds configuration 2, bulk adds 3, and both together add 4 as well. The Generic
        // row asks for both paths and still gets only configuration 1.
        ChipModel model;
        bool audio, bulk;
        std::vector<int> values;
    } cases[] = {
        {ChipModel::Generic, true, true, {1}},
        {ChipModel::K2204, false, false, {1}},
        {ChipModel::K2204, true, false, {1, 2}},
        {ChipModel::K2206, false, true, {1, 3}},
        {ChipModel::K2214, true, true, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        Options o;
        o.model = c.model;
        o.audio = c.audio;
        o.bulk = c.bulk;
        Bridge bridge(o);
        EXPECT_EQ(bridge.DeviceDescriptor()[17], c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // Descriptors are fetched by index but selected by value, and the two differ: with
            // bulk alone, index 1 describes configuration 3.
            const std::vector<std::uint8_t> d = bridge.ConfigurationDescriptor(static_cast<int>(i));
            ASSERT_GE(d.size(), 9u);
            EXPECT_EQ(d[5], c.values[i]);
            EXPECT_EQ(d[2] | d[3] << 8, static_cast<int>(d.size()));
            // Walk it: every alternate lists 0x82 with its packet size.
            std::vector<int> sizes;
            bool audio = false;
            bool bulk = false;
            // Each descriptor starts with its own length, which is the step to the next one. Type
            // 5 is an endpoint, with its address at offset 2 and its packet size at 4 and 5, low
            // byte first.
            for (std::size_t at = 0; at < d.size(); at += d[at]) {
                if (d[at + 1] != 5) continue;
                if (d[at + 2] == 0x82) sizes.push_back(d[at + 4] | d[at + 5] << 8);
                audio |= d[at + 2] == 0x83;
                bulk |= d[at + 2] == 0x84;
            }
            // Alternate 0 has a zero packet size and can carry no video, which is why StartVideo
            // selects alternate 1 by default.
            EXPECT_EQ(sizes, (std::vector<int>{0, 959, 895, 831, 767, 703, 639, 575}));
            EXPECT_EQ(audio, c.values[i] == 2 || c.values[i] == 4);
            EXPECT_EQ(bulk, c.values[i] >= 3);
        }
        EXPECT_FALSE(bridge.SetConfiguration(9));
    }
}

TEST(LumacordBridge, VideoWaitsForPowerAndHoldAndStartsFramesAtPacketBoundaries)
{
    Bridge bridge;
    Host host(bridge);
    host.StartVideo(3, 32, 16);
    host.Write(27, {0, 0x80});
    // 40 ms is longer than one frame interval at 30 frames a second, so an unheld bridge would
    // have sent something by now.
    host.Pump(40, 3);
    EXPECT_EQ(host.nonEmpty_, 0);  // held
    host.Write(28, {0});
    const auto frames = host.Pump(200, 3);
    // 200 ms holds about six frame starts, and the last frame stays unfinished in the helper,
    // which leaves five.
    ASSERT_GE(frames.size(), 5u);
    const auto sent = bridge.SentFrames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::vector<std::uint8_t>& f = frames[i];
        // 12-byte header, two bytes of its extension, then YUY2.
        ASSERT_EQ(f.size(), 14u + 32 * 16 * 2);
        // Byte 5 is the low byte of the frame number and byte 4 its parity, so both wrap while the
        // recorded number goes on.
        EXPECT_EQ(f[5], static_cast<std::uint8_t>(sent[i].number));
        EXPECT_EQ(f[4], sent[i].number & 1);
        const Picture& p = sent[i].picture;
        for (int r = 0; r < 16; ++r) {
            for (int x = 0; x < 32; x += 2) {
                // Two pixels share four bytes. For row 1, x = 2 the offset is 14 + (32 + 2) * 2 =
                // 82, holding Y, Cb, the next Y, then Cr.
                const std::uint8_t* q = &f[14 + (r * 32 + x) * 2];
                EXPECT_EQ(q[0], p.Y(r)[x]);
                EXPECT_EQ(q[1], p.Cb(x, r));
                EXPECT_EQ(q[2], p.Y(r)[x + 1]);
                EXPECT_EQ(q[3], p.Cr(x, r));
            }
        }
    }
    // 30 frames a second.
    EXPECT_NEAR(static_cast<double>(sent[4].startFrame - sent[1].startFrame), 100.0, 1.0);
    // A power-down silences it.
    host.Write(0, {0x02});
    // The count still holds the packets of the 200 ms run, so it must be cleared before silence
    // can be checked.
    host.nonEmpty_ = 0;
    host.Pump(50, 3);
    EXPECT_EQ(host.nonEmpty_, 0);
}

TEST(LumacordBridge, BlockLayoutCarriesLumaThenCrCbRows)
{
    Options o;
    o.model = ChipModel::K2206;
    Bridge bridge(o);
    Host host(bridge);
    host.StartVideo(20, 64, 8);
    const auto frames = host.Pump(120, 20);
    ASSERT_FALSE(frames.empty());
    const auto sent = bridge.SentFrames();
    const Picture& p = sent[0].picture;
    const std::vector<std::uint8_t>& f = frames[0];
    // 12 + 768 = 780 bytes: this format has no two-byte header extension, unlike the YUY2 frames
    // above.
    ASSERT_EQ(f.size(), 12u + 64 * 8 * 3 / 2);
    std::vector<std::uint8_t> luma, chroma;
    // Each group of 384 bytes holds four luma rows of 64 and then two chroma rows of 64. Eight
    // picture rows make two groups, at offsets 12 and 396.
    for (std::size_t at = 12; at < f.size(); at += 3 * 128) {
        luma.insert(luma.end(), f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + 256));
        chroma.insert(chroma.end(), f.begin() + static_cast<std::ptrdiff_t>(at + 256), f.begin() + static_cast<std::ptrdiff_t>(at + 384));
    }
    EXPECT_EQ(luma, p.y);
    // A chroma row is 32 Cr bytes followed by 32 Cb bytes, each sample covering 2 x 2 pixels. Row
    // 1, x = 3 has its Cr at 67 and its Cb at 99, both for pixel (6, 2).
    for (int i = 0; i < 4; ++i) {
        for (int x = 0; x < 32; ++x) {
            EXPECT_EQ(chroma[static_cast<std::size_t>(i * 64 + x)], p.Cr(2 * x, 2 * i));
            EXPECT_EQ(chroma[static_cast<std::size_t>(i * 64 + 32 + x)], p.Cb(2 * x, 2 * i));
        }
    }
}

// Compressed frames decode, key frame and the frames that lean on it, to
// the pictures the bridge recorded; recovery asks for key frames.
TEST(LumacordBridge, CompressedFramesDecodeToTheScene)
{
    for (ChipModel model : {ChipModel::K2204, ChipModel::K2206}) {
        Options o;
        o.model = model;
        Bridge bridge(o);
        bridge.SetSceneDetail(300);
        Host host(bridge);
        // The band code given to the bridge and the last two arguments of the decoder's Init
        // depend on the model and must change together.
        const int code = model == ChipModel::K2206 ? 1 : 0xF1;
        host.StartVideo(96, 320, 240, code);
        const auto frames = host.Pump(500, 96);
        ASSERT_GE(frames.size(), 6u);
        const auto sent = bridge.SentFrames();
        // One decoder serves the whole run, because later frames build on the picture it holds.
        // Frames must be decoded in order from the first, with none skipped.
        CSequenceRealCoDec decoder;
        const int k = model == ChipModel::K2206 ? 1 : 240;
        ASSERT_TRUE(decoder.Init(320, 240, 24, 1, static_cast<SHORT>(k), model == ChipModel::K2206 ? 3 : 2));
        int keys = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i], sent[i].bytes);
            keys += sent[i].key;
            ASSERT_NE(decoder.Decode(frames[i].data(), static_cast<ULONG>(frames[i].size())), 0) << i;
            const codectest::Picture d = codectest::DecodedPicture(decoder);
            ASSERT_EQ(d.y, sent[i].picture.y) << i;
            ASSERT_EQ(d.c, sent[i].picture.c) << i;
        }
        // About fifteen frames start in 500 ms, and exactly one of them may be a key frame unless
        // the host asks for more.
        EXPECT_EQ(keys, 1);
        host.Write(46, {1});
        host.Pump(100, 96);
        // Some three frames start in 100 ms and the last is the one checked, so the request must
        // not end with the first key frame.
        EXPECT_TRUE(bridge.SentFrames().back().key);
    }
}

TEST(LumacordBridge, QuantiserShrinksCompressedFrames)
{
    Bridge bridge;
    bridge.SetSceneDetail(1000);
    Host host(bridge);
    host.StartVideo(96, 176, 144, 0xF1);
    host.Pump(300, 96);
    const std::size_t fine = bridge.SentFrames().back().bytes.size();
    // Integer division gives 121, or 0x79. It goes low byte first into registers 58 and 59, after
    // zeros in 56 and 57.
    const std::uint16_t q = 30000 / 247;
    host.Write(56, {0, 0, static_cast<std::uint8_t>(q), static_cast<std::uint8_t>(q >> 8)});
    host.Pump(300, 96);
    const std::size_t coarse = bridge.SentFrames().back().bytes.size();
    EXPECT_LT(coarse * 2, fine);
}

TEST(LumacordBridge, DamagedFramesAndFailedPackets)
{
    Bridge bridge;
    Host host(bridge);
    host.StartVideo(96, 320, 240, 0xF1);
    // Armed before the first Pump so that the damage falls on frame 0. The recorded bytes include
    // the damage, so the sizes still match below.
    bridge.DamageFrames(FrameDamage::Oversized, 1);
    auto frames = host.Pump(400, 96);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), bridge.SentFrames()[0].bytes.size());
    EXPECT_GT(frames[0].size(), 2 * 320 * 60u);
    bridge.FailPackets(0x82, 3);
    // Three packets fail and the other 97 of this run succeed, which shows that the fault wears
    // off by itself.
    host.errors_ = 0;
    host.Pump(100, 96);
    EXPECT_EQ(host.errors_, 3);
}

TEST(LumacordBridge, StillButtonMarksTheNextFrame)
{
    Bridge bridge;
    Host host(bridge);
    host.StartVideo(20, 32, 32);
    host.Pump(100, 20);
    bridge.PressStillButton();
    const auto frames = host.Pump(100, 20);
    ASSERT_GE(frames.size(), 2u);
    int pressed = 0;
    // Bit 0x80 of header byte 3 carries the button. One press must mark one frame only, so the
    // frames after it are counted too.
    for (const auto& f : frames) pressed += (f[3] & 0x80) != 0;
    EXPECT_EQ(pressed, 1);
}

// PCM left-justified big-endian words, 8-bit unsigned bytes, and the G.711
// encodings, which ffmpeg decodes back to the source within their steps.
TEST(LumacordBridge, AudioFollowsRegister50)
{
    for (AudioEncoding encoding : {AudioEncoding::Pcm, AudioEncoding::ALaw, AudioEncoding::MuLaw}) {
        Options o;
        o.audioEncoding = encoding;
        Bridge bridge(o);
        Host host(bridge);
        ASSERT_TRUE(bridge.SetConfiguration(2));
        ASSERT_TRUE(bridge.SetInterface(0, 1));
        host.Write(0, {0x20});
        std::vector<std::uint8_t> packet(64);
        std::size_t n = 0;
        ASSERT_TRUE(bridge.IsoIn(0x83, 1, packet.data(), packet.size(), &n));
        EXPECT_EQ(n, 0u);  // register 50 bit 0 clear
        // Bit 0 switches audio on. PCM adds 0x04, 0x10 and 0x20 for 0x35 in all, while the G.711
        // encodings need only the switch.
        const std::uint8_t reg50 = encoding == AudioEncoding::Pcm ? 0x01 | 0x04 | 0x10 | 0x20 : 0x01;
        host.Write(50, {reg50, 64});
        ASSERT_TRUE(bridge.IsoIn(0x83, 2, packet.data(), packet.size(), &n));
        if (encoding == AudioEncoding::Pcm) {
            ASSERT_EQ(n, 64u);  // 16 samples of two 12-bit channels
            for (int i = 0; i < 16; ++i) {
                for (int ch = 0; ch < 2; ++ch) {
                    // The high byte comes first. Four bytes make one stereo sample, so sample 1 of
                    // channel 1 is at bytes 6 and 7.
                    const std::uint16_t word = packet[static_cast<std::size_t>(4 * i + 2 * ch)] << 8 |
                                               packet[static_cast<std::size_t>(4 * i + 2 * ch + 1)];
                    // Only the top 12 bits survive: a source of 0x1237 is sent as 0x1230.
                    // Comparing from sample 0 also shows that the disabled read before it used up
                    // no audio.
                    EXPECT_EQ(word, static_cast<std::uint16_t>(Bridge::AudioSource(static_cast<std::uint64_t>(i), ch)) & 0xFFF0);
                }
            }
            continue;
        }
        ASSERT_EQ(n, 8u);
        // A sweep through the encoder, decoded by ffmpeg.
        std::vector<std::uint8_t> coded;
        std::vector<int> source;
        // Steps of 97 cover the whole 16-bit range in 676 samples, both signs and every segment,
        // without always hitting the same low bits.
        for (int v = -32768; v < 32768; v += 97) {
            source.push_back(v);
            coded.push_back(encoding == AudioEncoding::ALaw ? EncodeALaw(static_cast<std::int16_t>(v))
                                                            : EncodeMuLaw(static_cast<std::int16_t>(v)));
        }
        // The process id keeps test runs in parallel from sharing files.
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("g711-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before ffmpeg opens it.
        std::ofstream(dir / "in.raw", std::ios::binary).write(reinterpret_cast<const char*>(coded.data()), static_cast<std::streamsize>(coded.size()));
        const std::string format = encoding == AudioEncoding::ALaw ? "alaw" : "mulaw";
        ASSERT_EQ(camward_testing::RunCommand("ffmpeg -v error -y -f " + format + " -ar 8000 -ac 1 -i " +
                                              (dir / "in.raw").string() + " -f s16le " + (dir / "out.raw").string()),
                  0);
        std::ifstream in(dir / "out.raw", std::ios::binary);
        std::vector<std::int16_t> decoded(source.size());
        in.read(reinterpret_cast<char*>(decoded.data()), static_cast<std::streamsize>(decoded.size() * 2));
        // A short count would leave zeros at the end of `decoded`, which could pass for quiet
        // samples.
        ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(decoded.size() * 2));
        for (std::size_t i = 0; i < source.size(); ++i) {
            const int error = std::abs(decoded[i] - source[i]);
            // Half a step of the sample's segment (a step of 2^(segment + 1) or so).
            const int allowed = std::max(64, std::abs(source[i]) / 16);
            // The limit grows with the sample: 16000 allows an error of 1000, while anything below
            // 1024 falls back to 64.
            ASSERT_LE(error, allowed) << format << " " << source[i];
        }
        std::filesystem::remove_all(dir);
    }
}

// With the flash camera behind it, registers 7 and 0x42 command the camera
// and its upload comes out of the bulk endpoint.
TEST(LumacordBridge, FlashCameraUploadsThroughTheBulkEndpoint)
{
    // Upload progress follows this clock, so byte counts are exact. The clock and the camera are
    // declared before the bridge, which is given a pointer to the camera, and so are destroyed
    // after it.
    win32::ManualClock clock;
    win32::ScopedClock scoped(clock);
    devices::FlashCamera camera;
    Bridge bridge;
    bridge.AttachFlashCamera(&camera);
    Host host(bridge);
    ASSERT_TRUE(bridge.SetConfiguration(3));
    // Bit 1 of register 50 opens the bulk path; without it, reads succeed but bring no bytes.
    host.Write(50, {0x02, 0});
    host.Write(7, {0xB0});
    host.Write(0x42, {devices::FlashCamera::kCommandUpload});
    EXPECT_EQ(host.Read(0x42, 1)[0], devices::FlashCamera::kStateUploading);
    clock.Advance(3);
    std::vector<std::uint8_t> buf(8192);
    std::size_t n = 0;
    ASSERT_TRUE(bridge.BulkIn(0x84, buf.data(), buf.size(), &n));
    EXPECT_EQ(n, 3u * devices::FlashCamera::kDefaultBytesPerMs);
    const std::vector<std::uint8_t> flash = camera.Flash();
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), flash.begin()));

    // Stopped with bytes the host never fetched: a host that resets the
    // endpoint (halt set and cleared) before the next upload gets that
    // upload from the flash's start, not the old one's end.
    clock.Advance(5);
    host.Write(0x42, {devices::FlashCamera::kCommandStop});
    // Guards the point of this part: with nothing left over, the reset below would have nothing to
    // discard.
    ASSERT_GT(camera.BulkWaiting(), 0u);
    ASSERT_TRUE(bridge.SetEndpointHalt(0x84, true));
    ASSERT_TRUE(bridge.SetEndpointHalt(0x84, false));
    // An empty endpoint after the reset is a successful read of zero bytes, not a failure.
    ASSERT_TRUE(bridge.BulkIn(0x84, buf.data(), buf.size(), &n));
    EXPECT_EQ(n, 0u);
    host.Write(0x42, {devices::FlashCamera::kCommandUpload});
    clock.Advance(2);
    ASSERT_TRUE(bridge.BulkIn(0x84, buf.data(), buf.size(), &n));
    ASSERT_EQ(n, 2u * devices::FlashCamera::kDefaultBytesPerMs);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), flash.begin()));
}

TEST(LumacordBridge, BulkDeliversQueuedBytesOnceSwitchedOn)
{
    Bridge bridge;
    Host host(bridge);
    ASSERT_TRUE(bridge.SetConfiguration(4));
    bridge.QueueBulk({1, 2, 3, 4, 5});
    std::uint8_t buf[4];
    // Starts at a value the read cannot give, so the 0 checked below must have been written by the
    // bridge.
    std::size_t n = 9;
    ASSERT_TRUE(bridge.BulkIn(0x84, buf, 4, &n));
    EXPECT_EQ(n, 0u);  // register 50 bit 1 clear
    host.Write(50, {0x02, 0});
    ASSERT_TRUE(bridge.BulkIn(0x84, buf, 4, &n));
    EXPECT_EQ(n, 4u);
    // The failed read must not consume data: the fifth byte is still there for the read after it.
    bridge.FailBulk(1);
    EXPECT_FALSE(bridge.BulkIn(0x84, buf, 4, &n));
    ASSERT_TRUE(bridge.BulkIn(0x84, buf, 4, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], 5);
}

}  // namespace
