// The three framings: band starts, padding, sync headers, resynchronisation,
// concealment, and frames cut short. Hand-written frames are 16 pixels wide
// (one luma and one chroma code byte per band, mode in bits 7-6).
#include <gtest/gtest.h>

#include "codec_test_util.h"

namespace codectest {
namespace {

constexpr int kMode0 = 0x00;
constexpr int kMode1 = 0x40;
constexpr int kMode2 = 0x80;
constexpr int kMode3 = 0xC0;
constexpr int kPad = 0xEE;  // padding the decoder must skip without looking

// The plain framing skips one 0x00 before a band and then three header bytes
// it never interprets: a band starting with any other byte is not shifted.
TEST(PlainFraming, OptionalZeroBeforeBandAndUninterpretedHeader)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 1));
    HandFrame f(16, 2);
    f({0x00, 0x5A, 0, 0, kMode3, kMode0, 5, 0xAA, 0xAA, 0xAA, 0xAA});  // read one byte later
    f({0x01, 0x02, 0x03, kMode2, kMode0});                               // not a 0x00: header starts here
    ASSERT_EQ(DecodeExact(decoder, f.bytes), 1);
    EXPECT_EQ(LumaRow(decoder, 0), Ramp(5, 5, 16));
    EXPECT_EQ(LumaRow(decoder, 1), Ramp(5, 5, 16));
}

// The flash framing pads to even offsets counted from the picture header, not
// from the address: the same picture decodes the same at an odd address.
TEST(FlashFraming, PaddingCountsFromThePictureHeader)
{
    HandFrame f(16, 2);
    // Row 0 (band at offset 12): header, pad, luma code, pad, chroma code, pad,
    // luma payload (offsets 20-24), pad; no chroma payload.
    f({0x5A, 0, 0, kPad, kMode3, kPad, kMode0, kPad, 5, 0xAA, 0xAA, 0xAA, 0xAA, kPad});
    // Row 1 (offset 26): the optional 0x00, header at 27-29, then codes at 30 and 32.
    f({0x00, 0x5A, 0, 1, kMode2, kPad, kMode0, kPad});
    ASSERT_EQ(f.bytes.size(), 34u);
    for (int offset : {0, 1}) {
        CSequenceRealCoDec decoder;
        ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 4, CodecFraming::Flash));
        std::unique_ptr<BYTE[]> block(new BYTE[offset + f.bytes.size()]);
        std::copy(f.bytes.begin(), f.bytes.end(), block.get() + offset);
        ASSERT_EQ(decoder.Decode(block.get() + offset, static_cast<ULONG>(f.bytes.size())), 1) << "offset " << offset;
        EXPECT_EQ(LumaRow(decoder, 0), Ramp(5, 5, 16)) << "offset " << offset;
        EXPECT_EQ(LumaRow(decoder, 1), Ramp(5, 5, 16)) << "offset " << offset;
    }
}

// A flash band of copies only: header, pad, two codes, each padded (8 bytes from an even offset).
void AppendFlashCopyBand(HandFrame& f, int lumaMode)
{
    f({0x5A, 0, 0, kPad, lumaMode, kPad, kMode0, kPad});
}

// Mode 2 on a luma key row (0, 4, 8 … with K 4) fails the stored picture; on other rows it is fine.
TEST(FlashFraming, CopyFromAboveFailsOnKeyRowsOnly)
{
    for (int row = 0; row < 10; ++row) {
        CSequenceRealCoDec decoder;
        ASSERT_TRUE(decoder.Init(16, 10, 24, 1, 4, CodecFraming::Flash));
        HandFrame f(16, 10);
        for (int r = 0; r < 10; ++r) AppendFlashCopyBand(f, r == row ? kMode2 : kMode0);
        EXPECT_EQ(DecodeExact(decoder, f.bytes), row % 4 == 0 ? 0 : 1) << "mode 2 on row " << row;
    }
}

TEST(FlashFraming, StepByteOfTwentyFourFails)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 1, 24, 1, 4, CodecFraming::Flash));
    HandFrame f(16, 1);
    f({0x5A, 0, 0, kPad, kMode1, kPad, kMode0, kPad, 24, 0xAA, 0xAA, 0xAA, 0xAA, kPad});
    EXPECT_EQ(DecodeExact(decoder, f.bytes), 0);
    f.bytes[20] = 23;
    EXPECT_EQ(DecodeExact(decoder, f.bytes), 1);
}

