// Data through the chip's engines on the simulated bridge: video frames
// through the frame ring, audio to both audio clients, bulk data, and what
// transfer faults do to them.
#include <algorithm>
#include <sstream>

#include "camward/command.h"

#include "chip_fixture.h"
#include "devices/flash_camera.h"

namespace {

using lumacord::chiptest::ChipTest;
using lumacord::chiptest::TestClient;

class FlowTest : public ChipTest {
protected:
    // Packed YUY2 frames, taken raw from the ring (uncompressed-only mode).
    void StartRawCapture(TestClient& client, int buffers)
    {
        SetParameter("ForceUncompressedMode", {1});
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        client.Queue(client.client.Param[0] * client.client.Param[1] * 2, buffers);
        ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenCapture(&client.client); }), 0u);
        client.client.Running = 1;
        ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartVideo(); }), 0);
    }
    // Which sent frame each delivered buffer is (by its picture), -1 when none.
    std::vector<long> Match(const std::vector<TestClient::Done>& done)
    {
        std::vector<long> numbers;
        const auto sent = bridge_->SentFrames();
        for (const auto& d : done) {
            long found = -1;
            for (const auto& f : sent) {
                if (f.bytes.size() == d.data.size() + 14 && std::equal(d.data.begin(), d.data.end(), f.bytes.begin() + 14)) {
                    if (found == -1) found = static_cast<long>(f.number);
                }
            }
            numbers.push_back(found);
        }
        return numbers;
    }
};

bool Consecutive(const std::vector<long>& numbers)
{
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] < 0 || (i > 0 && numbers[i] != numbers[i - 1] + 1)) return false;
    }
    return !numbers.empty();
}

// Every frame the bridge sends arrives whole and in order; the packed
// mode's frame starts 14 bytes in.
TEST_F(FlowTest, VideoFramesPassTheRingWholeAndInOrder)
{
    TestClient& client = NewClient(64, 32, 30, 2);
    StartRawCapture(client, 40);
    kernel::Advance(1000);
    const auto done = client.Take();
    ASSERT_GE(done.size(), 25u);
    for (const auto& d : done) EXPECT_EQ(d.bytes, 64u * 32 * 2);
    const auto numbers = Match(done);
    std::string text;
    for (long n : numbers) text += std::to_string(n) + " ";
    EXPECT_TRUE(Consecutive(numbers)) << text;
}

}  // namespace

namespace {

// A transfer that completes after the one behind it is held and parsed in
// its place; the host's next transfer then leaves a gap, which fails the
// engine, and a failed transfer does the same: each time the engine
// restarts and every frame delivered is still one the bridge sent, whole
// and in order.
TEST_F(FlowTest, LateAndFailedTransfersNeverDeliverBrokenFrames)
{
    TestClient& client = NewClient(64, 32, 30, 2);
    StartRawCapture(client, 80);
    kernel::Advance(300);
    port_->Inject(0x82, {usb::Injection::kDelay, 0, USBD_STATUS_SUCCESS, 24});
    kernel::Advance(700);
    std::vector<long> numbers = Match(client.Take());
    port_->Inject(0x82, {usb::Injection::kError});
    kernel::Advance(1000);
    const std::vector<long> more = Match(client.Take());
    numbers.insert(numbers.end(), more.begin(), more.end());
    ASSERT_GE(numbers.size(), 50u);
    std::string text;
    for (long n : numbers) text += std::to_string(n) + " ";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_GE(numbers[i], 0) << text;
        if (i > 0) {
            EXPECT_GT(numbers[i], numbers[i - 1]) << text;
        }
    }
    EXPECT_TRUE(Consecutive({numbers.end() - 20, numbers.end()})) << text;
}

}  // namespace

