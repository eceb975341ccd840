// MediaPilot's playback graph on real files: one recorded by the suite's own
// recording filters (AVI Mux, File Writer, the installed compressors) and
// one the ffmpeg command line made, both a brightness ramp whose frames
// tell where playback is. The graph runs on a manual clock, so positions
// follow the clock exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AuxFunc.h"
#include "camward/command.h"
#include "com/live.h"
#include "com/objbase.h"
#include "dshow/basefilter.h"
#include "dshow/codecs.h"
#include "dshow/graphcontrol.h"
#include "dshow/renderers.h"
#include "dshow/testing/clips.h"
#include "dshow/testing/recordings.h"
#include "dshow/testing/servers.h"
#include "log.h"
#include "win32/clock.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;
using com::As;
using com::ComPtr;
using com::ComScope;
using dshow::testing::ClipPath;

// The frame of the ramp a picture shows: luma 40 + 2 * frame.
double RampFrame(double luma) { return (luma - 40.0) / 2.0; }

// The ramp frame the ffmpeg command line shows `seconds` into a file.
double FfmpegFrameAt(const std::u16string& file, int seconds)
{
    fs::path path = win32::DriveFolder('c') / "clips" / std::string(file.begin() + 9, file.end());  // C:\clips\...
    fs::path raw = path;
    raw += ".at" + std::to_string(seconds) + ".yuv";
    std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -ss " + std::to_string(seconds) + " -i '" +
                          path.string() + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p '" + raw.string() + "'";
    if (std::system(command.c_str()) != 0) return -1;
    std::ifstream in(raw, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t luma = 176 * 144;
    if (bytes.size() < luma) return -1;
    double sum = 0;
    for (size_t i = 0; i < luma; ++i) sum += bytes[i];
    return RampFrame(sum / luma);
}

// The mean luma of a picture as a renderer received it.
double MeanLuma(const AM_MEDIA_TYPE& type, const std::vector<BYTE>& data)
{
    const BITMAPINFOHEADER* bih = VideoBitmapHeader(type);
    if (bih == nullptr || data.empty()) return -1;
    const size_t pixels = static_cast<size_t>(bih->biWidth) * static_cast<size_t>(std::abs(bih->biHeight));
    double sum = 0;
    if (type.subtype == MEDIASUBTYPE_RGB24 || type.subtype == MEDIASUBTYPE_RGB32) {
        // Grey: every component is the luma widened to full range.
        for (BYTE b : data) sum += b;
        return sum / static_cast<double>(data.size()) * 219.0 / 255.0 + 16.0;
    }
    if (type.subtype == MEDIASUBTYPE_YUY2) {
        for (size_t i = 0; i < pixels; ++i) sum += data[2 * i];
        return sum / static_cast<double>(pixels);
    }
    for (size_t i = 0; i < pixels; ++i) sum += data[i];  // planar: luma first
    return sum / static_cast<double>(pixels);
}

// The packets of a file as ffprobe reads them: where each chunk's data
// starts, how long it is, and its time span in seconds.
struct Packet {
    double time = 0, duration = 0;
    long size = 0, pos = 0;
};
std::vector<Packet> Packets(const fs::path& file)
{
    std::string out;
    if (camward_testing::RunCommand("ffprobe -v error -show_entries packet=pts_time,duration_time,size,pos -of csv=p=0 '" +
                                        file.string() + "'",
                                    &out) != 0)
        return {};
    std::vector<Packet> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Packet p;
        if (std::sscanf(line.c_str(), "%lf,%lf,%ld,%ld", &p.time, &p.duration, &p.size, &p.pos) == 4) packets.push_back(p);
    }
    return packets;
}