// Sync band header: 0x5A, bit 8 of the length in bit 7, length bits 7-0, sequence.
// The length (16-bit units from this header) says where the next band starts.
TEST(SyncFraming, HandWrittenFrame)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 3));
    HandFrame f(16, 2);
    f({0x5A, 0, 7, 7, kMode3, kPad, kMode0, kPad, 5, 0xAA, 0xAA, 0xAA, 0xAA, kPad});  // offsets 12-25
    f({0x5A, 0, 4, 8, kMode2, kPad, kMode0, kPad});                                  // offsets 26-33
    ASSERT_EQ(DecodeExact(decoder, f.bytes), 1);
    EXPECT_EQ(LumaRow(decoder, 0), Ramp(5, 5, 16));
    EXPECT_EQ(LumaRow(decoder, 1), Ramp(5, 5, 16));
}

// After a lost band the decoder searches 513 even positions (0 to 1024 bytes
// on) for the successor's header; one step further is out of reach.
TEST(SyncFraming, ResynchronisationSearchReachesExactly513Positions)
{
    for (int gap : {1024, 1026}) {
        CSequenceRealCoDec decoder;
        ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 3));
        HandFrame f(16, 2);
        f({0x00, 0, 0, 7});     // band 0 (number 7) lost: no marker
        f.Repeat(0x00, gap - 4);
        f({0x5A, 0, 7, 8, kMode3, kPad, kMode0, kPad, 7, 0xAA, 0xAA, 0xAA, 0xAA, kPad});  // band 1
        const LONG result = DecodeExact(decoder, f.bytes);
        if (gap == 1024) {
            EXPECT_EQ(result, 2);
            EXPECT_EQ(LumaRow(decoder, 0), std::vector<int>(16, 0));  // concealed from the zero reference
            EXPECT_EQ(LumaRow(decoder, 1), Ramp(7, 7, 16));           // DPCM from the concealed row's first pixel
        } else {
            EXPECT_EQ(result, 0);
        }
    }
}

// Two pictures of 48 × 8 (one band per row, K 4) from the test encoder: the
// first decoded is the reference of the second, whose frame the tests damage.
class SyncDamage : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(decoder.Init(48, 8, 24, 1, 4, 3));
        std::mt19937 rng(7);
        const ModeMix mix{{1, 2, 1, 2}, 0.1};
        const Picture zero = Picture::Zero(g);
        const ModePlan firstPlan = RandomModes(g, mix, rng);
        first = MakePicture(g, zero, firstPlan, mix, rng);
        ASSERT_EQ(DecodeExact(decoder, Encode(g, first, zero, firstPlan, {Framing::Sync}).bytes), 1);
        plan = RandomModes(g, mix, rng);
    }

    // The rows that lean on `row` (luma row + 1, chroma row + 2) take mode 1,
    // which leans on the reference only, so a concealed row stays contained.
    void Isolate(int row)
    {
        for (int k = 0; k < g.LumaBlocks(); ++k) plan.Luma(g, row + 1, k) = 1;
        for (int k = 0; k < g.ChromaBlocks(); ++k) plan.Chroma(g, row + 2, k) = 1;
    }

    // The second picture with the plan as the test has adjusted it.
    Encoded EncodeSecond()
    {
        std::mt19937 rng(11);
        second = MakePicture(g, first, plan, ModeMix{{1, 2, 1, 2}, 0.1}, rng);
        EncodeOptions options{Framing::Sync};
        options.firstSequence = 254;  // numbers wrap past 255 inside the frame
        return Encode(g, second, first, plan, options);
    }

    // Rows of the decoded picture: `concealed` from the first picture, the rest from the second.
    void ExpectRows(std::initializer_list<int> concealed)
    {
        const Picture decoded = DecodedPicture(decoder);
        for (int r = 0; r < g.height; ++r) {
            const bool fromReference = std::find(concealed.begin(), concealed.end(), r) != concealed.end();
            const Picture& expected = fromReference ? first : second;
            EXPECT_EQ(std::vector<int>(decoded.Y(r), decoded.Y(r) + 48), std::vector<int>(expected.Y(r), expected.Y(r) + 48))
                << "luma row " << r;
            EXPECT_EQ(std::vector<int>(decoded.C(r), decoded.C(r) + 24), std::vector<int>(expected.C(r), expected.C(r) + 24))
                << "chroma row " << r;
        }
    }

    const Geometry g{48, 8, 1, 4};
    CSequenceRealCoDec decoder;
    Picture first;
    Picture second;
    ModePlan plan;
};

