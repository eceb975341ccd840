// FlowTune as MediaPilot meets it: created by class id from its own library,
// between an audio source and a sink, repairing the time stamps of a stream.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "FilterCommon/testing/FilterGraph.h"
#include "FlowTune/iFlowTune.h"
#include "com/objbase.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"

namespace {

using namespace dshow::testing;
using namespace filters::testing;

// A sample's stream times as the source sets them: none, a start only, or
// both.
struct Times {
    std::optional<REFERENCE_TIME> start, stop;
};
Times Both(REFERENCE_TIME s, REFERENCE_TIME e) { return {s, e}; }

// A graph of queued test source, FlowTune and test sink.
class Flow : public filters::testing::FilterGraph {
public:
    explicit Flow(const CMediaType& type, std::vector<Times> times = {})
        : FilterGraph("FlowTune", CLSID_FlowTune, u"Audio Flow Tuner", SourceConfig(type, times))
    {
        for (size_t i = 0; i < times.size(); ++i) source->Stream()->Push(std::vector<BYTE>(64, static_cast<BYTE>(i)));
    }

    static TestSourceConfig SourceConfig(const CMediaType& type, const std::vector<Times>& times)
    {
        TestSourceConfig config = SourceOf(type);
        config.frameCount = static_cast<LONGLONG>(times.size());
        config.stamp = [times](LONGLONG index, IMediaSample* sample) {
            const Times& t = times.at(static_cast<size_t>(index));
            REFERENCE_TIME s = t.start.value_or(0), e = t.stop.value_or(0);
            if (t.start) sample->SetTime(&s, t.stop ? &e : nullptr);
        };
        return config;
    }

    // Runs the whole stream through; the times of what reached the sink.
    std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> Delivered()
    {
        EXPECT_EQ(control->Run(), S_OK);
        EXPECT_TRUE(sink->WaitForEndOfStream());
        std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> out;
        for (const ReceivedSample& r : sink->Samples()) {
            EXPECT_EQ(r.timeResult, S_OK);
            out.emplace_back(r.start, r.stop);
        }
        return out;
    }
};

using Pairs = std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>>;

TEST(FlowTuneFilter, RepairsTimeStampsAsTheStreamGoes)
{
    struct Case {
        const char* name;
        std::vector<Times> in;
        Pairs out;
    };
    std::vector<Case> cases = {
        {"in order: untouched", {Both(0, 1000), Both(1000, 2000), Both(2000, 3000)}, {{0, 1000}, {1000, 2000}, {2000, 3000}}},
        {"ends before the previous: moved after it", {Both(1000, 2000), Both(1500, 1800)}, {{1000, 2000}, {2000, 2001}}},
        {"repairs follow one another",
         {Both(1000, 2000), Both(1500, 1800), Both(1900, 1950), Both(2500, 3000)},
         {{1000, 2000}, {2000, 2001}, {2001, 2002}, {2500, 3000}}},
        {"after a start at 0 nothing is repaired", {Both(0, 2000), Both(1000, 1500)}, {{0, 2000}, {1000, 1500}}},
        // (3000, 2500) goes out swapped but is remembered as it came, so
        // the next sample is measured against 2500, not 3000.
        {"reversed: swapped, remembered as it came",
         {Both(3000, 2500), Both(2400, 2450)},
         {{2500, 3000}, {2500, 2501}}},
        {"without times or stop: dropped",
         {Both(1000, 2000), Times{}, Times{3000, std::nullopt}, Both(1500, 1800)},
         {{1000, 2000}, {2000, 2001}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flow f(PcmType(), c.in);
        ASSERT_EQ(f.outputHr, S_OK);
        EXPECT_EQ(f.Delivered(), c.out);
    }
}

// Any audio passes, nothing else does; the type is checked when the output
// connects.
TEST(FlowTuneFilter, ConnectionAcceptsAudioOnly)
{
    CMediaType mp3 = PcmType();
    mp3.SetSubtype(&MEDIASUBTYPE_MP3);
    struct Case {
        const char* name;
        CMediaType type;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"PCM", PcmType(), true},
        {"8-bit mono PCM", PcmType(1, 11025, 8), true},
        {"MP3", mp3, true},
        {"video", VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flow f(c.type);
        EXPECT_EQ(f.inputHr, S_OK);  // the input takes anything while the output is free
        EXPECT_EQ(f.outputHr == S_OK, c.accepted);
    }
}

TEST(FlowTuneFilter, IsRegisteredUnderTheNameTheRecorderLooksFor)
{
    ASSERT_NO_FATAL_FAILURE(
        ExpectRegistered("FlowTune", CLSID_FlowTune, u"Quentar Flow Tune Filter", MEDIATYPE_Audio, GUID_NULL));

    CoInitialize(nullptr);
    ExpectFilterObject(CLSID_FlowTune, IID_IFlowTune, u"Input", u"Output");
    CoUninitialize();
}

}  // namespace
