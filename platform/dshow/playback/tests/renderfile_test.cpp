// The graph manager's RenderFile and IMediaSeeking over the playback
// filters and the system's renderers, on clips the ffmpeg command line
// makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "com/live.h"
#include "com/objbase.h"
#include "dshow/graph.h"
#include "dshow/graphcontrol.h"
#include "dshow/playback.h"
#include "dshow/testing/clips.h"
#include "dshow/testing/servers.h"
#include "win32/errors.h"
#include "win32/paths.h"

namespace {

using com::ComPtr;
using com::ComScope;
using dshow::testing::ClipPath;
using dshow::testing::MakeClip;

// Each test starts with an empty graph, and SetUp stops it early through the ASSERTs if the
// filters cannot be registered or the graph cannot be made.
class RenderFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_playback", "dshow_renderers"}));
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   graph_.PutVoid()),
                  S_OK);
        ASSERT_EQ(graph_.As(IID_IMediaSeeking, &seeking_), S_OK);
    }

    void TearDown() override
    {
        // Both pointers lead to the same graph object, so both must go before it can let go of its
        // filters. Pointers local to a test body are gone by now, so a filter still counted here
        // was leaked.
        seeking_.Reset();
        graph_.Reset();
        EXPECT_EQ(com::LiveObjects::Count("CBaseFilter"), 0) << com::LiveObjects::Report();
    }

    std::set<std::u16string> FilterNames()
    {
        std::set<std::u16string> names;
        ComPtr<IEnumFilters> filters;
        graph_->EnumFilters(filters.Put());
        ComPtr<IBaseFilter> f;
        // Next returns S_FALSE once no filter is left, which ends the loop. If EnumFilters gave no
        // enumerator, the set stays empty.
        while (filters && filters->Next(1, f.Put(), nullptr) == S_OK) {
            FILTER_INFO info{};
            f->QueryFilterInfo(&info);
            // QueryFilterInfo hands out a counted reference to the graph. Without this Release the
            // graph would outlive TearDown and keep its filters alive.
            if (info.pGraph != nullptr) info.pGraph->Release();
            names.insert(info.achName);
        }
        return names;
    }

    // Declared first and so destroyed last: COM stays up until the interface pointers below are
    // gone.
    ComScope com_;
    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaSeeking> seeking_;
};

// A file with pictures and sound ends in "Video Renderer" and the audio
// renderer, through the splitter and the decoders its codecs need.
TEST_F(RenderFile, EndsEachStreamInItsRenderer)
{
    ASSERT_FALSE(MakeClip("-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 "
                          "-c:v mpeg4 -c:a libmp3lame",
                          "both.avi")
                     .empty());
    ASSERT_EQ(graph_->RenderFile(ClipPath("both.avi").c_str(), nullptr), S_OK);
    std::set<std::u16string> names = FilterNames();
    // The source filter goes by the full path of the file, the others by their own names.
    for (const char16_t* name : {u"C:\\clips\\both.avi", u"AVI Splitter", u"Video Decoder", u"Audio Decoder",
                                 u"Video Renderer"})
        EXPECT_EQ(names.count(name), 1u) << std::string(name, name + std::char_traits<char16_t>::length(name));
    // The five names above and one more, so an extra filter under another name would fail here
    // too.
    EXPECT_EQ(names.size(), 6u) << "and the audio renderer";

    LONGLONG duration = 0;
    ASSERT_EQ(seeking_->GetDuration(&duration), S_OK);
    // Times are in units of 100 ns: two seconds are 20000000, and the tolerance of 500000 is 50
    // ms.
    EXPECT_NEAR(static_cast<double>(duration), 20000000.0, 500000.0) << "the longest stream, MP3 padding and all";
}