TEST_F(SyncDamage, UndamagedFrameDecodesWhole)
{
    ASSERT_EQ(DecodeExact(decoder, EncodeSecond().bytes), 1);
    ExpectRows({});
}

// A wrong sequence number loses the band; its successor is found and the band
// is patched from the reference: result 2.
TEST_F(SyncDamage, WrongSequenceNumberConcealsTheBand)
{
    Isolate(3);
    Encoded e = EncodeSecond();
    e.bytes[e.bandStarts[3] + 3] ^= 0x40;
    EXPECT_EQ(DecodeExact(decoder, e.bytes), 2);
    ExpectRows({3});
}

// The first band's number sets the count, so damage there shows only when its marker goes.
TEST_F(SyncDamage, LostFirstBandIsConcealed)
{
    Isolate(0);
    Encoded e = EncodeSecond();
    e.bytes[e.bandStarts[0]] = 0x5B;
    EXPECT_EQ(DecodeExact(decoder, e.bytes), 2);
    ExpectRows({0});
}

// Two lost bands in a row: the successor of the first lost band is itself lost.
TEST_F(SyncDamage, TwoLostBandsInARowFailThePicture)
{
    Encoded e = EncodeSecond();
    e.bytes[e.bandStarts[3]] = 0x00;
    e.bytes[e.bandStarts[4] + 1] = 0x01;  // bits 6-0 of byte 1 must be zero
    EXPECT_EQ(DecodeExact(decoder, e.bytes), 0);
}

// Two lost bands apart from each other are each concealed: result 3.
TEST_F(SyncDamage, SeparateLostBandsAreEachConcealed)
{
    Isolate(1);
    Isolate(5);
    Encoded e = EncodeSecond();
    e.bytes[e.bandStarts[1] + 3] ^= 0x40;
    e.bytes[e.bandStarts[5]] = 0x00;
    EXPECT_EQ(DecodeExact(decoder, e.bytes), 3);
    ExpectRows({1, 5});
}

// Each band here: header at +0, luma code +4, chroma code +6, first payload +8.
constexpr std::size_t kFirstPayload = 8;

// A step byte of 30 fails the band; it is concealed and decoding goes on at the next header.
TEST_F(SyncDamage, BadStepConcealsTheBandAndDecodingContinues)
{
    plan.Luma(g, 3, 0) = 3;
    Isolate(3);
    Encoded e = EncodeSecond();
    e.bytes[e.bandStarts[3] + kFirstPayload] = 30;
    EXPECT_EQ(DecodeExact(decoder, e.bytes), 2);
    ExpectRows({3});
}

// A band that fails in its chroma part keeps the luma row it decoded.
TEST_F(SyncDamage, ChromaFailureKeepsTheDecodedLumaRow)
{
    plan.Luma(g, 3, 0) = 2;
    plan.Luma(g, 3, 1) = 0;
    plan.Chroma(g, 3, 0) = 1;
    Encoded e = EncodeSecond();
    e.bytes[e.bandStarts[3] + kFirstPayload] = 24;  // no luma payloads: the first is the chroma block's
    EXPECT_EQ(DecodeExact(decoder, e.bytes), 2);
    const Picture decoded = DecodedPicture(decoder);
    EXPECT_EQ(std::vector<int>(decoded.Y(3), decoded.Y(3) + 48), std::vector<int>(second.Y(3), second.Y(3) + 48));
    EXPECT_EQ(std::vector<int>(decoded.C(3), decoded.C(3) + 24), std::vector<int>(first.C(3), first.C(3) + 24));
}

// Concealment patches one row; with two rows per band a damaged band fails the picture.
TEST(SyncFraming, ConcealmentNeedsOneRowPerBand)
{
    const Geometry g{48, 8, 2, 4};
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(48, 8, 24, 2, 4, 3));
    std::mt19937 rng(3);
    const ModeMix mix{{1, 1, 1, 1}, 0.1};
    const Picture zero = Picture::Zero(g);
    const ModePlan plan = RandomModes(g, mix, rng);
    const Picture target = MakePicture(g, zero, plan, mix, rng);
    Encoded e = Encode(g, target, zero, plan, {Framing::Sync});
    ASSERT_EQ(DecodeExact(decoder, e.bytes), 1);
    e.bytes[e.bandStarts[2] + 3] += 7;
    EXPECT_EQ(DecodeExact(decoder, e.bytes), 0);
}