namespace {

// The bridge's audio as a client receives it: big-endian words swapped,
// signed bytes made unsigned.
std::vector<UCHAR> AsDelivered(const std::vector<std::uint8_t>& sent, int bits)
{
    std::vector<UCHAR> out(sent.begin(), sent.end());
    if (bits == 8) {
        for (UCHAR& b : out) b ^= 0x80;
    } else {
        for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    }
    return out;
}

// Where `data` starts in `stream`, or -1.
long Find(const std::vector<UCHAR>& stream, const std::vector<UCHAR>& data)
{
    auto it = std::search(stream.begin(), stream.end(), data.begin(), data.end());
    return it == stream.end() ? -1 : static_cast<long>(it - stream.begin());
}

struct AudioCase {
    std::vector<std::uint8_t> activate;
    ULONG channels, bits, rate;
};

// Both clients get a first buffer of silence, then the bridge's samples
// from a whole-sample boundary on, buffer after buffer without a gap.
TEST_F(FlowTest, BothAudioClientsGetTheBridgesSamples)
{
    const AudioCase cases[] = {
        {{1, 16, 1, 0, 1}, 2, 16, 16000},
        {{1, 8, 0, 0, 0}, 1, 8, 8000},
        {{1, 8, 1, 0, 0}, 2, 8, 8000},
        {{1, 12, 1, 0, 0}, 2, 16, 8000},
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits " + std::to_string(c.channels) + " channels");
        SetParameter("ActivateAudio", c.activate);
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        const ULONG bytes = c.rate * c.channels * c.bits / 8 / 10;
        TestClient& first = NewClient(bytes, c.channels, c.bits, c.rate);
        TestClient& second = NewClient(bytes, c.channels, c.bits, c.rate);
        TestClient& other = NewClient(bytes, c.channels == 2 ? 1 : 2, c.bits, c.rate);
        ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenAudio(&first.client); }), 0u);
        EXPECT_EQ(OnChip([&](CAsic& chip) { return chip.OpenAudioPreview(&other.client); }), 0u);  // another format
        ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenAudioPreview(&second.client); }), 0u);
        for (TestClient* client : {&first, &second}) {
            client->Queue(bytes, 25);
            client->client.Running = 1;
        }
        ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartAudio(); }), 0);
        ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartAudioPreview(); }), 0);
        // A block is one whole sample of every channel, so a buffer never
        // starts inside a sample.
        EXPECT_EQ(Chip2204().BlockSize(), (c.bits <= 8 ? 1u : 2u) * c.channels);
        kernel::Advance(2000);
        const std::vector<UCHAR> stream = AsDelivered(bridge_->SentAudio(), static_cast<int>(c.bits <= 8 ? 8 : 16));
        const ULONG block = (c.bits <= 8 ? 1 : 2) * c.channels;
        for (TestClient* client : {&first, &second}) {
            const auto done = client->Take();
            ASSERT_GE(done.size(), 15u);
            EXPECT_EQ(done[0].data, std::vector<UCHAR>(bytes, c.bits == 8 ? 0x80 : 0x00));
            std::vector<UCHAR> joined;
            for (std::size_t i = 1; i < done.size(); ++i) joined.insert(joined.end(), done[i].data.begin(), done[i].data.end());
            const long at = Find(stream, joined);
            ASSERT_GE(at, 0);
            EXPECT_EQ(at % block, 0);
        }
        OnChip([](CAsic& chip) {
            chip.StopAudio();
            chip.StopAudioPreview();
            chip.CloseAudio();
            chip.CloseAudioPreview();
        });
        EXPECT_EQ(bridge_->Register(50) & 1, 0);
        Destroy();
        clients_.clear();
    }
}

// A failed audio transfer restarts the engine (the old transfers go first):
// samples flow again and nothing is left over when the chip goes.
TEST_F(FlowTest, AudioRestartsAfterAFailedTransfer)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    TestClient& client = NewClient(3200, 1, 16, 16000);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenAudio(&client.client); }), 0u);
    client.Queue(3200, 40);
    client.client.Running = 1;
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartAudio(); }), 0);
    kernel::Advance(500);
    port_->Inject(0x83, {usb::Injection::kError});
    kernel::Advance(1500);
    const auto done = client.Take();
    ASSERT_GE(done.size(), 15u);
    // After the restart: a silent first buffer again, then samples.
    std::size_t silent = 0;
    for (const auto& d : done) silent += d.data == std::vector<UCHAR>(3200, 0);
    EXPECT_EQ(silent, 2u);
}

// Audio transfers that stop coming back (both in flight never complete):
// the watchdog finds the audio engine's completions standing still and
// restarts it, and samples flow again; without it the client would wait
// for ever.
TEST_F(FlowTest, TheWatchdogRestartsAudioWhoseTransfersStopComingBack)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    TestClient& client = NewClient(3200, 1, 16, 16000);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenAudio(&client.client); }), 0u);
    client.Queue(3200, 10);
    client.client.Running = 1;
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartAudio(); }), 0);
    kernel::Advance(500);
    ASSERT_GE(client.Take().size(), 3u);
    port_->Inject(0x83, {usb::Injection::kNeverComplete, 0, USBD_STATUS_SUCCESS, 0, 2});
    kernel::Advance(200);
    client.Take();  // what the last transfers brought
    client.Queue(3200, 20);
    kernel::Advance(2500);
    const auto done = client.Take();
    ASSERT_GE(done.size(), 5u);
    // The restart begins with a silent first buffer, then the samples.
    EXPECT_EQ(done[0].data, std::vector<UCHAR>(3200, 0));
    EXPECT_NE(done.back().data, std::vector<UCHAR>(3200, 0));
    OnChip([](CAsic& chip) {
        chip.StopAudio();
        chip.CloseAudio();
    });
}

