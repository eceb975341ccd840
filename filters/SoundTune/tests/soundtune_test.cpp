// SoundTune as MediaPilot meets it: created by class id from its own library,
// between a PCM source and a sink, with the media times a capture source
// gives (in samples, from 0 in each run).
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "FilterCommon/testing/FilterGraph.h"
#include "SoundTune/iSoundTune.h"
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
using Span = std::pair<LONGLONG, LONGLONG>;

// One buffer as the source sends it.
struct Buffer {
    Bytes data;
    std::optional<Span> media;  // media times
    std::optional<Span> times;
};

// A graph of queued test source, SoundTune and test sink.
class Sound : public filters::testing::FilterGraph {
public:
    explicit Sound(const CMediaType& type, std::vector<Buffer> buffers = {}, LONG sourceBufferSize = 0)
        : FilterGraph("SoundTune", CLSID_SoundTune, u"Sound Tuner", SourceConfig(type, buffers, sourceBufferSize))
    {
        for (Buffer& b : buffers) source->Stream()->Push(std::move(b.data));
    }

    static TestSourceConfig SourceConfig(const CMediaType& type, const std::vector<Buffer>& buffers,
                                         LONG sourceBufferSize)
    {
        TestSourceConfig config = SourceOf(type);
        config.bufferSize = sourceBufferSize;
        config.frameCount = static_cast<LONGLONG>(buffers.size());
        std::vector<Buffer> stamps = buffers;
        config.stamp = [stamps](LONGLONG index, IMediaSample* sample) {
            const Buffer& b = stamps.at(static_cast<size_t>(index));
            if (b.media) {
                LONGLONG s = b.media->first, e = b.media->second;
                sample->SetMediaTime(&s, &e);
            }
            if (b.times) {
                REFERENCE_TIME s = b.times->first, e = b.times->second;
                sample->SetTime(&s, &e);
            }
        };
        return config;
    }

    // Runs the whole stream through; what reached the sink.
    std::vector<ReceivedSample> Run()
    {
        EXPECT_EQ(control->Run(), S_OK);
        EXPECT_TRUE(sink->WaitForEndOfStream());
        return sink->Samples();
    }
};

// 1/20 s of 8-bit mono at 11025 Hz: 551 samples; its bytes tell which
// buffer it is.
constexpr LONGLONG kSamples = 551;
Bytes Tagged(size_t index, size_t size = kSamples)
{
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<BYTE>((index * 31 + i) & 0xFF);
    return data;
}

// Buffer `index` of a run that started at media time 0.
Buffer InRun(size_t index)
{
    LONGLONG i = static_cast<LONGLONG>(index);
    return {Tagged(index), Span{i * kSamples, (i + 1) * kSamples}, {}};
}

// The three buffers of the worked example: the second is dropped and the
// third takes its media times.
TEST(SoundTuneFilter, SecondBufferIsDroppedAndTheMediaTimesCloseUp)
{
    std::vector<Buffer> in = {
        {Tagged(0, 8820), Span{0, 2205}, Span{0, 500000}},
        {Tagged(1, 8820), Span{2205, 4410}, Span{500000, 1000000}},
        {Tagged(2, 8820), Span{4410, 6615}, Span{1000000, 1500000}},
    };
    Sound s(PcmType(2, 44100, 16), in);
    ASSERT_EQ(s.outputHr, S_OK);
    auto out = s.Run();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data, Tagged(0, 8820));
    EXPECT_EQ((Span{out[0].mediaStart, out[0].mediaStop}), (Span{0, 2205}));
    EXPECT_EQ((Span{out[0].start, out[0].stop}), (Span{0, 500000}));
    EXPECT_EQ(out[1].data, Tagged(2, 8820));
    EXPECT_EQ((Span{out[1].mediaStart, out[1].mediaStop}), (Span{2205, 4410}));
    // The stream times stay those of the buffer; the gap shows downstream.
    EXPECT_EQ((Span{out[1].start, out[1].stop}), (Span{1000000, 1500000}));
    EXPECT_TRUE(out[1].discontinuity);
}