class Playback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(dshow::testing::RegisterServers(
            {"dshow_playback", "dshow_renderers", "CaptionStamp", "dshow_avi", "dshow_codecs"}));
    }

    void SetUp() override
    {
        fs::create_directories(win32::DriveFolder('c'));
        SetLogMask(LOG_LEVEL_ERROR);
        g_Engine = EngineState{};
        g_Engine.fAudioEnabled = 1;
        g_Engine.lVolume = 0;
        clock_.SetAutoAdvance(true);
    }

    void TearDown() override
    {
        TearDownGraphs();
        EXPECT_EQ(g_Engine.pPlayGraph, nullptr);
        EXPECT_EQ(com::LiveObjects::Count("CBaseFilter"), 0) << com::LiveObjects::Report();
        EXPECT_EQ(com::LiveObjects::Count("CFilterGraph"), 0) << com::LiveObjects::Report();
    }

    // The ramp as the suite records it: MPEG-4 and MP3, three seconds.
    std::u16string Recorded(const std::string& name = "recorded.avi", LONGLONG frames = 75, bool mp3 = true)
    {
        dshow::testing::RecordingSpec spec;
        spec.name = name;
        spec.frames = frames;
        spec.codecId = FFDSHOW_CODEC_MPEG4;
        spec.mp3 = mp3;
        // The recording's wait for its end must not be cut short by a
        // clock that leaps to every deadline.
        clock_.SetAutoAdvance(false);
        EXPECT_FALSE(dshow::testing::RecordClip(spec).empty());
        clock_.SetAutoAdvance(true);
        return ClipPath(name);
    }

    // The ramp as the ffmpeg command line makes it, three seconds.
    static std::u16string FromFfmpeg(const std::string& name = "ffmpeg.avi")
    {
        EXPECT_FALSE(dshow::testing::MakeClip(
                         "-f lavfi -i color=c=black:s=176x144:r=25:d=3,format=yuv420p,geq=lum=40+2*N:cb=128:cr=128 "
                         "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 "
                         "-c:v mpeg4 -q:v 2 -c:a libmp3lame -ac 2",
                         name)
                         .empty());
        return ClipPath(name);
    }

    LONG Build(const std::u16string& file)
    {
        LONG rc = 0;
        BuildPlaybackGraph(file.c_str(), &rc);
        return rc;
    }

    LONG Seconds(void (*get)(LONG*, LONG*))
    {
        LONG seconds = -7, rc = 0;
        get(&seconds, &rc);
        EXPECT_EQ(rc, 1);
        return seconds;
    }

    ComPtr<IRenderedSamples> Shown() { return As<IRenderedSamples>(g_Engine.pPlayRenderer, IID_IRenderedSamples); }

    // The ramp frame the video renderer shows last, -1 before any.
    double ShownFrame()
    {
        ComPtr<IRenderedSamples> shown = Shown();
        if (!shown) return -1;
        LONG size = 0;
        if (shown->GetLastSample(nullptr, nullptr, &size) != S_OK && size <= 0) return -1;
        std::vector<BYTE> data(static_cast<size_t>(size));
        AM_MEDIA_TYPE type{};
        if (shown->GetLastSample(&type, data.data(), &size) != S_OK) return -1;
        data.resize(static_cast<size_t>(size));
        double frame = RampFrame(MeanLuma(type, data));
        FreeMediaType(type);
        return frame;
    }

    LONGLONG RenderedCount()
    {
        LONGLONG rendered = 0, dropped = 0;
        ComPtr<IRenderedSamples> shown = Shown();
        if (shown) shown->GetCounts(&rendered, &dropped);
        return rendered;
    }

    ComScope com_;
    win32::ManualClock clock_;
    win32::ScopedClock useClock_{clock_};
};

// ---- The graph -----------------------------------------------------------------------