// 12- and 14-bit samples come as big-endian words whose low bits are 0. A
// transfer whose packets lost their last byte on the wire would shift every
// sample after it by a byte; the engine sees the low bits of the wrong
// bytes set and puts a zero back, so each damaged packet costs only the low
// byte of its last sample and the stream stays in step.
TEST_F(FlowTest, TwelveAndFourteenBitSamplesAreRealignedAfterALostByte)
{
    for (const std::uint8_t bits : {std::uint8_t{12}, std::uint8_t{14}}) {
        SCOPED_TRACE(static_cast<int>(bits));
        SetParameter("ActivateAudio", {1, bits, 1, 0, 1});  // PCM, stereo, 16 kHz
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        TestClient& client = NewClient(6400, 2, 16, 16000);
        ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenAudio(&client.client); }), 0u);
        client.Queue(6400, 40);
        client.client.Running = 1;
        ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartAudio(); }), 0);
        ASSERT_EQ(Chip2204().DeviceBits(), bits);
        kernel::Advance(400);
        port_->Inject(0x83, {usb::Injection::kShort, 63, USBD_STATUS_SUCCESS, 0, 2});  // 64-byte packets lose a byte
        kernel::Advance(1200);
        const auto done = client.Take();
        ASSERT_GE(done.size(), 15u);
        const std::vector<UCHAR> stream = AsDelivered(bridge_->SentAudio(), 16);
        // Where the first buffer of samples (after the silent one) begins.
        const long at = Find(stream, done[1].data);
        ASSERT_GE(at, 0);
        std::vector<UCHAR> delivered;
        for (std::size_t i = 1; i < done.size(); ++i) delivered.insert(delivered.end(), done[i].data.begin(), done[i].data.end());
        ASSERT_LE(static_cast<std::size_t>(at) + delivered.size(), stream.size());
        int cut = 0;
        int wrong = 0;
        for (std::size_t i = 0; i + 1 < delivered.size(); i += 2) {
            const int got = delivered[i] | delivered[i + 1] << 8;
            const int sent = stream[at + i] | stream[at + i + 1] << 8;
            if (got == sent) continue;
            if (got == (sent & 0xFF00)) {
                ++cut;
            } else {
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GE(cut, 1);    // the damage happened
        EXPECT_LE(cut, 40);   // a sample a damaged packet
        OnChip([](CAsic& chip) {
            chip.StopAudio();
            chip.CloseAudio();
        });
        Destroy();
        clients_.clear();
    }
}

// Audio client 2 (LumacordAud's) that stops fetching keeps up to 245,808
// bytes waiting (client 1 only one buffer): when it fetches again its
// samples are that far behind the bridge, not a buffer behind and not
// whatever the writer left after running round the ring.
TEST_F(FlowTest, AudioClientTwoFallsAtMostItsThresholdBehind)
{
    SetParameter("ActivateAudio", {1, 16, 1, 0, 1});  // PCM, 16 bits, stereo, 16 kHz: 64,000 bytes a second
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    constexpr ULONG kBuffer = 6400;
    TestClient& client = NewClient(kBuffer, 2, 16, 16000);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenAudioPreview(&client.client); }), 0u);
    client.Queue(kBuffer, 3);
    client.client.Running = 1;
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartAudioPreview(); }), 0);
    kernel::Advance(600);
    ASSERT_EQ(client.Take().size(), 3u);
    kernel::Advance(6000);  // more than the ring's 327,744 bytes go by
    client.Queue(kBuffer, 2);
    kernel::Advance(20);
    const auto done = client.Take();
    ASSERT_EQ(done.size(), 2u);
    const std::vector<UCHAR> stream = AsDelivered(bridge_->SentAudio(), 16);
    // The samples repeat every 65,536 frames (262,144 bytes): the latest
    // place they occur is theirs.
    const auto it = std::find_end(stream.begin(), stream.end(), done[0].data.begin(), done[0].data.end());
    ASSERT_NE(it, stream.end());
    const long behind = static_cast<long>(stream.end() - it);
    constexpr long kThreshold = 245808;
    constexpr long kTransfer = 20 * 64;
    EXPECT_GE(behind, kThreshold - static_cast<long>(kBuffer) - kTransfer);
    EXPECT_LE(behind, kThreshold + 3 * kTransfer);
    OnChip([](CAsic& chip) {
        chip.StopAudioPreview();
        chip.CloseAudioPreview();
    });
}

