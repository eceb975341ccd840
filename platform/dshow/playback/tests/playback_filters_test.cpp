// The playback filters in graphs built by hand (file source -> splitter ->
// decoder -> a recording sink), on clips the ffmpeg command line makes; the
// decoded pictures are checked against what the ffmpeg command line itself
// decodes from the same file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "com/live.h"
#include "com/objbase.h"
#include "dshow/codecs.h"
#include "dshow/graph.h"
#include "dshow/graphcontrol.h"
#include "dshow/playback.h"
#include "dshow/testing/clips.h"
#include "dshow/testing/recordings.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "win32/errors.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;
using com::As;
using com::ComPtr;
using com::ComScope;
using dshow::testing::ClipPath;
using dshow::testing::CTestSink;
using dshow::testing::MakeClip;
using dshow::testing::ReceivedSample;
using dshow::testing::TestSinkConfig;

ComPtr<IBaseFilter> Make(REFCLSID clsid)
{
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid()), S_OK);
    return filter;
}

ComPtr<IPin> PinNamed(IBaseFilter* filter, const char16_t* name)
{
    ComPtr<IPin> pin;
    filter->FindPin(name, pin.Put());
    return pin;
}

// The frames the ffmpeg command line decodes from a clip, in a raw format.
std::vector<std::vector<BYTE>> ReferenceFrames(const fs::path& clip, const std::string& pixelFormat, size_t frameBytes)
{
    fs::path raw = clip;
    raw += "." + pixelFormat + ".raw";
    std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + clip.string() +
                          "' -fps_mode passthrough -f rawvideo -pix_fmt " + pixelFormat + " '" + raw.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<BYTE> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<BYTE>> frames;
    for (size_t at = 0; at + frameBytes <= all.size(); at += frameBytes)
        frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                            all.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
    return frames;
}

TestSinkConfig Accepting(const GUID& subtype)
{
    TestSinkConfig config;
    config.accept = [subtype](const CMediaType& type) {
        return *type.Subtype() == subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    };
    return config;
}

class PlaybackFilters : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_playback", "dshow_avi", "dshow_codecs"}));
        ASSERT_EQ(dshow::CreateFilterGraph(graph_.Put()), S_OK);
        ASSERT_EQ(graph_.As(IID_IMediaControl, &control_), S_OK);
    }

    void TearDown() override
    {
        if (control_) control_->Stop();
        // Every filter goes with its graph; nothing is left behind.
        sinks_.clear();
        source_.Reset();
        splitter_.Reset();
        control_.Reset();
        graph_.Reset();
        EXPECT_EQ(com::LiveObjects::Count("CBaseFilter"), 0) << com::LiveObjects::Report();
    }

    // File source and splitter for a clip; the splitter's connection result.
    HRESULT Open(const std::string& name)
    {
        source_ = Make(CLSID_AsyncReader);
        splitter_ = Make(CLSID_AviSplitter);
        ComPtr<IFileSourceFilter> file = As<IFileSourceFilter>(source_.Get(), IID_IFileSourceFilter);
        HRESULT hr = file->Load(ClipPath(name).c_str(), nullptr);
        if (FAILED(hr)) return hr;
        graph_->AddFilter(source_.Get(), ClipPath(name).c_str());
        graph_->AddFilter(splitter_.Get(), u"AVI Splitter");
        return graph_->ConnectDirect(PinNamed(source_.Get(), u"Output").Get(), PinNamed(splitter_.Get(), u"Input").Get(),
                                     nullptr);
    }

    // A sink on a splitter pin, through a decoder when one is given.
    CTestSink* Sink(const char16_t* pin, const CLSID* decoder, const TestSinkConfig& config = {})
    {
        ComPtr<IPin> out = PinNamed(splitter_.Get(), pin);
        EXPECT_TRUE(out) << "no pin";
        if (!out) return nullptr;
        if (decoder != nullptr) {
            ComPtr<IBaseFilter> filter = Make(*decoder);
            graph_->AddFilter(filter.Get(), u"Decoder");
            EXPECT_EQ(graph_->ConnectDirect(out.Get(), PinNamed(filter.Get(), u"XForm In").Get(), nullptr), S_OK);
            out = PinNamed(filter.Get(), u"XForm Out");
        }
        auto sink = CTestSink::Create(config);
        graph_->AddFilter(sink->Filter(), u"Sink");
        EXPECT_EQ(graph_->ConnectDirect(out.Get(), sink->InputPin(), nullptr), S_OK);
        sinks_.push_back(sink);
        return sink.Get();
    }

    ComPtr<IMediaSeeking> Seeking() { return As<IMediaSeeking>(PinNamed(splitter_.Get(), u"Stream 00").Get(), IID_IMediaSeeking); }

    // Pauses the graph (sinks that do not keep time take everything) and
    // waits for the end of every stream.
    void PlayThrough()
    {
        ASSERT_EQ(control_->Pause(), S_OK);
        for (auto& sink : sinks_) ASSERT_TRUE(sink->WaitForEndOfStream());
    }

    ComScope com_;
    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaControl> control_;
    ComPtr<IBaseFilter> source_, splitter_;
    std::vector<ComPtr<CTestSink>> sinks_;
};

