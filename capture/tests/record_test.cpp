// The record part and the encoder settings: the ffdshow registry values,
// the one-time preparation of the ffdshow object (real and scripted), the
// frame-rate setter, and recordings made from a running preview into real
// AVI files that ffprobe reads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "AuxFunc.h"
#include "PictureTune/iPictureTune.h"
#include "com/live.h"
#include "com/objbase.h"
#include "com/proppage.h"
#include "dshow/codecs.h"
#include "dshow/testing/servers.h"
#include "log.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;
using com::ComPtr;

struct ComScope {
    ComScope() { CoInitialize(nullptr); }
    ~ComScope() { CoUninitialize(); }
};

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

}  // namespace