// The file renders to "Video Renderer" with CaptionStamp spliced in front of
// it, and the audio to the audio renderer; the duration is in seconds.
TEST_F(Playback, BuildsTheFileWithTheOverlayBeforeTheRenderer)
{
    for (const std::u16string& file : {Recorded(), FromFfmpeg()}) {
        SCOPED_TRACE(std::string(file.begin(), file.end()));
        ASSERT_EQ(Build(file), 1);
        EngineState& e = g_Engine;
        EXPECT_EQ(e.fPlayMode, 1);
        ASSERT_NE(e.pPlayRenderer, nullptr);
        ASSERT_NE(e.pPlayOverlayFilter, nullptr);
        EXPECT_NE(e.pPlayEffect, nullptr);
        ComPtr<IBaseFilter> named;
        ASSERT_EQ(e.pPlayGraph->FindFilterByName(u"Quentar Text Overlay", named.Put()), S_OK);
        EXPECT_EQ(named.Get(), e.pPlayOverlayFilter);
        // overlay output -> renderer input
        ComPtr<IPin> rendererIn = dshow::FindPinByDirection(e.pPlayRenderer, PINDIR_INPUT);
        ComPtr<IPin> feeding;
        ASSERT_EQ(rendererIn->ConnectedTo(feeding.Put()), S_OK);
        EXPECT_EQ(dshow::PeerFilter(rendererIn.Get()).Get(), e.pPlayOverlayFilter);
        ComPtr<IPin> overlayIn = dshow::FindPinByDirection(e.pPlayOverlayFilter, PINDIR_INPUT);
        ComPtr<IPin> upstream;
        EXPECT_EQ(overlayIn->ConnectedTo(upstream.Put()), S_OK) << "the overlay is fed by the decoder";
        // The sound reaches a renderer: the graph has a volume.
        ComPtr<IBasicAudio> audio = As<IBasicAudio>(e.pPlayGraph, IID_IBasicAudio);
        LONG volume = 1;
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->get_Volume(&volume), S_OK);

        EXPECT_EQ(Seconds(GetPlaybackDuration), 3);
        EXPECT_EQ(Seconds(GetPlaybackPosition), 0);
        LONG width = 0, height = 0, rc = 0;
        GetVideoSourceSize(&width, &height, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(width, 176);
        EXPECT_EQ(height, 144);
        TearDownPlaybackGraph();
        EXPECT_EQ(e.pPlayGraph, nullptr);
        EXPECT_EQ(e.pPlayOverlayFilter, nullptr);
        EXPECT_EQ(e.pPlayEffect, nullptr);
    }
}

// A file under a second reports one second.
TEST_F(Playback, ShortFileLastsOneSecond)
{
    ASSERT_EQ(Build(Recorded("short.avi", 10, false)), 1);
    EXPECT_EQ(g_Engine.rtDuration, 4000000);
    EXPECT_EQ(Seconds(GetPlaybackDuration), 1);
}

// What cannot be played answers -1 and leaves no graph behind (nothing
// holds the file, run and stop answer -1); a recording cut short plays
// what it holds.
TEST_F(Playback, FilesThatCannotPlayFailWithoutLeavingAGraph)
{
    fs::path recorded = fs::path(win32::DriveFolder('c')) / "clips" / "whole.avi";
    Recorded("whole.avi");
    std::ifstream in(recorded, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto write = [&](const std::string& name, const std::vector<char>& content) {
        std::ofstream(recorded.parent_path() / name, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
    };
    write("header.avi", std::vector<char>(bytes.begin(), bytes.begin() + 300));
    std::vector<char> garbage(bytes.size());
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) >> 3);
    write("garbage.avi", garbage);
    std::ofstream(recorded.parent_path() / "notes.txt") << "not a movie\n";

    for (const char* name : {"header.avi", "garbage.avi", "notes.txt", "missing.avi"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Build(ClipPath(name)), -1);
        EngineState& e = g_Engine;
        EXPECT_EQ(e.pPlayGraph, nullptr);
        EXPECT_EQ(e.pPlayControl, nullptr);
        EXPECT_EQ(e.pPlaySeeking, nullptr);
        EXPECT_EQ(e.pPlayRenderer, nullptr);
        EXPECT_EQ(e.pPlayOverlayFilter, nullptr);
        EXPECT_EQ(com::LiveObjects::Count("CBaseFilter"), 0) << com::LiveObjects::Report();
        LONG rc = 0;
        RunPlayback(&rc);
        EXPECT_EQ(rc, -1);
        StopPlayback(&rc);
        EXPECT_EQ(rc, -1);
        LONG seconds = 0;
        GetPlaybackDuration(&seconds, &rc);
        EXPECT_EQ(rc, -1);
    }

    // Cut just before the first chunk at 1.5 s or later, of either stream:
    // the multiplexer writes the streams as they arrive, so half the bytes
    // may hold all of one stream. What is left lasts as long as its latest
    // packet, as ffprobe reads the whole file.
    const std::vector<Packet> packets = Packets(recorded);
    ASSERT_FALSE(packets.empty());
    long cut = 0;
    for (const Packet& p : packets)
        if (p.time >= 1.5 && (cut == 0 || p.pos < cut)) cut = p.pos - 8;  // the chunk's id and size come first
    ASSERT_GT(cut, 0);
    double held = 0;
    for (const Packet& p : packets)
        if (p.pos + p.size <= cut) held = std::max(held, p.time + p.duration);
    write("cut.avi", std::vector<char>(bytes.begin(), bytes.begin() + cut));
    ASSERT_EQ(Build(ClipPath("cut.avi")), 1);
    EXPECT_GE(Seconds(GetPlaybackDuration), 1);
    EXPECT_NEAR(static_cast<double>(g_Engine.rtDuration) / 1e7, held, 0.001);
    EXPECT_LT(g_Engine.rtDuration, 16000000);
}

