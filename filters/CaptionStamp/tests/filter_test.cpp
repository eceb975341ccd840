// CaptionStamp as MediaPilot meets it: created by class id from its own
// library, connected in a graph, fed frames on a streaming thread while the
// application thread changes the overlay items.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CaptionStamp/iCaptionStamp.h"
#include "EffectProcess.h"
#include "FilterCommon/testing/FilterGraph.h"
#include "com/live.h"
#include "com/objbase.h"
#include "dshow/allocator.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"

namespace {

using namespace dshow::testing;
using namespace filters::testing;
using Bytes = std::vector<BYTE>;

// A graph of test source, CaptionStamp and a test sink that takes any type
// (so that only the filter refuses one).
class Stamp : public filters::testing::FilterGraph {
public:
    explicit Stamp(const CMediaType& type, bool queued = true)
        : FilterGraph("CaptionStamp", CLSID_CAPTIONSTAMP, u"Text Overlay", SourceOf(type, queued),
                      SinkConfig(queued))
    {
        EXPECT_EQ(filter.As(IID_ICaptionStamp, &stamp), S_OK);
    }

    static TestSinkConfig SinkConfig(bool queued)
    {
        TestSinkConfig config;
        config.keepData = queued;
        config.accept = [](const CMediaType&) { return S_OK; };
        return config;
    }

    void Run() { ASSERT_EQ(control->Run(), S_OK); }
    // Connected on both sides, then running. Wrap in ASSERT_NO_FATAL_FAILURE.
    void Start()
    {
        ASSERT_EQ(outputHr, S_OK);
        Run();
    }

    // One frame through the filter.
    Bytes Frame(const Bytes& in)
    {
        size_t before = sink->Count();
        source->Stream()->Push(in);
        EXPECT_TRUE(sink->WaitForCount(before + 1));
        auto samples = sink->Samples();
        return samples.empty() ? Bytes() : samples.back().data;
    }

    int Add()
    {
        int id = -1;
        EXPECT_EQ(stamp->AddEffect(&id), S_OK);
        return id;
    }

    // Bitmap, key table, size and position, then show: what MediaPilot does.
    void Set(int id, Bytes bitmap, Bytes key, DWORD x, DWORD y, DWORD w, DWORD h)
    {
        EXPECT_EQ(stamp->ModifyEffectData(id, DATAITEM_BITMAP, bitmap.data(), static_cast<DWORD>(bitmap.size())), S_OK);
        EXPECT_EQ(stamp->ModifyEffectData(id, DATAITEM_KEYTABLE, key.data(), static_cast<DWORD>(key.size())), S_OK);
        EXPECT_EQ(stamp->ModifyEffectData(id, DATAITEM_WIDTH, w), S_OK);
        EXPECT_EQ(stamp->ModifyEffectData(id, DATAITEM_HEIGHT, h), S_OK);
        EXPECT_EQ(stamp->ModifyEffectData(id, DATAITEM_XPOS, x), S_OK);
        EXPECT_EQ(stamp->ModifyEffectData(id, DATAITEM_YPOS, y), S_OK);
    }
    // Set, then shown from the next frame on: ShowEffect's answer.
    HRESULT SetAndShow(int id, Bytes bitmap, Bytes key, DWORD x, DWORD y, DWORD w, DWORD h)
    {
        Set(id, std::move(bitmap), std::move(key), x, y, w, h);
        return stamp->ShowEffect(id);
    }