// ---- The splitter's pins and seeking -----------------------------------------------

TEST_F(PlaybackFilters, SplitterGivesOnePinPerStreamWithTheFilesTypes)
{
    ASSERT_FALSE(MakeClip("-f lavfi -i testsrc=size=320x240:rate=10 -f lavfi -i sine=frequency=440:sample_rate=22050 "
                          "-t 1 -c:v mjpeg -c:a pcm_s16le -ac 1",
                          "mjpg.avi")
                     .empty());
    ASSERT_EQ(Open("mjpg.avi"), S_OK);
    ComPtr<IPin> video = PinNamed(splitter_.Get(), u"Stream 00");
    ComPtr<IPin> audio = PinNamed(splitter_.Get(), u"Stream 01");
    ASSERT_TRUE(video && audio);

    AM_MEDIA_TYPE* type = nullptr;
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(video->EnumMediaTypes(types.Put()), S_OK);
    ASSERT_EQ(types->Next(1, &type, nullptr), S_OK);
    EXPECT_EQ(type->majortype, MEDIATYPE_Video);
    EXPECT_EQ(type->subtype, MEDIASUBTYPE_MJPG);
    const VIDEOINFOHEADER* vih = VideoInfo(*type);
    ASSERT_NE(vih, nullptr);
    EXPECT_EQ(vih->bmiHeader.biWidth, 320);
    EXPECT_EQ(vih->bmiHeader.biHeight, 240);
    EXPECT_EQ(vih->AvgTimePerFrame, 1000000);
    DeleteMediaType(type);

    ASSERT_EQ(audio->EnumMediaTypes(types.Put()), S_OK);
    ASSERT_EQ(types->Next(1, &type, nullptr), S_OK);
    EXPECT_EQ(type->subtype, MEDIASUBTYPE_PCM);
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat);
    EXPECT_EQ(wfx->nSamplesPerSec, 22050u);
    EXPECT_EQ(wfx->nChannels, 1);
    EXPECT_EQ(wfx->wBitsPerSample, 16);
    DeleteMediaType(type);

    ComPtr<IMediaSeeking> seeking = Seeking();
    ASSERT_TRUE(seeking);
    LONGLONG duration = 0;
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 10000000);
    // Frames of the video stream.
    EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_FRAME), S_OK);
    EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_SAMPLE), S_FALSE);
    LONGLONG frames = 0;
    ASSERT_EQ(seeking->ConvertTimeFormat(&frames, &TIME_FORMAT_FRAME, duration, &TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(frames, 10);
    ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_FRAME), S_OK);
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 10);
    DWORD caps = 0;
    ASSERT_EQ(seeking->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps & (AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration),
              AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration);
}

// Every picture comes out as the ffmpeg command line decodes it, in order,
// with its frame's times, though the codec reorders frames (B-frames).
TEST_F(PlaybackFilters, DecodedFramesMatchTheFfmpegDecoderWithTheirTimes)
{
    fs::path clip = MakeClip("-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v mpeg4 -bf 2 -g 12 -q:v 4", "mpeg4.avi");
    ASSERT_FALSE(clip.empty());
    ASSERT_EQ(Open("mpeg4.avi"), S_OK);
    CTestSink* sink = Sink(u"Stream 00", &CLSID_PlaybackVideoDecoder, Accepting(MEDIASUBTYPE_I420));
    ASSERT_NE(sink, nullptr);
    PlayThrough();

    const size_t frameBytes = 176 * 144 * 3 / 2;
    std::vector<std::vector<BYTE>> expected = ReferenceFrames(clip, "yuv420p", frameBytes);
    ASSERT_EQ(expected.size(), 50u);
    std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 50u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, static_cast<REFERENCE_TIME>(i) * 400000) << i;
        EXPECT_EQ(got[i].stop, static_cast<REFERENCE_TIME>(i + 1) * 400000) << i;
        ASSERT_EQ(got[i].actualLength, static_cast<LONG>(frameBytes));
        EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), got[i].data.begin())) << "frame " << i;
    }
    EXPECT_TRUE(got[0].discontinuity);
}

