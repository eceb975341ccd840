// PictureTune as MediaPilot meets it: created by class id from its own
// library, right after a video source, limiting the frames that pass on
// streams of chosen time stamps.
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterCommon/testing/FilterGraph.h"
#include "PictureTune/iPictureTune.h"
#include "com/objbase.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"

namespace {

using namespace dshow::testing;
using namespace filters::testing;
using Bytes = std::vector<BYTE>;

// A frame's stream times: none, a start only, or a start and a stop, one
// frame (`duration`) later.
struct Stamp {
    std::optional<REFERENCE_TIME> start;
    bool stop = true;
    REFERENCE_TIME duration = 400000;
};
// `count` frames `perSecond` a second from `first`, each lasting until the
// next.
std::vector<Stamp> Every(REFERENCE_TIME first, int count, double perSecond)
{
    std::vector<Stamp> out;
    for (int i = 0; i < count; ++i)
        out.push_back({first + static_cast<REFERENCE_TIME>(i * 10000000LL / perSecond), true,
                       static_cast<REFERENCE_TIME>(10000000 / perSecond)});
    return out;
}

// Frames `perSecond` a second stamped as a driver stamps them: each when
// the transfer it ends in completes, transfers `gridMs` long, the first
// frame `phaseMs` into a transfer; each lasting one frame.
std::vector<Stamp> OnGrid(int count, double perSecond, int gridMs, int phaseMs)
{
    std::vector<Stamp> out;
    for (int i = 0; i < count; ++i) {
        const double made = phaseMs + i * 1000.0 / perSecond;
        const auto stamped = static_cast<REFERENCE_TIME>(std::ceil(made / gridMs)) * gridMs * 10000;
        out.push_back({stamped, true, static_cast<REFERENCE_TIME>(10000000 / perSecond)});
    }
    return out;
}

// Frame `index`, its first bytes telling which one it is.
Bytes Tagged(size_t index, size_t size)
{
    Bytes frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<BYTE>(i < 4 ? index >> (8 * i) : i * 13);
    return frame;
}
size_t TagOf(const Bytes& frame) { return frame[0] | frame[1] << 8 | frame[2] << 16 | size_t{frame[3]} << 24; }

// A graph of queued test source, PictureTune and test sink.
class Tune : public filters::testing::FilterGraph {
public:
    explicit Tune(const CMediaType& type, std::vector<Stamp> stamps = {}, LONG sourceBufferSize = 0)
        : FilterGraph("PictureTune", CLSID_PictureTune, u"Picture Tuner", SourceConfig(type, stamps, sourceBufferSize))
    {
        EXPECT_EQ(filter.As(IID_IPictureTune, &tune), S_OK);
        frameSize = type.GetSampleSize();
    }

    static TestSourceConfig SourceConfig(const CMediaType& type, const std::vector<Stamp>& stamps,
                                         LONG sourceBufferSize)
    {
        TestSourceConfig config = SourceOf(type);
        config.bufferSize = sourceBufferSize;
        config.frameCount = static_cast<LONGLONG>(stamps.size());
        config.stamp = [stamps](LONGLONG index, IMediaSample* sample) {
            const Stamp& s = stamps.at(static_cast<size_t>(index));
            REFERENCE_TIME start = s.start.value_or(0), stop = start + s.duration;
            if (s.start) sample->SetTime(&start, s.stop ? &stop : nullptr);
        };
        return config;
    }

    void Push(size_t index) { source->Stream()->Push(Tagged(index, frameSize)); }

    // Runs the stream through to its end; which frames passed.
    std::vector<size_t> Passed()
    {
        EXPECT_EQ(control->Run(), S_OK);
        EXPECT_TRUE(sink->WaitForEndOfStream());
        std::vector<size_t> out;
        for (const ReceivedSample& r : sink->Samples()) out.push_back(TagOf(r.data));
        return out;
    }

    com::ComPtr<IPictureTune> tune;
    size_t frameSize = 0;
};

const CMediaType kSmallYuy2 = VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16);