    com::ComPtr<ICaptionStamp> stamp;
};

// A solid bottom-up bitmap of one colour {B, G, R}.
Bytes Solid(DWORD w, DWORD h, BYTE b, BYTE g, BYTE r)
{
    Bytes bmp(effect::RgbSize(w, h), 0);
    for (DWORD row = 0; row < h; ++row)
        for (DWORD c = 0; c < w; ++c) {
            BYTE* p = bmp.data() + row * effect::RgbStride(w) + 3 * c;
            p[0] = b;
            p[1] = g;
            p[2] = r;
        }
    return bmp;
}

const Bytes kTakeAll = {0, 0};  // no entries, default alpha 0: the item replaces the frame

constexpr DWORD kW = 16, kH = 8;
constexpr BYTE kBack = 50;

// The RGB24 pixel (x, y counted from the picture's top) of a 16 x 8 frame.
const BYTE* RgbAt(const Bytes& frame, DWORD x, DWORD y) { return frame.data() + (kH - 1 - y) * kW * 3 + x * 3; }

// Which columns of picture row y (RGB24 16 x 8) are red.
std::string RedColumns(const Bytes& frame, DWORD y)
{
    std::string s;
    for (DWORD x = 0; x < kW; ++x) s += RgbAt(frame, x, y)[2] == 255 ? 'R' : '.';
    return s;
}

TEST(CaptionStampFilter, InterfaceAnswersAsItsTableSays)
{
    Stamp s(VideoType(MEDIASUBTYPE_RGB24, kW, kH, 24));
    ASSERT_NO_FATAL_FAILURE(s.Start());
    ICaptionStamp* st = s.stamp.Get();
    EXPECT_EQ(st->AddEffect(nullptr), S_FALSE);
    for (int i = 0; i < 8; ++i) {
        int id = -1;
        EXPECT_EQ(st->AddEffect(&id), S_OK);
        EXPECT_EQ(id, i);
    }
    int id = 99;
    EXPECT_EQ(st->AddEffect(&id), S_FALSE);
    EXPECT_EQ(id, -3);

    BYTE data[8] = {0, 255};
    for (int bad : {-1, 8}) {
        EXPECT_EQ(st->ModifyEffectData(bad, DATAITEM_XPOS, 1), S_FALSE) << bad;
        EXPECT_EQ(st->ModifyEffectData(bad, DATAITEM_KEYTABLE, data, 2), S_FALSE) << bad;
        EXPECT_EQ(st->ShowEffect(bad), S_FALSE) << bad;
        EXPECT_EQ(st->HideEffect(bad), S_FALSE) << bad;
        EXPECT_EQ(st->DeleteEffect(bad), S_FALSE) << bad;
    }
    // The wrong kind for the overload, missing data, a key table shorter
    // than its own count.
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_BITMAP, 7), S_FALSE);
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_WIDTH, data, 2), S_FALSE);
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_KEYTABLE, nullptr, 2), S_FALSE);
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_KEYTABLE, data, 0), S_FALSE);
    BYTE shortKey[6] = {2, 255, 0, 1, 2, 3};
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_KEYTABLE, shortKey, 6), S_FALSE);
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_KEYTABLE, data, 1), S_FALSE);
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_KEYTABLE, data, 2), S_OK);

    // A bitmap shorter than the size given for it is refused when shown.
    Bytes small = Solid(2, 2, 0, 0, 255);
    EXPECT_EQ(st->ModifyEffectData(1, DATAITEM_BITMAP, small.data(), static_cast<DWORD>(small.size())), S_OK);
    EXPECT_EQ(st->ModifyEffectData(1, DATAITEM_WIDTH, 4), S_OK);
    EXPECT_EQ(st->ModifyEffectData(1, DATAITEM_HEIGHT, 2), S_OK);
    EXPECT_EQ(st->ShowEffect(1), S_FALSE);
    EXPECT_EQ(st->ModifyEffectData(1, DATAITEM_WIDTH, 2), S_OK);
    EXPECT_EQ(st->ShowEffect(1), S_OK);

    // A request waits for the next frame; until then the item is busy.
    EXPECT_EQ(st->ShowEffect(0), S_OK);
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_XPOS, 3), S_FALSE);
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_KEYTABLE, data, 2), S_FALSE);
    EXPECT_EQ(st->ShowEffect(0), S_FALSE);
    EXPECT_EQ(st->HideEffect(0), S_FALSE);
    EXPECT_EQ(st->DeleteEffect(0), S_FALSE);
    EXPECT_EQ(st->DeleteEffect(2), S_OK);
    // The deleted slot stays taken until a frame has passed.
    EXPECT_EQ(st->AddEffect(&id), S_FALSE);
    s.Frame(Bytes(kW * kH * 3, kBack));
    EXPECT_EQ(st->ModifyEffectData(0, DATAITEM_XPOS, 3), S_OK);
    EXPECT_EQ(st->AddEffect(&id), S_OK);
    EXPECT_EQ(id, 2);
}

