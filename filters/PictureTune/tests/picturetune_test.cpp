// PictureTune as MediaPilot meets it: created by class id from its own
// library, right after a video source, limiting the frames that pass on
// streams of chosen time stamps.
#include <optional>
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

// A frame's stream times: none, a start only, or a start and a stop one
// frame later.
struct Stamp {
    std::optional<REFERENCE_TIME> start;
    bool stop = true;
};
std::vector<Stamp> Every(REFERENCE_TIME first, int count, double perSecond)
{
    std::vector<Stamp> out;
    for (int i = 0; i < count; ++i) out.push_back({first + static_cast<REFERENCE_TIME>(i * 10000000LL / perSecond)});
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
            REFERENCE_TIME start = s.start.value_or(0), stop = start + 400000;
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

std::vector<size_t> All(size_t from, size_t to)
{
    std::vector<size_t> out;
    for (size_t i = from; i < to; ++i) out.push_back(i);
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
        std::vector<Stamp> stamps;
        std::vector<size_t> passed;
    };
    std::vector<Stamp> beforeWindow = {{5000000}, {1000000}, {5400000}, {14999999}, {15000000}, {15400000}};
    std::vector<Stamp> untimed = {{0}, {}, {800000}, {{1200000}, false}, {1600000}};
    std::vector<Case> cases = {
        // The second frame (33.3 ms, before the 40 ms slot) is the first
        // dropped, then one in six; the window restarts at frame 30.
        {"rate 25, 30 fps", 25, Every(0, 90, 30), Without(All(0, 90), {1, 7, 13, 19, 25, 31, 37, 43, 49, 55, 61, 67, 73, 79, 85})},
        {"rate 25, 10 fps", 25, Every(0, 30, 10), All(0, 30)},
        {"rate 1, 30 fps", 1, Every(0, 90, 30), {0, 30, 60}},
        {"rate 1: the window restarts at one second exactly", 1, {{0}, {9999999}, {10000000}, {19999999}}, {0, 2}},
        // A frame before the window start neither passes nor restarts it.
        {"frames before the window", 25, beforeWindow, {0, 2, 3, 4, 5}},
        {"frames without times or stop", 25, untimed, {0, 2, 4}},
        {"stream starting late", 25, Every(123456789, 30, 30), Without(All(0, 30), {1, 7, 13, 19, 25})},
        // A rate above 10^7 has slots of 100 ns: nothing is held back.
        {"rate above ten million", 20000000, Every(0, 30, 30), All(0, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tune t(kSmallYuy2, c.stamps);
        ASSERT_EQ(t.outputHr, S_OK);
        ASSERT_EQ(t.tune->SetFrameRate(c.rate), S_OK);
        for (size_t i = 0; i < c.stamps.size(); ++i) t.Push(i);
        EXPECT_EQ(t.Passed(), c.passed);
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
        EXPECT_EQ(samples[i].stop, static_cast<REFERENCE_TIME>(i) * 1000000 + 400000);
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
    late.Late = 2 * 400000 + 1;  // two frames and a bit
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