// The small YUY2 type saying its source sends a frame every `duration` (0:
// it does not say).
CMediaType Declaring(REFERENCE_TIME duration)
{
    CMediaType type = kSmallYuy2;
    reinterpret_cast<VIDEOINFOHEADER*>(type.Format())->AvgTimePerFrame = duration;
    return type;
}

std::vector<size_t> All(size_t from, size_t to)
{
    std::vector<size_t> out;
    for (size_t i = from; i < to; ++i) out.push_back(i);
    return out;
}
std::vector<size_t> EverySixth(size_t from, size_t to)
{
    std::vector<size_t> out;
    for (size_t i = from; i < to; i += 6) out.push_back(i);
    return out;
}
std::vector<size_t> Without(std::vector<size_t> v, const std::vector<size_t>& gone)
{
    std::erase_if(v, [&](size_t i) { return std::find(gone.begin(), gone.end(), i) != gone.end(); });
    return v;
}

TEST(PictureTuneFilter, LimitsTheFramesOfEachSecond)
{
    struct Case {
        const char* name;
        int rate;
        REFERENCE_TIME declared;  // the frame duration the source's type says, 0 none
        std::vector<Stamp> stamps;
        std::vector<size_t> passed;
    };
    std::vector<Stamp> beforeWindow = {{5000000}, {1000000}, {5400000}, {14999999}, {15000000}, {15400000}};
    std::vector<Stamp> untimed = {{0}, {}, {800000}, {{1200000}, false}, {1600000}};
    // Rate 1: a frame passes when it still shows as its turn comes, one
    // second after the last one's: one ending right at it does not.
    std::vector<Stamp> turnEdge = {{0}, {9600000}, {9600001}, {19999999, true, 1}, {20000000}};
    // A source at the rate whose host fell behind: its frames come bunched,
    // four within 10 ms after a 200 ms gap, then on time again.
    std::vector<Stamp> bunched = Every(0, 10, 25);
    for (REFERENCE_TIME at : {5600000, 5630000, 5660000, 5700000}) bunched.push_back({at});
    for (const Stamp& s : Every(6000000, 10, 25)) bunched.push_back(s);
    std::vector<Case> cases = {
        // Every frame 33.3 ms on: the first five come early enough to be
        // on time, then one in six is dropped.
        {"rate 25, 30 fps", 25, 333333, Every(0, 90, 30), Without(All(0, 90), {5, 11, 17, 23, 29, 35, 41, 47, 53, 59, 65, 71, 77, 83, 89})},
        {"rate 25, 10 fps", 25, 1000000, Every(0, 30, 10), All(0, 30)},
        {"rate 1, 30 fps", 1, 333333, Every(0, 90, 30), {0, 30, 60}},
        {"rate 1: a frame ending as its turn comes is early", 1, 0, turnEdge, {0, 2, 4}},
        // A frame before the last one's turn neither passes nor moves it.
        {"frames before the window", 25, 0, beforeWindow, {0, 2, 3, 4, 5}},
        {"frames without times or stop", 25, 0, untimed, {0, 2, 4}},
        {"stream starting late", 25, 333333, Every(123456789, 30, 30), Without(All(0, 30), {5, 11, 17, 23, 29})},
        // A rate above 10^7 has slots of 100 ns: nothing is held back.
        {"rate above ten million", 20000000, 333333, Every(0, 30, 30), All(0, 30)},
        // Bunched frames of a source that says it keeps to the rate pass;
        // a source that says nothing has one frame of leeway.
        {"rate 25, 25 fps bunched", 25, 400000, bunched, All(0, 24)},
        {"rate 25, bunched, the rate unsaid", 25, 0, bunched, Without(All(0, 24), {12, 13, 14})},
        // A source that says 25 a second and sends 30 runs ahead for five
        // seconds, then is held to the rate: one in six dropped.
        {"rate 25, 30 fps said to be 25", 25, 400000, Every(0, 300, 30), Without(All(0, 300), EverySixth(150, 300))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tune t(Declaring(c.declared), c.stamps);
        ASSERT_EQ(t.outputHr, S_OK);
        ASSERT_EQ(t.tune->SetFrameRate(c.rate), S_OK);
        for (size_t i = 0; i < c.stamps.size(); ++i) t.Push(i);
        EXPECT_EQ(t.Passed(), c.passed);
    }
}

// A driver stamps each frame when the transfer it ends in completes, so
// its stamps jitter by up to a transfer. A source at or under the rate
// passes whole whatever the phase of its frames to the transfers; a faster
// one is still held to the rate: over a few seconds no more than the rate
// a second (the first frame and one of leeway over), and in no second
// more than one frame over. Whether or not the source's type says its rate
// makes no difference here. Each case streams its phases one after the
// other, a minute apart.
TEST(PictureTuneFilter, JitteringStampsOfASourceAtTheRatePassWhole)
{
    struct Case {
        const char* name;
        int rate;
        double perSecond;
        int gridMs;
        bool declared;  // the source's type says its rate, else nothing
    };
    const Case cases[] = {
        {"25 fps on a 32 ms grid, rate 25", 25, 25, 32, false},
        {"25 fps on a 32 ms grid, rate 25, said", 25, 25, 32, true},
        {"25 fps on a 32 ms grid, rate 30", 30, 25, 32, false},
        {"20 fps on a 32 ms grid, rate 25", 25, 20, 32, false},
        {"25 fps on a 39 ms grid, rate 25", 25, 25, 39, false},
        {"30 fps on a 32 ms grid, rate 25, said", 25, 30, 32, true},
        {"25 fps on a 32 ms grid, rate 15, said", 15, 25, 32, true},
    };
    const int phases[] = {0, 17};
    constexpr REFERENCE_TIME kApart = 60 * 10000000LL;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int count = static_cast<int>(c.perSecond * 2.5);
        std::vector<Stamp> stamps;
        for (size_t k = 0; k < std::size(phases); ++k) {
            for (Stamp s : OnGrid(count, c.perSecond, c.gridMs, phases[k])) {
                *s.start += static_cast<REFERENCE_TIME>(k) * kApart;
                stamps.push_back(s);
            }
        }
        Tune t(Declaring(c.declared ? static_cast<REFERENCE_TIME>(10000000 / c.perSecond) : 0), stamps);
        ASSERT_EQ(t.outputHr, S_OK);
        ASSERT_EQ(t.tune->SetFrameRate(c.rate), S_OK);
        for (size_t i = 0; i < stamps.size(); ++i) t.Push(i);
        const std::vector<size_t> all = t.Passed();
        for (size_t k = 0; k < std::size(phases); ++k) {
            SCOPED_TRACE("phase " + std::to_string(phases[k]) + " ms");
            const size_t first = k * static_cast<size_t>(count), end = first + static_cast<size_t>(count);
            std::vector<size_t> passed;
            for (size_t i : all)
                if (i >= first && i < end) passed.push_back(i);
            if (c.perSecond <= c.rate) {
                EXPECT_EQ(passed, All(first, end));
                continue;
            }
            const double seconds = static_cast<double>(*stamps[end - 1].start - *stamps[first].start) / 1e7;
            EXPECT_LE(static_cast<double>(passed.size()), c.rate * seconds + 2);
            EXPECT_GE(static_cast<double>(passed.size()), c.rate * seconds * 0.95);
            for (size_t a = 0; a < passed.size(); ++a) {
                size_t b = a;
                while (b < passed.size() && *stamps[passed[b]].start - *stamps[passed[a]].start < 10000000) ++b;
                EXPECT_LE(b - a, static_cast<size_t>(c.rate + 1)) << "from frame " << passed[a];
            }
        }
    }
}