// Bulk data: a buffer is filled while more than one transfer's worth waits;
// the trigger brings out the rest, flagged as following a gap.
TEST_F(FlowTest, BulkDataReachesTheRawClient)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    TestClient& client = NewClient(4096);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenBulk(&client.client); }), 0u);
    client.Queue(4096, 5);
    client.client.Running = 1;
    bridge_->ClearRegisterLog();
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartBulk(); }), 0);
    const lumacord::chiptest::Writes start = {{52, {64}}, {50, {0xC2, 0x00}}};
    EXPECT_EQ(bridge_->RegisterWrites(), start);
    std::vector<std::uint8_t> data(10000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    bridge_->QueueBulk(data);
    kernel::Advance(50);
    auto done = client.Take();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].value64, 0u);
    OnChip([](CAsic& chip) { chip.ServiceBulk(); });
    const auto rest = client.Take();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].bytes, 10000u - 8192);
    EXPECT_EQ(rest[0].value64, 1u);
    std::vector<std::uint8_t> joined;
    for (const auto& d : done) joined.insert(joined.end(), d.data.begin(), d.data.end());
    joined.insert(joined.end(), rest[0].data.begin(), rest[0].data.end());
    EXPECT_EQ(joined, data);
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StopBulk(); }), 0);
    EXPECT_EQ(bridge_->Register(50) & 2, 0);
}

// Bytes an earlier upload left at the flash camera (stopped before its host
// fetched them) never reach the raw client: starting the pipe resets the
// bulk endpoint, and the next upload comes whole from the flash's start.
TEST_F(FlowTest, StartingTheBulkPipeDropsWhatAnEarlierUploadLeft)
{
    std::vector<std::uint8_t> flash(3 * 4096 + 100);
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 5 + i / 256);
    devices::FlashCamera camera;
    camera.SetChipBytes(flash.size());
    camera.LoadFlash(flash);
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    bridge_->AttachFlashCamera(&camera);
    struct Detach {
        devices::lumacord::Bridge& bridge;
        ~Detach() { bridge.AttachFlashCamera(nullptr); }
    } detach{*bridge_};

    using devices::FlashCamera;
    ASSERT_TRUE(camera.WriteRegister(FlashCamera::kBulkControlRegister, 0xB0));
    ASSERT_TRUE(camera.WriteRegister(FlashCamera::kFlashCommandRegister, FlashCamera::kCommandUpload));
    kernel::Advance(10);
    std::vector<std::uint8_t> fetched(1000);
    ASSERT_EQ(camera.TakeBulk(fetched.data(), fetched.size()), fetched.size());
    ASSERT_TRUE(camera.WriteRegister(FlashCamera::kFlashCommandRegister, FlashCamera::kCommandStop));
    ASSERT_GT(camera.BulkWaiting(), 2u * 4096);

    TestClient& client = NewClient(4096);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenBulk(&client.client); }), 0u);
    client.Queue(4096, 5);
    client.client.Running = 1;
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartBulk(); }), 0);
    kernel::Advance(50);
    EXPECT_TRUE(client.Take().empty()) << "the old upload's bytes came through";

    // The upload is commanded as a host does it, through the bridge.
    OnChip([](CAsic& chip) {
        chip.WriteRegisterByte(FlashCamera::kBulkControlRegister, 0xB0);
        chip.WriteRegisterByte(FlashCamera::kFlashCommandRegister, FlashCamera::kCommandUpload);
    });
    kernel::Advance(50);
    OnChip([](CAsic& chip) { chip.ServiceBulk(); });
    std::vector<std::uint8_t> joined;
    for (const auto& d : client.Take()) joined.insert(joined.end(), d.data.begin(), d.data.end());
    EXPECT_TRUE(joined == flash);
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StopBulk(); }), 0);
}

// A client that takes nothing while the bridge keeps sending: the ring runs
// full, the pipe restarts and what it held is lost. The first chunk after
// the restart says it follows a gap; the one after it does not.
TEST_F(FlowTest, BulkBytesLostToAFullRingMarkTheNextChunk)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    TestClient& client = NewClient(4096);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenBulk(&client.client); }), 0u);
    client.Queue(4096, 1);
    client.client.Running = 1;
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartBulk(); }), 0);
    std::vector<std::uint8_t> data(16 * 4096);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / 4096 * 17 + i);
    // Twelve transfers: one reaches the client, eight fill the ring, the
    // tenth finds it full; the last two come after the restart.
    bridge_->QueueBulk({data.begin(), data.begin() + 12 * 4096});
    kernel::Advance(50);
    auto done = client.Take();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].value64, 0u);

    client.Queue(4096, 4);
    bridge_->QueueBulk({data.begin() + 12 * 4096, data.end()});
    kernel::Advance(50);
    done = client.Take();
    ASSERT_GE(done.size(), 2u);
    EXPECT_EQ(done[0].value64, 1u) << "the first chunk after the loss follows a gap";
    EXPECT_TRUE(std::equal(done[0].data.begin(), done[0].data.end(), data.begin() + 10 * 4096));
    EXPECT_EQ(done[1].value64, 0u);
    EXPECT_TRUE(std::equal(done[1].data.begin(), done[1].data.end(), data.begin() + 11 * 4096));
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StopBulk(); }), 0);
}

}  // namespace