// RGB24 frames are bottom-up; an item reaching past the right edge is moved
// left to end at it; hidden items and items never shown are not drawn.
TEST(CaptionStampFilter, RgbItemsLandWhereThePictureSays)
{
    Stamp s(VideoType(MEDIASUBTYPE_RGB24, kW, kH, 24));
    ASSERT_NO_FATAL_FAILURE(s.Start());
    const Bytes back(kW * kH * 3, kBack);

    int a = s.Add();
    s.Set(a, Solid(4, 2, 0, 0, 255), kTakeAll, 2, 1, 4, 2);
    int never = s.Add();
    s.Set(never, Solid(16, 8, 0, 0, 255), kTakeAll, 0, 0, 16, 8);
    EXPECT_EQ(RedColumns(s.Frame(back), 1), "................");  // not shown yet
    ASSERT_EQ(s.stamp->ShowEffect(a), S_OK);
    Bytes out = s.Frame(back);
    EXPECT_EQ(RedColumns(out, 0), "................");
    EXPECT_EQ(RedColumns(out, 1), "..RRRR..........");
    EXPECT_EQ(RedColumns(out, 2), "..RRRR..........");
    EXPECT_EQ(RedColumns(out, 3), "................");

    // x = W - 1 with width 10 is drawn from W - 10.
    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_BITMAP, Solid(10, 2, 0, 0, 255).data(), effect::RgbSize(10, 2)), S_OK);
    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_WIDTH, 10), S_OK);
    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_XPOS, kW - 1), S_OK);
    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_YPOS, 0), S_OK);
    ASSERT_EQ(s.stamp->ShowEffect(a), S_OK);
    out = s.Frame(back);
    EXPECT_EQ(RedColumns(out, 0), "......RRRRRRRRRR");
    EXPECT_EQ(RedColumns(out, 1), "......RRRRRRRRRR");

    ASSERT_EQ(s.stamp->HideEffect(a), S_OK);
    EXPECT_EQ(s.Frame(back), back);
}

// An item wider than the frame is never drawn, but its show and hide
// requests still switch the item already drawn in that slot.
TEST(CaptionStampFilter, ItemWiderThanTheFrameOnlySwitchesTheOneDrawn)
{
    Stamp s(VideoType(MEDIASUBTYPE_RGB24, kW, kH, 24));
    ASSERT_NO_FATAL_FAILURE(s.Start());
    const Bytes back(kW * kH * 3, kBack);
    int a = s.Add();
    ASSERT_EQ(s.SetAndShow(a, Solid(2, 1, 0, 0, 255), kTakeAll, 0, 0, 2, 1), S_OK);
    EXPECT_EQ(RedColumns(s.Frame(back), 0), "RR..............");

    Bytes wide = Solid(17, 1, 0, 0, 255);
    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_BITMAP, wide.data(), static_cast<DWORD>(wide.size())), S_OK);
    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_WIDTH, 17), S_OK);
    ASSERT_EQ(s.stamp->HideEffect(a), S_OK);
    EXPECT_EQ(s.Frame(back), back);
    ASSERT_EQ(s.stamp->ShowEffect(a), S_OK);
    EXPECT_EQ(RedColumns(s.Frame(back), 0), "RR..............");
}

// YUY2: x 101 with width 31 is drawn at 100 with width 30.
TEST(CaptionStampFilter, Yuy2ItemsStartOnAPairAndDropTheOddColumn)
{
    const DWORD W = 160, H = 2;
    Stamp s(VideoType(MEDIASUBTYPE_YUY2, W, H, 16));
    ASSERT_NO_FATAL_FAILURE(s.Start());
    int a = s.Add();
    ASSERT_EQ(s.SetAndShow(a, Solid(31, 2, 0, 0, 255), kTakeAll, 101, 0, 31, 2), S_OK);
    Bytes out = s.Frame(Bytes(W * H * 2, 16));
    for (DWORD row = 0; row < H; ++row) {
        std::string lumaRed;
        for (DWORD x = 96; x < 134; ++x) lumaRed += out[(row * W + x) * 2] == 81 ? 'R' : '.';
        EXPECT_EQ(lumaRed, std::string(4, '.') + std::string(30, 'R') + std::string(4, '.')) << row;
        // Red's chroma over whole pairs: U ((112*0 - 38*510) >> 9) + 128 = 90, V 239.
        EXPECT_EQ(out[(row * W + 100) * 2 + 1], 90);
        EXPECT_EQ(out[(row * W + 100) * 2 + 3], 239);
        EXPECT_EQ(out[(row * W + 98) * 2 + 1], 16);
    }
}

