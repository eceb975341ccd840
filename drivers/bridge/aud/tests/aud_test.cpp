// LumacordAud loaded beside LumacordCap on the simulated bridge: its filter
// and pins, audio from LumacordCap's chip object sample by sample for each
// encoding the bridge offers, the wait for LumacordCap after a power-up,
// buffer sizes taken from the downstream allocator, and what happens when
// LumacordCap stops or was never there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/stream_client.h"
#include "kernel/virtual_time.h"
#include "lumacord/testing/UsbBridge.h"

namespace {

using devices::lumacord::AudioEncoding;
using lumacord::testing::BridgeTest;

bool SameGuid(const GUID* a, const GUID& b) { return a != nullptr && std::memcmp(a, &b, sizeof b) == 0; }

// The property records LumacordAud's device set takes.
struct NodeProperty {
    KSPROPERTY property;
    ULONG nodeId;
    ULONG reserved;
};
static_assert(sizeof(NodeProperty) == 32);

class AudTest : public BridgeTest {
protected:
    void TearDown() override
    {
        videoPin_.reset();
        Stop();
        BridgeTest::TearDown();
    }

    kernel::StreamDevice& Audio() { return *audioDevice_; }

    void StartBoth()
    {
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(StartAudioDriver(), STATUS_SUCCESS);
    }

