// The record part and the encoder settings: the ffdshow registry values,
// the one-time preparation of the ffdshow object (real and scripted), the
// frame-rate setter, and recordings made from a running preview into real
// AVI files that ffprobe reads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "AuxFunc.h"
#include "MediaPilotCtl.h"
#include "PictureTune/iPictureTune.h"
#include "com/live.h"
#include "com/objbase.h"
#include "com/oleauto.h"
#include "com/proppage.h"
#include "dshow/avi.h"
#include "dshow/codecs.h"
#include "dshow/testing/child.h"
#include "dshow/testing/ffprobe.h"
#include "dshow/testing/servers.h"
#include "log.h"
#include "record_session.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using com::ComScope;

constexpr const char* kCodecKey = "Software\\GNU\\ffdshow_enc";
constexpr const char* kResizeKey = "Software\\GNU\\ffdshow\\ffdshowenc";

// A DWORD under the current user; -1 when the key or value is missing.
long long ReadDword(const char* key, const char* name)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return -1;
    DWORD value = 0, size = sizeof value, type = 0;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS && type == REG_DWORD ? value : -1;
}

void WriteDword(const char* key, const char* name, DWORD value)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(k);
}

class RecordSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(win32::DriveFolder('c'));
        SetLogMask(LOG_LEVEL_ERROR);
        g_Engine = EngineState{};
    }
    void TearDown() override { TearDownGraphs(); }

    ComScope com_;
};

// ---- The ffdshow registry values ------------------------------------------------

// The host names its formats 0-3; the encoder knows them only by the
// ffdshow codec id, so a wrong id records the wrong codec.
TEST_F(RecordSettings, FormatIdsBecomeTheFfdshowCodecIds)
{
    const struct {
        LONG format;
        long long codecId;
    } cases[] = {{0, 8}, {1, 1}, {2, 49}, {3, 10}};
    for (const auto& c : cases) {
        LONG rc = 0;
        WriteEncoderCodecId(c.format, &rc);
        EXPECT_EQ(rc, 1) << c.format;
        EXPECT_EQ(ReadDword(kCodecKey, "codecId"), c.codecId) << c.format;
    }
    // A format without a codec leaves the last one in place.
    for (LONG bad : {-1, 4, 100}) {
        LONG rc = 0;
        WriteEncoderCodecId(bad, &rc);
        EXPECT_EQ(rc, -1) << bad;
        EXPECT_EQ(ReadDword(kCodecKey, "codecId"), 10) << bad;
    }
}

// The record size reaches the encoder through the other ffdshow key.
TEST_F(RecordSettings, RecordSizeIsWrittenForTheEncoder)
{
    LONG rc = 0;
    WriteEncoderResize(640, 480, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ReadDword(kResizeKey, "resizeDx"), 640);
    EXPECT_EQ(ReadDword(kResizeKey, "resizeDy"), 480);
    WriteEncoderResize(320, 240, &rc);
    EXPECT_EQ(ReadDword(kResizeKey, "resizeDx"), 320);
    EXPECT_EQ(ReadDword(kResizeKey, "resizeDy"), 240);
}

// ---- Preparing the ffdshow object -----------------------------------------------

// An ffdshow object of the test's own, offered through the process's class
// table: it records what is asked of it, and may lack its property pages.
std::mutex g_callsLock;
std::vector<std::string> g_calls;
bool g_offerPages = true;

void Called(const std::string& what)
{
    std::lock_guard<std::mutex> lock(g_callsLock);
    g_calls.push_back(what);
}

