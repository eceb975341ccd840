// The header rules of the bridge's layout and the Huffman-table caching, as
// tables of frames and what each must give.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "decoder_fixture.h"
#include "jpeg_internal.h"

namespace {

using bridge_frames::LayoutOptions;
using bridge_frames::MakePicture;
using bridge_frames::ParsedJpeg;
using bridge_frames::Pattern;
using bridge_frames::Segment;
using mjpg_test::Bytes;
using mjpg_test::Compare;
using mjpg_test::Decoder;
using mjpg_test::DhtTable;
using mjpg_test::Sof0;

Segment Dqt(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> tables)
{
    Segment s{0xDB, {}};
    for (auto [id, value] : tables) {
        s.body.push_back(id);
        s.body.insert(s.body.end(), 64, value);
    }
    return s;
}

// Natural-order multipliers the decoder should hold for a table of one value.
std::vector<USHORT> Multipliers(int value)
{
    std::vector<USHORT> m(64);
    for (int i = 0; i < 64; ++i) m[static_cast<std::size_t>(i)] = static_cast<USHORT>((value * mjpg::kAanScale[i] + 2048) >> 12);
    return m;
}

std::vector<USHORT> Slot(Decoder& d, int slot)
{
    return std::vector<USHORT>(d->QuantTable[slot], d->QuantTable[slot] + 64);
}

class HeaderRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        parsed_ = bridge_frames::ParseJpeg(bridge_frames::EncodeJpeg(MakePicture(320, 240, Pattern::Scene)));
    }
    Bytes Frame(const LayoutOptions& options) const { return bridge_frames::BridgeLayout(parsed_, options); }

    // After a refused header the decoder still decodes the plain frame right:
    // a failed segment must not have left half-built tables behind.
    void ExpectStillDecodes(Decoder& d)
    {
        const Bytes frame = Frame({});
        d->HuffmanCached = FALSE;
        ASSERT_TRUE(d.Decode(frame));
        EXPECT_LE(Compare(d.Y(), bridge_frames::ReferencePlanes(frame).y).max, 2);
    }

    ParsedJpeg parsed_;
};

// An AC table does not fit beside the frame's own tables in 626 bytes: those
// rows leave the frame's DHT out.
struct HeaderRow {
    const char* what;
    std::function<void(LayoutOptions&)> change;
    BOOLEAN cachedBefore;
    int result;
    BOOLEAN cachedAfter;
};

// The header rules, one frame each, from a fresh decoder.
TEST_F(HeaderRules, FramesAndTheirResults)
{
    const HeaderRow rows[] = {
        {"start of scan at 626", [](LayoutOptions&) {}, FALSE, 1, TRUE},
        {"a 2-byte longer comment moves it to 628", [](LayoutOptions& o) { o.startOfScanAt = 628; }, FALSE, 0, FALSE},
        {"start of scan earlier, at 624", [](LayoutOptions& o) { o.startOfScanAt = 624; }, TRUE, 0, FALSE},
        {"header runs past 628 bytes (flag stays)", [](LayoutOptions& o) { o.startOfScanAt = 700; }, TRUE, 0, TRUE},
        {"header runs past 628 bytes (flag stays clear)", [](LayoutOptions& o) { o.startOfScanAt = 700; }, FALSE, 0, FALSE},
        {"EOI inside a comment ends the header", [](LayoutOptions& o) { o.extra = {{0xFE, {'a', 0xFF, 0xD9, 'b'}}}; }, TRUE, 0, FALSE},
        {"DHT table id 0x02", [](LayoutOptions& o) { o.extra = {{0xC4, DhtTable(0x02, {0, 1, 5, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})}}; }, FALSE, 0, FALSE},
        {"DHT with no tables (length 2)", [](LayoutOptions& o) { o.extra = {{0xC4, {}}}; }, FALSE, 0, FALSE},
        {"DHT id 0x02 is not even read while tables are cached", [](LayoutOptions& o) { o.extra = {{0xC4, DhtTable(0x02, {1}, {0})}}; }, TRUE, 1, TRUE},
        {"DHT counts above the DC slot (13 symbols)", [](LayoutOptions& o) { o.extra = {{0xC4, DhtTable(0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 1}, {})}}; }, FALSE, 0, FALSE},
        {"DHT counts above the AC slot (163 symbols)", [](LayoutOptions& o) { o.huffmanTables = false; o.extra = {{0xC4, DhtTable(0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7E}, {})}}; }, FALSE, 0, FALSE},
        {"DHT over-subscribed: three 1-bit codes", [](LayoutOptions& o) { o.extra = {{0xC4, DhtTable(0x00, {3}, {0, 1, 2})}}; }, FALSE, 0, FALSE},
        {"DHT over-subscribed: an 8-bit AC code after 128 7-bit ones would fill past the lookup", [](LayoutOptions& o) { o.huffmanTables = false; o.extra = {{0xC4, DhtTable(0x10, {0, 0, 0, 0, 0, 0, 128, 1}, {})}}; }, FALSE, 0, FALSE},
        {"DHT whose last slot runs past the segment", [](LayoutOptions& o) { Bytes t = DhtTable(0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}); t.resize(20); o.extra = {{0xC4, t}}; }, FALSE, 0, FALSE},
        {"SOF0 larger than the planes (4096 x 4096)", [](LayoutOptions& o) { o.extra = {Sof0(4096, 4096)}; }, TRUE, 0, TRUE},
        {"SOF0 width not a multiple of 16", [](LayoutOptions& o) { o.extra = {Sof0(328, 240)}; }, TRUE, 0, TRUE},
        {"SOF0 1296 x 1012: fits unpadded, not in whole MCU rows", [](LayoutOptions& o) { o.extra = {Sof0(1296, 1012)}; }, TRUE, 0, TRUE},
        {"SOF0 1296 x 1008 fits", [](LayoutOptions& o) { o.extra = {Sof0(1296, 1008)}; }, TRUE, 1, TRUE},
        {"SOF0 with zero height", [](LayoutOptions& o) { o.extra = {Sof0(320, 0)}; }, TRUE, 0, TRUE},
    };
    for (const HeaderRow& row : rows) {
        SCOPED_TRACE(row.what);
        Decoder d;
        LayoutOptions options;
        row.change(options);
        const Bytes frame = Frame(options);
        d->HuffmanCached = row.cachedBefore;
        EXPECT_EQ(d.Header(frame), row.result);
        EXPECT_EQ(d->HuffmanCached, row.cachedAfter);
        if (row.result == 0) {
            // A refused picture size never becomes the geometry: the frame's own SOF0 stays.
            EXPECT_EQ(d->Width, 320);
            EXPECT_EQ(d->Height, 240);
            ExpectStillDecodes(d);
        }
    }
}