// I420: y and the height become even too.
TEST(CaptionStampFilter, I420ItemsStartOnABlock)
{
    const DWORD W = 8, H = 8;
    Stamp s(VideoType(WMMEDIASUBTYPE_I420, W, H, 12));
    ASSERT_NO_FATAL_FAILURE(s.Start());
    int a = s.Add();
    ASSERT_EQ(s.SetAndShow(a, Solid(3, 3, 255, 255, 255), kTakeAll, 3, 3, 3, 3), S_OK);
    Bytes out = s.Frame(Bytes(W * H * 3 / 2, 16));
    std::string rows;
    for (DWORD y = 0; y < H; ++y) {
        for (DWORD x = 0; x < W; ++x) rows += out[y * W + x] == 235 ? 'W' : '.';
        rows += '|';
    }
    EXPECT_EQ(rows, "........|........|..WW....|..WW....|........|........|........|........|");
    EXPECT_EQ(out[W * H + 1 * (W / 2) + 1], 128);  // U of block (1, 1)
    EXPECT_EQ(out[W * H + 1 * (W / 2) + 2], 16);
}

struct TypeCase {
    const char* name;
    CMediaType type;
    bool accepted;
};

// The format is checked when the output connects: only RGB24, YUY2 and
// I420 (not IYUV) with an 88-byte VideoInfo or a VideoInfo2 pass.
TEST(CaptionStampFilter, ConnectionAcceptsOnlyTheFormatsItDraws)
{
    std::vector<TypeCase> cases = {
        {"RGB24", VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24), true},
        {"YUY2", VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16), true},
        {"I420", VideoType(WMMEDIASUBTYPE_I420, 16, 8, 12), true},
        {"RGB24 VideoInfo2", VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24, true), true},
        {"YUY2 VideoInfo2", VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16, true), true},
        {"87-byte VideoInfo", WithFormatLength(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24), 87), false},
        {"89-byte VideoInfo", WithFormatLength(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24), 89), false},
        {"short VideoInfo2", WithFormatLength(VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16, true), 100), false},
        {"RGB32", VideoType(MEDIASUBTYPE_RGB32, 16, 8, 32), false},
        {"IYUV", VideoType(MEDIASUBTYPE_IYUV, 16, 8, 12), false},
        {"audio", PcmType(), false},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stamp s(c.type);
        EXPECT_EQ(s.inputHr, S_OK);  // the input takes anything while the output is free
        if (c.accepted)
            EXPECT_EQ(s.outputHr, S_OK);
        else
            EXPECT_EQ(s.outputHr, VFW_E_TYPE_NOT_ACCEPTED);
    }
}

// Asking whether another format would do must not change the one in use.
TEST(CaptionStampFilter, DrawsInTheConnectedFormatAfterOtherTypesWereAskedAbout)
{
    Stamp s(VideoType(MEDIASUBTYPE_RGB24, kW, kH, 24));
    ASSERT_EQ(s.outputHr, S_OK);
    CMediaType yuy2 = VideoType(MEDIASUBTYPE_YUY2, 32, 4, 16);
    s.Pin(PINDIR_OUTPUT)->QueryAccept(&yuy2);
    s.Run();
    int a = s.Add();
    ASSERT_EQ(s.SetAndShow(a, Solid(2, 1, 0, 0, 255), kTakeAll, 1, 0, 2, 1), S_OK);
    EXPECT_EQ(RedColumns(s.Frame(Bytes(kW * kH * 3, kBack)), 0), ".RR.............");
}

