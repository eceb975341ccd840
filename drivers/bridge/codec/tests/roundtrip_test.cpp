// Seeded random pictures and mode mixes, encoded by the test encoder in each
// framing and decoded back over a sequence of pictures, each the reference of
// the next: the decoded rows must equal the encoder's pictures exactly.
#include <gtest/gtest.h>

#include "codec_test_util.h"

namespace codectest {
namespace {

struct Config {
    std::string name;
    Geometry g;
    EncodeOptions options;
    int imageOffset = 0;  // where the frame starts in its buffer (flash pictures sit anywhere in the image)
};

struct Mix {
    std::string name;
    ModeMix mix;
};

struct RoundTripCase {
    Config config;
    Mix mix;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.config.name << c.mix.name; }

std::vector<Config> Configs()
{
    auto plain = [](std::string name, Geometry g, bool padded = true) {
        EncodeOptions o{Framing::Plain};
        o.padPlainBands = padded;
        return Config{std::move(name), g, o};
    };
    auto sync = [](std::string name, Geometry g, int firstSequence, int filler, int minimumBandBytes = 0) {
        EncodeOptions o{Framing::Sync};
        o.firstSequence = firstSequence;
        o.syncFillerBytes = filler;
        o.syncMinimumBandBytes = minimumBandBytes;
        o.padByte = 0xEE;
        return Config{std::move(name), g, o};
    };
    auto flash = [](std::string name, int width, int height, int offset) {
        EncodeOptions o{Framing::Flash};
        o.zeroBeforeBandPercent = 50;
        o.padByte = 0xEE;
        return Config{std::move(name), Geometry{width, height, 1, 4}, o, offset};
    };
    return {
        plain("Plain352x288EveryRowKey", {352, 288, 1, 1}),
        plain("Plain320x240TwoRowBandsKeyRowZeroOnly", {320, 240, 2, 240}),
        plain("Plain176x146ThreeRowBandsLeftoverRows", {176, 146, 3, 12}),
        plain("Plain640x480", {640, 480, 1, 480}),
        plain("Plain48x20Unpadded", {48, 20, 1, 4}, false),
        sync("Sync352x288SequenceWraps", {352, 288, 1, 1}, 250, 0),
        // Bands of 600 bytes and more need bit 8 of the length.
        sync("Sync336x60LongBandsWithFiller", {336, 60, 1, 4}, 0, 10, 600),
        sync("Sync96x40TwoRowBands", {96, 40, 2, 4}, 17, 6),
        flash("Flash336x240", 336, 240, 0),
        flash("Flash320x240OddOffset", 320, 240, 1),
        flash("Flash672x480", 672, 480, 0),
        flash("Flash640x480OddOffset", 640, 480, 1),
    };
}

std::vector<Mix> Mixes()
{
    return {
        {"Copies", {{1, 0, 1, 0}, 0.0}},
        {"Deltas", {{0, 1, 0, 0}, 0.0}},
        {"Dpcm", {{0, 0, 0, 1}, 0.0}},
        {"Realistic", {{12, 4, 2, 2}, 0.05}},
        {"AllModes", {{1, 1, 1, 1}, 0.2}},
        {"Literals", {{0, 0, 0, 1}, 1.0}},
    };
}

std::vector<RoundTripCase> Cases()
{
    std::vector<RoundTripCase> cases;
    for (const Config& c : Configs()) {
        for (const Mix& m : Mixes()) cases.push_back({c, m});
    }
    return cases;
}

CodecFraming DecoderFraming(Framing f)
{
    return f == Framing::Plain ? CodecFraming::Plain : f == Framing::Sync ? CodecFraming::Sync : CodecFraming::Flash;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, SequenceDecodesExactly)
{
    const Config& config = GetParam().config;
    const ModeMix& mix = GetParam().mix.mix;
    const Geometry& g = config.g;
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(static_cast<USHORT>(g.width), static_cast<USHORT>(g.height), 24,
                             static_cast<SHORT>(g.rowsPerBand), static_cast<SHORT>(g.keyRowInterval),
                             DecoderFraming(config.options.framing)));
    std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string>{}(config.name + GetParam().mix.name)));
    Picture reference = Picture::Zero(g);
    for (int picture = 0; picture < 4; ++picture) {
        const ModePlan plan = RandomModes(g, mix, rng);
        const Picture target = MakePicture(g, reference, plan, mix, rng);
        EncodeOptions options = config.options;
        options.seed = rng();
        const Encoded e = Encode(g, target, reference, plan, options);

        std::unique_ptr<BYTE[]> block(new BYTE[config.imageOffset + e.bytes.size()]);
        std::copy(e.bytes.begin(), e.bytes.end(), block.get() + config.imageOffset);
        ASSERT_EQ(decoder.Decode(block.get() + config.imageOffset, static_cast<ULONG>(e.bytes.size())), 1)
            << "picture " << picture;
        const Picture decoded = DecodedPicture(decoder);
        ASSERT_TRUE(SameRows(target, decoded, g.DecodedRows())) << "picture " << picture;
        reference = decoded;
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, RoundTrip, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             return info.param.config.name + info.param.mix.name;
                         });