    // The preview pin's one format (KSDATAFORMAT and WAVEFORMATEX).
    std::vector<BYTE> AudioFormat()
    {
        std::vector<BYTE> format;
        EXPECT_EQ(Audio().DataIntersection(0, *Audio().Ranges(0)[0], &format, sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)),
                  STATUS_SUCCESS);
        return format;
    }
    static WAVEFORMATEX WaveOf(const std::vector<BYTE>& format)
    {
        WAVEFORMATEX wave{};
        std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof wave);
        return wave;
    }
    std::unique_ptr<kernel::StreamPin> OpenPreview(NTSTATUS* status = nullptr)
    {
        return Audio().Open(0, AudioFormat(), status);
    }

    // LumacordCap's capture pin running I420 at kVideoW x kVideoH with reads
    // queued (small frames: the simulated bridge encodes every one).
    static constexpr LONG kVideoW = 160;
    static constexpr LONG kVideoH = 120;
    static constexpr ULONG kVideoBytes = kVideoW * kVideoH * 3 / 2;
    void RunVideo()
    {
        for (const KSDATARANGE* r : Device().Ranges(0)) {
            const auto* v = reinterpret_cast<const KS_DATARANGE_VIDEO*>(r);
            if (r->FormatSize != sizeof(KS_DATARANGE_VIDEO) || v->VideoInfoHeader.bmiHeader.biCompression != MAKEFOURCC('I', '4', '2', '0') ||
                v->ConfigCaps.MinOutputSize.cx > kVideoW) {
                continue;
            }
            std::vector<BYTE> format;
            if (Device().DataIntersection(0, *r, &format) != STATUS_SUCCESS) continue;
            auto* f = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
            f->VideoInfoHeader.bmiHeader.biWidth = kVideoW;
            f->VideoInfoHeader.bmiHeader.biHeight = kVideoH;
            f->VideoInfoHeader.bmiHeader.biSizeImage = kVideoBytes;
            f->DataFormat.SampleSize = kVideoBytes;
            videoPin_ = Device().Open(0, format);
            break;
        }
        ASSERT_NE(videoPin_, nullptr);
        ASSERT_EQ(videoPin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(videoPin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        for (int i = 0; i < 40; ++i) videoPin_->QueueRead(kVideoBytes);
    }
    // Video frames delivered whole since the last call.
    std::size_t VideoFrames()
    {
        std::size_t n = 0;
        for (const auto& read : videoPin_->TakeCompleted()) n += read->status == STATUS_SUCCESS && read->header.DataUsed == kVideoBytes;
        return n;
    }

    bool AudioOn() const { return (bridge_->Register(50) & 1) != 0; }

    std::unique_ptr<kernel::StreamPin> videoPin_;
};

// ---- the filter ----

// The two pins and the filter as graph builders see them, the device's
// audio items, and the opens that must fail: the analog input always, the
// audio pin while LumacordCap has published nothing.
TEST_F(AudTest, OffersItsPinsAndRefusesOpensWithoutLumacordCap)
{
    ASSERT_TRUE(PlugBridge());
    const std::size_t filtersBefore = kernel::stream::RegisteredFilters().size();  // the process's list
    ASSERT_EQ(StartAudioDriver(), STATUS_SUCCESS);
    ASSERT_EQ(Audio().StreamCount(), 2u);
    const HW_STREAM_INFORMATION& preview = Audio().Info(0);
    EXPECT_TRUE(SameGuid(preview.Name, PINNAME_VIDEO_CAPTURE));
    EXPECT_TRUE(SameGuid(preview.Category, PINNAME_VIDEO_CAPTURE));
    EXPECT_EQ(preview.DataFlow, KSPIN_DATAFLOW_OUT);
    const std::vector<BYTE> format = AudioFormat();
    ASSERT_EQ(format.size(), sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    const WAVEFORMATEX wave = WaveOf(format);  // the installer's "ActivateAudio": 16-bit mono at 16 kHz
    EXPECT_EQ(wave.nChannels, 1);
    EXPECT_EQ(wave.wBitsPerSample, 16);
    EXPECT_EQ(wave.nSamplesPerSec, 16000u);

    const HW_STREAM_INFORMATION& analog = Audio().Info(1);
    const GUID node = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
    EXPECT_TRUE(SameGuid(analog.Name, node));
    EXPECT_EQ(analog.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(analog.NumberOfPossibleInstances, 0u);
    ASSERT_EQ(Audio().Ranges(1).size(), 1u);
    EXPECT_TRUE(SameGuid(&Audio().Ranges(1)[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));

    const KSTOPOLOGY* topology = Audio().Header().Topology;
    ASSERT_NE(topology, nullptr);
    ASSERT_EQ(topology->CategoriesCount, 2u);
    EXPECT_TRUE(SameGuid(&topology->Categories[0], KSCATEGORY_AUDIO));
    EXPECT_TRUE(SameGuid(&topology->Categories[1], KSCATEGORY_CAPTURE));
    ASSERT_EQ(topology->TopologyConnectionsCount, 2u);
    EXPECT_EQ(topology->TopologyConnections[0].FromNodePin, 1u);  // filter pin 1 (analog in) into the node
    EXPECT_EQ(topology->TopologyConnections[1].ToNodePin, 0u);    // the node out to filter pin 0
    const auto filters = kernel::stream::RegisteredFilters();
    ASSERT_EQ(filters.size(), filtersBefore + 1);
    EXPECT_TRUE(SameGuid(&filters.back().category, KSCATEGORY_CAPTURE));
    EXPECT_EQ(filters.back().pinDirections, (std::vector<BOOL>{TRUE, FALSE}));

    NodeProperty latency{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, KSPROPERTY_TYPE_GET}, 0, 0};
    LONGLONG latencyTime = 0;
    ULONG returned = 0;
    ASSERT_EQ(Audio().Property(&latency, sizeof latency, &latencyTime, sizeof latencyTime, &returned), STATUS_SUCCESS);
    EXPECT_EQ(latencyTime, 100000);
    EXPECT_EQ(returned, 8u);
    KSPROPERTY position{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION where{7, 7};
    ASSERT_EQ(Audio().Property(&position, sizeof position, &where, sizeof where, &returned), STATUS_SUCCESS);
    EXPECT_EQ(where.PlayOffset, 0u);
    position.Flags = KSPROPERTY_TYPE_SET;
    EXPECT_NE(Audio().Property(&position, sizeof position, &where, sizeof where), STATUS_SUCCESS);

    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(OpenPreview(&status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    std::vector<BYTE> analogFormat(sizeof(KSDATAFORMAT));
    std::memcpy(analogFormat.data(), Audio().Ranges(1)[0], sizeof(KSDATAFORMAT));
    EXPECT_EQ(Audio().Open(1, analogFormat, &status), nullptr);
    EXPECT_NE(status, STATUS_SUCCESS);
}

// ---- audio through LumacordCap's chip ----

struct EncodingCase {
    const char* name;
    AudioEncoding encoding;
    std::vector<std::uint8_t> activate;
    int channels;
    int bits;  // as delivered
    ULONG rate;
    int tolerance;  // companding error allowed against the source
    int deviceBits = 16;  // PCM: the bits the bridge sends of each sample
};

// G.711 expansion of a code (the standard's reference decoding).
int ExpandALaw(std::uint8_t code)
{
    const int a = code ^ 0x55;
    int value = (a & 0x0F) << 4;
    const int segment = (a & 0x70) >> 4;
    value += segment == 0 ? 8 : 0x108;
    if (segment > 1) value <<= segment - 1;
    return (a & 0x80) != 0 ? value : -value;
}

int ExpandMuLaw(std::uint8_t code)
{
    const int u = ~code & 0xFF;
    const int value = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return (u & 0x80) != 0 ? 0x84 - value : value - 0x84;
}

// The sample the audio pin should deliver for source sample `n`, channel
// `c`: the bridge's companded codes carry the opposite sign of the
// standard's.
int Expected(const EncodingCase& c, std::uint64_t n, int channel)
{
    const std::int16_t v = devices::lumacord::Bridge::AudioSource(n, channel);
    switch (c.encoding) {
    case AudioEncoding::ALaw:
        return -ExpandALaw(devices::lumacord::EncodeALaw(v));
    case AudioEncoding::MuLaw:
        return -ExpandMuLaw(devices::lumacord::EncodeMuLaw(v));
    case AudioEncoding::Pcm:
        break;
    }
    if (c.bits == 8) return static_cast<std::uint8_t>(static_cast<std::uint8_t>(v >> 8) ^ 0x80);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v) & static_cast<std::uint16_t>(0xFFFF << (16 - c.deviceBits)));
}

int Delivered(const EncodingCase& c, const std::vector<UCHAR>& bytes, std::size_t index)
{
    if (c.bits == 8) return bytes[index];
    return static_cast<std::int16_t>(bytes[2 * index] | bytes[2 * index + 1] << 8);
}

// Each encoding while LumacordCap streams video: after the first buffer
// (silence), every sample LumacordAud delivers is the bridge's source
// sample, in order and without a gap, and every buffer is stamped.
TEST_F(AudTest, StreamsEachEncodingSampleBySampleBesideVideo)
{
    const EncodingCase cases[] = {
        {"PCM 16-bit mono 16 kHz", AudioEncoding::Pcm, {1, 16, 0, 0, 1}, 1, 16, 16000, 0},
        {"PCM 8-bit stereo 8 kHz", AudioEncoding::Pcm, {1, 8, 1, 0, 0}, 2, 8, 8000, 0},
        {"PCM 12-bit mono 8 kHz", AudioEncoding::Pcm, {1, 12, 0, 0, 0}, 1, 16, 8000, 0, 12},
        {"PCM 14-bit stereo 16 kHz", AudioEncoding::Pcm, {1, 14, 1, 0, 1}, 2, 16, 16000, 0, 14},
        {"A-law mono 8 kHz", AudioEncoding::ALaw, {6, 8, 0, 0, 0}, 1, 16, 8000, 1024},
        {"mu-law stereo 16 kHz", AudioEncoding::MuLaw, {7, 8, 1, 0, 1}, 2, 16, 16000, 1024},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        options_.audioEncoding = c.encoding;
        SetParameter("ActivateAudio", c.activate);
        StartBoth();
        RunVideo();
        const std::vector<BYTE> format = AudioFormat();
        const WAVEFORMATEX wave = WaveOf(format);
        ASSERT_EQ(wave.nChannels, c.channels);
        ASSERT_EQ(wave.wBitsPerSample, c.bits);
        ASSERT_EQ(wave.nSamplesPerSec, c.rate);
        auto pin = OpenPreview();
        ASSERT_NE(pin, nullptr);
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        // Tenth-of-a-second buffers (the first read's extent fixes the
        // size): many buffer joins in little time.
        const ULONG tenth = wave.nAvgBytesPerSec / 10;
        for (int i = 0; i < 12; ++i) pin->QueueRead(tenth);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        kernel::Advance(1100);
        EXPECT_GE(VideoFrames(), 20u);
        const auto done = pin->TakeCompleted();
        ASSERT_GE(done.size(), 8u);
        LONGLONG last = -1;
        std::vector<UCHAR> joined;
        for (std::size_t i = 0; i < done.size(); ++i) {
            EXPECT_EQ(done[i]->status, STATUS_SUCCESS);
            EXPECT_EQ(done[i]->header.DataUsed, tenth);
            EXPECT_EQ(done[i]->header.Duration, 1000000);
            EXPECT_EQ(done[i]->header.OptionsFlags & 0x110u, 0x110u);
            EXPECT_GT(done[i]->header.PresentationTime.Time, last);
            last = done[i]->header.PresentationTime.Time;
            if (i > 0) joined.insert(joined.end(), done[i]->data.begin(), done[i]->data.end());
        }
        // Where the delivered samples start in the source, then all of them.
        const std::size_t perFrame = static_cast<std::size_t>(c.channels);
        const std::size_t samples = joined.size() / (c.bits / 8);
        const std::uint64_t sent = bridge_->SentAudio().size() / (c.encoding == AudioEncoding::Pcm ? c.bits / 8 : 1) / perFrame;
        // The source's two tones repeat closely after 1,629 samples, so the
        // start is the one where every sample agrees.
        auto at = [&](std::uint64_t n, std::size_t k) {
            return Expected(c, n + k / perFrame, static_cast<int>(k % perFrame));
        };
        std::uint64_t start = ~0ull;
        for (std::uint64_t n = 0; n < sent && start == ~0ull; ++n) {
            std::size_t k = 0;
            while (k < samples && Delivered(c, joined, k) == at(n, k)) ++k;
            if (k == samples) start = n;
        }
        ASSERT_NE(start, ~0ull) << "the samples are not the source's, in order";
        // Companded samples are the source's within the step of their
        // segment, with the sign the expansion tables give them.
        std::size_t far = 0;
        for (std::size_t k = 0; c.tolerance > 0 && k < samples; ++k) {
            const int source = devices::lumacord::Bridge::AudioSource(start + k / perFrame, static_cast<int>(k % perFrame));
            far += std::abs(Delivered(c, joined, k) + source) > c.tolerance;
        }
        EXPECT_EQ(far, 0u) << "of " << samples;
        ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        videoPin_.reset();
        Stop();
    }
}

// ---- buffer sizes ----

struct SizeCase {
    const char* name;
    bool askFraming;  // the allocator framing was asked for first
    struct Read {
        ULONG extent;
        LONGLONG duration;
    };
    std::vector<Read> reads;
    std::vector<ULONG> bytes;         // data used, in order
    std::vector<LONGLONG> durations;  // stamped
};

// 16-bit mono at 16 kHz (32,000 bytes a second): the first read with an
// extent sets the size the chip fills; later reads that are smaller get no
// more than they hold, and a buffer is always whole samples.
TEST_F(AudTest, BufferSizesFollowTheDownstreamAllocator)
{
    const SizeCase cases[] = {
        // Before the pin has answered its allocator framing there is no
        // margin to take off; the answer is remembered across opens.
        {"no framing asked: the whole extent", false, {{4004, 0}, {4004, 0}}, {4004, 4004}, {1251250, 1251250}},
        {"extent less the framing margin", true, {{4004, 0}, {4004, 0}}, {4000, 4000}, {1250000, 1250000}},
        {"a duration sets the size", true, {{16000, 2500000}, {16000, 0}}, {8000, 8000}, {2500000, 2500000}},
        {"a duration over a second", true, {{64000, 20000000}, {64000, 0}}, {64000, 64000}, {20000000, 20000000}},
        {"a duration past the extent", true, {{10000, 30000000}, {10000, 0}}, {10000, 10000}, {3125000, 3125000}},
        {"a later smaller read", true, {{4004, 0}, {1001, 0}, {4004, 0}}, {4000, 1000, 4000}, {1250000, 312500, 1250000}},
        {"a read under the margin does not set the size", true, {{3, 0}, {4004, 0}}, {2, 4000}, {625, 1250000}},
    };
    StartBoth();
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto pin = OpenPreview();
        ASSERT_NE(pin, nullptr);
        if (c.askFraming) {
            KSALLOCATOR_FRAMING framing{};
            ASSERT_EQ(pin->Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing), STATUS_SUCCESS);
            EXPECT_EQ(framing.FrameSize, 16000u + 4);
            EXPECT_EQ(framing.Frames, 4u);
        }
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        for (const SizeCase::Read& r : c.reads) {
            KSSTREAM_HEADER given{};
            given.Duration = r.duration;
            pin->QueueRead(r.extent, given);
        }
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        kernel::Advance(6000);
        const auto done = pin->TakeCompleted();
        ASSERT_EQ(done.size(), c.bytes.size());
        for (std::size_t i = 0; i < done.size(); ++i) {
            EXPECT_EQ(done[i]->status, STATUS_SUCCESS) << i;
            EXPECT_EQ(done[i]->header.DataUsed, c.bytes[i]) << i;
            EXPECT_EQ(done[i]->header.Duration, c.durations[i]) << i;
        }
        ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    }
}

// A read that comes with a valid time keeps it; the rest is filled in.
TEST_F(AudTest, AReadWithAValidTimeKeepsIt)
{
    StartBoth();
    auto pin = OpenPreview();
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    KSSTREAM_HEADER given{};
    given.PresentationTime = {777, 1, 1};
    given.Duration = 123;
    given.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    pin->QueueRead(16000, given);
    pin->QueueRead(16000, given);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(2000);
    const auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 2u);
    for (const auto& read : done) {
        EXPECT_EQ(read->header.PresentationTime.Time, 777);
        EXPECT_EQ(read->header.Duration, 123);
        EXPECT_EQ(read->header.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    }
    EXPECT_EQ(done[1]->header.DataUsed, 16000u);
}

// ---- LumacordCap coming and going ----

// LumacordCap removed under a running audio stream: the reads held come
// back cancelled, later ones are never filled, stopping reports the device
// error, the pin cannot be opened again, not even with an old or a made-up
// handle in "KDEncoder"; LumacordCap loaded again serves it again. Nothing
// of either driver is left behind.
TEST_F(AudTest, LumacordCapStoppingFirstLeavesTheAudioPinFailingCleanly)
{
    StartBoth();
    RunVideo();
    auto pin = OpenPreview();
    ASSERT_NE(pin, nullptr);
    const long long published = Setting("KDEncoder");
    ASSERT_GT(published, 0);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 6; ++i) pin->QueueRead(16000);
    kernel::Advance(1800);
    EXPECT_EQ(pin->TakeCompleted().size(), 3u);
    EXPECT_GE(VideoFrames(), 10u);

    videoPin_.reset();
    StopVideoDriver();
    EXPECT_EQ(Setting("KDEncoder"), 0);
    auto cancelled = pin->TakeCompleted();
    ASSERT_EQ(cancelled.size(), 3u);
    for (const auto& read : cancelled) EXPECT_EQ(read->status, STATUS_CANCELLED);
    pin->QueueRead(16000);
    kernel::Advance(2000);
    EXPECT_EQ(pin->Pending(), 1u);
    EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    pin.reset();

    for (DWORD handle : {0u, static_cast<DWORD>(published), 0x12345678u}) {
        SCOPED_TRACE(handle);
        PutSetting("KDEncoder", handle);
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(OpenPreview(&status), nullptr);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    }

    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    pin = OpenPreview();
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) pin->QueueRead(16000);
    kernel::Advance(2000);
    EXPECT_EQ(pin->TakeCompleted().size(), 3u);
}