namespace {

// A preview asked for beside an uncompressed-only capture is refused: the
// capture's frame buffer is its own, not a picture buffer another path may
// take over, and the capture goes on getting whole I420 pictures.
TEST_F(FlowTest, APreviewBesideAnUncompressedOnlyCaptureIsRefused)
{
    SetParameter("ForceUncompressedMode", {1});
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    TestClient& capture = NewClient(64, 32, 30, 3);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenCapture(&capture.client); }), 0u);
    TestClient& preview = NewClient(64, 32, 30, 2);
    EXPECT_EQ(OnChip([&](CAsic& chip) { return chip.OpenPreview(&preview.client); }), 0u);
    capture.Queue(64 * 32 * 3 / 2, 12);
    capture.client.Running = 1;
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartVideo(); }), 0);
    kernel::Advance(500);
    const auto done = capture.Take();
    ASSERT_GE(done.size(), 6u);
    for (const auto& d : done) EXPECT_EQ(d.bytes, 64u * 32 * 3 / 2);
}

// VBI frames cut short on the wire fill only the lines they brought, and
// their buffers say so: no byte a buffer reports is one no frame brought
// (the buffers start out filled with 0xEE, which no sampled line holds).
TEST_F(FlowTest, AShortVbiFrameReportsOnlyTheLinesItBrought)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    constexpr ULONG kLines = 704 * 16;
    TestClient& vbi = NewClient(704, 16, 6, 0);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenVbi(&vbi.client); }), 0u);
    vbi.Queue(kLines, 60);
    vbi.client.Running = 1;
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartVideo(); }), 0);
    kernel::Advance(600);
    const auto whole = vbi.Take();
    ASSERT_GE(whole.size(), 3u);
    for (const auto& d : whole) EXPECT_EQ(d.bytes, kLines);
    bridge_->DamageFrames(devices::lumacord::FrameDamage::Truncated, 4);
    kernel::Advance(600);
    int shorter = 0;
    for (const auto& d : vbi.Take()) {
        EXPECT_LE(d.bytes, kLines);
        if (d.bytes < kLines) ++shorter;
        EXPECT_EQ(std::count(d.data.begin(), d.data.end(), 0xEE), 0) << d.bytes << " bytes reported";
    }
    EXPECT_GE(shorter, 1);
}

// A frame longer than the buffer it is taken into is cut at that buffer
// (the rest skipped); the frames behind it come out whole.
TEST_F(FlowTest, FramesAreCutAtTheDestinationBuffer)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    OnChip([](CAsic& chip) {
        chip.ResetVideoRing();
        const ULONG sizes[] = {300, 100, 50};
        for (ULONG i = 0; i < 3; ++i) {
            const std::vector<UCHAR> bytes(sizes[i], static_cast<UCHAR>(0x10 + i));
            EXPECT_NE(chip.WriteVideoBytes(bytes.data(), sizes[i]), 0u);
            EXPECT_EQ(chip.QueueFrame(sizes[i], i), sizes[i]);
        }
        // Heap buffers of exactly the capacity, so a longer copy is caught.
        for (ULONG i = 0; i < 3; ++i) {
            std::vector<UCHAR> into(120);
            ULONGLONG time = 99;
            ULONG whole = 0;
            const ULONG copied = chip.TakeFrame(into.data(), static_cast<ULONG>(into.size()), &time, &whole);
            EXPECT_EQ(whole, sizes[i]);
            EXPECT_EQ(time, i);
            EXPECT_EQ(copied, std::min<ULONG>(sizes[i], 120));
            EXPECT_TRUE(std::all_of(into.begin(), into.begin() + std::min<ULONG>(copied, 120), [&](UCHAR b) { return b == 0x10 + i; }));
        }
        EXPECT_EQ(chip.FramesPending(), 0u);
    });
}


// A packet that starts a frame of the programmed format: the 12-byte header
// (frame number in byte 5, format in byte 6), then `payload` bytes.
std::vector<UCHAR> FramePacket(UCHAR number, UCHAR format, std::size_t payload)
{
    std::vector<UCHAR> p = {0x55, 0xAA, 12, 0, 0, number, format, 0, 0x40, 0, 0x30, 0};
    p.resize(12 + payload, number);
    return p;
}

