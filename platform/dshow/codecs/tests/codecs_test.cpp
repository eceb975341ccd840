// The installed compressors as MediaPilot meets them: listed by name,
// steered by the ffdshow registry values and IVideoEncoderConfig, feeding
// "AVI Mux"; their files decoded by ffmpeg and read by ffprobe.
#include <cmath>
#include <functional>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/objbase.h"
#include "com/proppage.h"
#include "dshow/avi.h"
#include "dshow/codecs.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/testing/ffprobe.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/recordgraph.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace {

using namespace dshow::testing;

// Each byte becomes one UTF-16 unit with no decoding, so this is right only for ASCII text.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The key is created when it is absent, so a test may delete it first and then write. A failed
// ASSERT leaves only this helper; the calling test runs on.
void WriteDword(const char* key, const char* name, DWORD value)
{
    HKEY k = nullptr;
    char cls[] = "config";
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, cls, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

// A key that cannot be opened gives 0xFFFFFFFF, while an absent value in an existing key gives the
// 0 that `value` starts with.
DWORD ReadDword(const char* key, const char* name)
{
    HKEY k = nullptr;
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return 0xFFFFFFFF;
    RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return value;
}

constexpr const char* kCodecKey = "Software\\GNU\\ffdshow_enc";
constexpr const char* kResizeKey = "Software\\GNU\\ffdshow\\ffdshowenc";

// A flat YUY2 picture: every pixel Y, U, V.
std::function<void(LONGLONG, BYTE*, LONG)> FlatYuy2(BYTE y, BYTE u, BYTE v)
{
    return [=](LONGLONG, BYTE* data, LONG size) {
        // YUY2 packs two pixels into four bytes, Y U Y V, with one U and V for both. The bound `i
        // + 3 < size` leaves out a group that would not fit whole.
        for (LONG i = 0; i + 3 < size; i += 4) {
            data[i] = y;
            data[i + 1] = u;
            data[i + 2] = y;
            data[i + 3] = v;
        }
    };
}

// A graph of test sources, a compressor, "AVI Mux" and the File Writer.
class Compressing : public ::testing::Test, public RecordGraph {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(RegisterServers({"dshow_codecs", "dshow_avi"}));
        CoInitialize(nullptr);
        Rebuild();
    }
    void TearDown() override
    {
        // The COM pointers have to go before CoUninitialize: the fixture's members are destroyed
        // only after TearDown, when COM is already closed for this thread.
        Release();
        CoUninitialize();
    }
    // The sources are stopped before the encoder's pointers are dropped, and the graph goes last.
    // TearDown and Rebuild both come through here, so it must also work when nothing has been
    // built yet.
    void Release()
    {
        StopAndRemoveSources();
        encoder.Reset();
        config.Reset();
        ReleaseGraph();
    }
    // Lets one test record several files, each with a graph of its own. `encoder` and `config` are
    // empty afterwards, so MakeEncoder has to be called again before Chain.
    void Rebuild()
    {
        Release();
        MakeGraph();
    }
    // Only the filter's creation is asserted. The query for IVideoEncoderConfig is not checked
    // here; a test that needs `config` can assert it.
    void MakeEncoder(const CLSID& clsid)
    {
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, encoder.PutVoid()), S_OK);
        graph->AddFilter(encoder.Get(), u"Encoder");
        encoder.As(IID_IVideoEncoderConfig, &config);
    }
    // source -> encoder -> mux input `input`; the mux to the writer.
    HRESULT Chain(CTestSource* source, int input, bool throughEncoder = true)
    {
        // The first failing connection is returned rather than asserted, so that a test can also
        // expect a refusal.
        HRESULT hr;
        com::ComPtr<IPin> in = dshow::FindPinByDirection(mux.Get(), PINDIR_INPUT, input);
        if (throughEncoder) {
            hr = graph->Connect(source->OutputPin(), dshow::FindPinByDirection(encoder.Get(), PINDIR_INPUT).Get());
            // The encoder's output comes second because what it offers is worked out from the
            // connected input.
            if (FAILED(hr)) return hr;
            hr = graph->Connect(dshow::FindPinByDirection(encoder.Get(), PINDIR_OUTPUT).Get(), in.Get());
        } else {
            hr = graph->Connect(source->OutputPin(), in.Get());
        }
        return hr;
    }
    // Call it after Chain. It joins the mux to the writer, runs the graph to its end and returns
    // the file's path once the graph is stopped. The checks are EXPECT, not ASSERT, because ASSERT
    // cannot be used in a function that returns a value.
    std::filesystem::path Record(const std::string& name)
    {
        auto path = win32::MachineRoot() / name;
        EXPECT_EQ(ConnectWriter(), S_OK);
        com::ComPtr<IFileSinkFilter2> sink;
        EXPECT_EQ(writer.As(IID_IFileSinkFilter2, &sink), S_OK);
        EXPECT_EQ(sink->SetFileName(Wide(path.string()).c_str(), nullptr), S_OK);
        EXPECT_EQ(sink->SetMode(AM_FILE_OVERWRITE), S_OK);
        EXPECT_EQ(control->Run(), S_OK);
        LONG code = 0;
        // Waits up to 20 seconds of real time. A graph stays running after EC_COMPLETE, so the
        // Stop below is still needed before the file is read.
        EXPECT_EQ(events->WaitForCompletion(20000, &code), S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
        EXPECT_EQ(control->Stop(), S_OK);
        return path;
    }

    com::ComPtr<IBaseFilter> encoder;
    com::ComPtr<IVideoEncoderConfig> config;
};