// LumacordAud stopping first gives the chip back: once its pin closes and
// its device goes, LumacordCap's chip has no user left and powers down.
TEST_F(AudTest, LumacordAudStoppingFirstReleasesTheChip)
{
    StartBoth();
    auto pin = OpenPreview();
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    pin->QueueRead(16000);
    kernel::Advance(1000);
    EXPECT_TRUE(Bridge().Powered());
    EXPECT_TRUE(AudioOn());
    pin.reset();
    StopAudioDriver();
    EXPECT_FALSE(AudioOn());
    kernel::Advance(31000);
    EXPECT_FALSE(Bridge().Powered());
}

// LumacordAud powered down while its pin runs with reads queued: every read
// comes back cancelled at once, since LumacordCap's chip, which lets go of
// the client at the power-down, would never complete them.
TEST_F(AudTest, APowerDownHandsBackTheQueuedReads)
{
    StartBoth();
    auto pin = OpenPreview();
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) pin->QueueRead(16000);
    kernel::Advance(100);  // less than a buffer of sound
    EXPECT_TRUE(pin->TakeCompleted().empty());
    ASSERT_EQ(audioNode_->SetPower(PowerDeviceD3), STATUS_SUCCESS);
    const auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 3u);
    for (const auto& read : done) {
        EXPECT_EQ(read->status, STATUS_CANCELLED);
        EXPECT_EQ(read->header.DataUsed, 0u);
    }
    EXPECT_EQ(pin->Pending(), 0u);
}