// After the start the engine waits for the bridge's quiet: data is dropped
// until 18 empty packets have come in a row; 17 are not enough, and data in
// between starts the count again.
TEST_F(FlowTest, VideoWaitsForEighteenEmptyPacketsInARow)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    OnChip([](CAsic& chip) {
        ASSERT_EQ(chip.SetOutputFormat(20), 0);
        AsicTestAccess::ArmVideoParser(chip);
        const std::vector<std::vector<UCHAR>> seventeen(17);
        ASSERT_TRUE(AsicTestAccess::Parse(chip, seventeen));
        EXPECT_TRUE(AsicTestAccess::WaitingForQuiet(chip));
        // A frame in the middle of the quiet: dropped, and the count starts over.
        ASSERT_TRUE(AsicTestAccess::Parse(chip, {FramePacket(1, 20, 40), FramePacket(2, 20, 40)}));
        ASSERT_TRUE(AsicTestAccess::Parse(chip, seventeen));
        EXPECT_TRUE(AsicTestAccess::WaitingForQuiet(chip));
        EXPECT_FALSE(AsicTestAccess::QuietSignalled(chip));
        ASSERT_TRUE(AsicTestAccess::Parse(chip, {{}}));
        EXPECT_FALSE(AsicTestAccess::WaitingForQuiet(chip));
        EXPECT_TRUE(AsicTestAccess::QuietSignalled(chip));
        EXPECT_EQ(chip.FramesPending(), 0u);
    });
}

// A video transfer that completes before the one ahead of it on the bus is
// held; when the missing one comes it is parsed first and the held one
// after it: the frames come out whole and consecutive, and the engine goes
// on without a restart.
TEST_F(FlowTest, AnEarlyVideoTransferIsHeldAndParsedAfterTheMissingOne)
{
    UseModel(0x2204);
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    OnChip([](CAsic& chip) {
        auto& chip2204 = static_cast<CAsic2204&>(chip);
        ASSERT_EQ(chip.SetOutputFormat(20), 0);
        AsicTestAccess::ArmVideoOrdering(chip);
        while (chip.GetMessage() != 0) {
        }
        // Frame n starts transfer n: its header, then 15 packets of its bytes.
        auto transfer = [](UCHAR n) {
            std::vector<std::vector<UCHAR>> packets = {FramePacket(n, 20, 20)};
            for (int i = 1; i < 16; ++i) packets.emplace_back(10, n);
            return packets;
        };
        KIRQL old;
        KeAcquireSpinLock(AsicTestAccess::ClientLock(chip), &old);  // keeps the frame DPC out
        std::vector<bool> taken;
        taken.push_back(AsicTestAccess::CompleteVideo(chip, 0, 1000, std::vector<std::vector<UCHAR>>(16)));  // the quiet
        taken.push_back(AsicTestAccess::CompleteVideo(chip, 1, 1016, std::vector<std::vector<UCHAR>>(16)));
        taken.push_back(AsicTestAccess::CompleteVideo(chip, 0, 1032, transfer(1)));
        taken.push_back(AsicTestAccess::CompleteVideo(chip, 1, 1048, transfer(2)));
        taken.push_back(AsicTestAccess::CompleteVideo(chip, 1, 1080, transfer(4)));  // early
        const ULONG whileHeld = chip.FramesPending();
        taken.push_back(AsicTestAccess::CompleteVideo(chip, 0, 1064, transfer(3)));  // the missing one
        taken.push_back(AsicTestAccess::CompleteVideo(chip, 0, 1096, transfer(5)));
        taken.push_back(AsicTestAccess::CompleteVideo(chip, 1, 1112, transfer(6)));
        std::vector<UCHAR> numbers;
        while (chip.FramesPending() != 0) {
            std::vector<UCHAR> frame(400);
            ULONGLONG time = 0;
            const ULONG bytes = chip.TakeFrame(frame.data(), static_cast<ULONG>(frame.size()), &time);
            EXPECT_EQ(bytes, 12u + 20 + 15 * 10);
            numbers.push_back(frame[5]);
        }
        KeReleaseSpinLock(AsicTestAccess::ClientLock(chip), old);
        EXPECT_EQ(taken, std::vector<bool>(8, true));
        EXPECT_EQ(whileHeld, 1u);  // frame 1, ended by frame 2's header
        EXPECT_EQ(numbers, (std::vector<UCHAR>{1, 2, 3, 4, 5}));
        for (ULONG code = chip.GetMessage(); code != 0; code = chip.GetMessage()) EXPECT_NE(code, static_cast<ULONG>(MSG_RESTART_VIDEO));
        AsicTestAccess::DisarmOrdering(chip2204);
    });
}