// Times are in units of 100 ns: the default 400000 is 40 ms, or 25 frames a second, so the 50
// frames many tests ask for last 2 seconds.
TestSourceConfig Yuy2Source(LONG width, LONG height, LONGLONG frames, REFERENCE_TIME frameDuration = 400000)
{
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_YUY2, width, height, 16);
    // The format block and the source's own pace take the same duration, so the rate the encoder
    // reads from the type agrees with the frames it gets.
    reinterpret_cast<VIDEOINFOHEADER*>(c.mediaType.pbFormat)->AvgTimePerFrame = frameDuration;
    c.frameDuration = frameDuration;
    c.frameCount = frames;
    return c;
}

// The average of every n-th byte from `first` on.
double Mean(const std::vector<unsigned char>& bytes, size_t first, size_t count)
{
    // Adds `count` neighbouring bytes starting at `first`; the caller keeps that range inside the
    // vector. An empty range gives 0 instead of a division by zero.
    double sum = 0;
    for (size_t i = first; i < first + count; ++i) sum += bytes[i];
    return count > 0 ? sum / static_cast<double>(count) : 0;
}

TEST_F(Compressing, ListedUnderTheNamesTheHostAsksFor)
{
    auto listed = [](const CLSID& category, const char16_t* name, const CLSID& clsid) {
        // Name and class id must match in the same entry: the right name on another class does not
        // count.
        for (const auto& e : dshow::EnumerateCategory(category))
            if (e.friendlyName == name && e.clsid == clsid) return true;
        return false;
    };
    EXPECT_TRUE(listed(CLSID_VideoCompressorCategory, u"Quentar MPEG-4 Video Encoder", CLSID_QuentarMpeg4VideoEncoder));
    EXPECT_TRUE(listed(CLSID_VideoCompressorCategory, u"Quentar Mpeg4 Encoder", CLSID_QuentarMpeg4Encoder));
    EXPECT_TRUE(listed(CLSID_AudioCompressorCategory, u"MPEG Layer-3", CLSID_MpegLayer3Encoder));
}