// The plain framing ignores what the band header says, so a frame of
// variant 1 and one of variant 2 decode alike; a decoder made for variant 3
// reads the sync framing and fails a plain frame rather than misreading it.
TEST(FramingSelector, VariantsPickTheirFraming)
{
    const Geometry g{48, 6, 1, 3};
    std::mt19937 rng(9);
    const ModeMix mix{{1, 1, 1, 1}, 0.1};
    const Picture zero = Picture::Zero(g);
    const ModePlan plan = RandomModes(g, mix, rng);
    const Picture target = MakePicture(g, zero, plan, mix, rng);
    const Encoded plain = Encode(g, target, zero, plan, {Framing::Plain});
    for (int variant : {0, 1, 2, 4}) {
        CSequenceRealCoDec decoder;
        ASSERT_TRUE(decoder.Init(48, 6, 24, 1, 3, variant));
        EXPECT_EQ(decoder.Engine()->Framing(), CodecFraming::Plain);
        ASSERT_EQ(DecodeExact(decoder, plain.bytes), 1) << "variant " << variant;
        EXPECT_TRUE(SameRows(target, DecodedPicture(decoder), 6));
    }
    CSequenceRealCoDec sync;
    ASSERT_TRUE(sync.Init(48, 6, 24, 1, 3, 3));
    EXPECT_EQ(sync.Engine()->Framing(), CodecFraming::Sync);
    EXPECT_EQ(DecodeExact(sync, plain.bytes), 0);
}

// Flash pictures are read with the flash framing, which no chip variant
// number selects: a decoder set up with variant 3 reads them as sync frames
// and fails them.
TEST(FramingSelector, FlashPicturesNeedTheFlashFraming)
{
    const Geometry g{320, 240, 1, 4};
    std::mt19937 rng(10);
    const ModeMix mix{{4, 2, 1, 2}, 0.05};
    const Picture zero = Picture::Zero(g);
    const ModePlan plan = RandomModes(g, mix, rng);
    const Picture target = MakePicture(g, zero, plan, mix, rng);
    const Encoded stored = Encode(g, target, zero, plan, {Framing::Flash});
    CSequenceRealCoDec flash;
    ASSERT_TRUE(flash.Init(320, 240, 24, 1, 4, CodecFraming::Flash));
    ASSERT_EQ(DecodeExact(flash, stored.bytes), 1);
    EXPECT_TRUE(SameRows(target, DecodedPicture(flash), 240));
    CSequenceRealCoDec variant3;
    ASSERT_TRUE(variant3.Init(320, 240, 24, 1, 4, 3));
    EXPECT_EQ(DecodeExact(variant3, stored.bytes), 0);
}

}  // namespace
}  // namespace codectest