// A start between key frames: the codec is fed from the key frame before,
// and the first picture passed on is the one asked for, at stream time 0.
// A stop ends the stream there.
TEST_F(PlaybackFilters, SeekingStartsAtTheFrameAskedForAndStopsAtTheStop)
{
    fs::path clip = MakeClip("-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v mpeg4 -bf 2 -g 12 -q:v 4", "seek.avi");
    ASSERT_FALSE(clip.empty());
    ASSERT_EQ(Open("seek.avi"), S_OK);
    CTestSink* sink = Sink(u"Stream 00", &CLSID_PlaybackVideoDecoder, Accepting(MEDIASUBTYPE_I420));
    ASSERT_NE(sink, nullptr);
    const size_t frameBytes = 176 * 144 * 3 / 2;
    std::vector<std::vector<BYTE>> expected = ReferenceFrames(clip, "yuv420p", frameBytes);
    ASSERT_EQ(expected.size(), 50u);

    ComPtr<IMediaSeeking> seeking = Seeking();
    LONGLONG start = 15 * 400000, stop = 25 * 400000;  // frame 15 lies between key frames 12 and 24
    ASSERT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
    PlayThrough();
    std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, static_cast<REFERENCE_TIME>(i) * 400000) << i;
        EXPECT_TRUE(std::equal(expected[15 + i].begin(), expected[15 + i].end(), got[i].data.begin())) << "frame " << i;
    }

    // A seek while paused flushes what was on its way and starts over.
    sink->Clear();
    const int flushes = sink->Flushes();
    LONGLONG later = 40 * 400000, end = 50 * 400000;
    ASSERT_EQ(seeking->SetPositions(&later, AM_SEEKING_AbsolutePositioning, &end, AM_SEEKING_AbsolutePositioning), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream());
    EXPECT_GT(sink->Flushes(), flushes);
    got = sink->Samples();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_TRUE(std::equal(expected[40].begin(), expected[40].end(), got[0].data.begin()));
    EXPECT_EQ(got[0].start, 0);

    // Beyond the end is the end; before the start the start.
    LONGLONG far = 99 * 10000000LL, current = 0;
    ASSERT_EQ(seeking->SetPositions(&far, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, nullptr,
                                    AM_SEEKING_NoPositioning),
              S_OK);
    EXPECT_EQ(far, 20000000);
    LONGLONG negative = -5;
    ASSERT_EQ(seeking->SetPositions(&negative, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(seeking->GetCurrentPosition(&current), S_OK);
    EXPECT_EQ(current, 0);
}

// Pictures in RGB come bottom-up, as bitmaps are; compressed audio is
// decoded to 16-bit PCM with its times running on without a gap.
TEST_F(PlaybackFilters, RgbFramesAreBottomUpAndCompressedAudioBecomesPcm)
{
    fs::path clip = MakeClip("-f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                             "-t 1 -c:v mjpeg -q:v 2 -c:a libmp3lame -ac 2 -b:a 128k",
                             "mp3.avi");
    ASSERT_FALSE(clip.empty());
    ASSERT_EQ(Open("mp3.avi"), S_OK);
    CTestSink* video = Sink(u"Stream 00", &CLSID_PlaybackVideoDecoder, Accepting(MEDIASUBTYPE_RGB24));
    CTestSink* audio = Sink(u"Stream 01", &CLSID_PlaybackAudioDecoder);
    ASSERT_TRUE(video && audio);
    PlayThrough();

    // testsrc's top-left corner is white-ish and its bottom-right black-ish
    // ... the first row in a bottom-up bitmap is the picture's last.
    std::vector<std::vector<BYTE>> expected = ReferenceFrames(clip, "bgr24", 160 * 120 * 3);
    std::vector<ReceivedSample> frames = video->Samples();
    ASSERT_EQ(frames.size(), 10u);
    ASSERT_EQ(expected.size(), 10u);
    const size_t row = 160 * 3;
    long long difference = 0;
    for (size_t y = 0; y < 120; ++y)
        for (size_t x = 0; x < row; ++x)
            difference += std::abs(int(frames[3].data[(119 - y) * row + x]) - int(expected[3][y * row + x]));
    EXPECT_LT(difference / double(160 * 120 * 3), 3.0) << "the same picture, rows from the bottom";

    const auto type = audio->ConnectedType();
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(type.Format());
    EXPECT_EQ(wfx->wBitsPerSample, 16);
    EXPECT_EQ(wfx->nChannels, 2);
    EXPECT_EQ(wfx->nSamplesPerSec, 44100u);
    std::vector<ReceivedSample> sound = audio->Samples();
    ASSERT_FALSE(sound.empty());
    LONGLONG samples = 0;
    REFERENCE_TIME expectedStart = sound.front().start;
    EXPECT_LE(expectedStart, 300000);
    for (const ReceivedSample& s : sound) {
        EXPECT_NEAR(double(s.start), double(expectedStart), 1.0);
        expectedStart = s.stop;
        samples += s.actualLength / 4;
    }
    // A second of sound, give or take the encoder's frames of padding.
    EXPECT_NEAR(double(samples), 44100.0, 2 * 1152.0);
}

// ---- Files the suite's own recording filters wrote ---------------------------------

// What the suite records plays back whole: every frame with its time and
// its picture, and the sound, whether stored as it came or compressed (the
// video compressor's codecs, MP3).
TEST_F(PlaybackFilters, RecordingsOfTheSuitesOwnFiltersPlayBack)
{
    struct Case {
        const char* name;
        DWORD codecId;  // 0: no video compressor
        bool mp3;
    };
    for (const Case& c : {Case{"uncompressed.avi", 0, false}, Case{"mpeg4.avi", FFDSHOW_CODEC_MPEG4, true},
                          Case{"mjpeg.avi", FFDSHOW_CODEC_MJPEG, false}, Case{"mpeg2.avi", FFDSHOW_CODEC_MPEG2, true}}) {
        SCOPED_TRACE(c.name);
        dshow::testing::RecordingSpec spec;
        spec.name = c.name;
        spec.codecId = c.codecId;
        spec.mp3 = c.mp3;
        fs::path file = dshow::testing::RecordClip(spec);
        ASSERT_TRUE(fs::exists(file));

        if (graph_) {
            control_->Stop();
            for (auto& s : sinks_) graph_->RemoveFilter(s->Filter());
            sinks_.clear();
            source_.Reset();
            splitter_.Reset();
            control_.Reset();
            graph_.Reset();
        }
        ASSERT_EQ(dshow::CreateFilterGraph(graph_.Put()), S_OK);
        ASSERT_EQ(graph_.As(IID_IMediaControl, &control_), S_OK);
        ASSERT_EQ(Open(c.name), S_OK);
        LONGLONG duration = 0;
        ASSERT_EQ(Seeking()->GetDuration(&duration), S_OK);
        // The longest stream's: MP3 adds its encoder's padding.
        EXPECT_NEAR(static_cast<double>(duration), 20000000.0, c.mp3 ? 3 * 1152 * 10000000.0 / 44100 : 0.0);
        // Pictures and sound stored as they came go on as they are; the
        // decoders take only what needs decoding.
        const bool raw = c.codecId == 0;
        CTestSink* video = Sink(u"Stream 00", raw ? nullptr : &CLSID_PlaybackVideoDecoder,
                                Accepting(raw ? MEDIASUBTYPE_YUY2 : MEDIASUBTYPE_I420));
        CTestSink* audio = Sink(u"Stream 01", c.mp3 ? &CLSID_PlaybackAudioDecoder : nullptr);
        ASSERT_TRUE(video && audio);
        PlayThrough();

        // Stored pictures are the source's; decoded ones are what the ffmpeg
        // command line decodes from the same file.
        const size_t lumaBytes = 176 * 144;
        std::vector<std::vector<BYTE>> reference;
        if (!raw) reference = ReferenceFrames(file, "yuv420p", lumaBytes * 3 / 2);
        std::vector<ReceivedSample> frames = video->Samples();
        ASSERT_EQ(frames.size(), 50u);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].start, static_cast<REFERENCE_TIME>(i) * 400000) << i;
            double luma = 0, expected = 0;
            // Luma is every other byte of YUY2, the first plane of I420.
            for (size_t p = 0; p < lumaBytes; ++p) {
                luma += frames[i].data[raw ? 2 * p : p];
                expected += raw ? dshow::testing::RecordedLuma(static_cast<LONGLONG>(i)) : reference.at(i)[p];
            }
            EXPECT_NEAR(luma / lumaBytes, expected / lumaBytes, 1.0) << "frame " << i;
        }

        std::vector<ReceivedSample> sound = audio->Samples();
        std::vector<short> pcm;
        for (const ReceivedSample& s : sound) {
            const auto* from = reinterpret_cast<const short*>(s.data.data());
            pcm.insert(pcm.end(), from, from + s.actualLength / 2);
        }
        EXPECT_NEAR(static_cast<double>(pcm.size()) / 2, 88200.0, c.mp3 ? 3 * 1152.0 : 0.0);
        double sum = 0;
        const size_t from = pcm.size() / 4, to = pcm.size() * 3 / 4;
        for (size_t i = from; i < to; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
        EXPECT_NEAR(std::sqrt(sum / static_cast<double>(std::max<size_t>(to - from, 1))), 10000 / std::sqrt(2.0), 700);
    }
}