// After its power-up LumacordAud looks for LumacordCap's chip every half
// second, ten times: published 3.2 s later, it is found at the eighth look
// (3.5 s) and the stream that ran before the power-down runs again;
// published after 5 s, the stream stays down.
TEST_F(AudTest, AfterPowerUpTheAudioDriverWaitsFiveSecondsForLumacordCap)
{
    struct Case {
        int publishMs;
        bool resumed;
    };
    for (const Case& c : {Case{3200, true}, Case{5100, false}}) {
        SCOPED_TRACE(c.publishMs);
        StartBoth();
        auto pin = OpenPreview();
        ASSERT_NE(pin, nullptr);
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        pin->QueueRead(16000);
        kernel::Advance(1000);
        ASSERT_EQ(pin->TakeCompleted().size(), 1u);

        ASSERT_EQ(audioNode_->SetPower(PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_EQ(Node().SetPower(PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(Setting("KDEncoder"), 0);
        kernel::Advance(31000);  // LumacordCap's chip has no user left
        EXPECT_FALSE(Bridge().Powered());

        const std::int64_t t0 = clock_.NowMs();
        ASSERT_EQ(audioNode_->SetPower(PowerDeviceD0), STATUS_SUCCESS);
        for (int i = 0; i < 4; ++i) pin->QueueRead(16000);
        kernel::Advance(c.publishMs - (clock_.NowMs() - t0));
        ASSERT_EQ(Node().SetPower(PowerDeviceD0), STATUS_SUCCESS);
        ASSERT_GT(Setting("KDEncoder"), 0);
        if (c.resumed) {
            ASSERT_LT(clock_.NowMs() - t0, 3490);
            kernel::Advance(3490 - (clock_.NowMs() - t0));
            EXPECT_FALSE(AudioOn());
            kernel::Advance(400);  // found at 3.5 s, not at the ninth look (4 s)
            EXPECT_TRUE(AudioOn());
            kernel::Advance(2000);
            EXPECT_GE(pin->TakeCompleted().size(), 3u);
        } else {
            kernel::Advance(3000);
            EXPECT_FALSE(AudioOn());
            EXPECT_EQ(pin->TakeCompleted().size(), 0u);
            EXPECT_EQ(pin->Pending(), 4u);
        }
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        pin.reset();
        Stop();
    }
}

}  // namespace

namespace {

// LumacordAud removed while it waits for LumacordCap after a power-up: the
// wait ends at once rather than running out its five seconds, and nothing
// of the driver is left.
TEST_F(AudTest, RemovalEndsTheWaitForLumacordCapAtOnce)
{
    StartBoth();
    ASSERT_EQ(audioNode_->SetPower(PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(Node().SetPower(PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(audioNode_->SetPower(PowerDeviceD0), STATUS_SUCCESS);  // LumacordCap stays down: the wait runs
    kernel::Advance(700);
    const std::int64_t t0 = clock_.NowMs();
    StopAudioDriver();
    EXPECT_LT(clock_.NowMs() - t0, 100);
}

}  // namespace