// Guards against reading the DQT segment in a way other than the bridge
// does: table 0 first (then table 1 from the same segment) or nothing.
TEST_F(HeaderRules, QuantisationSegments)
{
    struct Row {
        const char* what;
        Segment dqt;
        int luma;    // value the slot must hold afterwards, 0 = unchanged
        int chroma;
    };
    const Row rows[] = {
        {"table 0 then table 1 replace both", Dqt({{0, 2}, {1, 3}}), 2, 3},
        {"table 0 alone replaces slot 0", Dqt({{0, 5}}), 5, 0},
        {"table 1 first: the segment is ignored", Dqt({{1, 7}, {0, 9}}), 0, 0},
        {"a 16-bit table 0 is ignored", Dqt({{0x10, 7}}), 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Decoder d;
        LayoutOptions options;
        options.quantTables = false;  // only the segment under test
        options.extra = {row.dqt};
        const auto lumaBefore = Slot(d, 0), chromaBefore = Slot(d, 1);
        ASSERT_EQ(d.Header(Frame(options)), 1);
        EXPECT_EQ(Slot(d, 0), row.luma ? Multipliers(row.luma) : lumaBefore);
        EXPECT_EQ(Slot(d, 1), row.chroma ? Multipliers(row.chroma) : chromaBefore);
    }
    // A frame without DQT keeps the last tables.
    Decoder d;
    LayoutOptions withTables;
    withTables.quantTables = false;
    withTables.extra = {Dqt({{0, 4}, {1, 6}})};
    ASSERT_EQ(d.Header(Frame(withTables)), 1);
    LayoutOptions without;
    without.quantTables = false;
    ASSERT_EQ(d.Header(Frame(without)), 1);
    EXPECT_EQ(Slot(d, 0), Multipliers(4));
    EXPECT_EQ(Slot(d, 1), Multipliers(6));
}

// The caching sequence: after one good frame the tables stay, whatever
// later frames carry, until a header failure clears them.
TEST(HuffmanCaching, SequenceOfFrames)
{
    const auto picA = MakePicture(320, 240, Pattern::Scene, 3);
    const auto picB = MakePicture(320, 240, Pattern::Bars, 4);
    const ParsedJpeg a = bridge_frames::ParseJpeg(bridge_frames::EncodeJpeg(picA));
    bridge_frames::EncodeOptions shuffled;
    shuffled.shuffledHuffman = true;
    const ParsedJpeg b = bridge_frames::ParseJpeg(bridge_frames::EncodeJpeg(picB, shuffled));
    ASSERT_NE(bridge_frames::HuffmanBody(a), bridge_frames::HuffmanBody(b));

    const Bytes frameA = bridge_frames::BridgeLayout(a);
    LayoutOptions foreign;
    foreign.huffmanFrom = &b;
    const Bytes frameAWithBTables = bridge_frames::BridgeLayout(a, foreign);  // coded with A's tables
    LayoutOptions eoi;
    eoi.extra = {{0xFE, {0xFF, 0xD9}}};
    const Bytes frameEnded = bridge_frames::BridgeLayout(a, eoi);
    const Bytes frameB = bridge_frames::BridgeLayout(b);
    const Bytes refA = bridge_frames::ReferencePlanes(frameA).y;
    const Bytes refB = bridge_frames::ReferencePlanes(frameB).y;

    struct Step {
        const char* what;
        const Bytes* frame;
        bool decodes;
        const Bytes* matches;  // reference the luma must match, or null
        BOOLEAN cachedAfter;
    };
    const Step steps[] = {
        {"first frame: its tables are taken and cached", &frameA, true, &refA, TRUE},
        {"a frame carrying other (valid) tables decodes with the cached ones", &frameAWithBTables, true, &refA, TRUE},
        {"a frame that ends before its scan fails and clears the cache", &frameEnded, false, nullptr, FALSE},
        {"the next frame's own tables are read again", &frameB, true, &refB, TRUE},
    };
    Decoder d;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(d.Decode(*step.frame), step.decodes);
        EXPECT_EQ(d->HuffmanCached, step.cachedAfter);
        if (step.matches) {
            EXPECT_LE(Compare(d.Y(), *step.matches).max, 2);
        }
    }

    // Without the clearing frame, frame B would decode with A's tables.
    Decoder cached;
    ASSERT_TRUE(cached.Decode(frameA));
    const bool decoded = cached.Decode(frameB);
    EXPECT_TRUE(!decoded || Compare(cached.Y(), refB).mean > 10);
}

}  // namespace