// The graph's positions: in frames on request (only while stopped), a
// relative seek counts from where playback stands, positions beyond the
// file are held to it.
TEST_F(RenderFile, GraphSeeksInMediaTimeOrFrames)
{
    // Two seconds at 25 frames a second make 50 frames of 400000 units each, the numbers all the
    // checks below rest on.
    ASSERT_FALSE(MakeClip("-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v mjpeg", "frames.avi").empty());
    ASSERT_EQ(graph_->RenderFile(ClipPath("frames.avi").c_str(), nullptr), S_OK);
    DWORD caps = 0;
    ASSERT_EQ(seeking_->GetCapabilities(&caps), S_OK);
    EXPECT_NE(caps & AM_SEEKING_CanSeekAbsolute, 0u);
    EXPECT_EQ(seeking_->IsFormatSupported(&TIME_FORMAT_FRAME), S_OK);
    // S_FALSE is a success code, so the test compares the exact value; SUCCEEDED would take it for
    // a yes.
    EXPECT_EQ(seeking_->IsFormatSupported(&TIME_FORMAT_SAMPLE), S_FALSE);

    ASSERT_EQ(seeking_->SetTimeFormat(&TIME_FORMAT_FRAME), S_OK);
    LONGLONG value = 0;
    ASSERT_EQ(seeking_->GetDuration(&value), S_OK);
    EXPECT_EQ(value, 50);
    LONGLONG media = 0;
    // The target comes first, then the source: 10 frames of 400000 units are 4000000.
    ASSERT_EQ(seeking_->ConvertTimeFormat(&media, &TIME_FORMAT_MEDIA_TIME, 10, &TIME_FORMAT_FRAME), S_OK);
    EXPECT_EQ(media, 4000000);

    LONGLONG at = 10;
    ASSERT_EQ(seeking_->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(seeking_->GetCurrentPosition(&value), S_OK);
    EXPECT_EQ(value, 10);
    LONGLONG step = 5;
    ASSERT_EQ(seeking_->SetPositions(&step, AM_SEEKING_RelativePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(seeking_->GetCurrentPosition(&value), S_OK);
    EXPECT_EQ(value, 15) << "relative to where it stands";
    LONGLONG far = 1000, stop = 2000;
    // ReturnTime has the call write the positions back into far and stop, which shows the
    // clamping: 1000 and 2000 both come back as 50, still counted in frames.
    ASSERT_EQ(seeking_->SetPositions(&far, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, &stop,
                                     AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime),
              S_OK);
    EXPECT_EQ(far, 50);
    EXPECT_EQ(stop, 50);

    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph_.As(IID_IMediaControl, &control), S_OK);
    ASSERT_EQ(control->Pause(), S_OK);
    // Pausing is enough to lock the format. The refused call leaves it at frames, and the same
    // call succeeds after Stop.
    EXPECT_EQ(seeking_->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), VFW_E_WRONG_STATE);
    control->Stop();
    EXPECT_EQ(seeking_->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
    ASSERT_EQ(seeking_->GetDuration(&value), S_OK);
    EXPECT_EQ(value, 20000000);
}

// What cannot be rendered leaves the graph as it was; a file that is not
// there says so.
TEST_F(RenderFile, FailureLeavesNothingBehind)
{
    std::filesystem::create_directories(win32::DriveFolder('c') / "clips");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // RenderFile opens it.
    std::ofstream(win32::DriveFolder('c') / "clips" / "notes.txt") << "words, no pictures\n";
    EXPECT_TRUE(FAILED(graph_->RenderFile(ClipPath("notes.txt").c_str(), nullptr)));
    EXPECT_TRUE(FilterNames().empty());
    EXPECT_EQ(graph_->RenderFile(ClipPath("missing.avi").c_str(), nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(FilterNames().empty());
    LONGLONG duration = 0;
    // The duration comes from the filters, and both failed renders left none.
    EXPECT_EQ(seeking_->GetDuration(&duration), E_NOTIMPL) << "nothing in the graph can seek";

    ComPtr<IBaseFilter> source;
    ASSERT_FALSE(MakeClip("-f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v mjpeg", "small.avi").empty());
    // Unlike RenderFile, this adds the source alone, under the name given, and connects nothing
    // downstream.
    ASSERT_EQ(graph_->AddSourceFilter(ClipPath("small.avi").c_str(), u"Source", source.Put()), S_OK);
    EXPECT_EQ(FilterNames(), std::set<std::u16string>{u"Source"});
}

}  // namespace