// Each "codecId" the host writes gives its codec, at the "resizeDx" x
// "resizeDy" size, with the picture's colours kept (MJPEG's full range
// included, whether the picture is scaled or kept at its size).
TEST_F(Compressing, EachCodecIdMakesItsCodecAtTheRecordSize)
{
    struct Case {
        const char* name;
        DWORD codecId;  // 0xFFFFFFFF: no value
        const char* codec;
        // The default size is half the source's 352 x 288 each way, so those rows go through the
        // scaler; the rows that give 352 x 288 cover the path without scaling.
        int width = 176, height = 144;
    };
    std::vector<Case> cases = {{"MJPEG", 8, "mjpeg"},
                               {"MJPEG at the input size", 8, "mjpeg", 352, 288},
                               {"MPEG-1", 1, "mpeg1video"},
                               {"MPEG-2", 49, "mpeg2video"},
                               {"MPEG-4", 10, "mpeg4"},
                               {"MPEG-4 at the input size", 10, "mpeg4", 352, 288},
                               {"unknown id", 77, "mpeg4"},
                               {"no value", 0xFFFFFFFF, "mpeg4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the codecId of the case before. Without this the "no value" row would find the
        // 77 of the row above it.
        RegDeleteKeyA(HKEY_CURRENT_USER, kCodecKey);
        if (c.codecId != 0xFFFFFFFF) WriteDword(kCodecKey, "codecId", c.codecId);
        WriteDword(kResizeKey, "resizeDx", static_cast<DWORD>(c.width));
        WriteDword(kResizeKey, "resizeDy", static_cast<DWORD>(c.height));
        // The graph and the encoder are made new after the registry is written, so nothing set up
        // under the previous case's values is reused.
        Rebuild();
        MakeEncoder(CLSID_QuentarMpeg4VideoEncoder);
        TestSourceConfig v = Yuy2Source(352, 288, 50);
        v.fill = FlatYuy2(200, 90, 160);
        ASSERT_EQ(Chain(AddSource(v), 0), S_OK);
        // The width is part of the name because two rows share an id: 8 gives codec8_176.avi and
        // codec8_352.avi.
        auto path = Record(std::string("codec") + std::to_string(c.codecId) + "_" + std::to_string(c.width) + ".avi");

        ProbeResult p = Probe(path);
        ASSERT_TRUE(p.ok) << p.errors;
        const auto* video = p.Stream("video");
        ASSERT_TRUE(video);
        EXPECT_EQ(video->at("codec_name"), c.codec);
        EXPECT_EQ(video->at("width"), std::to_string(c.width));
        EXPECT_EQ(video->at("height"), std::to_string(c.height));
        EXPECT_EQ(video->at("nb_read_frames"), "50");
        EXPECT_NEAR(ProbeResult::Number(p.format, "duration"), 2.0, 0.05);

        std::vector<unsigned char> frames = DecodeRawVideo(path, "yuv420p");
        // In yuv420p each chroma plane has a quarter of the luma's samples. At 176 x 144 that is
        // 25344 + 2 x 6336 = 38016 bytes a frame.
        const size_t luma = static_cast<size_t>(c.width * c.height), chroma = luma / 4;
        ASSERT_EQ(frames.size(), 50 * (luma + 2 * chroma));
        // Start of the 50th and last frame; at 176 x 144 it is byte 49 x 38016 = 1862784.
        size_t last = 49 * (luma + 2 * chroma);
        EXPECT_NEAR(Mean(frames, last, luma), 200, 3);
        // The planes follow each other as Y, U, V. The fill's U of 90 and V of 160 are far enough
        // apart that swapped chroma planes would fail here.
        EXPECT_NEAR(Mean(frames, last + luma, chroma), 90, 3);
        EXPECT_NEAR(Mean(frames, last + luma + chroma, chroma), 160, 3);
    }
}

// Settings given through IVideoEncoderConfig win over the registry's:
// size, key-frame interval and bit rate reach the stream.
TEST_F(Compressing, InterfaceSettingsReachTheStream)
{
    // The registry asks for 176 x 144 and the interface below for 320 x 240, so the file's size
    // shows which of them won.
    WriteDword(kCodecKey, "codecId", 10);
    WriteDword(kResizeKey, "resizeDx", 176);
    WriteDword(kResizeKey, "resizeDy", 144);
    // A bar moving over a still picture: key frames come from the interval
    // alone. A fine texture sliding by: the rate decides the size.
    auto bar = [](LONGLONG index, BYTE* data, LONG size) {
        // `i / 2` counts pixels and 704 pixels are two rows of 352, so the 64-pixel bar lies on
        // every second row and moves 8 pixels a frame. The background, 60 to 123, repeats every 64
        // bytes; a row is 704 bytes, 11 repeats, so it looks the same in each row and never moves.
        for (LONG i = 0; i < size; ++i) data[i] = static_cast<BYTE>((i / 2 + index * 8) % 704 < 64 ? 235 : 60 + i % 64);
    };
    auto noise = [](LONGLONG index, BYTE* data, LONG size) {
        // The fixed seed gives every frame the same texture, which the rotation then shifts by 8
        // bytes, or 4 pixels, a frame. Eight is a multiple of the 4-byte YUY2 group, so luma stays
        // luma and chroma stays chroma.
        std::mt19937 random(7);
        for (LONG i = 0; i < size; ++i) data[i] = static_cast<BYTE>(random() % 16 + 120);
        std::rotate(data, data + (index * 8) % size, data + size);
    };
    struct Case {
        LONG rate;
        std::function<void(LONGLONG, BYTE*, LONG)> fill;
        bool checkKeys;
    };
    std::vector<double> bytesPerSecond;
    // The bar run checks only where the key frames fall; the two noise runs differ in nothing but
    // the rate and feed the size comparison after the loop.
    for (const Case& c : {Case{300000, bar, true}, Case{300000, noise, false}, Case{1200000, noise, false}}) {
        Rebuild();
        MakeEncoder(CLSID_QuentarMpeg4Encoder);
        ASSERT_TRUE(config);
        // The settings go in before Chain, because the frame size can no longer be changed once
        // the encoder is connected, as the second SetFrameSize shows.
        EXPECT_EQ(config->SetFrameSize(320, 240), S_OK);
        EXPECT_EQ(config->SetBitRate(c.rate), S_OK);
        EXPECT_EQ(config->SetKeyFrameInterval(5), S_OK);
        TestSourceConfig v = Yuy2Source(352, 288, 50);
        v.fill = c.fill;
        ASSERT_EQ(Chain(AddSource(v), 0), S_OK);
        EXPECT_EQ(config->SetFrameSize(640, 480), VFW_E_ALREADY_CONNECTED);
        auto path = Record("rate" + std::to_string(c.rate) + (c.checkKeys ? "bar" : "noise") + ".avi");

        ProbeResult p = Probe(path);
        ASSERT_TRUE(p.ok) << p.errors;
        EXPECT_EQ(p.Stream("video")->at("width"), "320");
        EXPECT_EQ(p.Stream("video")->at("height"), "240");
        std::vector<PacketInfo> packets = VideoPackets(path);
        // One packet for each source frame: a frame still held in the encoder at the end of the
        // stream would be missing here.
        ASSERT_EQ(packets.size(), 50u);
        double total = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            if (c.checkKeys) {
                // With an interval of 5 the keys are packets 0, 5, 10 and so on up to 45. A key
                // anywhere else fails too, which is why this check needs a picture without scene
                // changes.
                EXPECT_EQ(packets[i].key, i % 5 == 0) << i;
            }
            total += static_cast<double>(packets[i].size);
        }
        // The 50 frames last 2 seconds, so half the total is the bytes per second.
        if (!c.checkKeys) bytesPerSecond.push_back(total / 2.0);
    }
    // The rate steers the size: four times the rate, well over half as
    // many bytes again, and the higher rate kept within half of it.
    ASSERT_EQ(bytesPerSecond.size(), 2u);
    // Entry 0 is the 300000 bit/s run and entry 1 the 1200000 one, in the order of the loop.
    EXPECT_GT(bytesPerSecond[1], 1.5 * bytesPerSecond[0]);
    EXPECT_NEAR(bytesPerSecond[1] * 8, 1200000, 600000);

    // `config` still belongs to the last run's encoder, since Rebuild only comes at the start of a
    // pass.
    LONG w = 0, h = 0;
    EXPECT_EQ(config->GetFrameSize(&w, &h), S_OK);
    EXPECT_EQ(w, 320);
    // The encoder is still connected, yet E_INVALIDARG is expected and not
    // VFW_E_ALREADY_CONNECTED: the size is checked before the connection.
    EXPECT_EQ(config->SetFrameSize(15, 16), E_INVALIDARG);
    EXPECT_EQ(config->SetBitRate(0), E_INVALIDARG);
    EXPECT_EQ(config->SetKeyFrameInterval(0), E_INVALIDARG);
    EXPECT_EQ(config->SetCodec(3), E_INVALIDARG);
}