// Frames that pass are whole copies with their times.
TEST(PictureTuneFilter, PassedFramesAreCopiedWithTheirTimes)
{
    Tune t(kSmallYuy2, Every(0, 3, 10));
    ASSERT_EQ(t.outputHr, S_OK);
    for (size_t i = 0; i < 3; ++i) t.Push(i);
    t.Passed();
    auto samples = t.sink->Samples();
    ASSERT_EQ(samples.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(samples[i].data, Tagged(i, t.frameSize));
        EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * 1000000);
        EXPECT_EQ(samples[i].stop, static_cast<REFERENCE_TIME>(i + 1) * 1000000);
    }
}

// A new rate applies from the next frame.
TEST(PictureTuneFilter, RateChangeAppliesFromTheNextFrame)
{
    Tune t(kSmallYuy2, {{0}, {400000}, {800000}, {10000000}});
    ASSERT_EQ(t.outputHr, S_OK);
    ASSERT_EQ(t.control->Run(), S_OK);
    t.Push(0);
    ASSERT_TRUE(t.sink->WaitForCount(1));
    ASSERT_EQ(t.tune->SetFrameRate(1), S_OK);
    for (size_t i = 1; i < 4; ++i) t.Push(i);
    EXPECT_EQ(t.Passed(), (std::vector<size_t>{0, 3}));
}

