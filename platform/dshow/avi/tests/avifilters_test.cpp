// "AVI Mux" and the File Writer as applications meet them: found by name,
// created through COM, in graphs with test sources, their files read back
// by ffprobe; and a recording whose process is killed.
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/objbase.h"
#include "dshow/avi.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/testing/child.h"
#include "dshow/testing/ffprobe.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/recordgraph.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "win32/paths.h"

namespace {

using namespace dshow::testing;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string PinName(IPin* pin)
{
    PIN_INFO info{};
    pin->QueryPinInfo(&info);
    if (info.pFilter != nullptr) info.pFilter->Release();
    std::u16string n(info.achName);
    return std::string(n.begin(), n.end());
}

// A graph with the mux and the File Writer made from their server.
class Recording : public ::testing::Test, public RecordGraph {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(RegisterServers({"dshow_avi"}));
        CoInitialize(nullptr);
        ASSERT_NO_FATAL_FAILURE(MakeGraph());
        ASSERT_EQ(mux.As(IID_IConfigAviMux, &config), S_OK);
        ASSERT_EQ(writer.As(IID_IFileSinkFilter2, &sink), S_OK);
    }
    void TearDown() override
    {
        StopAndRemoveSources();
        config.Reset();
        sink.Reset();
        ReleaseGraph();
        CoUninitialize();
    }
    HRESULT ConnectToMux(CTestSource* source, int input)
    {
        com::ComPtr<IPin> in = dshow::FindPinByDirection(mux.Get(), PINDIR_INPUT, input);
        if (!in) return E_FAIL;
        return graph->Connect(source->OutputPin(), in.Get());
    }
    // Runs until every source ended and the writer said so.
    void RunToCompletion()
    {
        ASSERT_EQ(control->Run(), S_OK);
        LONG code = 0;
        ASSERT_EQ(events->WaitForCompletion(10000, &code), S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
        ASSERT_EQ(control->Stop(), S_OK);
    }

    com::ComPtr<IConfigAviMux> config;
    com::ComPtr<IFileSinkFilter2> sink;
};

TestSourceConfig Video(LONGLONG frames)
{
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_YUY2, 64, 48, 16);
    c.frameCount = frames;
    return c;
}

// 8 kHz stereo PCM in buffers of a tenth of a second.
TestSourceConfig Audio(LONGLONG buffers)
{
    TestSourceConfig c;
    c.mediaType = PcmType(2, 8000, 16);
    c.frameDuration = 1000000;
    c.frameCount = buffers;
    return c;
}

TEST_F(Recording, ListedByNameWithAFreeInputAfterEachConnection)
{
    bool muxListed = false, writerListed = false;
    for (const auto& e : dshow::EnumerateCategory(CLSID_LegacyAmFilterCategory)) {
        muxListed |= e.friendlyName == u"AVI Mux" && e.clsid == CLSID_AviDest;
        writerListed |= e.friendlyName == u"File writer" && e.clsid == CLSID_FileWriter;
    }
    EXPECT_TRUE(muxListed);
    EXPECT_TRUE(writerListed);

    EXPECT_EQ(PinName(dshow::FindPinByDirection(mux.Get(), PINDIR_OUTPUT).Get()), "AVI Out");
    EXPECT_EQ(PinName(dshow::FindPinByDirection(mux.Get(), PINDIR_INPUT, 0).Get()), "Input 01");
    EXPECT_FALSE(dshow::FindPinByDirection(mux.Get(), PINDIR_INPUT, 1));
    ASSERT_EQ(ConnectToMux(AddSource(Video(1)), 0), S_OK);
    EXPECT_EQ(PinName(dshow::FindPinByDirection(mux.Get(), PINDIR_INPUT, 1).Get()), "Input 02");
    ASSERT_EQ(ConnectToMux(AddSource(Audio(1)), 1), S_OK);
    EXPECT_EQ(PinName(dshow::FindPinByDirection(mux.Get(), PINDIR_INPUT, 2).Get()), "Input 03");
    EXPECT_FALSE(dshow::FindPinByDirection(mux.Get(), PINDIR_INPUT, 3));

    // A type the file cannot hold is refused at the input.
    TestSourceConfig odd = Video(1);
    odd.mediaType = VideoType(MediaSubtypeFromFourCC(MAKEFOURCC('Z', 'Z', 'Z', 'Z')), 64, 48, 16);
    EXPECT_TRUE(FAILED(ConnectToMux(AddSource(odd), 2)));
}