struct TruncationCase {
    const char* name;
    Framing framing;
    Geometry g;
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

class Truncation : public testing::TestWithParam<TruncationCase> {};

// Every cut of a frame, in a heap block of exactly that size: the decoder
// must never read past it. Plain and flash pictures fail when any byte they
// need is missing; in the sync framing a cut inside the last band conceals
// that band, and a cut before it loses two bands (the cut one and the header
// after it), which fails the picture. Modes 2 and 3 only, so that the
// reference (whatever the previous cut left) does not matter.
TEST_P(Truncation, NeverReadsPastTheEnd)
{
    const TruncationCase& c = GetParam();
    const Geometry& g = c.g;
    std::mt19937 rng(5);
    const ModeMix mix{{0, 0, 1, 1}, 0.2};
    const Picture zero = Picture::Zero(g);
    const ModePlan plan = RandomModes(g, mix, rng);
    const Picture target = MakePicture(g, zero, plan, mix, rng);
    EncodeOptions options{c.framing};
    options.zeroBeforeBandPercent = 50;
    const Encoded e = Encode(g, target, zero, plan, options);

    CSequenceRealCoDec decoder;
    const CodecFraming framing = c.framing == Framing::Plain ? CodecFraming::Plain
                                 : c.framing == Framing::Sync ? CodecFraming::Sync
                                                              : CodecFraming::Flash;
    ASSERT_TRUE(decoder.Init(g.width, g.height, 24, g.rowsPerBand, g.keyRowInterval, framing));
    const std::size_t lastBandHeaderEnd = e.bandStarts.back() + 4;
    for (std::size_t n = 0; n <= e.bytes.size(); ++n) {
        const LONG result = DecodeExact(decoder, e.bytes, n);
        LONG expected = n >= e.lastRead ? 1 : 0;
        if (c.framing == Framing::Sync && n >= lastBandHeaderEnd && n < e.lastRead) expected = 2;
        ASSERT_EQ(result, expected) << "cut at " << n << " of " << e.bytes.size();
        if (result == 1) {
            ASSERT_TRUE(SameRows(target, DecodedPicture(decoder), g.DecodedRows())) << "cut at " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, Truncation,
                         testing::Values(TruncationCase{"plain48", Framing::Plain, {48, 6, 1, 3}},
                                         TruncationCase{"plain320", Framing::Plain, {320, 4, 2, 4}},
                                         TruncationCase{"sync48", Framing::Sync, {48, 6, 1, 3}},
                                         TruncationCase{"sync320", Framing::Sync, {320, 4, 1, 4}},
                                         TruncationCase{"flash48", Framing::Flash, {48, 6, 1, 4}},
                                         TruncationCase{"flash336", Framing::Flash, {336, 4, 1, 4}}),
                         [](const testing::TestParamInfo<TruncationCase>& info) { return info.param.name; });

// An empty or missing frame fails a picture that has bands to decode.
TEST(FrameBounds, EmptyAndNullFramesFail)
{
    for (CodecFraming framing : {CodecFraming::Plain, CodecFraming::Sync, CodecFraming::Flash}) {
        CSequenceRealCoDec decoder;
        ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, framing));
        EXPECT_EQ(decoder.Decode(nullptr, 100), 0);
        const BYTE header[12] = {0x55, 0xAA, 12};
        EXPECT_EQ(decoder.Decode(header, sizeof header), 0);
    }
}

// A sync band length that points past the end, into its own header, or at
// the band itself must neither run the decoder off the buffer nor loop:
// the band after it is lost and found again by the search, or the picture fails.
TEST(FrameBounds, SyncLengthPastTheEndOrIntoItself)
{
    struct Case {
        int units;
        LONG result;
    };
    for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{511, 0}}) {
        CSequenceRealCoDec decoder;
        ASSERT_TRUE(decoder.Init(16, 3, 24, 1, 4, 3));
        HandFrame f(16, 3);
        f({0x5A, c.units >> 1 & 0x80, c.units & 0xFF, 7, kMode0, kPad, kMode0, kPad});
        f({0x5A, 0, 4, 8, kMode2, kPad, kMode0, kPad});
        f({0x5A, 0, 4, 9, kMode2, kPad, kMode0, kPad});
        EXPECT_EQ(DecodeExact(decoder, f.bytes), c.result) << c.units << " units";
    }
}

}  // namespace
}  // namespace codectest