TEST(PictureTuneFilter, RateBelowOneIsRefused)
{
    Tune t(kSmallYuy2);
    int rate = 0;
    EXPECT_EQ(t.tune->GetFrameRate(&rate), S_OK);
    EXPECT_EQ(rate, 25);
    EXPECT_EQ(t.tune->SetFrameRate(0), S_FALSE);
    EXPECT_EQ(t.tune->SetFrameRate(-5), S_FALSE);
    EXPECT_EQ(t.tune->GetFrameRate(&rate), S_OK);
    EXPECT_EQ(rate, 25);
    EXPECT_EQ(t.tune->SetFrameRate(15), S_OK);
    EXPECT_EQ(t.tune->GetFrameRate(&rate), S_OK);
    EXPECT_EQ(rate, 15);
    EXPECT_EQ(t.tune->GetFrameRate(nullptr), E_POINTER);
}

// The output offers the input's type with the FOURCC as compression and the
// padded image size; its one buffer holds a padded frame whole.
TEST(PictureTuneFilter, OffersTheKeptTypeAndAWholeFrameBuffer)
{
    struct Case {
        const char* name;
        CMediaType type;
        DWORD compression;
        DWORD imageSize;
        ULONG formatLength;
    };
    std::vector<Case> cases = {
        {"YUY2", VideoType(MEDIASUBTYPE_YUY2, 720, 576, 16), MAKEFOURCC('Y', 'U', 'Y', '2'), 720 * 576 * 2, 88},
        {"RGB24 of odd width", VideoType(MEDIASUBTYPE_RGB24, 33, 4, 24), BI_RGB, 100 * 4, 88},
        {"top-down RGB24", VideoType(MEDIASUBTYPE_RGB24, 33, -4, 24), BI_RGB, 100 * 4, 88},
        {"I420 VideoInfo2", VideoType(WMMEDIASUBTYPE_I420, 176, 144, 12, true), MAKEFOURCC('I', '4', '2', '0'),
         176 * 144 * 3 / 2, 112},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tune t(c.type, Every(0, 1, 10), static_cast<LONG>(c.imageSize));
        ASSERT_EQ(t.outputHr, S_OK);
        CMediaType out = t.sink->ConnectedType();
        EXPECT_EQ(*out.Subtype(), *c.type.Subtype());
        EXPECT_EQ(*out.FormatType(), *c.type.FormatType());
        EXPECT_FALSE(out.IsTemporalCompressed());
        EXPECT_EQ(out.GetSampleSize(), c.imageSize);
        ASSERT_EQ(out.FormatLength(), c.formatLength);
        const BITMAPINFOHEADER* header = VideoBitmapHeader(out);
        const BITMAPINFOHEADER* in = VideoBitmapHeader(c.type);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->biCompression, c.compression);
        EXPECT_EQ(header->biSizeImage, c.imageSize);
        EXPECT_EQ(header->biWidth, in->biWidth);
        EXPECT_EQ(header->biHeight, in->biHeight);

        ALLOCATOR_PROPERTIES props{};
        ASSERT_NE(t.sink->Allocator(), nullptr);
        t.sink->Allocator()->GetProperties(&props);
        EXPECT_EQ(props.cBuffers, 1);
        EXPECT_EQ(props.cbBuffer, static_cast<LONG>(c.imageSize));

        Bytes frame = Tagged(0, c.imageSize);
        t.source->Stream()->Push(frame);
        t.Passed();
        auto samples = t.sink->Samples();
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].data, frame);
    }
}