// The same for audio: the held transfer's samples go into the ring after
// the missing one's, every byte in bus order, without a restart.
TEST_F(FlowTest, AnEarlyAudioTransferIsHeldAndParsedAfterTheMissingOne)
{
    UseModel(0x2204);
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    OnChip([this](CAsic&) {
        CAsic2204& chip = Chip2204();
        AsicTestAccess::ArmAudioOrdering(chip);
        while (chip.GetMessage() != 0) {
        }
        // Transfer n: 20 packets of 6 bytes counting on from where n - 1 ended.
        auto transfer = [](int n) {
            std::vector<std::vector<UCHAR>> packets;
            for (int p = 0; p < 20; ++p) {
                std::vector<UCHAR> packet;
                for (int b = 0; b < 6; ++b) packet.push_back(static_cast<UCHAR>(((n * 20 + p) * 6 + b) & 0xFF));
                packets.push_back(packet);
            }
            return packets;
        };
        std::vector<bool> taken;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // where completions run
        taken.push_back(AsicTestAccess::CompleteAudio(chip, 0, 2000, std::vector<std::vector<UCHAR>>(20)));  // the silence
        taken.push_back(AsicTestAccess::CompleteAudio(chip, 1, 2020, std::vector<std::vector<UCHAR>>(20)));
        taken.push_back(AsicTestAccess::CompleteAudio(chip, 0, 2040, transfer(0)));
        taken.push_back(AsicTestAccess::CompleteAudio(chip, 1, 2060, transfer(1)));
        taken.push_back(AsicTestAccess::CompleteAudio(chip, 1, 2100, transfer(3)));  // early
        const std::size_t whileHeld = AsicTestAccess::AudioRing(chip).size();
        taken.push_back(AsicTestAccess::CompleteAudio(chip, 0, 2080, transfer(2)));  // the missing one
        taken.push_back(AsicTestAccess::CompleteAudio(chip, 0, 2120, transfer(4)));
        KeLowerIrql(old);
        EXPECT_EQ(taken, std::vector<bool>(7, true));
        EXPECT_EQ(whileHeld, 2u * 20 * 6);
        std::vector<UCHAR> expected;
        for (int i = 0; i < 5 * 20 * 6; ++i) expected.push_back(static_cast<UCHAR>(i & 0xFF));
        EXPECT_EQ(AsicTestAccess::AudioRing(chip), expected);
        for (ULONG code = chip.GetMessage(); code != 0; code = chip.GetMessage()) EXPECT_NE(code, static_cast<ULONG>(MSG_RESTART_AUDIO));
        AsicTestAccess::DisarmOrdering(chip);
    });
}

// The frame queue holds 16 frames: a 17th finished while they all wait
// fails the transfer that carries it (the engine then restarts). Each
// queued frame is whole, its header first; a header of another format is
// only data.
TEST_F(FlowTest, ASixteenFrameBacklogFailsTheNextFrame)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    OnChip([](CAsic& chip) {
        ASSERT_EQ(chip.SetOutputFormat(20), 0);
        AsicTestAccess::ArmVideoParser(chip);
        ASSERT_TRUE(AsicTestAccess::Parse(chip, std::vector<std::vector<UCHAR>>(18)));
        // The frame DPC (which would drain the queue) waits for the client lock.
        KIRQL old;
        KeAcquireSpinLock(AsicTestAccess::ClientLock(chip), &old);
        bool ok = true;
        for (UCHAR n = 1; n <= 17 && ok; ++n) {
            ok = AsicTestAccess::Parse(chip, {FramePacket(n, 20, 30), std::vector<UCHAR>(10, n), FramePacket(n, 3, 6)});
        }
        const ULONG queued = chip.FramesPending();
        // One taken makes room for frame 17, which frame 18's header ends;
        // frame 19's then finds the queue full.
        std::vector<UCHAR> first(100);
        ULONGLONG time = 0;
        const ULONG took = chip.TakeFrame(first.data(), 100, &time);
        const bool room = AsicTestAccess::Parse(chip, {FramePacket(18, 20, 30)});
        const bool overflow = AsicTestAccess::Parse(chip, {FramePacket(19, 20, 30)});
        KeReleaseSpinLock(AsicTestAccess::ClientLock(chip), old);
        EXPECT_TRUE(ok);
        EXPECT_EQ(queued, 16u);
        ASSERT_EQ(took, 12u + 30 + 10 + 18);
        std::vector<UCHAR> expected = FramePacket(1, 20, 30);
        expected.insert(expected.end(), 10, 1);
        const std::vector<UCHAR> other = FramePacket(1, 3, 6);
        expected.insert(expected.end(), other.begin(), other.end());
        first.resize(took);
        EXPECT_EQ(first, expected);
        EXPECT_TRUE(room);
        EXPECT_FALSE(overflow);
    });
}