// ---- Damaged and foreign files --------------------------------------------------------

TEST_F(PlaybackFilters, FilesThatAreNotAviAreRefusedByTheSplitter)
{
    fs::create_directories(win32::DriveFolder('c') / "clips");
    std::ofstream(win32::DriveFolder('c') / "clips" / "notes.txt") << "Just some words, no pictures.\n";
    EXPECT_EQ(Open("notes.txt"), VFW_E_TYPE_NOT_ACCEPTED);
    graph_->RemoveFilter(source_.Get());
    graph_->RemoveFilter(splitter_.Get());

    static const char header[] = "RIFF\x10\x00\x00\x00" "AVI LIST\x04\x00\x00\x00hdrl";
    std::string fake(header, sizeof header - 1);
    fake += std::string(4000, '\x5A');
    std::ofstream(win32::DriveFolder('c') / "clips" / "fake.avi", std::ios::binary) << fake;
    HRESULT fakeResult = Open("fake.avi");
    EXPECT_TRUE(fakeResult == VFW_E_INVALID_FILE_FORMAT || fakeResult == VFW_E_UNSUPPORTED_STREAM) << std::hex << fakeResult;
    ComPtr<IPin> none;
    EXPECT_EQ(splitter_->FindPin(u"Stream 00", none.Put()), VFW_E_NOT_FOUND) << "no pins from a file it could not read";
}