TEST_F(Recording, VideoAndAudioGoThroughTheWriterIntoTheFile)
{
    std::filesystem::create_directories(win32::DriveFolder('c') / "rec");
    ASSERT_EQ(sink->SetFileName(u"C:\\rec\\both.avi", nullptr), S_OK);
    ASSERT_EQ(sink->SetMode(AM_FILE_OVERWRITE), S_OK);
    ASSERT_EQ(ConnectToMux(AddSource(Video(100)), 0), S_OK);
    ASSERT_EQ(ConnectToMux(AddSource(Audio(40)), 1), S_OK);
    ASSERT_EQ(ConnectWriter(), S_OK);
    ASSERT_EQ(config->SetMasterStream(1), S_OK);
    RunToCompletion();

    ProbeResult p = Probe(win32::DriveFolder('c') / "rec" / "both.avi");
    ASSERT_TRUE(p.ok) << p.errors;
    const auto* video = p.Stream("video");
    const auto* audio = p.Stream("audio");
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->at("codec_name"), "rawvideo");
    EXPECT_EQ(video->at("width"), "64");
    EXPECT_EQ(video->at("nb_read_frames"), "100");
    EXPECT_EQ(audio->at("codec_name"), "pcm_s16le");
    EXPECT_EQ(audio->at("channels"), "2");
    // ffprobe gives PCM beside video no duration of its own: its samples.
    EXPECT_EQ(audio->at("nb_frames"), "32000");
    EXPECT_NEAR(ProbeResult::Number(p.format, "duration"), 4.0, 0.05);
}

TEST_F(Recording, TheMasterStreamsFirstSampleIsTimeZero)
{
    // Audio starts 0.2 s into the stream; video from 0. With the audio as
    // master the five frames before it are not part of the file; without a
    // master every frame is, on the stream's own time line.
    for (LONG master : {1, -1}) {
        SCOPED_TRACE(master);
        TearDown();
        SetUp();
        auto path = win32::MachineRoot() / "master.avi";
        ASSERT_EQ(sink->SetFileName(Wide(path.string()).c_str(), nullptr), S_OK);
        // The longer file of an earlier run must not show through this one.
        ASSERT_EQ(sink->SetMode(AM_FILE_OVERWRITE), S_OK);
        TestSourceConfig v = Video(50);
        v.queued = true;
        TestSourceConfig a = Audio(20);
        a.stamp = [](LONGLONG index, IMediaSample* s) {
            REFERENCE_TIME start = 2000000 + index * 1000000, stop = start + 1000000;
            s->SetTime(&start, &stop);
        };
        CTestSource* video = AddSource(v);
        CTestSource* audio = AddSource(a);
        ASSERT_EQ(ConnectToMux(video, 0), S_OK);
        ASSERT_EQ(ConnectToMux(audio, 1), S_OK);
        ASSERT_EQ(ConnectWriter(), S_OK);
        ASSERT_EQ(config->SetMasterStream(master), S_OK);
        ASSERT_EQ(control->Run(), S_OK);
        // The mux holds the master's first sample before any video comes:
        // this video is not live, and a second of it arriving first would
        // end the mux's wait for the master.
        ASSERT_TRUE(audio->Stream()->WaitDelivered(1, std::chrono::seconds(10)));
        for (int n = 0; n < 50; ++n) video->Stream()->Push(std::vector<BYTE>(64 * 48 * 2, static_cast<BYTE>(n)));
        LONG code = 0;
        ASSERT_EQ(events->WaitForCompletion(10000, &code), S_OK);
        ASSERT_EQ(control->Stop(), S_OK);

        std::vector<double> times = VideoFrameTimes(path);
        ASSERT_EQ(times.size(), master == 1 ? 45u : 50u);
        EXPECT_NEAR(times.front(), 0.0, 0.001);
        EXPECT_NEAR(times.back(), master == 1 ? 1.76 : 1.96, 0.001);
    }
    EXPECT_EQ(config->SetMasterStream(5), E_INVALIDARG);
    EXPECT_EQ(config->SetOutputCompatibilityIndex(FALSE), E_NOTIMPL);
    BOOL index = FALSE;
    EXPECT_EQ(config->GetOutputCompatibilityIndex(&index), S_OK);
    EXPECT_TRUE(index);
}

// A byte-stream source for the File Writer alone: samples placed by their
// media times.
TestSourceConfig Bytes(std::vector<std::pair<LONGLONG, std::vector<BYTE>>> pieces)
{
    TestSourceConfig c;
    c.mediaType.SetType(&MEDIATYPE_Stream);
    c.mediaType.SetSubtype(&GUID_NULL);
    c.mediaType.SetFormatType(&FORMAT_None);
    c.mediaType.SetSampleSize(64);
    c.queued = true;
    c.frameCount = static_cast<LONGLONG>(pieces.size());
    c.stamp = [pieces](LONGLONG index, IMediaSample* s) {
        LONGLONG start = pieces[static_cast<size_t>(index)].first;
        LONGLONG stop = start + static_cast<LONGLONG>(pieces[static_cast<size_t>(index)].second.size());
        s->SetMediaTime(&start, &stop);
    };
    return c;
}