// A new key table with a larger size but the old bitmap (which covers it)
// converts the picture again, into a buffer of the new size.
TEST(CaptionStampFilter, ConvertedPictureFollowsTheItemSize)
{
    const DWORD W = 16, H = 2;
    Stamp s(VideoType(MEDIASUBTYPE_YUY2, W, H, 16));
    ASSERT_NO_FATAL_FAILURE(s.Start());
    int a = s.Add();
    ASSERT_EQ(s.SetAndShow(a, Solid(8, 2, 255, 255, 255), kTakeAll, 0, 0, 4, 2), S_OK);
    Bytes out = s.Frame(Bytes(W * H * 2, 16));
    EXPECT_EQ(out[3 * 2], 235);
    EXPECT_EQ(out[4 * 2], 16);

    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_KEYTABLE, const_cast<BYTE*>(kTakeAll.data()), 2), S_OK);
    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_WIDTH, 8), S_OK);
    ASSERT_EQ(s.stamp->ShowEffect(a), S_OK);
    out = s.Frame(Bytes(W * H * 2, 16));
    for (DWORD x = 0; x < 8; ++x) EXPECT_EQ(out[x * 2], 235) << x;
    EXPECT_EQ(out[8 * 2], 16);

    // A size change alone, and a move.
    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_WIDTH, 2), S_OK);
    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_XPOS, 6), S_OK);
    ASSERT_EQ(s.stamp->ShowEffect(a), S_OK);
    out = s.Frame(Bytes(W * H * 2, 16));
    for (DWORD x = 0; x < W; ++x) EXPECT_EQ(out[x * 2], x == 6 || x == 7 ? 235 : 16) << x;
}

// A new picture or key table of the same size is drawn from the next frame
// on: what the filter works out from an item's picture and key table must
// not outlive them.
TEST(CaptionStampFilter, NewPictureOrKeyTableOfTheSameSizeIsDrawn)
{
    struct Case {
        const GUID* subtype;
        WORD bits;
        DWORD frameBytes;
    };
    const DWORD W = 16, H = 8;
    for (const Case& c : {Case{&MEDIASUBTYPE_RGB24, 24, W * H * 3}, Case{&MEDIASUBTYPE_YUY2, 16, W * H * 2},
                          Case{&WMMEDIASUBTYPE_I420, 12, W * H * 3 / 2}}) {
        bool rgb = *c.subtype == MEDIASUBTYPE_RGB24;
        SCOPED_TRACE(c.bits);
        Stamp s(VideoType(*c.subtype, W, H, c.bits));
        ASSERT_NO_FATAL_FAILURE(s.Start());
        // The top left pixel's green (RGB24) or Y: red, white, or the frame's.
        auto topLeft = [&](const Bytes& frame) { return rgb ? RgbAt(frame, 0, 0)[1] : frame[0]; };
        const BYTE red = rgb ? 0 : 81, white = rgb ? 255 : 235, back = rgb ? kBack : 16;
        const Bytes in(c.frameBytes, back);

        int a = s.Add();
        ASSERT_EQ(s.SetAndShow(a, Solid(4, 2, 0, 0, 255), kTakeAll, 0, 0, 4, 2), S_OK);
        EXPECT_EQ(topLeft(s.Frame(in)), red);

        Bytes whitePicture = Solid(4, 2, 255, 255, 255);
        ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_BITMAP, whitePicture.data(), effect::RgbSize(4, 2)), S_OK);
        ASSERT_EQ(s.stamp->ShowEffect(a), S_OK);
        EXPECT_EQ(topLeft(s.Frame(in)), white);

        Bytes keepAll = {0, 255};
        ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_KEYTABLE, keepAll.data(), 2), S_OK);
        ASSERT_EQ(s.stamp->ShowEffect(a), S_OK);
        EXPECT_EQ(s.Frame(in), in);
    }
}