// ---- Running, seeking, stopping ------------------------------------------------------

// The position follows the clock; a pause stops where it is and a run goes
// on from there; a seek beyond the end is the end; stop returns to 0.
TEST_F(Playback, PositionsFollowPlaybackAndSeeksAreClamped)
{
    for (const std::u16string& file : {Recorded(), FromFfmpeg()}) {
        SCOPED_TRACE(std::string(file.begin(), file.end()));
        clock_.SetAutoAdvance(false);
        ASSERT_EQ(Build(file), 1);
        LONG rc = 0;
        RunPlaybackGraph(&rc);
        ASSERT_EQ(rc, 1);
        OAFilterState state = State_Stopped;
        g_Engine.pPlayControl->GetState(0, &state);
        EXPECT_EQ(state, State_Running);
        clock_.Advance(1500);
        EXPECT_EQ(Seconds(GetPlaybackPosition), 1);

        PausePlayback(&rc);
        EXPECT_EQ(rc, 1);
        g_Engine.pPlayControl->GetState(0, &state);
        EXPECT_EQ(state, State_Stopped) << "pausing stops the graph";
        EXPECT_EQ(Seconds(GetPlaybackPosition), 1) << "where it stopped";
        RunPlayback(&rc);
        EXPECT_EQ(rc, 1);
        clock_.Advance(1000);
        EXPECT_EQ(Seconds(GetPlaybackPosition), 2) << "it goes on from there";

        SetPlaybackPosition(99, &rc);
        EXPECT_EQ(rc, 1);
        LONGLONG position = 0;
        ASSERT_EQ(g_Engine.pPlaySeeking->GetCurrentPosition(&position), S_OK);
        EXPECT_EQ(position, g_Engine.rtDuration) << "a seek past the end goes to the end";
        EXPECT_EQ(Seconds(GetPlaybackPosition), 3);
        SetPlaybackPosition(1, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(Seconds(GetPlaybackPosition), 1);

        StopPlayback(&rc);
        EXPECT_EQ(rc, 1);
        g_Engine.pPlayControl->GetState(0, &state);
        EXPECT_EQ(state, State_Stopped);
        EXPECT_EQ(Seconds(GetPlaybackPosition), 0);
        LONGLONG stop = 0;
        g_Engine.pPlaySeeking->GetStopPosition(&stop);
        EXPECT_EQ(stop, g_Engine.rtDuration);
        TearDownPlaybackGraph();
    }
}

// While stopped, a seek cues the frame at the new position, so the picture
// shown changes, and the graph is stopped again.
TEST_F(Playback, SeekWhileStoppedShowsTheFrameThere)
{
    for (const std::u16string& file : {Recorded(), FromFfmpeg()}) {
        SCOPED_TRACE(std::string(file.begin(), file.end()));
        ASSERT_EQ(Build(file), 1);
        const LONGLONG before = RenderedCount();
        LONG rc = 0;
        SetPlaybackPosition(2, &rc);
        ASSERT_EQ(rc, 1);
        OAFilterState state = State_Running;
        g_Engine.pPlayControl->GetState(0, &state);
        EXPECT_EQ(state, State_Stopped);
        EXPECT_GT(RenderedCount(), before);
        // The frame two seconds in, as the ffmpeg command line finds it
        // (the ffmpeg file starts a frame late).
        EXPECT_NEAR(ShownFrame(), FfmpegFrameAt(file, 2), 0.6);
        EXPECT_NEAR(ShownFrame(), 50, 1.5);
        SetPlaybackPosition(1, &rc);
        EXPECT_NEAR(ShownFrame(), FfmpegFrameAt(file, 1), 0.6);
        EXPECT_NEAR(ShownFrame(), 25, 1.5);
        TearDownPlaybackGraph();
    }
}

// ---- Sound ------------------------------------------------------------------------------

// Mix levels map to volumes and back; a disable mutes and the enable gives
// back the volume it had; mono is balance 4000.
TEST_F(Playback, AudioLevelMuteAndMonoReachTheRenderer)
{
    ASSERT_EQ(Build(Recorded()), 1);
    ComPtr<IBasicAudio> audio = As<IBasicAudio>(g_Engine.pPlayGraph, IID_IBasicAudio);
    ASSERT_TRUE(audio);
    LONG rc = 0, volume = 0, balance = 0;
    double level = 0;

    PutRecordMixLevel(0.5, &rc);
    EXPECT_EQ(rc, 1);
    ASSERT_EQ(audio->get_Volume(&volume), S_OK);
    EXPECT_EQ(volume, -1500);
    GetRecordMixLevel(&level, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_DOUBLE_EQ(level, 0.5);

    SetAudioEnable(0, &rc);
    EXPECT_EQ(rc, 1);
    audio->get_Volume(&volume);
    EXPECT_EQ(volume, -10000);
    GetRecordMixLevel(&level, &rc);
    EXPECT_NEAR(level, (-10000 + 3000) / 3000.0, 1e-9);
    SetAudioEnable(-1, &rc);
    EXPECT_EQ(rc, 1);
    audio->get_Volume(&volume);
    EXPECT_EQ(volume, -1500) << "the enable gives back the volume the disable took";
    GetRecordMixLevel(&level, &rc);
    EXPECT_DOUBLE_EQ(level, 0.5);

    VARIANT_BOOL mono = 0;
    SetAudioMono(-1, &rc);
    EXPECT_EQ(rc, 1);
    audio->get_Balance(&balance);
    EXPECT_EQ(balance, 4000);
    GetAudioMono(&mono, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(mono, 1);
    SetAudioMono(0, &rc);
    audio->get_Balance(&balance);
    EXPECT_EQ(balance, 0);
    GetAudioMono(&mono, &rc);
    EXPECT_EQ(mono, 0);
}

// The playback window takes the size asked for.
TEST_F(Playback, DisplaySizePlacesThePlaybackWindow)
{
    ASSERT_EQ(Build(FromFfmpeg()), 1);
    LONG rc = 0;
    PutDisplayVideoSize(320, 240, &rc);
    EXPECT_EQ(rc, 1);
    ComPtr<IVideoWindow> window = As<IVideoWindow>(g_Engine.pPlayGraph, IID_IVideoWindow);
    ASSERT_TRUE(window);
    LONG left = -1, top = -1, width = 0, height = 0;
    ASSERT_EQ(window->GetWindowPosition(&left, &top, &width, &height), S_OK);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(top, 0);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
}

}  // namespace