// The slots MediaPilot calls by position: 4 the size, 8 the bit rate, 10
// the key-frame interval.
TEST_F(Compressing, SettingsSitInTheSlotsTheHostCalls)
{
    MakeEncoder(CLSID_QuentarMpeg4VideoEncoder);
    ASSERT_TRUE(config);
    // A COM interface pointer points at the address of its method table. Slots 0 to 2 are
    // IUnknown's, so 3 is GetFrameSize, 4 SetFrameSize, 8 SetBitRate and 10 SetKeyFrameInterval.
    // Adding or reordering methods in the interface would move them.
    void** slots = *reinterpret_cast<void***>(config.Get());
    using Size = HRESULT (*)(IVideoEncoderConfig*, LONG, LONG);
    using One = HRESULT (*)(IVideoEncoderConfig*, LONG);
    // The object is passed by hand as the first argument, where a method called through the table
    // expects it.
    EXPECT_EQ(reinterpret_cast<Size>(slots[4])(config.Get(), 640, 480), S_OK);
    EXPECT_EQ(reinterpret_cast<One>(slots[8])(config.Get(), 2000000), S_OK);
    EXPECT_EQ(reinterpret_cast<One>(slots[10])(config.Get(), 300), S_OK);
    LONG w = 0, h = 0, bits = 0, key = 0;
    // Reading back through the named methods shows that each slot reached the right setter; the
    // values all differ, so a mix-up would show.
    config->GetFrameSize(&w, &h);
    config->GetBitRate(&bits);
    config->GetKeyFrameInterval(&key);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(bits, 2000000);
    EXPECT_EQ(key, 300);
}