// Items stacked over the same columns are drawn together, from what the
// filter works out once for the stack: a new picture under another item, and
// an item hidden from the stack, must show on the next frame as the items
// drawn one after another in slot order would.
TEST(CaptionStampFilter, StackedItemsFollowEveryChangeOfTheStack)
{
    struct Case {
        const GUID* subtype;
        WORD bits;
    };
    const DWORD W = 40, H = 6, w = 36, h = 4;
    for (const Case& c : {Case{&MEDIASUBTYPE_RGB24, 24}, Case{&MEDIASUBTYPE_YUY2, 16}, Case{&WMMEDIASUBTYPE_I420, 12}}) {
        const bool rgb = *c.subtype == MEDIASUBTYPE_RGB24, yuy2 = *c.subtype == MEDIASUBTYPE_YUY2;
        SCOPED_TRACE(c.bits);
        const size_t frameBytes = rgb ? effect::RgbSize(W, H) : yuy2 ? W * H * 2 : W * H * 3 / 2;
        Stamp s(VideoType(*c.subtype, W, H, c.bits));
        ASSERT_NO_FATAL_FAILURE(s.Start());
        Bytes in(frameBytes);
        for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<BYTE>(37 * k);
        // The bottom item is copied where it is red (three columns in four:
        // most of what the frame shows is the items' alone) and half blended
        // elsewhere; the top one is a quarter of white over all of it.
        struct Item {
            Bytes bitmap, key;
        };
        auto stripes = [&](BYTE g) {
            Bytes bmp = Solid(w, h, 0, g, 0);
            for (DWORD r = 0; r < h; ++r)
                for (DWORD x = 0; x < w; ++x)
                    if (x % 4 != 3) bmp[r * effect::RgbStride(w) + 3 * x + 2] = 255;
            return bmp;
        };
        Item bottom{stripes(0), {1, 128, 0, 255, 0, 0}}, top{Solid(w, h, 255, 255, 255), {0, 192}};
        // The frame the items give drawn one after another with the processes.
        auto expected = [&](const std::vector<const Item*>& items) {
            Bytes frame = in;
            for (const Item* item : items) {
                if (rgb) {
                    effect::RGB24EffectProcessReference(item->bitmap.data(), 2, 2, w, h, frame.data(), W, H,
                                                        item->key.data());
                    continue;
                }
                BYTE* picture = nullptr;
                BYTE* key = nullptr;
                if (yuy2) {
                    RGB24ToYUY2(&picture, w, h, item->bitmap.data(), w, h, &key, item->key.data());
                    effect::YUY2EffectProcessReference(picture, 2, 2, w, h, frame.data(), W, H, key);
                } else {
                    RGB24ToI420(&picture, w, h, item->bitmap.data(), w, h, &key, item->key.data());
                    effect::I420EffectProcessReference(picture, 2, 2, w, h, frame.data(), W, H, key);
                }
                std::free(picture);
                std::free(key);
            }
            return frame;
        };
        const int a = s.Add(), b = s.Add();
        ASSERT_EQ(s.SetAndShow(a, bottom.bitmap, bottom.key, 2, 2, w, h), S_OK);
        ASSERT_EQ(s.SetAndShow(b, top.bitmap, top.key, 2, 2, w, h), S_OK);
        EXPECT_EQ(s.Frame(in), expected({&bottom, &top}));
        EXPECT_EQ(s.Frame(in), expected({&bottom, &top}));

        bottom.bitmap = stripes(200);
        ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_BITMAP, bottom.bitmap.data(),
                                            static_cast<DWORD>(bottom.bitmap.size())),
                  S_OK);
        ASSERT_EQ(s.stamp->ShowEffect(a), S_OK);
        EXPECT_EQ(s.Frame(in), expected({&bottom, &top}));

        ASSERT_EQ(s.stamp->HideEffect(b), S_OK);
        EXPECT_EQ(s.Frame(in), expected({&bottom}));
    }
}