// Over more than 626 buffers one in 626 goes, and a buffer at media time 0
// starts the count and the media times again.
TEST(SoundTuneFilter, DropsOneBufferIn626AndKeepsTheMediaTimesGapFree)
{
    constexpr size_t kFirstRun = 1300, kSecondRun = 5;
    std::vector<Buffer> in;
    for (size_t i = 0; i < kFirstRun; ++i) in.push_back(InRun(i));
    for (size_t i = 0; i < kSecondRun; ++i) {
        Buffer b = InRun(i);
        b.data = Tagged(kFirstRun + i);
        in.push_back(b);
    }
    Sound s(PcmType(1, 11025, 8), in);
    ASSERT_EQ(s.outputHr, S_OK);
    auto out = s.Run();

    std::vector<size_t> dropped;
    size_t next = 0;  // index of the input buffer the next output should be
    for (size_t i = 0; i < in.size() && next < out.size(); ++i) {
        if (out[next].data != Tagged(i)) {
            dropped.push_back(i);
            continue;
        }
        ++next;
    }
    ASSERT_EQ(next, out.size());
    // Buffers 2, 628 and 1254 of the first run, counted from 1; buffer 2 of
    // the second.
    EXPECT_EQ(dropped, (std::vector<size_t>{1, 627, 1253, kFirstRun + 1}));

    size_t firstRunOut = kFirstRun - 3;
    for (size_t j = 0; j < out.size(); ++j) {
        LONGLONG k = static_cast<LONGLONG>(j < firstRunOut ? j : j - firstRunOut);
        ASSERT_EQ(out[j].mediaTimeResult, S_OK) << j;
        EXPECT_EQ(out[j].mediaStart, k * kSamples) << j;
        EXPECT_EQ(out[j].mediaStop, (k + 1) * kSamples) << j;
    }
}

// A buffer without media times is dropped without counting; reversed stream
// times go out the right way round.
TEST(SoundTuneFilter, BuffersWithoutMediaTimesAreDroppedAndTimesPutInOrder)
{
    std::vector<Buffer> in = {
        InRun(0),
        {Tagged(90), {}, Span{10, 20}},
        InRun(1),  // the second counted: dropped
        InRun(2),
        {Tagged(3), Span{3 * kSamples, 4 * kSamples}, Span{900, 400}},
    };
    Sound s(PcmType(1, 11025, 8), in);
    ASSERT_EQ(s.outputHr, S_OK);
    auto out = s.Run();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].data, Tagged(0));
    EXPECT_EQ(out[1].data, Tagged(2));
    EXPECT_EQ(out[2].data, Tagged(3));
    EXPECT_EQ((Span{out[2].start, out[2].stop}), (Span{400, 900}));
    EXPECT_EQ((Span{out[2].mediaStart, out[2].mediaStop}), (Span{2 * kSamples, 3 * kSamples}));
}

// A source buffer longer than a second reaches the output whole, so its
// media times describe what was delivered.
TEST(SoundTuneFilter, BufferLongerThanASecondIsNotCut)
{
    const LONG longBuffer = 11025 * 3 / 2;
    std::vector<Buffer> in = {
        {Tagged(0, longBuffer), Span{0, longBuffer}, {}},
        {Tagged(1, longBuffer), Span{longBuffer, 2 * longBuffer}, {}},
        {Tagged(2, longBuffer), Span{2 * longBuffer, 3 * longBuffer}, {}},
    };
    Sound s(PcmType(1, 11025, 8), in, longBuffer);
    ASSERT_EQ(s.outputHr, S_OK);
    auto out = s.Run();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bufferSize, longBuffer);
    EXPECT_EQ(out[0].data, Tagged(0, longBuffer));
    EXPECT_EQ(out[1].data, Tagged(2, longBuffer));
    EXPECT_EQ(out[1].mediaStart, longBuffer);
    EXPECT_EQ(out[1].mediaStop, 2 * longBuffer);
}

// When the input is reconnected to a source of longer buffers while the
// output keeps its one-second buffer, a buffer is cut; its media times then
// cover only what went out.
TEST(SoundTuneFilter, CutBufferCarriesTheMediaTimesOfWhatWentOut)
{
    const LONG longBuffer = 11025 * 3 / 2;
    Sound s(PcmType(1, 11025, 8));
    ASSERT_EQ(s.outputHr, S_OK);
    TestSourceConfig config;
    config.mediaType = PcmType(1, 11025, 8);
    config.queued = true;
    config.bufferSize = longBuffer;
    config.frameCount = 2;
    config.stamp = [&](LONGLONG index, IMediaSample* sample) {
        LONGLONG start = index * longBuffer, stop = start + longBuffer;
        sample->SetMediaTime(&start, &stop);
    };
    auto longer = CTestSource::Create(config);
    ASSERT_EQ(s.graph->RemoveFilter(s.source.Get()), S_OK);
    ASSERT_EQ(s.graph->AddFilter(longer.Get(), u"Longer Source"), S_OK);
    ASSERT_EQ(s.graph->Connect(longer->OutputPin(), s.Pin(PINDIR_INPUT)), S_OK);
    longer->Stream()->Push(Tagged(0, longBuffer));
    longer->Stream()->Push(Tagged(1, longBuffer));
    auto out = s.Run();
    ASSERT_EQ(out.size(), 1u);  // the second is the one dropped
    Bytes head = Tagged(0, longBuffer);
    head.resize(11025);
    EXPECT_EQ(out[0].data, head);
    EXPECT_EQ((Span{out[0].mediaStart, out[0].mediaStop}), (Span{0, 11025}));
}