// MPEG-1 and MPEG-2 take only standard rates: 15 frames a second is written
// at 23.976 with every frame at its own time.
TEST_F(Compressing, ANonStandardRateStillMakesAValidMpegFile)
{
    for (DWORD codecId : {1u, 49u}) {
        SCOPED_TRACE(codecId);
        WriteDword(kCodecKey, "codecId", codecId);
        // Without a resize value in the registry the encoder keeps the input's size.
        RegDeleteKeyA(HKEY_CURRENT_USER, kResizeKey);
        Rebuild();
        MakeEncoder(CLSID_QuentarMpeg4VideoEncoder);
        // 666667 units of 100 ns are a fifteenth of a second, so the 30 frames last 2 seconds.
        ASSERT_EQ(Chain(AddSource(Yuy2Source(176, 144, 30, 666667)), 0), S_OK);
        auto path = Record("fifteen" + std::to_string(codecId) + ".avi");
        ProbeResult p = Probe(path);
        ASSERT_TRUE(p.ok) << p.errors;
        EXPECT_EQ(p.Stream("video")->at("r_frame_rate"), "24000/1001");
        // The count stays at 30: the higher rate must not be filled up with repeated frames.
        EXPECT_EQ(p.Stream("video")->at("nb_read_frames"), "30");
        std::vector<double> times = VideoFrameTimes(path);
        ASSERT_EQ(times.size(), 30u);
        // The tolerance is half a frame at 24000/1001 a second, about 20.9 ms, the furthest a time
        // can be from its nearest slot. Frame 1 is due at 66.7 ms; the slots around it are 41.7
        // and 83.4 ms, and the nearer is 16.7 ms off.
        for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], static_cast<double>(i) / 15, 1001.0 / 48000);
        EXPECT_NEAR(ProbeResult::Number(p.format, "duration"), 2.0, 0.05);
    }
}