// The A-law and mu-law writers expand every byte to the negated G.711
// value: the values the bridge's documentation names, and for every code
// the level that the bridge's own G.711 encoder turns back into that code
// (with the sign the other way round). This check needs nothing outside.
TEST(CompandingTest, ExpansionIsTheNegatedStandardForEveryCode)
{
    struct Value {
        bool alaw;
        UCHAR code;
        SHORT expanded;
    };
    for (const Value& v : {Value{true, 0x00, 5504}, Value{true, 0x55, 8}, Value{false, 0x00, 32124},
                           Value{false, 0x80, -32124}, Value{false, 0x7F, 0}, Value{false, 0xFF, 0}}) {
        EXPECT_EQ(v.alaw ? CAsic2204::ALawSample(v.code) : CAsic2204::MuLawSample(v.code), v.expanded)
            << (v.alaw ? "A-law " : "mu-law ") << static_cast<int>(v.code);
    }
    for (int code = 0; code < 256; ++code) {
        const auto c = static_cast<UCHAR>(code);
        EXPECT_EQ(devices::lumacord::EncodeALaw(static_cast<std::int16_t>(-CAsic2204::ALawSample(c))), c) << "A-law " << code;
        if (code == 0x7F) continue;  // the negative zero: 0 encodes as 0xFF
        EXPECT_EQ(devices::lumacord::EncodeMuLaw(static_cast<std::int16_t>(-CAsic2204::MuLawSample(c))), c) << "mu-law " << code;
    }
}

// The same against Python's own expansion (audioop) of all 256 codes, where
// a Python that still has it is installed.
TEST(CompandingTest, ExpansionIsPythonsNegatedForEveryCode)
{
    for (const char* law : {"alaw", "ulaw"}) {
        SCOPED_TRACE(law);
        std::string out;
        const std::string command = std::string("python3 -W ignore -c \"import audioop; print(' '.join(str(int.from_bytes(audioop.") +
                                    law + "2lin(bytes([i]), 2), 'little', signed=True)) for i in range(256)))\"";
        if (camward_testing::RunCommand(command, &out) != 0) GTEST_SKIP() << "python3 with audioop is not available";
        std::istringstream values(out);
        for (int code = 0; code < 256; ++code) {
            int standard = 0;
            ASSERT_TRUE(values >> standard) << code;
            const SHORT ours = std::string(law) == "alaw" ? CAsic2204::ALawSample(static_cast<UCHAR>(code))
                                                          : CAsic2204::MuLawSample(static_cast<UCHAR>(code));
            EXPECT_EQ(ours, -standard) << "code " << code;
        }
    }
}

}  // namespace

namespace {

// Every frame writer is held to the buffer it is given: a buffer one byte
// short of the picture (or far short of a compressed frame) comes back
// empty and nothing is written past it (the client's buffers are heap
// blocks of exactly their size); the buffers behind it get whole pictures.
TEST_F(FlowTest, WritersNeverWritePastTheBufferTheyAreGiven)
{
    constexpr ULONG kW = 320;
    constexpr ULONG kH = 240;
    struct Case {
        const char* name;
        bool uncompressedOnly;
        ULONG code;
        ULONG whole;  // 0: a compressed frame, any size up to the picture's
        ULONG shortBuffer;
    };
    const Case cases[] = {
        {"RGB24", false, 0, kW * kH * 3, kW * kH * 3 - 1},
        {"RGB555", false, 1, kW * kH * 2, kW * kH * 2 - 1},
        {"YUY2", false, 2, kW * kH * 2, kW * kH * 2 - 1},
        {"I420", false, 3, kW * kH * 3 / 2, kW * kH * 3 / 2 - 1},
        {"compressed", false, 4, 0, 100},
        {"raw I420", true, 3, kW * kH * 3 / 2, kW * kH * 3 / 2 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.uncompressedOnly) SetParameter("ForceUncompressedMode", {1});
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        TestClient& client = NewClient(kW, kH, 30, c.code);
        client.Queue(c.shortBuffer, 2);
        client.Queue(c.whole != 0 ? c.whole : kW * kH + 4, 3);
        ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenCapture(&client.client); }), 0u);
        client.client.Running = 1;
        ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartVideo(); }), 0);
        kernel::Advance(1000);
        client.client.Running = 0;
        OnChip([](CAsic& chip) { chip.StopVideo(); });
        const auto done = client.Take();
        ASSERT_EQ(done.size(), 5u);
        for (std::size_t i = 0; i < done.size(); ++i) {
            if (i < 2) {
                EXPECT_EQ(done[i].bytes, 0u) << i;
            } else if (c.whole != 0) {
                EXPECT_EQ(done[i].bytes, c.whole) << i;
            } else {
                EXPECT_GT(done[i].bytes, 12u) << i;
                EXPECT_LE(done[i].bytes, kW * kH + 4) << i;
            }
        }
        OnChip([](CAsic& chip) { chip.CloseCapture(); });
        Destroy();
        RemoveParameter("ForceUncompressedMode");
    }
}

}  // namespace