// A format change that travels with a sample (I420 to YUY2 here) must not
// take the picture converted for I420 as YUY2: it is smaller than a YUY2
// picture, so drawing it, or converting into it again, would run past its
// end. The item is left out until it changes and is converted afresh.
TEST(CaptionStampFilter, FormatChangedInMidStreamConvertsTheItemAgain)
{
    const DWORD W = 16, H = 2;
    Stamp s(VideoType(WMMEDIASUBTYPE_I420, W, H, 12));
    ASSERT_NO_FATAL_FAILURE(s.Start());
    int a = s.Add();
    ASSERT_EQ(s.SetAndShow(a, Solid(4, 2, 0, 0, 255), kTakeAll, 0, 0, 4, 2), S_OK);
    EXPECT_EQ(s.Frame(Bytes(W * H * 3 / 2, 16))[0], 81);

    // YUY2 frames handed to the input pin directly, the first with the type.
    com::ComPtr<IMemInputPin> input;
    ASSERT_EQ(s.Pin(PINDIR_INPUT)->QueryInterface(IID_IMemInputPin, input.PutVoid()), S_OK);
    com::ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(CreateMemoryAllocator(allocator.Put()), S_OK);
    ALLOCATOR_PROPERTIES want{1, static_cast<LONG>(W * H * 2), 1, 0}, got{};
    ASSERT_EQ(allocator->SetProperties(&want, &got), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    auto deliver = [&](bool withType) {
        com::ComPtr<IMediaSample> sample;
        EXPECT_EQ(allocator->GetBuffer(sample.Put(), nullptr, nullptr, 0), S_OK);
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        std::fill_n(p, W * H * 2, BYTE{16});
        sample->SetActualDataLength(static_cast<LONG>(W * H * 2));
        CMediaType yuy2 = VideoType(MEDIASUBTYPE_YUY2, W, H, 16);
        if (withType) sample->SetMediaType(&yuy2);
        size_t before = s.sink->Count();
        EXPECT_EQ(input->Receive(sample.Get()), S_OK);
        EXPECT_TRUE(s.sink->WaitForCount(before + 1));
        auto samples = s.sink->Samples();
        return samples.empty() ? Bytes() : samples.back().data;
    };
    EXPECT_EQ(deliver(true), Bytes(W * H * 2, 16));

    ASSERT_EQ(s.stamp->ModifyEffectData(a, DATAITEM_KEYTABLE, const_cast<BYTE*>(kTakeAll.data()), 2), S_OK);
    ASSERT_EQ(s.stamp->ShowEffect(a), S_OK);
    Bytes out = deliver(false);
    ASSERT_EQ(out.size(), W * H * 2);
    for (DWORD row = 0; row < H; ++row) {
        const BYTE* p = out.data() + row * W * 2;
        EXPECT_EQ(Bytes(p, p + 10), (Bytes{81, 90, 81, 239, 81, 90, 81, 239, 16, 16})) << row;
    }
    allocator->Decommit();
}

TEST(CaptionStampFilter, IsRegisteredAsAFilterNobodyPicksByMerit)
{
    ASSERT_NO_FATAL_FAILURE(ExpectRegistered("CaptionStamp", CLSID_CAPTIONSTAMP, u"Quentar TransInPlace Filter",
                                             MEDIATYPE_Video, GUID_NULL));

    CoInitialize(nullptr);
    ExpectFilterObject(CLSID_CAPTIONSTAMP, IID_ICaptionStamp, u"Input", u"Output");
    // The library goes once its last object has.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(com::IsServerLoaded(std::filesystem::canonical(ServerPath("CaptionStamp")).string()));
    CoUninitialize();
}

// The application thread adds, changes, shows, hides and deletes items while
// frames flow. Deleting an item frees it on the streaming thread: any
// unguarded access from the application thread reads freed memory (run under
// ThreadSanitizer and AddressSanitizer).
TEST(CaptionStampFilter, ItemsChangeSafelyWhileFramesFlow)
{
    for (const GUID* subtype : {&MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_YUY2, &WMMEDIASUBTYPE_I420}) {
        WORD bits = *subtype == MEDIASUBTYPE_RGB24 ? 24 : (*subtype == MEDIASUBTYPE_YUY2 ? 16 : 12);
        Stamp s(VideoType(*subtype, 64, 32, bits), false);
        ASSERT_NO_FATAL_FAILURE(s.Start());
        std::mt19937 rng(7);
        Bytes key = {1, 128, 0, 255, 255, 255};
        // Until both many calls and many frames have passed, side by side.
        for (int round = 0; round < 3000 || (s.sink->Count() < 200 && round < 5000000); ++round) {
            int id = static_cast<int>(rng() % 8);
            switch (rng() % 6) {
            case 0: {
                int got;
                s.stamp->AddEffect(&got);
                break;
            }
            case 1: {
                DWORD w = 1 + rng() % 40, h = 1 + rng() % 20;
                Bytes bmp = Solid(w, h, static_cast<BYTE>(rng()), 255, 255);
                s.stamp->ModifyEffectData(id, DATAITEM_BITMAP, bmp.data(), static_cast<DWORD>(bmp.size()));
                s.stamp->ModifyEffectData(id, DATAITEM_KEYTABLE, key.data(), static_cast<DWORD>(key.size()));
                s.stamp->ModifyEffectData(id, DATAITEM_WIDTH, w);
                s.stamp->ModifyEffectData(id, DATAITEM_HEIGHT, h);
                break;
            }
            case 2:
                s.stamp->ModifyEffectData(id, DATAITEM_XPOS, rng() % 80);
                s.stamp->ModifyEffectData(id, DATAITEM_YPOS, rng() % 40);
                break;
            case 3:
                s.stamp->ShowEffect(id);
                break;
            case 4:
                s.stamp->HideEffect(id);
                break;
            default:
                s.stamp->DeleteEffect(id);
                break;
            }
        }
        EXPECT_GE(s.sink->Count(), 200u);
    }
}

}  // namespace