class ScriptedFfdshow final : public IFfdshowBase,
                              public IFfdshowEncoderSettings,
                              public IFfdshowParams,
                              public ISpecifyPropertyPages {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IFfdshowBase)
            *ppv = static_cast<IFfdshowBase*>(this);
        else if (riid == IID_IFfdshowEncoderSettings)
            *ppv = static_cast<IFfdshowEncoderSettings*>(this);
        else if (riid == IID_IFfdshowParams)
            *ppv = static_cast<IFfdshowParams*>(this);
        else if (riid == IID_ISpecifyPropertyPages && g_offerPages)
            *ppv = static_cast<ISpecifyPropertyPages*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    STDMETHODIMP GetVersion(DWORD* version) override
    {
        *version = 0x0100;
        return S_OK;
    }
    STDMETHODIMP LoadSettings() override { return Record("LoadSettings"); }
    STDMETHODIMP GetCodec(int*) override { return Record("GetCodec"); }
    STDMETHODIMP SetCodec(int) override { return Record("SetCodec"); }
    STDMETHODIMP GetCodecCount(int*) override { return Record("GetCodecCount"); }
    STDMETHODIMP GetCodecAt(int, int*) override { return Record("GetCodecAt"); }
    STDMETHODIMP GetCodecName(int, LPWSTR, int) override { return Record("GetCodecName"); }
    STDMETHODIMP GetFrameSize(int*, int*) override { return Record("GetFrameSize"); }
    STDMETHODIMP SetFrameSize(int, int) override { return Record("SetFrameSize"); }
    STDMETHODIMP GetBitRate(int*) override { return Record("GetBitRate"); }
    STDMETHODIMP SetBitRate(int) override { return Record("SetBitRate"); }
    STDMETHODIMP GetKeyFrameInterval(int*) override { return Record("GetKeyFrameInterval"); }
    STDMETHODIMP SetKeyFrameInterval(int) override { return Record("SetKeyFrameInterval"); }
    STDMETHODIMP GetQuantizerRange(int*, int*) override { return Record("GetQuantizerRange"); }
    STDMETHODIMP SetQuantizerRange(int, int) override { return Record("SetQuantizerRange"); }
    STDMETHODIMP ResetSettings() override { return Record("ResetSettings"); }
    STDMETHODIMP IsDirty() override { return Record("IsDirty"); }
    STDMETHODIMP GetSettingsKey(LPWSTR, int) override { return Record("GetSettingsKey"); }
    STDMETHODIMP SaveSettings() override { return Record("SaveSettings"); }
    STDMETHODIMP GetParamCount(int*) override { return Record("GetParamCount"); }
    STDMETHODIMP GetParamId(int, int*) override { return Record("GetParamId"); }
    STDMETHODIMP GetParam(int, int*) override { return Record("GetParam"); }
    STDMETHODIMP PutParam(int id, int value) override
    {
        return Record("PutParam(" + std::to_string(id) + "," + std::to_string(value) + ")");
    }
    // The list is the caller's to free: a caller that does not leaks it,
    // which the leak checker of the sanitized build reports.
    STDMETHODIMP GetPages(CAUUID* pages) override
    {
        Record("GetPages");
        pages->cElems = 1;
        pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
        pages->pElems[0] = IID_IFfdshowParams;
        return S_OK;
    }

private:
    HRESULT Record(const std::string& what)
    {
        Called(what);
        return S_OK;
    }
    std::atomic<ULONG> refs_{0};
    com::LiveObject live_{"ScriptedFfdshow"};
};

class ScriptedFfdshowFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* object = new ScriptedFfdshow;
        object->AddRef();
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

class PrepareScripted : public RecordSettings {
protected:
    void SetUp() override
    {
        RecordSettings::SetUp();
        g_calls.clear();
        g_offerPages = true;
        ASSERT_EQ(CoRegisterClassObject(CLSID_FfdshowEncoder, &factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                        &cookie_),
                  S_OK);
    }
    void TearDown() override
    {
        RecordSettings::TearDown();
        CoRevokeClassObject(cookie_);
    }
    static std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(g_callsLock);
        return g_calls;
    }

    ScriptedFfdshowFactory factory_;
    DWORD cookie_ = 0;
};

// The calls, their order and arguments are what the encoder expects; the
// settings interface stays held, the page list is freed, a second call
// prepares nothing again.
TEST_F(PrepareScripted, CallsInOrderOnceAndKeepsTheSettingsInterface)
{
    LONG rc = 0;
    PrepareEncoder(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(g_Engine.fEncoderPrepared);
    EXPECT_NE(g_Engine.pEncoderParams, nullptr);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"PutParam(7,2820)", "SaveSettings", "GetPages"}));
    EXPECT_EQ(com::LiveObjects::Count("ScriptedFfdshow"), 1);

    PrepareEncoder(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Calls().size(), 3u);
    EXPECT_EQ(com::LiveObjects::Count("ScriptedFfdshow"), 1);

    TearDownGraphs();  // drops the settings interface with every other
    EXPECT_EQ(g_Engine.pEncoderParams, nullptr);
    EXPECT_EQ(com::LiveObjects::Count("ScriptedFfdshow"), 0);
}