// RGB24 arrives bottom-up: the picture must not come out upside down.
TEST_F(Compressing, BottomUpRgbKeepsItsTopAtTheTop)
{
    WriteDword(kCodecKey, "codecId", 10);
    RegDeleteKeyA(HKEY_CURRENT_USER, kResizeKey);
    MakeEncoder(CLSID_QuentarMpeg4VideoEncoder);
    TestSourceConfig v;
    v.mediaType = VideoType(MEDIASUBTYPE_RGB24, 64, 64, 24);
    v.frameCount = 10;
    // Memory rows 0-31 are the bottom of the picture: black; the top white.
    v.fill = [](LONGLONG, BYTE* data, LONG size) {
        // The picture has 64 rows of 192 bytes, so `size / 2` = 6144 is exactly 32 rows.
        for (LONG i = 0; i < size; ++i) data[i] = i < size / 2 ? 0 : 255;
    };
    ASSERT_EQ(Chain(AddSource(v), 0), S_OK);
    auto path = Record("rgb.avi");
    // Decoded frames have one byte a pixel and start with the top row, the reverse of the RGB24
    // buffer.
    std::vector<unsigned char> frames = DecodeRawVideo(path, "gray");
    ASSERT_EQ(frames.size(), 10u * 64 * 64);
    // The two bands, rows 0 to 15 and 48 to 63, keep clear of the edge at row 32, where
    // compression blurs black into white.
    EXPECT_GT(Mean(frames, 0, 64 * 16), 200);               // top rows
    EXPECT_LT(Mean(frames, 64 * 48, 64 * 16), 50);          // bottom rows
}

TEST_F(Compressing, OddSizesAreRefused)
{
    MakeEncoder(CLSID_QuentarMpeg4VideoEncoder);
    // 17 is odd, while 8 x 8 is even but too small. Either connection in Chain may be the one that
    // refuses; nothing is run.
    EXPECT_TRUE(FAILED(Chain(AddSource(Yuy2Source(17, 16, 1)), 0)));
    EXPECT_TRUE(FAILED(Chain(AddSource(Yuy2Source(8, 8, 1)), 0)));
}

// 16-bit PCM becomes MP3 of the rate's bit rate; the tone survives.
TEST_F(Compressing, Mp3FromPcm)
{
    struct Case {
        DWORD rate;
        WORD channels;
        double bitRate;
    };
    for (const Case& c : {Case{44100, 2, 128000}, Case{22050, 1, 32000}}) {
        SCOPED_TRACE(c.rate);
        Rebuild();
        ASSERT_EQ(CoCreateInstance(CLSID_MpegLayer3Encoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   encoder.PutVoid()),
                  S_OK);
        graph->AddFilter(encoder.Get(), u"MPEG Layer-3");
        TestSourceConfig a;
        a.mediaType = PcmType(c.channels, c.rate, 16);
        // Buffers of 0.1 seconds, 20 of them, make the 2 seconds checked below.
        a.frameDuration = 1000000;
        a.frameCount = 20;
        // A 440 Hz tone of amplitude 10000 in every channel.
        a.fill = [c](LONGLONG index, BYTE* data, LONG size) {
            auto* pcm = reinterpret_cast<short*>(data);
            LONG frames = size / (2 * c.channels);
            for (LONG i = 0; i < frames; ++i) {
                // Time counts from the start of the stream, not of the buffer, so the tone runs on
                // without a jump where buffers meet. This needs buffers of equal size.
                double t = static_cast<double>(index * frames + i) / c.rate;
                for (int ch = 0; ch < c.channels; ++ch)
                    pcm[i * c.channels + ch] = static_cast<short>(10000 * std::sin(2 * M_PI * 440 * t));
            }
        };
        ASSERT_EQ(Chain(AddSource(a), 0), S_OK);
        auto path = Record("tone" + std::to_string(c.rate) + ".avi");

        ProbeResult p = Probe(path);
        ASSERT_TRUE(p.ok) << p.errors;
        const auto* audio = p.Stream("audio");
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->at("codec_name"), "mp3");
        EXPECT_EQ(audio->at("sample_rate"), std::to_string(c.rate));
        EXPECT_EQ(audio->at("channels"), std::to_string(c.channels));
        EXPECT_NEAR(ProbeResult::Number(*audio, "bit_rate"), c.bitRate, c.bitRate * 0.02);
        EXPECT_NEAR(ProbeResult::Number(*audio, "duration"), 2.0, 0.1);

        std::vector<short> pcm = DecodePcm(path);
        // More than a second of sound has to come back, so that the part measured below is long
        // enough to mean something.
        ASSERT_GT(pcm.size(), c.rate * c.channels);
        double sum = 0;
        // Only the middle half is measured, which leaves out the silence and padding that MP3
        // coding adds at the ends.
        size_t from = pcm.size() / 4, to = pcm.size() * 3 / 4;
        for (size_t i = from; i < to; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
        // The root mean square of a sine is its amplitude over the square root of 2, here about
        // 7071; 700 allows roughly a tenth either way.
        EXPECT_NEAR(std::sqrt(sum / static_cast<double>(to - from)), 10000 / std::sqrt(2.0), 700);
    }
}