// A recording cut short plays up to where it stops; damaged pictures are
// skipped; nothing crashes and the end of the stream always comes.
TEST_F(PlaybackFilters, CutAndDamagedRecordingsPlayWhatTheyHold)
{
    fs::path clip = MakeClip("-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v mpeg4 -g 12", "whole.avi");
    ASSERT_FALSE(clip.empty());
    std::ifstream in(clip, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(clip.parent_path() / "cut.avi", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 6 / 10));
    std::vector<char> damaged = bytes;
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 3000; ++i) damaged[i] = static_cast<char>(i * 131);
    std::ofstream(clip.parent_path() / "damaged.avi", std::ios::binary)
        .write(damaged.data(), static_cast<std::streamsize>(damaged.size()));

    ASSERT_EQ(Open("cut.avi"), S_OK);
    CTestSink* sink = Sink(u"Stream 00", &CLSID_PlaybackVideoDecoder);
    ASSERT_NE(sink, nullptr);
    LONGLONG duration = 0;
    ASSERT_EQ(Seeking()->GetDuration(&duration), S_OK);
    // What the file holds (its frames as ffprobe counts them), not what its
    // header promised nor the few packets the demultiplexer indexed while
    // probing.
    const long held = std::stol(dshow::testing::Ffprobe(
        "-count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0",
        clip.parent_path() / "cut.avi"));
    ASSERT_GT(held, 10);
    ASSERT_LT(held, 50);
    EXPECT_EQ(duration, held * 400000LL);
    PlayThrough();
    EXPECT_GT(sink->Count(), 10u);
    EXPECT_LT(sink->Count(), 50u);
    control_->Stop();
    for (auto& s : sinks_) graph_->RemoveFilter(s->Filter());
    sinks_.clear();
    graph_.Reset();
    control_.Reset();
    source_.Reset();
    splitter_.Reset();

    ASSERT_EQ(dshow::CreateFilterGraph(graph_.Put()), S_OK);
    ASSERT_EQ(graph_.As(IID_IMediaControl, &control_), S_OK);
    ASSERT_EQ(Open("damaged.avi"), S_OK);
    sink = Sink(u"Stream 00", &CLSID_PlaybackVideoDecoder);
    ASSERT_NE(sink, nullptr);
    PlayThrough();
    EXPECT_GT(sink->Count(), 30u);
}