// Without property pages the preparation fails and may be tried again; a
// retry must not leave the earlier attempt's object behind.
TEST_F(PrepareScripted, FailedAttemptsKeepOnlyTheLastObject)
{
    g_offerPages = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        LONG rc = 0;
        PrepareEncoder(&rc);
        EXPECT_EQ(rc, -1) << attempt;
        EXPECT_FALSE(g_Engine.fEncoderPrepared) << attempt;
        EXPECT_EQ(com::LiveObjects::Count("ScriptedFfdshow"), 1) << attempt;
    }
    EXPECT_EQ(Calls().size(), 6u);  // PutParam and SaveSettings each time

    g_offerPages = true;
    LONG rc = 0;
    PrepareEncoder(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(g_Engine.fEncoderPrepared);
    EXPECT_EQ(com::LiveObjects::Count("ScriptedFfdshow"), 1);
}

// No encoder object installed: nothing was prepared, and the caller must
// hear so rather than a success.
TEST_F(RecordSettings, NoEncoderObjectIsAFailure)
{
    LONG rc = 0;
    PrepareEncoder(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(g_Engine.fEncoderPrepared);
    EXPECT_EQ(g_Engine.pEncoderParams, nullptr);
}

// The installed ffdshow object saves the bit rate the preparation sets, where
// the compressors read it, and only the first preparation does.
TEST_F(RecordSettings, InstalledEncoderObjectSavesItsBitRateOnce)
{
    ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_codecs"}));
    LONG rc = 0;
    PrepareEncoder(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(g_Engine.fEncoderPrepared);
    EXPECT_EQ(ReadDword(kCodecKey, "bitrate"), 2820);

    WriteDword(kCodecKey, "bitrate", 1000);
    PrepareEncoder(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ReadDword(kCodecKey, "bitrate"), 1000);
}

// ---- Frame rate ----------------------------------------------------------------

// Before a recording the rate is only stored; with PictureTune in place it
// takes the new limit at once.
TEST_F(RecordSettings, FrameRateReachesPictureTuneWhenThere)
{
    ASSERT_TRUE(dshow::testing::RegisterServers({"PictureTune"}));
    LONG rc = 0;
    SetRecordFrameRate(12, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(g_Engine.lRecFrameRate, 12);

    ComPtr<IPictureTune> tune;
    ASSERT_EQ(CoCreateInstance(CLSID_PictureTune, nullptr, CLSCTX_INPROC_SERVER, IID_IPictureTune, tune.PutVoid()),
              S_OK);
    g_Engine.pPictureTuneRate = tune.Detach();
    SetRecordFrameRate(7, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(g_Engine.lRecFrameRate, 7);
    int rate = 0;
    static_cast<IPictureTune*>(g_Engine.pPictureTuneRate)->GetFrameRate(&rate);
    EXPECT_EQ(rate, 7);
}

// ---- Recording from a running preview ----------------------------------------

using dshow::testing::Probe;
using dshow::testing::ProbeResult;
using dshow::testing::VideoPackets;
using recordtest::Session;

// A BSTR for the length of a call.
class Bstr {
public:
    explicit Bstr(const std::u16string& text) : bstr_(SysAllocString(text.c_str())) {}
    ~Bstr() { SysFreeString(bstr_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return bstr_; }

private:
    BSTR bstr_;
};

class RecordGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(recordtest::RegisterRecordServers());
        fs::create_directories(win32::DriveFolder('c'));
    }

    // The host's choices before a recording, as CamWard makes them.
    static void ChooseCompressors(CMediaPilotCtrl* control, LONG format, LONG width, LONG height, LONG kbps,
                                  LONG keyFrames, LONG rate)
    {
        LONG rc = 0;
        control->setVideoEncoder(Bstr(kQuentarMpeg4VideoEncoderName));
        control->setAudioEncoder(Bstr(kMpegLayer3Name));
        control->setCompressionFormat(format, &rc);
        control->putRecShowSize(width, height, &rc);
        control->putCompressQuality(kbps, &rc);
        control->setVideoIFrameInterval(keyFrames);
        control->setRecFrameRate(rate, &rc);
    }

    static std::string LogText()
    {
        std::ifstream in(win32::DriveFolder('c') / "dslog.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static fs::path File(const std::string& name) { return win32::DriveFolder('c') / name; }
};

// Preview, record, back to preview, once per format: ffprobe finds the
// format's codec at the record size, no more pictures than the rate
// allows, MP3 as the second stream, and the time that was recorded.
TEST_F(RecordGraph, EachFormatRecordsItsCodecAtTheRecordSizeWithMp3)
{
    constexpr double kSeconds = 3.0;
    constexpr LONG kRate = 10;
    for (LONG format = 0; format < 4; ++format) {
        SCOPED_TRACE(recordtest::kCodecNames[format]);
        const std::string name = "format" + std::to_string(format) + ".avi";
        {
            Session session;
            ASSERT_EQ(session.StartPreview(), 1);
            ASSERT_TRUE(session.Run(200));
            ChooseCompressors(session.Control(), format, 320, 240, 1500, 50, kRate);
            ASSERT_EQ(session.StartRecording("C:\\" + name), 1);
            ASSERT_TRUE(session.Run(static_cast<std::int64_t>(kSeconds * 1000)));
            ASSERT_EQ(session.StartPreview(), 1) << "back to preview";
            ASSERT_TRUE(session.Run(200));
        }
        ProbeResult p = Probe(File(name));
        ASSERT_TRUE(p.ok) << p.errors;
        ASSERT_EQ(p.streams.size(), 2u);
        const auto& video = p.streams[0];
        const auto& audio = p.streams[1];
        EXPECT_EQ(video.at("codec_type"), "video");
        EXPECT_EQ(video.at("codec_name"), recordtest::kCodecNames[format]);
        EXPECT_EQ(video.at("width"), "320");
        EXPECT_EQ(video.at("height"), "240");
        EXPECT_EQ(audio.at("codec_type"), "audio");
        EXPECT_EQ(audio.at("codec_name"), "mp3");
        const size_t pictures = VideoPackets(File(name)).size();
        EXPECT_LE(pictures, static_cast<size_t>(kRate * kSeconds) + 1) << "the rate limit";
        EXPECT_GE(pictures, static_cast<size_t>(kRate * (kSeconds - 1)));
        EXPECT_NEAR(ProbeResult::Number(p.format, "duration"), kSeconds, 1.0);
    }
}

// With no compressor names the capture formats go into the file as they
// are: YUY2 at the capture size and 16-bit PCM.
TEST_F(RecordGraph, WithoutCompressorNamesVideoIsUncompressedAndAudioPcm)
{
    {
        Session session;
        ASSERT_EQ(session.StartPreview(), 1);
        ASSERT_EQ(session.StartRecording("C:\\raw.avi"), 1);
        EXPECT_EQ(g_Engine.pVideoEncoder, nullptr);
        EXPECT_EQ(g_Engine.pAudioEncoder, nullptr);
        ASSERT_TRUE(session.Run(2000));
        ASSERT_EQ(session.StartPreview(), 1) << "back to preview";
    }
    ProbeResult p = Probe(File("raw.avi"));
    ASSERT_TRUE(p.ok) << p.errors;
    ASSERT_EQ(p.streams.size(), 2u);
    EXPECT_EQ(p.streams[0].at("codec_name"), "rawvideo");
    EXPECT_EQ(p.streams[0].at("pix_fmt"), "yuyv422");
    EXPECT_EQ(p.streams[0].at("width"), "352");
    EXPECT_EQ(p.streams[0].at("height"), "288");
    EXPECT_EQ(p.streams[1].at("codec_name"), "pcm_s16le");
    EXPECT_EQ(p.streams[1].at("sample_rate"), "44100");
    EXPECT_EQ(p.streams[1].at("channels"), "2");
    EXPECT_NEAR(ProbeResult::Number(p.format, "duration"), 2.0, 1.0);
}

// Without a video source the audio takes the multiplexer's first input and
// sets the file's time zero.
TEST_F(RecordGraph, AudioOnlyIsTheFirstAndOnlyStream)
{
    {
        Session session(false, true);
        ASSERT_EQ(session.StartPreview(), 1);
        session.Control()->setAudioEncoder(Bstr(kMpegLayer3Name));
        ASSERT_EQ(session.StartRecording("C:\\audio.avi"), 1);
        LONG master = -1;
        ComPtr<IConfigAviMux> mux;
        ASSERT_EQ(g_Engine.pAviMux->QueryInterface(IID_IConfigAviMux, mux.PutVoid()), S_OK);
        mux->GetMasterStream(&master);
        EXPECT_EQ(master, 0);
        ASSERT_TRUE(session.Run(2000));
        ASSERT_EQ(session.StartPreview(), 1) << "back to preview";
    }
    ProbeResult p = Probe(File("audio.avi"));
    ASSERT_TRUE(p.ok) << p.errors;
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].at("codec_name"), "mp3");
    EXPECT_NEAR(ProbeResult::Number(p.format, "duration"), 2.0, 1.0);
}

// The compressor is given the host's bit rate (in bit/s), record size and
// key-frame interval, and the file shows them; the audio (input 1) is the
// master stream; the chosen names reach the log only when its mask asks.
TEST_F(RecordGraph, CompressorTakesTheHostsSettings)
{
    {
        Session session;
        SetLogMask(LOG_LEVEL_ERROR | LOG_LEVEL_DETAIL);
        ASSERT_EQ(session.StartPreview(), 1);
        ChooseCompressors(session.Control(), 3, 176, 144, 800, 10, 25);
        ASSERT_EQ(session.StartRecording("C:\\settings.avi"), 1);
        ASSERT_NE(g_Engine.pEncoderConfig, nullptr);
        auto* config = static_cast<IVideoEncoderConfig*>(g_Engine.pEncoderConfig);
        LONG bits = 0, width = 0, height = 0, keys = 0;
        config->GetBitRate(&bits);
        config->GetFrameSize(&width, &height);
        config->GetKeyFrameInterval(&keys);
        EXPECT_EQ(bits, 800000);
        EXPECT_EQ(width, 176);
        EXPECT_EQ(height, 144);
        EXPECT_EQ(keys, 10);
        LONG master = -1;
        ComPtr<IConfigAviMux> mux;
        ASSERT_EQ(g_Engine.pAviMux->QueryInterface(IID_IConfigAviMux, mux.PutVoid()), S_OK);
        mux->GetMasterStream(&master);
        EXPECT_EQ(master, 1);
        // The documented answer: the capture size while a compressor is in.
        LONG rc = 0;
        session.Control()->getRecShowSize(&width, &height, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(width, 352);
        EXPECT_EQ(height, 288);
        ASSERT_TRUE(session.Run(3000));
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("Quentar MPEG-4 Video Encoder"), std::string::npos) << log;
    EXPECT_NE(log.find("MPEG Layer-3"), std::string::npos) << log;
    ProbeResult p = Probe(File("settings.avi"));
    ASSERT_TRUE(p.ok) << p.errors;
    EXPECT_EQ(p.streams[0].at("width"), "176");
    EXPECT_EQ(p.streams[0].at("height"), "144");
    // A key frame at least every ten pictures.
    int sinceKey = 0, longest = 0;
    for (const auto& packet : VideoPackets(File("settings.avi"))) {
        sinceKey = packet.key ? 0 : sinceKey + 1;
        longest = std::max(longest, sinceKey);
    }
    EXPECT_LE(longest, 9);
    // Near 800 kbit/s over the three seconds (the stream's share of the
    // file: the rest is MP3 at 128 kbit/s and the container).
    const double kbits = ProbeResult::Number(p.format, "size") * 8 / 1000 / 3.0;
    EXPECT_LT(kbits, 800 * 1.5 + 128 + 64);
}

// A new limit reaches PictureTune at once while recording: the pictures
// per second in the file follow it from that moment.
TEST_F(RecordGraph, FrameRateChangesDuringTheRecording)
{
    {
        Session session;
        ASSERT_EQ(session.StartPreview(), 1);
        LONG rc = 0;
        session.Control()->setRecFrameRate(25, &rc);
        ASSERT_EQ(session.StartRecording("C:\\rate.avi"), 1);
        ASSERT_TRUE(session.Run(2000));
        session.Control()->setRecFrameRate(5, &rc);
        EXPECT_EQ(rc, 1);
        int now = 0;
        static_cast<IPictureTune*>(g_Engine.pPictureTuneRate)->GetFrameRate(&now);
        EXPECT_EQ(now, 5);
        ASSERT_TRUE(session.Run(2000));
        ASSERT_EQ(session.StartPreview(), 1) << "back to preview";
    }
    int before = 0, after = 0;
    for (double t : dshow::testing::VideoFrameTimes(File("rate.avi"))) {
        if (t < 1.9) ++before;
        if (t >= 2.1) ++after;
    }
    EXPECT_GE(before, 40);
    EXPECT_LE(after, 5 * 2);
    EXPECT_GE(after, 5);
}

// What fails and how it is told: the status, and the log's level-1 line.
TEST_F(RecordGraph, FailuresAreLoggedAndAnswerMinusOne)
{
    auto expectFailure = [this](Session& session, const char* logged) {
        const size_t before = LogText().size();
        EXPECT_EQ(session.StartRecording("C:\\fail.avi"), -1);
        const std::string added = LogText().substr(before);
        if (logged == nullptr)
            EXPECT_EQ(added, "");
        else
            EXPECT_NE(added.find(logged), std::string::npos) << added;
        // The host rebuilds the preview, and it runs.
        EXPECT_EQ(session.StartPreview(), 1);
        EXPECT_TRUE(session.Run(100));
    };
    {
        SCOPED_TRACE("no capture graph");
        Session session;
        expectFailure(session, nullptr);
    }
    {
        SCOPED_TRACE("a video compressor nobody has");
        Session session;
        ASSERT_EQ(session.StartPreview(), 1);
        session.Control()->setVideoEncoder(Bstr(u"Quentar MPEG-4 Video Encoder 2"));
        expectFailure(session, "Create Video Encoder Failed");
    }
    {
        SCOPED_TRACE("an audio compressor nobody has");
        Session session;
        ASSERT_EQ(session.StartPreview(), 1);
        session.Control()->setAudioEncoder(Bstr(u"MPEG Layer-2"));
        expectFailure(session, "Create Audio Encoder Failed");
    }
    {
        SCOPED_TRACE("a second initDsRec without a preview between");
        Session session;
        ASSERT_EQ(session.StartPreview(), 1);
        ASSERT_EQ(session.StartRecording("C:\\first.avi"), 1);
        ASSERT_TRUE(session.Run(200));
        expectFailure(session, "Reconnect Video Source to Next Filter Pin Failed");
    }
    {
        SCOPED_TRACE("a folder that is not there");
        Session session;
        ASSERT_EQ(session.StartPreview(), 1);
        const size_t before = LogText().size();
        EXPECT_EQ(session.StartRecording("C:\\no such folder\\x.avi"), -1);
        const std::string added = LogText().substr(before);
        EXPECT_NE(added.find("Run Failed"), std::string::npos) << added;
        EXPECT_NE(added.find(" capture/MediaPilotInclude/AuxFunc/AuxRecord.cpp "), std::string::npos)
            << "the line of the statement that logs it: " << added;
    }
    {
        SCOPED_TRACE("FlowTune not registered");
        ASSERT_EQ(dshow::testing::RunRegsvr(dshow::testing::ServerPath("FlowTune"), true), 0);
        Session session;
        ASSERT_EQ(session.StartPreview(), 1);
        expectFailure(session, "Create Video Flow Tuner Failed");
    }
}

// Killed half way through a recording, the process leaves a file that
// ffprobe reads with everything up to the last second before the kill.
TEST_F(RecordGraph, RecordingSurvivesItsProcessBeingKilled)
{
    constexpr int kMs = 3500;
    const std::string program = (dshow::testing::BuildDir() / "bin" / "mediapilot_record_child").string();
    dshow::testing::KilledChild child = dshow::testing::KillAfterFirstLine(program, {"C:\\killed.avi", std::to_string(kMs)});
    ASSERT_EQ(child.error, "");
    ASSERT_EQ(child.said, "ready");
    ASSERT_TRUE(WIFSIGNALED(child.status));

    ProbeResult p = Probe(File("killed.avi"));
    ASSERT_TRUE(p.ok) << p.errors;
    ASSERT_EQ(p.streams.size(), 2u);
    EXPECT_EQ(p.streams[0].at("codec_name"), "mpeg4");
    EXPECT_EQ(p.streams[1].at("codec_name"), "mp3");
    // 3.5 s went in: the first three seconds are certain.
    const auto times = dshow::testing::VideoFrameTimes(File("killed.avi"));
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.back(), 3.0 - 0.05);
    EXPECT_GE(times.size(), 3u * 25 - 2);
    const double duration = ProbeResult::Number(p.format, "duration");
    EXPECT_GE(duration, 3.0 - 0.05);
    EXPECT_LE(duration, 3.5 + 0.1);
}

}  // namespace