// The ffdshow object keeps the encoder settings: what MediaPilot's
// preparation puts in through the slots it calls is saved where the
// compressors read it.
TEST_F(Compressing, FfdshowObjectSavesWhatTheCompressorsRead)
{
    com::ComPtr<IFfdshowBase> base;
    ASSERT_EQ(CoCreateInstance(CLSID_FfdshowEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IFfdshowBase,
                               base.PutVoid()),
              S_OK);
    com::ComPtr<IFfdshowEncoderSettings> settings;
    ASSERT_EQ(base.As(IID_IFfdshowEncoderSettings, &settings), S_OK);
    com::ComPtr<IFfdshowParams> params;
    ASSERT_EQ(settings.As(IID_IFfdshowParams, &params), S_OK);

    // Slot 6 of the parameters, slot 20 of the settings.
    void** paramSlots = *reinterpret_cast<void***>(params.Get());
    void** settingSlots = *reinterpret_cast<void***>(settings.Get());
    // Parameter 7 is the bit rate in kbit/s: 2820 is saved as it is under "bitrate", and the
    // compressor below reports 2820000 bit/s.
    EXPECT_EQ(reinterpret_cast<HRESULT (*)(IFfdshowParams*, int, int)>(paramSlots[6])(params.Get(), 7, 2820), S_OK);
    // S_OK means there are unsaved changes and S_FALSE none; the call through slot 20 in between
    // is what saves them.
    EXPECT_EQ(settings->IsDirty(), S_OK);
    EXPECT_EQ(reinterpret_cast<HRESULT (*)(IFfdshowEncoderSettings*)>(settingSlots[20])(settings.Get()), S_OK);
    EXPECT_EQ(settings->IsDirty(), S_FALSE);
    EXPECT_EQ(ReadDword(kCodecKey, "bitrate"), 2820u);

    MakeEncoder(CLSID_QuentarMpeg4VideoEncoder);
    LONG bits = 0;
    config->GetBitRate(&bits);
    EXPECT_EQ(bits, 2820000);

    int value = 0;
    EXPECT_EQ(params->PutParam(1, 3), E_INVALIDARG);  // no such codec
    EXPECT_EQ(params->PutParam(99, 1), E_INVALIDARG);
    EXPECT_EQ(params->PutParam(2, 15), E_INVALIDARG);  // an odd width
    // Read after the three refused calls, to show that they left the stored value alone.
    EXPECT_EQ(params->GetParam(7, &value), S_OK);
    EXPECT_EQ(value, 2820);

    com::ComPtr<ISpecifyPropertyPages> pages;
    ASSERT_EQ(settings.As(IID_ISpecifyPropertyPages, &pages), S_OK);
    // The count starts at 5 so that the 0 checked below can only have come from GetPages.
    CAUUID list{5, nullptr};
    EXPECT_EQ(pages->GetPages(&list), S_OK);
    EXPECT_EQ(list.cElems, 0u);
    CoTaskMemFree(list.pElems);
}

}  // namespace