std::string FileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Recording, WriterOverwritesOnlyInOverwriteMode)
{
    struct Case {
        DWORD mode;
        std::string expected;
    };
    for (const Case& c : {Case{0, "abcdefxxxx"}, Case{AM_FILE_OVERWRITE, "abcdef"}}) {
        TearDown();
        SetUp();
        auto path = win32::MachineRoot() / "bytes.bin";
        std::ofstream(path) << "xxxxxxxxxx";
        std::vector<std::pair<LONGLONG, std::vector<BYTE>>> pieces = {{3, {'d', 'e', 'f'}}, {0, {'a', 'b', 'c'}}};
        CTestSource* source = AddSource(Bytes(pieces));
        ASSERT_EQ(graph->Connect(source->OutputPin(), dshow::FindPinByDirection(writer.Get(), PINDIR_INPUT).Get()),
                  S_OK);
        ASSERT_EQ(sink->SetFileName(Wide(path.string()).c_str(), nullptr), S_OK);
        ASSERT_EQ(sink->SetMode(c.mode), S_OK);
        ASSERT_EQ(control->Run(), S_OK);
        for (auto& [at, bytes] : pieces) source->Stream()->Push(bytes);
        LONG code = 0;
        ASSERT_EQ(events->WaitForCompletion(10000, &code), S_OK);
        ASSERT_EQ(control->Stop(), S_OK);
        EXPECT_EQ(FileText(path), c.expected) << c.mode;
    }
}

TEST_F(Recording, WriterRefusesBadNamesAndChangesWhileRunning)
{
    EXPECT_EQ(sink->SetFileName(u"\\\\server\\share\\x.avi", nullptr), E_INVALIDARG);
    EXPECT_EQ(sink->SetFileName(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(sink->SetMode(2), E_INVALIDARG);
    LPWSTR name = nullptr;
    EXPECT_EQ(sink->GetCurFile(&name, nullptr), E_FAIL);

    CMediaType type = VideoType(MEDIASUBTYPE_YUY2, 8, 8, 16);
    std::filesystem::create_directories(win32::DriveFolder('c'));
    ASSERT_EQ(sink->SetFileName(u"C:\\a.avi", &type), S_OK);
    AM_MEDIA_TYPE got{};
    ASSERT_EQ(sink->GetCurFile(&name, &got), S_OK);
    EXPECT_EQ(std::u16string(name), u"C:\\a.avi");
    EXPECT_TRUE(CMediaType(got) == type);
    CoTaskMemFree(name);
    FreeMediaType(got);

    ASSERT_EQ(ConnectToMux(AddSource(Video(-1)), 0), S_OK);
    ASSERT_EQ(ConnectWriter(), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    EXPECT_EQ(sink->SetFileName(u"C:\\b.avi", nullptr), VFW_E_NOT_STOPPED);
    EXPECT_EQ(config->SetMasterStream(0), VFW_E_NOT_STOPPED);
    ASSERT_EQ(control->Stop(), S_OK);
    EXPECT_TRUE(Probe(win32::DriveFolder('c') / "a.avi", false).ok);
}

TEST_F(Recording, AFolderThatIsNotThereFailsTheRun)
{
    ASSERT_EQ(sink->SetFileName(u"C:\\no such folder\\x.avi", nullptr), S_OK);
    ASSERT_EQ(ConnectToMux(AddSource(Video(-1)), 0), S_OK);
    ASSERT_EQ(ConnectWriter(), S_OK);
    EXPECT_TRUE(FAILED(control->Run()));
    control->Stop();
    EXPECT_FALSE(std::filesystem::exists(win32::DriveFolder('c') / "no such folder"));
}

// A recording whose process is killed with SIGKILL half way: what it
// recorded up to its last second is in the file and reads with its
// duration.
TEST_F(Recording, SurvivesItsProcessBeingKilled)
{
    auto path = win32::MachineRoot() / "killed.avi";
    std::string program = (BuildDir() / "bin" / "dshow_avi_recorder").string();
    KilledChild child = KillAfterFirstLine(program, {path.string(), "90"});
    ASSERT_EQ(child.error, "");
    ASSERT_EQ(child.said, "ready");
    ASSERT_TRUE(WIFSIGNALED(child.status));

    // 90 frames (3.6 s) went in; everything up to 3 s is certain.
    ProbeResult p = Probe(path);
    ASSERT_TRUE(p.ok) << p.errors;
    const auto* video = p.Stream("video");
    const auto* audio = p.Stream("audio");
    ASSERT_TRUE(video && audio);
    EXPECT_GE(ProbeResult::Number(*video, "nb_read_frames"), 75);
    EXPECT_GE(ProbeResult::Number(*audio, "nb_frames"), 3.0 * 8000);
    double duration = ProbeResult::Number(p.format, "duration");
    EXPECT_GE(duration, 3.0);
    EXPECT_LE(duration, 3.6);
}

}  // namespace
