// Every size of every format the capture pin offers, in each mode and on
// each model, delivers a frame: a format the pin lists must be one the chip
// can program and the bridge can send, or a client that picks it waits
// for ever.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "Pins.h"
#include "kernel/stream_client.h"
#include "kernel/virtual_time.h"
#include "lumacord/testing/UsbBridge.h"

namespace {

using devices::lumacord::ChipModel;
using lumacord::testing::BridgeTest;

std::string Name(DWORD compression, WORD bits)
{
    if (compression == 0) return bits == 24 ? "RGB24" : "RGB555";
    return std::string{static_cast<char>(compression), static_cast<char>(compression >> 8),
                       static_cast<char>(compression >> 16), static_cast<char>(compression >> 24)};
}

// One size of one range, as a client picks it: the range's default format
// with the size put in.
struct Offer {
    ULONG range;
    DWORD compression;
    WORD bits;
    LONG width;
    LONG height;
};

std::vector<LONG> Steps(LONG minimum, LONG maximum, LONG granularity)
{
    std::vector<LONG> out;
    for (LONG v = minimum; v <= maximum; v += granularity > 0 ? granularity : maximum - minimum + 1) out.push_back(v);
    return out;
}

class OfferedFormatsTest : public BridgeTest {
protected:
    void TearDown() override
    {
        Stop();
        BridgeTest::TearDown();
    }

    // Every size every video range of the capture pin admits, once per
    // format and size.
    std::vector<Offer> Offers()
    {
        std::vector<Offer> offers;
        std::set<std::tuple<DWORD, WORD, LONG, LONG>> seen;
        const auto ranges = Device().Ranges(0);
        for (ULONG i = 0; i < ranges.size(); ++i) {
            if (ranges[i]->FormatSize != sizeof(KS_DATARANGE_VIDEO)) continue;
            const auto* v = reinterpret_cast<const KS_DATARANGE_VIDEO*>(ranges[i]);
            const KS_VIDEO_STREAM_CONFIG_CAPS& caps = v->ConfigCaps;
            const KS_BITMAPINFOHEADER& bmi = v->VideoInfoHeader.bmiHeader;
            for (LONG w : Steps(caps.MinOutputSize.cx, caps.MaxOutputSize.cx, caps.OutputGranularityX)) {
                for (LONG h : Steps(caps.MinOutputSize.cy, caps.MaxOutputSize.cy, caps.OutputGranularityY)) {
                    if (seen.insert({bmi.biCompression, bmi.biBitCount, w, h}).second) {
                        offers.push_back({i, bmi.biCompression, bmi.biBitCount, w, h});
                    }
                }
            }
        }
        return offers;
    }

    // Opens the offer, runs it and waits for the first frame; "" when it
    // came whole, else what went wrong.
    std::string FirstFrame(const Offer& offer)
    {
        std::vector<BYTE> format;
        if (Device().DataIntersection(0, *Device().Ranges(0)[offer.range], &format) != STATUS_SUCCESS) return "no intersection";
        auto* f = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
        KS_BITMAPINFOHEADER& bmi = f->VideoInfoHeader.bmiHeader;
        bmi.biWidth = offer.width;
        bmi.biHeight = offer.height;
        bmi.biSizeImage = static_cast<DWORD>(((offer.width * bmi.biBitCount + 31) / 32) * 4 * offer.height);
        f->DataFormat.SampleSize = bmi.biSizeImage;
        NTSTATUS status = STATUS_SUCCESS;
        auto pin = Device().Open(0, format, &status);
        if (pin == nullptr) return "refused at open: " + std::to_string(status);
        std::string problem;
        if (pin->SetState(KSSTATE_PAUSE) != STATUS_SUCCESS) problem = "no pause";
        for (int i = 0; i < 2; ++i) pin->QueueRead(bmi.biSizeImage + 4);
        if (problem.empty() && pin->SetState(KSSTATE_RUN) != STATUS_SUCCESS) problem = "no run";
        if (problem.empty() && !pin->WaitForCompletion(3000)) problem = "no frame in 3 s";
        if (problem.empty()) {
            const auto done = pin->TakeCompleted();
            const StreamReadCheck check = Check(*done.front(), offer, bmi.biSizeImage);
            problem = check.problem;
        }
        pin->SetState(KSSTATE_STOP);
        pin->Close();
        return problem;
    }

