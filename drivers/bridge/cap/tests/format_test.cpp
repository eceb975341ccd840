// Formats at LumacordCap's pins through the stream client: the video and
// audio intersections with the buffer sizes a client may offer, video
// formats refused at open and at proposal, and the allocator framing the
// pins ask for.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/stream_client.h"
#include "lumacord/testing/UsbBridge.h"

namespace {

using lumacord::testing::BridgeTest;

class FormatTest : public BridgeTest {
protected:
    void TearDown() override
    {
        Stop();
        BridgeTest::TearDown();
    }
    // The capture pin's first I420 range.
    const KSDATARANGE* I420Range()
    {
        const GUID i420 = KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0'));
        for (const KSDATARANGE* r : Device().Ranges(0)) {
            if (std::memcmp(&r->SubFormat, &i420, sizeof(GUID)) == 0) return r;
        }
        return nullptr;
    }
    ULONG AudioStream()
    {
        for (ULONG i = 0; i < Device().StreamCount(); ++i) {
            if (Device().Ranges(i).size() == 1 && Device().Ranges(i)[0]->FormatSize == sizeof(KSDATARANGE_AUDIO)) return i;
        }
        return ~0u;
    }
};

// A video range: the size alone in 4 bytes (or in the returned count for
// no buffer), too small a buffer refused, the format itself, and a range
// the pin does not have.
TEST_F(FormatTest, VideoIntersectionSizes)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const KSDATARANGE* range = I420Range();
    ASSERT_NE(range, nullptr);
    std::vector<BYTE> format;
    ULONG returned = 0;
    ASSERT_EQ(Device().DataIntersection(0, *range, &format, sizeof(ULONG), &returned), STATUS_SUCCESS);
    ASSERT_EQ(returned, sizeof(ULONG));
    ULONG size = 0;
    std::memcpy(&size, format.data(), sizeof size);
    EXPECT_EQ(size, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    EXPECT_EQ(size, 152u);
    EXPECT_EQ(Device().DataIntersection(0, *range, &format, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 152u);
    EXPECT_EQ(Device().DataIntersection(0, *range, &format, 100, &returned), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(Device().DataIntersection(0, *range, &format, 152, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 152u);
    const auto* f = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    EXPECT_EQ(f->DataFormat.FormatSize, 152u);
    EXPECT_EQ(f->VideoInfoHeader.bmiHeader.biSizeImage, 320u * 240 * 12 / 8);

    std::vector<BYTE> other(range->FormatSize);
    std::memcpy(other.data(), range, other.size());
    reinterpret_cast<KSDATARANGE*>(other.data())->SubFormat = KsFourccSubtype(MAKEFOURCC('M', 'J', 'P', 'G'));
    EXPECT_EQ(Device().DataIntersection(0, *reinterpret_cast<const KSDATARANGE*>(other.data()), &format), STATUS_NO_MATCH);
}

// Formats the capture pin refuses: a negative height, a rectangle not at
// the origin, an image size that is not the picture's, a width off the
// range's step; refused at open and at proposal alike.
TEST_F(FormatTest, BadVideoFormatsAreRefused)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<BYTE> good;
    ASSERT_EQ(Device().DataIntersection(0, *I420Range(), &good), STATUS_SUCCESS);
    auto pin = Device().Open(0, good);
    ASSERT_NE(pin, nullptr);
    struct Case {
        const char* name;
        void (*spoil)(KS_VIDEOINFOHEADER&);
    };
    const Case cases[] = {
        {"negative height", [](KS_VIDEOINFOHEADER& h) { h.bmiHeader.biHeight = -240; }},
        {"source not at the origin", [](KS_VIDEOINFOHEADER& h) { h.rcSource = {8, 0, 320, 240}; }},
        {"target of another size", [](KS_VIDEOINFOHEADER& h) { h.rcTarget = {0, 0, 160, 240}; }},
        {"image size", [](KS_VIDEOINFOHEADER& h) { h.bmiHeader.biSizeImage += 12; }},
        {"width off the step", [](KS_VIDEOINFOHEADER& h) {
             h.bmiHeader.biWidth = 300;
             h.bmiHeader.biSizeImage = 300 * 240 * 12 / 8;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> bad = good;
        c.spoil(reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(bad.data())->VideoInfoHeader);
        EXPECT_EQ(pin->ProposeFormat(bad), STATUS_NO_MATCH);
        pin->Close();
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Device().Open(0, bad, &status), nullptr);
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        pin = Device().Open(0, good);
        ASSERT_NE(pin, nullptr);
    }
    EXPECT_EQ(pin->ProposeFormat(good), STATUS_SUCCESS);
}

// The audio pin's intersection answers only a buffer of exactly the
// format's 82 bytes; no buffer asks for the size.
TEST_F(FormatTest, AudioIntersectionSizes)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG audio = AudioStream();
    ASSERT_NE(audio, ~0u);
    const KSDATARANGE& range = *Device().Ranges(audio)[0];
    std::vector<BYTE> format;
    ULONG returned = 0;
    EXPECT_EQ(Device().DataIntersection(audio, range, &format, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 82u);
    EXPECT_EQ(Device().DataIntersection(audio, range, &format, 81), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Device().DataIntersection(audio, range, &format, 83), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Device().DataIntersection(audio, range, &format, 82, &returned), STATUS_SUCCESS);
    ASSERT_EQ(returned, 82u);
    WAVEFORMATEX wave{};
    std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof wave);
    EXPECT_EQ(wave.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wave.nChannels, 1);
    EXPECT_EQ(wave.nSamplesPerSec, 16000u);
    EXPECT_EQ(wave.wBitsPerSample, 16);
    EXPECT_EQ(wave.nBlockAlign, 2);
    EXPECT_EQ(wave.nAvgBytesPerSec, 32000u);
}

// The allocator framing: the pin's frame count and frame size, four bytes
// more unless the format is YUY2 or I420.
TEST_F(FormatTest, AllocatorFramingAddsItsMarginOnlyForOtherFormats)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    struct Case {
        const GUID subtype;
        ULONG image;
        ULONG pad;
    };
    const Case cases[] = {
        {KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), 320 * 240 * 3 / 2, 0},
        {KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2')), 320 * 240 * 2, 0},
        {KSDATAFORMAT_SUBTYPE_RGB24, 320 * 240 * 3, 4},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> format;
        for (const KSDATARANGE* r : Device().Ranges(0)) {
            if (std::memcmp(&r->SubFormat, &c.subtype, sizeof(GUID)) == 0 && Device().DataIntersection(0, *r, &format) == STATUS_SUCCESS) break;
        }
        ASSERT_FALSE(format.empty());
        auto pin = Device().Open(0, format);
        ASSERT_NE(pin, nullptr);
        KSALLOCATOR_FRAMING framing{};
        ASSERT_EQ(pin->Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing), STATUS_SUCCESS);
        EXPECT_EQ(framing.RequirementsFlags, 0x80000003u);
        EXPECT_EQ(framing.Frames, 3u);  // no preview pin
        EXPECT_EQ(framing.FrameSize, c.image + c.pad) << c.image;
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    }
}

}  // namespace