CMediaType WithFormat(CMediaType mt, const std::function<void(WAVEFORMATEX&)>& change)
{
    change(*reinterpret_cast<WAVEFORMATEX*>(mt.Format()));
    return mt;
}

// PCM in whole bytes per sample with an 18-byte wave format, nothing else;
// the output offers the input's format with buffers of a second.
TEST(SoundTuneFilter, ConnectionAcceptsOnlyWholeBytePcm)
{
    CMediaType shortBlock = PcmType();
    shortBlock.ReallocFormatBuffer(16);
    CMediaType mp3 = PcmType();
    mp3.SetSubtype(&MEDIASUBTYPE_MP3);
    struct Case {
        const char* name;
        CMediaType type;
        bool accepted;
        LONG bufferSize;
    };
    std::vector<Case> cases = {
        {"8-bit mono 11025 Hz", PcmType(1, 11025, 8), true, 11025},
        {"16-bit stereo 44100 Hz", PcmType(2, 44100, 16), true, 176400},
        {"16-byte wave format", shortBlock, false, 0},
        {"format tag 3", WithFormat(PcmType(), [](WAVEFORMATEX& w) { w.wFormatTag = 3; }), false, 0},
        {"12 bits", WithFormat(PcmType(1, 11025, 16), [](WAVEFORMATEX& w) { w.wBitsPerSample = 12; }), false, 0},
        {"MP3", mp3, false, 0},
        {"video", VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sound s(c.type);
        EXPECT_EQ(s.inputHr == S_OK, c.accepted);
        if (!c.accepted) continue;
        ASSERT_EQ(s.outputHr, S_OK);
        CMediaType out = s.sink->ConnectedType();
        EXPECT_EQ(*out.Subtype(), MEDIASUBTYPE_PCM);
        EXPECT_EQ(*out.FormatType(), FORMAT_WaveFormatEx);
        ASSERT_EQ(out.FormatLength(), 18u);
        EXPECT_EQ(std::memcmp(out.Format(), c.type.Format(), 18), 0);
        EXPECT_EQ(out.GetSampleSize(), static_cast<ULONG>(c.bufferSize));
        EXPECT_FALSE(out.IsTemporalCompressed());
        ALLOCATOR_PROPERTIES props{};
        ASSERT_NE(s.sink->Allocator(), nullptr);
        s.sink->Allocator()->GetProperties(&props);
        EXPECT_EQ(props.cBuffers, 1);
        EXPECT_EQ(props.cbBuffer, c.bufferSize);
    }
}

// Asking whether another format would do must not change the format passed
// on.
TEST(SoundTuneFilter, OffersTheConnectedFormatAfterOthersWereAskedAbout)
{
    CMediaType stereo = PcmType(2, 44100, 16);
    Sound s(stereo);
    ASSERT_EQ(s.inputHr, S_OK);
    s.graph->Disconnect(s.sink->InputPin());
    s.graph->Disconnect(s.Pin(PINDIR_OUTPUT));
    CMediaType mono = PcmType(1, 11025, 8);
    EXPECT_EQ(s.Pin(PINDIR_INPUT)->QueryAccept(&mono), S_OK);
    ASSERT_EQ(s.graph->Connect(s.Pin(PINDIR_OUTPUT), s.sink->InputPin()), S_OK);
    EXPECT_EQ(std::memcmp(s.sink->ConnectedType().Format(), stereo.Format(), 18), 0);
}

TEST(SoundTuneFilter, IsRegisteredForPcmAndCannotBeAggregated)
{
    ASSERT_NO_FATAL_FAILURE(ExpectRegistered("SoundTune", CLSID_SoundTune, u"Quentar Sound Tune Filter",
                                             MEDIATYPE_Audio, MEDIASUBTYPE_PCM));

    CoInitialize(nullptr);
    // A copying transform: the base class's pins.
    ExpectFilterObject(CLSID_SoundTune, IID_ISoundTune, u"XForm In", u"XForm Out");
    ExpectNoAggregation(CLSID_SoundTune);
    CoUninitialize();
}

}  // namespace