    struct StreamReadCheck {
        std::string problem;
    };
    static StreamReadCheck Check(const kernel::StreamRead& read, const Offer& offer, ULONG imageSize)
    {
        if (read.status != STATUS_SUCCESS) return {"read status " + std::to_string(read.status)};
        const ULONG used = read.header.DataUsed;
        const bool compressed = offer.compression == kFourccVad1 || offer.compression == kFourccVad2 ||
                                offer.compression == kFourccVad3;
        if (!compressed) {
            return {used == imageSize ? "" : std::to_string(used) + " bytes of " + std::to_string(imageSize)};
        }
        // A compressed frame goes out as the bridge sent it, header first.
        if (used <= 12 || read.data[0] != 0x55 || read.data[1] != 0xAA) return {"not a frame: " + std::to_string(used) + " bytes"};
        return {};
    }

    // Every offer of the capture pin on `model`, compressed or
    // uncompressed-only; the ones that deliver nothing, listed.
    void EveryOfferDelivers(ChipModel model, bool uncompressedOnly)
    {
        options_.model = model;
        const std::uint8_t version = model == ChipModel::K2206 ? 0x06 : model == ChipModel::K2204 ? 0x04 : 0x34;
        SetParameter("AsicVersion", {version, model == ChipModel::Generic ? std::uint8_t{0x12} : std::uint8_t{0x22}});
        SetParameter("VgaEnable", {1});
        SetParameter("VAD1Enable", {1});
        if (uncompressedOnly) SetParameter("ForceUncompressedMode", {1});
        if (model == ChipModel::Generic) {
            RemoveParameter("ActivateAudio");
            RemoveParameter("ActivateBulk");
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const std::vector<Offer> offers = Offers();
        // Compressed: five formats; uncompressed-only: YUY2 and I420.
        std::set<std::string> formats;
        for (const Offer& o : offers) formats.insert(Name(o.compression, o.bits));
        EXPECT_EQ(formats.size(), uncompressedOnly ? 2u : 5u);
        std::string failed;
        for (const Offer& o : offers) {
            const std::string problem = FirstFrame(o);
            if (!problem.empty()) {
                failed += Name(o.compression, o.bits) + " " + std::to_string(o.width) + "x" + std::to_string(o.height) +
                          ": " + problem + "\n";
            }
        }
        EXPECT_EQ(failed, "") << offers.size() << " offers";
    }
};

TEST_F(OfferedFormatsTest, EveryCompressedModeOfferDeliversOnTheGenericBridge)
{
    EveryOfferDelivers(ChipModel::Generic, false);
}

TEST_F(OfferedFormatsTest, EveryCompressedModeOfferDeliversOnThe2204)
{
    EveryOfferDelivers(ChipModel::K2204, false);
}

TEST_F(OfferedFormatsTest, EveryCompressedModeOfferDeliversOnThe2206)
{
    EveryOfferDelivers(ChipModel::K2206, false);
}

TEST_F(OfferedFormatsTest, EveryUncompressedOnlyOfferDeliversOnTheGenericBridge)
{
    EveryOfferDelivers(ChipModel::Generic, true);
}

TEST_F(OfferedFormatsTest, EveryUncompressedOnlyOfferDeliversOnThe2204)
{
    EveryOfferDelivers(ChipModel::K2204, true);
}

TEST_F(OfferedFormatsTest, EveryUncompressedOnlyOfferDeliversOnThe2206)
{
    EveryOfferDelivers(ChipModel::K2206, true);
}

}  // namespace
