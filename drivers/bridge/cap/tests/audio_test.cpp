// LumacordCap's own audio pin through the stream client on the simulated
// bridge: the bridge's samples in order, buffers stamped on the system
// clock, the audio items and stream set, formats it refuses, and the check
// of the system clock against the graph's clock after the warm-up.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "kernel/stream_client.h"
#include "kernel/virtual_time.h"
#include "lumacord/testing/UsbBridge.h"

namespace {

using lumacord::testing::BridgeTest;

constexpr ULONG kBuffer = 3200;  // a tenth of a second of 16-bit mono at 16 kHz

class AudioTest : public BridgeTest {
protected:
    void TearDown() override
    {
        Stop();
        BridgeTest::TearDown();
    }
    ULONG AudioStream()
    {
        for (ULONG i = 0; i < Device().StreamCount(); ++i) {
            if (Device().Ranges(i).size() == 1 && Device().Ranges(i)[0]->FormatSize == sizeof(KSDATARANGE_AUDIO)) return i;
        }
        return ~0u;
    }
    std::vector<BYTE> AudioFormat(ULONG stream)
    {
        std::vector<BYTE> format;
        EXPECT_EQ(Device().DataIntersection(stream, *Device().Ranges(stream)[0], &format, 82), STATUS_SUCCESS);
        return format;
    }
    // Keeps four reads queued; the completed ones in order.
    void KeepReading(kernel::StreamPin& pin)
    {
        pin.KeepReading(kBuffer, 4, [this](std::shared_ptr<kernel::StreamRead> read) {
            std::lock_guard lock(mu_);
            reads_.push_back(std::move(read));
            return true;
        });
    }
    std::vector<std::shared_ptr<kernel::StreamRead>> Reads()
    {
        std::lock_guard lock(mu_);
        return reads_;
    }

    std::mutex mu_;
    std::vector<std::shared_ptr<kernel::StreamRead>> reads_;
};

// The pin's buffers hold the bridge's samples without a gap (after the
// chip's first, silent one), each a tenth of a second stamped on the
// system clock from the first one; its latency
// and position items answer, its stream item is refused, and a format
// whose byte rate does not follow from the rest cannot open it.
TEST_F(AudioTest, BuffersCarryTheBridgesSamplesStampedFromTheFirst)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG stream = AudioStream();
    ASSERT_NE(stream, ~0u);
    const std::vector<BYTE> format = AudioFormat(stream);
    std::vector<BYTE> bad = format;
    reinterpret_cast<WAVEFORMATEX*>(bad.data() + sizeof(KSDATAFORMAT))->nAvgBytesPerSec = 16000;
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Device().Open(stream, bad, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);

    auto pin = Device().Open(stream, format);
    ASSERT_NE(pin, nullptr);
    KSALLOCATOR_FRAMING framing{};
    ASSERT_EQ(pin->Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.Frames, 2u);
    EXPECT_EQ(framing.FrameSize, kBuffer + 4);
    ULONG item = 0;
    EXPECT_EQ(pin->Get(KSPROPSETID_Stream, 0, &item), STATUS_NOT_SUPPORTED);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    KeepReading(*pin);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto position = [&] {
        KSAUDIO_POSITION p{};
        EXPECT_EQ(pin->Get(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, &p), STATUS_SUCCESS);
        return p.PlayOffset;
    };
    kernel::Advance(500);
    const ULONGLONG early = position();
    kernel::Advance(1200);
    const ULONGLONG later = position();
    EXPECT_GT(later, early);
    EXPECT_NEAR(static_cast<double>(later - early), 1200 * 32.0, 32 * 20.0);  // bytes a millisecond
    LONGLONG latency = 0;
    ULONG returned = 0;
    ASSERT_EQ(pin->Get(KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, &latency, &returned), STATUS_SUCCESS);
    EXPECT_EQ(latency, 100000);
    EXPECT_EQ(returned, 8u);
    pin->StopReading();
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_GE(position(), later);  // never back, not even when stopped

    const auto reads = Reads();
    ASSERT_GE(reads.size(), 12u);
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& read = reads[i];
        ASSERT_EQ(read->status, STATUS_SUCCESS);
        ASSERT_EQ(read->header.DataUsed, kBuffer);
        EXPECT_EQ(read->header.Duration, 1000000);
        EXPECT_EQ(read->header.OptionsFlags, 0x110u);
        // The chip's first buffer is silence, handed over at once.
        if (i == 0) {
            EXPECT_EQ(read->header.PresentationTime.Time, 0);
            continue;
        }
        if (i > 1) {
            EXPECT_NEAR(static_cast<double>(read->header.PresentationTime.Time - reads[i - 1]->header.PresentationTime.Time), 1e6, 2e4);
        }
        for (ULONG k = 0; k + 1 < kBuffer; k += 2) samples.push_back(static_cast<std::int16_t>(read->data[k] | read->data[k + 1] << 8));
    }
    // Where they start in the bridge's source, then every one of them.
    std::uint64_t start = ~0ull;
    for (std::uint64_t n = 0; n < 40000 && start == ~0ull; ++n) {
        std::size_t k = 0;
        while (k < samples.size() && samples[k] == devices::lumacord::Bridge::AudioSource(n + k, 0)) ++k;
        if (k == samples.size()) start = n;
    }
    EXPECT_NE(start, ~0ull) << "the samples are not the source's, in order";
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// After ten buffers of warm-up the pin takes the system clock and the
// graph's clock as a reference; every hundred and first buffer after that
// it compares them, and when the system clock has run more than a buffer
// ahead the buffer reports only 4 bytes, so the graph keeps pace. A clock
// that keeps up, or lags by less than a buffer, leaves every buffer whole.
TEST_F(AudioTest, AfterTheWarmUpAClockFallingBehindShortensEveryHundredAndFirstBuffer)
{
    struct Case {
        LONGLONG setBack;  // how far the graph's clock is set back 3 s in (100 ns)
        bool shortened;
    };
    for (const Case& c : {Case{0, false}, Case{500000, false}, Case{5000000, true}}) {
        SCOPED_TRACE(c.setBack);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const ULONG stream = AudioStream();
        auto pin = Device().Open(stream, AudioFormat(stream));
        ASSERT_NE(pin, nullptr);
        kernel::MasterClock clock;
        ASSERT_EQ(pin->IndicateMasterClock(&clock), STATUS_SUCCESS);
        clock.Set(10000000);
        clock.Run();
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        KeepReading(*pin);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        kernel::Advance(3000);
        clock.Set(clock.Time() - c.setBack);
        kernel::Advance(19000);
        pin->StopReading();
        ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        const auto reads = Reads();
        ASSERT_GE(reads.size(), 214u);
        std::vector<std::size_t> shortened;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            if (reads[i]->status != STATUS_SUCCESS) continue;
            if (reads[i]->header.DataUsed != kBuffer) {
                EXPECT_EQ(reads[i]->header.DataUsed, 4u) << i;
                shortened.push_back(i);
            }
        }
        // The first buffer sets the base, the eleventh ends the warm-up.
        const std::vector<std::size_t> expected = c.shortened ? std::vector<std::size_t>{112, 213} : std::vector<std::size_t>{};
        EXPECT_EQ(shortened, expected);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        pin.reset();
        {
            std::lock_guard lock(mu_);
            reads_.clear();
        }
        Stop();
    }
}

}  // namespace