// Video with an 88-byte VideoInfo or a whole VideoInfo2 block, any subtype.
TEST(PictureTuneFilter, ConnectionAcceptsVideoWithAVideoInfoHeader)
{
    CMediaType noFormat = kSmallYuy2;
    noFormat.SetFormatType(&FORMAT_None);
    struct Case {
        const char* name;
        CMediaType type;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"YUY2", kSmallYuy2, true},
        {"RGB32", VideoType(MEDIASUBTYPE_RGB32, 16, 8, 32), true},
        {"MJPG", VideoType(MEDIASUBTYPE_MJPG, 16, 8, 24), true},
        {"YUY2 VideoInfo2", VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16, true), true},
        {"87-byte VideoInfo", WithFormatLength(kSmallYuy2, 87), false},
        {"89-byte VideoInfo", WithFormatLength(kSmallYuy2, 89), false},
        {"short VideoInfo2", WithFormatLength(VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16, true), 100), false},
        {"no format", noFormat, false},
        {"audio", PcmType(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tune t(c.type);
        EXPECT_EQ(t.inputHr == S_OK, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(t.outputHr, S_OK);
        }
    }
}

// The output takes the input's subtype only, in either video-info format.
TEST(PictureTuneFilter, OutputMustKeepTheSubtype)
{
    Tune t(kSmallYuy2);
    ASSERT_EQ(t.inputHr, S_OK);
    IPin* out = t.Pin(PINDIR_OUTPUT);
    CMediaType info2 = VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16, true);
    CMediaType rgb = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    EXPECT_EQ(out->QueryAccept(&kSmallYuy2), S_OK);
    EXPECT_EQ(out->QueryAccept(&info2), S_OK);
    EXPECT_EQ(out->QueryAccept(&rgb), S_FALSE);
    // While the output is connected the input takes only what it can pass.
    EXPECT_EQ(t.Pin(PINDIR_INPUT)->QueryAccept(&rgb), S_FALSE);

    // Asking about another input does not change what the output offers.
    ASSERT_EQ(t.graph->Disconnect(t.sink->InputPin()), S_OK);
    ASSERT_EQ(t.graph->Disconnect(out), S_OK);
    EXPECT_EQ(t.Pin(PINDIR_INPUT)->QueryAccept(&rgb), S_OK);
    ASSERT_EQ(t.graph->Connect(out, t.sink->InputPin()), S_OK);
    EXPECT_EQ(*t.sink->ConnectedType().Subtype(), MEDIASUBTYPE_YUY2);
}

// The base class's frame skipping for a late renderer stays in force.
TEST(PictureTuneFilter, LateRendererStillMakesFramesSkip)
{
    Tune t(kSmallYuy2, Every(0, 6, 10));
    ASSERT_EQ(t.outputHr, S_OK);
    ASSERT_EQ(t.control->Run(), S_OK);
    t.Push(0);
    ASSERT_TRUE(t.sink->WaitForCount(1));
    Quality late{};
    late.Type = Flood;
    late.Proportion = 500;
    late.Late = 2 * 1000000 + 1;  // two frames and a bit
    ASSERT_EQ(t.sink->SendQuality(late), S_OK);
    for (size_t i = 1; i < 6; ++i) t.Push(i);
    EXPECT_EQ(t.Passed(), (std::vector<size_t>{0, 3, 4, 5}));
}

TEST(PictureTuneFilter, IsRegisteredForVideoAndCannotBeAggregated)
{
    ASSERT_NO_FATAL_FAILURE(
        ExpectRegistered("PictureTune", CLSID_PictureTune, u"Quentar Picture Tune Filter", MEDIATYPE_Video, GUID_NULL));

    CoInitialize(nullptr);
    // A copying transform: the base class's pins.
    ExpectFilterObject(CLSID_PictureTune, IID_IPictureTune, u"XForm In", u"XForm Out");
    ExpectNoAggregation(CLSID_PictureTune);
    CoUninitialize();
}

}  // namespace