// ---- The file source -----------------------------------------------------------------

TEST_F(PlaybackFilters, FileSourceReadsForWhoeverPulls)
{
    fs::create_directories(win32::DriveFolder('c') / "clips");
    std::ofstream(win32::DriveFolder('c') / "clips" / "bytes.bin", std::ios::binary) << "0123456789";
    ComPtr<IBaseFilter> source = Make(CLSID_AsyncReader);
    ComPtr<IFileSourceFilter> file = As<IFileSourceFilter>(source.Get(), IID_IFileSourceFilter);
    EXPECT_EQ(file->Load(u"C:\\clips\\missing.avi", nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(file->Load(u"C:\\clips", nullptr), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    ASSERT_EQ(file->Load(u"C:\\clips\\bytes.bin", nullptr), S_OK);
    EXPECT_EQ(file->Load(u"C:\\clips\\bytes.bin", nullptr), E_UNEXPECTED);
    LPOLESTR name = nullptr;
    AM_MEDIA_TYPE type{};
    ASSERT_EQ(file->GetCurFile(&name, &type), S_OK);
    EXPECT_EQ(std::u16string(name), u"C:\\clips\\bytes.bin");
    EXPECT_EQ(type.majortype, MEDIATYPE_Stream);
    CoTaskMemFree(name);
    FreeMediaType(type);

    ComPtr<IAsyncReader> reader = As<IAsyncReader>(PinNamed(source.Get(), u"Output").Get(), IID_IAsyncReader);
    ASSERT_TRUE(reader);
    LONGLONG total = 0, available = 0;
    ASSERT_EQ(reader->Length(&total, &available), S_OK);
    EXPECT_EQ(total, 10);
    BYTE buffer[8];
    ASSERT_EQ(reader->SyncRead(2, 4, buffer), S_OK);
    EXPECT_EQ(std::memcmp(buffer, "2345", 4), 0);
    std::memset(buffer, 0x55, sizeof buffer);
    EXPECT_EQ(reader->SyncRead(7, 6, buffer), S_FALSE) << "the file ends first";
    EXPECT_EQ(std::memcmp(buffer, "789\0\0\0", 6), 0);
    EXPECT_EQ(reader->SyncRead(-1, 2, buffer), E_INVALIDARG);

    // Requests are collected in order; an empty queue times out; a flush
    // sends requests back refused.
    ALLOCATOR_PROPERTIES props{2, 8, 1, 0};
    ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(reader->RequestAllocator(nullptr, &props, allocator.Put()), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    IMediaSample* sample = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    REFERENCE_TIME from = 4 * UNITS, to = 8 * UNITS;
    sample->SetTime(&from, &to);
    ASSERT_EQ(reader->Request(sample, 77), S_OK);
    sample->Release();
    IMediaSample* done = nullptr;
    DWORD_PTR user = 0;
    ASSERT_EQ(reader->WaitForNext(0, &done, &user), S_OK);
    EXPECT_EQ(user, 77u);
    BYTE* data = nullptr;
    done->GetPointer(&data);
    EXPECT_EQ(done->GetActualDataLength(), 4);
    EXPECT_EQ(std::memcmp(data, "4567", 4), 0);
    EXPECT_EQ(reader->WaitForNext(0, &sample, &user), VFW_E_TIMEOUT);
    ASSERT_EQ(reader->BeginFlush(), S_OK);
    EXPECT_EQ(reader->Request(done, 1), VFW_E_WRONG_STATE);
    EXPECT_EQ(reader->WaitForNext(INFINITE, &sample, &user), VFW_E_WRONG_STATE);
    ASSERT_EQ(reader->EndFlush(), S_OK);
    done->Release();
    allocator->Decommit();
}

}  // namespace
