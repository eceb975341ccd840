// The engine: device paths, enumeration notices, lookup by friendly name,
// the setters, RemoveDownstream, the fixed teardown order, and the
// control's handling of a lost capture device, against the simulated
// devices and real graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "AuxFunc.h"
#include "MediaPilotCtl.h"
#include "OverlayEffect.h"
#include "com/live.h"
#include "com/objbase.h"
#include "devices/bridge_lines.h"
#include "dshow/devenum.h"
#include "dshow/graph.h"
#include "dshow/simdevices.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "dshow/transinplace.h"
#include "log.h"
#include "win32/clock.h"
#include "win32/guid.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/strings.h"
#include "win32/window.h"

namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using com::ComScope;
using dshow::testing::CTestSink;

// The engine keeps its state in the global g_Engine, which outlives a test. The fixture therefore
// resets it before a test and takes the graphs down after it; ControlFixture below adds a control
// on top.
class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_devices"}));
        fs::create_directories(win32::DriveFolder('c'));
        // With only errors logged, an empty LogText means that nothing was refused, which the
        // setter test relies on.
        SetLogMask(LOG_LEVEL_ERROR);
        // A plain overwrite: it releases nothing. It is right only because TearDown has already
        // released what the previous test left in the pointers.
        g_Engine = EngineState{};
    }
    // Runs after a failed assertion too, so a half-built graph does not reach the next test.
    void TearDown() override { TearDownGraphs(); }

    // Gives an empty string when the log does not exist, because a stream that failed to open
    // reads as already at its end.
    static std::string LogText()
    {
        std::ifstream in(win32::DriveFolder('c') / "dslog.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Made with the fixture and destroyed with it, so COM is available throughout SetUp, the test
    // and TearDown.
    ComScope com_;
};

// Makes a string of the text so that comparisons go by content and not by address. The pointer
// must not be null.
std::u16string Str(const WCHAR* text) { return text; }

// An entry of a device category written by hand.
void AddEntry(REFCLSID category, const std::string& instance, const std::map<std::string, std::string>& texts)
{
    // The instance name becomes the key's name, and the categories are walked in key order, so the
    // names chosen by the tests decide which entry comes first.
    std::string path = "CLSID\\" + win32::GuidToString(category) + "\\Instance\\" + instance;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the closing zero, as REG_SZ data should; without it a reader could not rely
    // on the text being terminated.
    for (const auto& [name, text] : texts)
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

// Class ids as text, the form an entry's "CLSID" value takes. An entry with one of these binds to
// a simulated device, whatever its friendly name or category.
const std::string kSimVideoClass = win32::GuidToString(CLSID_SimVideoCapture);
const std::string kSimAudioClass = win32::GuidToString(CLSID_SimAudioCapture);

// A null filter gives the zero class id, so a comparison fails instead of crashing.
CLSID ClassOf(IBaseFilter* filter)
{
    CLSID clsid{};
    if (filter != nullptr) filter->GetClassID(&clsid);
    return clsid;
}

// ---- Device paths -------------------------------------------------------------

// The path sits in a buffer of exactly its length, so reading past its end
// is caught.
std::u16string Extract(const std::u16string& path, const char16_t* key)
{
    std::vector<WCHAR> exact(path.begin(), path.end());
    exact.push_back(0);
    WCHAR out[kPathKeyChars + 1];
    // Filled with a visible character first, so that an output the function never wrote shows up
    // as "#" instead of passing for an empty result.
    std::fill(std::begin(out), std::end(out), u'#');
    ExtractDevicePathKey(exact.data(), key, out);
    return out;
}

// The rule in one example: for "usb#vid_1234&pid_5678#6&1a2b" and "PID", the key is found whatever
// its case, the one separator after it is skipped, and "5678#6" is copied up to the "&". A "#"
// does not end a value.
TEST(DevicePath, KeysAreCopiedUpToTheNextAmpersand)
{
    struct Case {
        std::u16string path;
        const char16_t* key;
        std::u16string expected;
    };
    // Longer than the output holds: the result must be cut to kPathKeyChars characters, which
    // leaves the buffer's last place for the closing zero.
    const std::u16string longValue(200, u'7');
    const Case cases[] = {
        {u"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&1a2b", u"VID", u"1234"},
        {u"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&1a2b", u"PID", u"5678"},
        {u"usb#vid_1234&pid_5678#6&1a2b", u"PID", u"5678#6"},  // runs to the next "&"
        {u"USB#VID_ABCD&PID_00EF", u"vid", u"ABCD"},           // any case
        {u"USB#VID_ABCD&PID_00EF", u"PID", u"00EF"},           // the value ends the path
        {u"root#media#0001", u"VID", u""},                     // no such key
        {u"usb#vid", u"VID", u""},                             // the key ends the path
        {u"usb#vid_", u"VID", u""},                            // and only its separator follows
        {u"usb#pid_" + longValue, u"PID", std::u16string(kPathKeyChars, u'7')},
        {dshow::sim::kVideoDevicePath, u"VID", u"3274"},
        {dshow::sim::kAudioDevicePath, u"PID", u"0740"},
    };
    for (const Case& c : cases) EXPECT_EQ(Extract(c.path, c.key), c.expected) << win32::ToUtf8(c.path);
}

// ---- Enumeration notices --------------------------------------------------------

struct Notice {
    // One message as the window received it. Encoder notices carry no ids, so pid and vid stay
    // empty for them.
    UINT message;
    std::u16string name, pid, vid;
    GUID clsid;
};
// Global because a window procedure is a plain function with no place for a test's own data.
// NoticeWindow empties it.
std::vector<Notice> g_notices;

LRESULT CALLBACK RecordNotice(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Depends on the notice messages having consecutive numbers, with the device notices before
    // the encoder ones. Up to WM_ENUM_AUDIO_DEVICE wParam points to a record; after that it points
    // to the bare name.
    if (message >= WM_ENUM_VIDEO_DEVICE && message <= WM_ENUM_AUDIO_ENCODER) {
        // The class id and the texts are copied while the message is being handled, since the
        // pointers are the sender's and need not stay good afterwards.
        Notice n{message, {}, {}, {}, *reinterpret_cast<const GUID*>(lParam)};
        if (message <= WM_ENUM_AUDIO_DEVICE) {
            const auto* record = reinterpret_cast<const CaptureDeviceRecord*>(wParam);
            n.name = record->szName;
            n.pid = record->szPID;
            n.vid = record->szVID;
        } else {
            n.name = reinterpret_cast<const WCHAR*>(wParam);
        }
        g_notices.push_back(n);
        return 0;
    }
    // Other messages must reach the default procedure. WM_NCCREATE is one of them: if it were
    // answered with 0, the window could not be created.
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND NoticeWindow()
{
    // A class name can be registered once per process, while several tests ask for a window.
    static bool registered = false;
    if (!registered) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = RecordNotice;
        wc.lpszClassName = "EngineNotices";
        RegisterClassA(&wc);
        registered = true;
    }
    // Drops what an earlier test recorded, so that counts start from zero with the new window.
    g_notices.clear();
    return CreateWindowExA(0, "EngineNotices", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// Only devices that bind are reported, with what their bags hold; a bag
// without "GUID" gives a zero class id, without "DevicePath" empty ids;
// an entry without a name is passed over.
TEST_F(Engine, EnumerationSendsOneNoticePerUsableDeviceInOrder)
{
    // This entry has neither "GUID" nor "DevicePath". It is still usable, so it must be reported
    // with a zero class id and empty ids.
    AddEntry(CLSID_VideoInputDeviceCategory, "A first", {{"FriendlyName", "Bare Camera"}, {"CLSID", kSimVideoClass}});
    // No server is registered for this class id, so the entry is found but cannot be bound.
    AddEntry(CLSID_VideoInputDeviceCategory, "B broken",
             {{"FriendlyName", "Broken Camera"}, {"CLSID", "{00000000-1111-2222-3333-444444444444}"}});
    AddEntry(CLSID_VideoInputDeviceCategory, "C nameless", {{"CLSID", kSimVideoClass}});
    // Here "GUID" and "DevicePath" are present but of no use: the first is not a class id, and the
    // path holds neither "vid" nor "pid". The result must be the same as if they were missing.
    AddEntry(CLSID_VideoInputDeviceCategory, "D odd",
             {{"FriendlyName", "Odd Camera"}, {"CLSID", kSimVideoClass}, {"GUID", "not a guid"},
              {"DevicePath", "\\\\?\\pci#ven_8086&dev_1234"}});
    SetEngineNotifyWindow(NoticeWindow());
    LONG ret = 0;
    EnumVideoDevices(&ret);
    EXPECT_EQ(ret, 1);
    // Five entries are walked, the four above and the simulated device's own. "B broken" and "C
    // nameless" drop out, which leaves three.
    ASSERT_EQ(g_notices.size(), 3u);
    EXPECT_EQ(g_notices[0].name, u"Bare Camera");
    EXPECT_EQ(g_notices[0].clsid, GUID{});
    EXPECT_EQ(g_notices[0].pid, u"");
    EXPECT_EQ(g_notices[0].vid, u"");
    EXPECT_EQ(g_notices[1].name, u"Odd Camera");
    EXPECT_EQ(g_notices[1].clsid, GUID{});
    EXPECT_EQ(g_notices[1].vid, u"");
    // The simulated device's key is its class id, which sorts last here.
    EXPECT_EQ(g_notices[2].message, WM_ENUM_VIDEO_DEVICE);
    EXPECT_EQ(g_notices[2].name, dshow::sim::kVideoDeviceName);
    EXPECT_EQ(g_notices[2].clsid, CLSID_SimVideoCapture);
    EXPECT_EQ(g_notices[2].pid, u"0740");
    EXPECT_EQ(g_notices[2].vid, u"3274");

    // Compressors are reported by name only.
    AddEntry(CLSID_VideoCompressorCategory, "x", {{"FriendlyName", "Quentar MPEG-4 Video Encoder"}, {"CLSID", kSimVideoClass}});
    // Drops the three camera notices, so the count below is that of the encoder walk alone.
    g_notices.clear();
    EnumVideoEncoders(&ret);
    EXPECT_EQ(ret, 1);
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].message, WM_ENUM_VIDEO_ENCODER);
    EXPECT_EQ(g_notices[0].name, u"Quentar MPEG-4 Video Encoder");
}

TEST_F(Engine, EmptyCategoryOrNoWindowSendsNothing)
{
    SetEngineNotifyWindow(NoticeWindow());
    LONG ret = 0;
    EnumAudioEncoders(&ret);
    // An empty category is reported as failure, -1. A category with entries gives 1 even when none
    // of them can be used, as the next step shows.
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(g_notices.empty());

    // Devices that cannot be made now (the bridge is unplugged) are not
    // reported; the walk itself succeeded.
    devices::AttachBridge(false);
    EnumAudioDevices(&ret);
    EXPECT_EQ(ret, 1);
    EXPECT_TRUE(g_notices.empty());
    // Plugged in again before the last step: with a device there to report, the silence that
    // follows can only be due to the missing window.
    devices::AttachBridge(true);

    SetEngineNotifyWindow(nullptr);
    EnumAudioDevices(&ret);
    EXPECT_EQ(ret, 1);
    EXPECT_TRUE(g_notices.empty());
}

// ---- Lookup by friendly name ---------------------------------------------------

TEST_F(Engine, FriendlyNameLookupTakesTheFirstDeviceThatBinds)
{
    const std::string broken = "{00000000-1111-2222-3333-444444444444}";
    AddEntry(CLSID_AudioInputDeviceCategory, "1", {{"FriendlyName", "Twin"}, {"CLSID", broken}});
    // A video class in the audio category, on purpose: all three entries share one name, so the
    // class of the filter is what tells which entry was taken.
    AddEntry(CLSID_AudioInputDeviceCategory, "2", {{"FriendlyName", "Twin"}, {"CLSID", kSimVideoClass}});
    AddEntry(CLSID_AudioInputDeviceCategory, "3", {{"FriendlyName", "Twin"}, {"CLSID", kSimAudioClass}});

    // Neither null nor a real filter. The function must overwrite it in every outcome, so a null
    // seen after a miss was written by the call.
    IBaseFilter* filter = reinterpret_cast<IBaseFilter*>(1);
    CreateFilterByFriendlyName(CLSID_AudioInputDeviceCategory, u"Twin", &filter);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(ClassOf(filter), CLSID_SimVideoCapture) << "the first that binds, in enumeration order";
    // The filter comes with a reference that belongs to the caller.
    filter->Release();

    struct Miss {
        const CLSID* category;
        const char16_t* name;
    };
    // Names must match exactly: "twin" differs in case and "Twin " by a trailing space, and
    // neither finds "Twin". A name in the wrong or an empty category is a miss as well.
    for (const Miss& m : {Miss{&CLSID_AudioInputDeviceCategory, u"twin"},  // the case counts
                          Miss{&CLSID_AudioInputDeviceCategory, u"Twin "},
                          Miss{&CLSID_AudioInputDeviceCategory, u""},
                          Miss{&CLSID_AudioCompressorCategory, u"Twin"},  // an empty category
                          Miss{&CLSID_VideoInputDeviceCategory, u"Default USB Camera"}}) {
        filter = reinterpret_cast<IBaseFilter*>(1);
        CreateFilterByFriendlyName(*m.category, m.name, &filter);
        EXPECT_EQ(filter, nullptr) << win32::ToUtf8(m.name);
    }
    filter = reinterpret_cast<IBaseFilter*>(1);
    // A null name is a miss like the others, with the output still cleared.
    CreateFilterByFriendlyName(CLSID_AudioInputDeviceCategory, nullptr, &filter);
    EXPECT_EQ(filter, nullptr);
}

TEST_F(Engine, PinLookupByDirection)
{
    ComPtr<IBaseFilter> video;
    CreateFilterByFriendlyName(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName, video.Put());
    ASSERT_TRUE(video);
    IPin* pin = nullptr;
    LONG ret = 0;
    // This is the engine's own lookup, which reports through ret and hands over a reference to
    // release. The function of the same name in dshow, used further down, returns a smart pointer.
    FindPinByDirection(video.Get(), PINDIR_OUTPUT, &pin, &ret);
    EXPECT_EQ(ret, 1);
    ASSERT_NE(pin, nullptr);
    PIN_DIRECTION dir;
    pin->QueryDirection(&dir);
    EXPECT_EQ(dir, PINDIR_OUTPUT);
    pin->Release();
    // The video source's one input is its analog input; the audio source
    // has none.
    FindPinByDirection(video.Get(), PINDIR_INPUT, &pin, &ret);
    EXPECT_EQ(ret, 1);
    ASSERT_NE(pin, nullptr);
    pin->QueryDirection(&dir);
    EXPECT_EQ(dir, PINDIR_INPUT);
    pin->Release();
    ComPtr<IBaseFilter> audio;
    CreateFilterByFriendlyName(CLSID_AudioInputDeviceCategory, dshow::sim::kAudioDeviceName, audio.Put());
    ASSERT_TRUE(audio);
    // The variable still holds the address of the pin released above, so the null found afterwards
    // shows that a failed lookup clears its output.
    FindPinByDirection(audio.Get(), PINDIR_INPUT, &pin, &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(pin, nullptr);
}

// ---- Setters ----------------------------------------------------------------------

TEST_F(Engine, NamesAreCutAndMediaTypesOutOfRangeRefused)
{
    // Longer than the field: kNameChars - 1 characters are kept and the last place takes the
    // closing zero.
    std::u16string longName(400, u'n');
    StoreVideoDeviceName(longName.c_str());
    EXPECT_EQ(Str(g_Engine.szVideoDevice), std::u16string(kNameChars - 1, u'n'));
    // A null name is stored as an empty one.
    StoreAudioEncoderName(nullptr);
    EXPECT_EQ(Str(g_Engine.szAudioEncoder), u"");
    StoreAudioDeviceName(u"Wireless Camera");
    EXPECT_EQ(Str(g_Engine.szAudioDevice), u"Wireless Camera");

    StoreCaptureVideoFormat(720, 576, 0);
    EXPECT_EQ(g_Engine.lMediaType, 0);
    EXPECT_EQ(LogText(), "");
    // The type indexes the three capture subtypes: others never get in.
    for (LONG bad : {3L, -1L, 1000000L}) {
        StoreCaptureVideoFormat(640, 480, bad);
        EXPECT_EQ(g_Engine.lMediaType, 0) << bad;
        EXPECT_EQ(g_Engine.lCapWidth, 640);
    }
    std::string log = LogText();
    EXPECT_NE(log.find("capture/MediaPilotInclude/AuxFunc/AuxFunc.cpp"), std::string::npos) << log;
    // The line end belongs to the searched text, so a longer number that begins with 3 would not
    // match.
    EXPECT_NE(log.find("Invalid Capture Media Type 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid Capture Media Type -1\n"), std::string::npos) << log;
    // The highest index that is taken; it selects the third of the three subtypes.
    StoreCaptureVideoFormat(320, 240, 2);
    EXPECT_EQ(CaptureSubtypes[g_Engine.lMediaType], MEDIASUBTYPE_IYUV);
}

// ---- Graph helpers ------------------------------------------------------------------

// A filter that says when it joins or leaves a graph.
std::vector<std::string> g_left;

// Has no pins, so the graph has nothing to disconnect and the one thing to observe is the order of
// removal.
class CMarker final : public CBaseFilter {
public:
    // The base gets the address of m_lock before m_lock is constructed. That is allowed as long as
    // the base's constructor stores the address without using the lock.
    explicit CMarker(std::string name)
        : CBaseFilter("CMarker", nullptr, &m_lock, GUID_NULL), m_label(std::move(name))
    {
    }
    int GetPinCount() override { return 0; }
    CBasePin* GetPin(int) override { return nullptr; }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override
    {
        // A graph tells a filter that it is being removed by calling this with a null graph.
        // Joining passes through unrecorded.
        if (graph == nullptr) g_left.push_back(m_label);
        return CBaseFilter::JoinFilterGraph(graph, name);
    }

private:
    CCritSec m_lock;
    std::string m_label;
};

// Stands in for the graph's video window: keeps the graph alive as the real
// one does (it is the graph's own interface) and records what it is told.
class CFakeVideoWindow final : public CUnknown, public IVideoWindow {
public:
    // The reference taken here means that the graph cannot go until this object does. Teardown has
    // to release the window as well as its own graph pointer, or the graph stays alive.
    explicit CFakeVideoWindow(IUnknown* graph) : CUnknown("CFakeVideoWindow", nullptr), m_graph(graph) {}
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // Both start at the opposite of what teardown must leave, OAFALSE and 0, so a call that was
    // never made shows as a failure.
    LONG visible = OATRUE;
    OAHWND owner = 1;

// The body for the methods that the tests do not use: an unexpected call gets E_NOTIMPL. The next
// class uses it too, so the #undef comes after that one.
#define NOT_HERE override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfoCount(UINT*) NOT_HERE
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) NOT_HERE
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) NOT_HERE
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) NOT_HERE
    STDMETHODIMP put_Caption(BSTR) NOT_HERE
    STDMETHODIMP get_Caption(BSTR*) NOT_HERE
    STDMETHODIMP put_WindowStyle(LONG) NOT_HERE
    STDMETHODIMP get_WindowStyle(LONG*) NOT_HERE
    STDMETHODIMP put_WindowStyleEx(LONG) NOT_HERE
    STDMETHODIMP get_WindowStyleEx(LONG*) NOT_HERE
    STDMETHODIMP put_AutoShow(LONG) NOT_HERE
    STDMETHODIMP get_AutoShow(LONG*) NOT_HERE
    STDMETHODIMP put_WindowState(LONG) NOT_HERE
    STDMETHODIMP get_WindowState(LONG*) NOT_HERE
    STDMETHODIMP put_BackgroundPalette(LONG) NOT_HERE
    STDMETHODIMP get_BackgroundPalette(LONG*) NOT_HERE
    STDMETHODIMP put_Visible(LONG v) override
    {
        visible = v;
        return S_OK;
    }
    STDMETHODIMP get_Visible(LONG*) NOT_HERE
    STDMETHODIMP put_Left(LONG) NOT_HERE
    STDMETHODIMP get_Left(LONG*) NOT_HERE
    STDMETHODIMP put_Width(LONG) NOT_HERE
    STDMETHODIMP get_Width(LONG*) NOT_HERE
    STDMETHODIMP put_Top(LONG) NOT_HERE
    STDMETHODIMP get_Top(LONG*) NOT_HERE
    STDMETHODIMP put_Height(LONG) NOT_HERE
    STDMETHODIMP get_Height(LONG*) NOT_HERE
    STDMETHODIMP put_Owner(OAHWND o) override
    {
        owner = o;
        return S_OK;
    }
    STDMETHODIMP get_Owner(OAHWND*) NOT_HERE
    STDMETHODIMP put_MessageDrain(OAHWND) NOT_HERE
    STDMETHODIMP get_MessageDrain(OAHWND*) NOT_HERE
    STDMETHODIMP get_BorderColor(LONG*) NOT_HERE
    STDMETHODIMP put_BorderColor(LONG) NOT_HERE
    STDMETHODIMP get_FullScreenMode(LONG*) NOT_HERE
    STDMETHODIMP put_FullScreenMode(LONG) NOT_HERE
    STDMETHODIMP SetWindowForeground(LONG) NOT_HERE
    STDMETHODIMP NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) NOT_HERE
    STDMETHODIMP SetWindowPosition(LONG, LONG, LONG, LONG) NOT_HERE
    STDMETHODIMP GetWindowPosition(LONG*, LONG*, LONG*, LONG*) NOT_HERE
    STDMETHODIMP GetMinIdealImageSize(LONG*, LONG*) NOT_HERE
    STDMETHODIMP GetMaxIdealImageSize(LONG*, LONG*) NOT_HERE
    STDMETHODIMP GetRestorePosition(LONG*, LONG*, LONG*, LONG*) NOT_HERE
    STDMETHODIMP HideCursor(LONG) NOT_HERE
    STDMETHODIMP IsCursorHidden(LONG*) NOT_HERE

private:
    ComPtr<IUnknown> m_graph;
};

// The graph's events as the extended interface the engine keeps (the graph
// manager does not offer window notices): events come from the real queue,
// the notice window is recorded.
class CEventsEx final : public CUnknown, public IMediaEventEx {
public:
    // Holds the graph's event interface and with it the graph. Like the video window, it must be
    // let go before the graph can be destroyed.
    explicit CEventsEx(IMediaEvent* events) : CUnknown("CEventsEx", nullptr), m_events(events) {}
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // IMediaEventEx derives from IMediaEvent, so one pointer serves both requests.
        if (riid == IID_IMediaEventEx || riid == IID_IMediaEvent)
            return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP GetTypeInfoCount(UINT*) NOT_HERE
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) NOT_HERE
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) NOT_HERE
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) NOT_HERE
    STDMETHODIMP GetEventHandle(OAEVENT* h) override { return m_events->GetEventHandle(h); }
    STDMETHODIMP GetEvent(LONG* code, LONG_PTR* p1, LONG_PTR* p2, LONG ms) override
    {
        return m_events->GetEvent(code, p1, p2, ms);
    }
    STDMETHODIMP WaitForCompletion(LONG ms, LONG* code) override { return m_events->WaitForCompletion(ms, code); }
    STDMETHODIMP CancelDefaultHandling(LONG) NOT_HERE
    STDMETHODIMP RestoreDefaultHandling(LONG) NOT_HERE
    STDMETHODIMP FreeEventParams(LONG code, LONG_PTR p1, LONG_PTR p2) override
    {
        return m_events->FreeEventParams(code, p1, p2);
    }
    // Records the window and message and sends nothing itself, which is why the tests send
    // WM_GRAPH_NOTIFY themselves.
    STDMETHODIMP SetNotifyWindow(OAHWND window, LONG message, LONG_PTR) override
    {
        notifyWindow = window;
        notifyMessage = message;
        return S_OK;
    }
    STDMETHODIMP SetNotifyFlags(LONG) NOT_HERE
    STDMETHODIMP GetNotifyFlags(LONG*) NOT_HERE
#undef NOT_HERE
    OAHWND notifyWindow = -1;
    LONG notifyMessage = -1;

private:
    ComPtr<IMediaEvent> m_events;
};

// A filter between two others, so teardown has something downstream of
// something downstream.
DEFINE_GUID(CLSID_PassThrough, 0x5E1F3C20, 0x1D2A, 0x4B9C, 0x8A, 0x77, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60);
// Accepts any media type and hands samples on untouched. The final false in the constructor call
// tells the base class that the data is not modified.
class CPassThrough final : public CTransInPlaceFilter {
public:
    CPassThrough() : CTransInPlaceFilter("CPassThrough", nullptr, CLSID_PassThrough, nullptr, false) {}
    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    HRESULT Transform(IMediaSample*) override { return S_OK; }
};

// The engine's raw pointers own a reference each. A new object starts with a count of zero, so
// this makes the first one, and the teardown's Release gives it back.
template <typename T>
T* Held(T* object)
{
    object->AddRef();
    return object;
}

// Both filters must already be in the graph, or ConnectDirect refuses their pins. The null media
// type leaves the two pins to agree on one.
HRESULT Link(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to)
{
    return graph->ConnectDirect(dshow::FindPinByDirection(from, PINDIR_OUTPUT).Get(),
                                dshow::FindPinByDirection(to, PINDIR_INPUT).Get(), nullptr);
}

// True only if the lookup succeeds and yields a filter; the reference it brings is dropped on
// return.
bool InGraph(IGraphBuilder* graph, const char16_t* name)
{
    ComPtr<IBaseFilter> f;
    return SUCCEEDED(graph->FindFilterByName(name, f.Put())) && f;
}

// ---- RemoveDownstream and the teardown ------------------------------------------

TEST_F(Engine, RemoveDownstreamTakesOutEverythingAfterTheFilter)
{
    ASSERT_EQ(dshow::CreateFilterGraph(&g_Engine.pGraph), S_OK);
    ComPtr<IBaseFilter> video;
    CreateFilterByFriendlyName(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName, video.Put());
    ComPtr<CPassThrough> middle(new CPassThrough());
    auto sink = CTestSink::Create();
    // A borrowed pointer; the reference stays with g_Engine and is released in TearDown.
    IGraphBuilder* g = g_Engine.pGraph;
    g->AddFilter(video.Get(), u"Video Campture");
    g->AddFilter(middle.Get(), u"Middle");
    g->AddFilter(sink->Filter(), u"Sink");
    ASSERT_EQ(Link(g, video.Get(), middle.Get()), S_OK);
    ASSERT_EQ(Link(g, middle.Get(), sink->Filter()), S_OK);

    RemoveDownstream(video.Get());
    EXPECT_TRUE(InGraph(g, u"Video Campture")) << "the filter itself stays";
    EXPECT_FALSE(InGraph(g, u"Middle"));
    EXPECT_FALSE(InGraph(g, u"Sink"));
    ComPtr<IPin> peer;
    // Leaving the graph is not enough: the source's output must also be free, so that something
    // else can be connected to it. The link between the two removed filters must be gone too.
    EXPECT_EQ(dshow::FindPinByDirection(video.Get(), PINDIR_OUTPUT)->ConnectedTo(peer.Put()), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(dshow::FindPinByDirection(middle.Get(), PINDIR_OUTPUT)->ConnectedTo(peer.Put()), VFW_E_NOT_CONNECTED);
    // A null filter is accepted, and nothing happens.
    RemoveDownstream(nullptr);
}

// With nothing built the teardown only clears the flags; names, settings
// and the notify window stay.
TEST_F(Engine, TeardownWithNothingBuiltClearsOnlyTheFlags)
{
    LONG ret = 0;
    ResetEngineDefaults(nullptr, &ret);
    HWND window = NoticeWindow();
    SetEngineNotifyWindow(window);
    StoreVideoDeviceName(u"usbqn740 Wireless Camera");
    // Two flags set by hand: teardown must clear fPlayMode and must leave fEncoderPrepared alone,
    // which the comparison at the end covers.
    g_Engine.fPlayMode = 1;
    g_Engine.fEncoderPrepared = 1;
    EngineState before = g_Engine;
    TearDownGraphs();
    EXPECT_EQ(g_Engine.fOsdEnabled, 0);
    EXPECT_EQ(g_Engine.fPlayMode, 0);
    EngineState after = g_Engine;
    // The two flags that may change are put back to their old values, and then the whole structure
    // is compared byte by byte. A change to any other field therefore fails the test, including
    // fields added later.
    after.fOsdEnabled = before.fOsdEnabled;
    after.fPlayMode = before.fPlayMode;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

// Filters leave the graph in the one fixed order, every pointer is released
// and cleared, and the video window leaves its owner and is let go.
TEST_F(Engine, TeardownRemovesFiltersInTheFixedOrderAndReleasesEverything)
{
    {
        ASSERT_EQ(dshow::CreateFilterGraph(&g_Engine.pGraph), S_OK);
        ComPtr<IMediaEvent> events;
        g_Engine.pGraph->QueryInterface(IID_IMediaEvent, events.PutVoid());
        g_Engine.pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&g_Engine.pMediaControl));
        auto* eventsEx = new CEventsEx(events.Get());
        g_Engine.pMediaEvent = Held(static_cast<IMediaEventEx*>(eventsEx));
        auto* window = new CFakeVideoWindow(g_Engine.pGraph);
        g_Engine.pVideoWindow = Held(static_cast<IVideoWindow*>(window));
        // The two watch pointers keep the fakes alive past the teardown. Without them the engine's
        // Release would destroy the objects whose fields are read below.
        ComPtr<IVideoWindow> watch(g_Engine.pVideoWindow);
        ComPtr<IMediaEventEx> watchEvents(g_Engine.pMediaEvent);

        // The expected order, as pointers to members paired with labels. The same table fills the
        // engine and gives the expected result, so a filter added to the teardown needs one entry
        // here, at its place in the order.
        const std::pair<IBaseFilter* EngineState::*, const char*> order[] = {
            {&EngineState::pVideoSource, "pVideoSource"},   {&EngineState::pTitleOVerlayFilter, "pTitleOVerlayFilter"},
            {&EngineState::pStlTap, "pStlTap"},             {&EngineState::pVideoEncoder, "pVideoEncoder"},
            {&EngineState::pVideoTee, "pVideoTee"},         {&EngineState::pVideoRenderer, "pVideoRenderer"},
            {&EngineState::pAudioSource, "pAudioSource"},   {&EngineState::pAudioEncoder, "pAudioEncoder"},
            {&EngineState::pAudioTee, "pAudioTee"},         {&EngineState::pAudioRenderer, "pAudioRenderer"},
            {&EngineState::pAviMux, "pAviMux"},             {&EngineState::pFileWriter, "pFileWriter"},
            {&EngineState::pSoundTune, "pSoundTune"},       {&EngineState::pPictureTune, "pPictureTune"},
            {&EngineState::pFlowTune, "pFlowTune"},
        };
        // Added in reverse, so the graph's own order is not the one tested.
        for (auto it = std::rbegin(order); it != std::rend(order); ++it) {
            auto* marker = new CMarker(it->second);
            // One reference for the engine; the graph takes its own in AddFilter. Teardown must
            // drop both for the marker to be destroyed.
            g_Engine.*(it->first) = Held(static_cast<IBaseFilter*>(marker));
            g_Engine.pGraph->AddFilter(marker, win32::ToUtf16(it->second).c_str());
        }
        auto* overlay = new CMarker("overlay");
        // Held for the length of the constructor call: from a count of zero, a query and release
        // inside it would destroy the object. The matching Release follows at once.
        overlay->AddRef();
        g_Engine.pCaptureEffect = new COverlayEffect(overlay);  // no ICaptionStamp: holds none
        overlay->Release();
        g_Engine.fOsdEnabled = 1;

        // Cleared just before the call, so that only removals made by the teardown are compared.
        // The overlay is in no graph and so does not appear.
        g_left.clear();
        TearDownGraphs();
        std::vector<std::string> expected;
        for (const auto& o : order) expected.push_back(o.second);
        EXPECT_EQ(g_left, expected);
        EXPECT_FALSE(EngineHoldsObjects());
        // The notices are cancelled with window 0 and message 0, so that no notice goes out for a
        // graph that is gone.
        EXPECT_EQ(eventsEx->notifyWindow, 0);
        EXPECT_EQ(eventsEx->notifyMessage, 0);
        EXPECT_EQ(window->visible, OAFALSE);
        EXPECT_EQ(window->owner, 0);
        EXPECT_EQ(g_Engine.fOsdEnabled, 0);
    }
    // Only this test's own references were left; with them gone, nothing is.
    EXPECT_EQ(com::LiveObjects::Total(), 0) << com::LiveObjects::Report();
}

// ---- The control and a lost capture device -----------------------------------------

struct Fired {
    // One event as the host received it. The last two fields are sampled inside the handler,
    // because after the call has returned it could no longer be told whether the engine was
    // released before or after the event.
    DISPID id;
    std::u16string name;
    bool nullClassId;
    LONG size;
    bool graphGone;
    LONG filtersAlive;
};

// Adds a real control with a host's event sink to the engine fixture. Tests build a graph in
// g_Engine directly and then speak to the control through its notify window.
class ControlFixture : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        HRESULT hr = S_OK;
        CUnknown* object = CMediaPilotCtrl::CreateInstance(nullptr, &hr);
        ASSERT_NE(object, nullptr);
        // The object comes with no reference of its own; this one is the test's, and TearDown
        // gives it back.
        object->NonDelegatingAddRef();
        control_ = static_cast<CMediaPilotCtrl*>(object);
        com::DispatchTable table;
        // The handler captures this fixture, so it must not be called once the fixture is gone;
        // TearDown disconnects the sink first for that reason.
        table.Add({mediapilot::kOnVideoCaptureError, u"OnVideoCaptureError", {VT_BSTR, VT_VARIANT, VT_I4},
                   [this](com::DispatchCall& c) {
                       const VARIANT& id = c.Variant(1);
                       fired_.push_back({mediapilot::kOnVideoCaptureError,
                                         std::u16string(c.Bstr(0), SysStringLen(c.Bstr(0))),
                                         id.vt == (VT_I4 | VT_BYREF) && id.plVal == nullptr, c.I4(2),
                                         g_Engine.pGraph == nullptr, com::LiveObjects::Count("CBaseFilter")});
                       return S_OK;
                   }});
        ASSERT_EQ(com::EventSink::Create(DIID__DMediaPilotEvents, std::move(table), sink_.Put()), S_OK);
        IUnknown* unknown = nullptr;
        control_->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
        ASSERT_EQ(com::Advise(unknown, DIID__DMediaPilotEvents, sink_.Get(), &cookie_), S_OK);
        // Needed only for the connection; the control itself is kept alive by the reference taken
        // above.
        unknown->Release();
        LONG ret = 0;
        // Must come before the device name is set: initDShow restores the defaults, the device
        // name among them, and would overwrite it.
        control_->initDShow(0, 0, &ret);
        ASSERT_EQ(ret, 1);
        // A literal has no length prefix as a true BSTR has. It will do for a method that reads up
        // to the closing zero.
        control_->setVideoDevice(const_cast<BSTR>(u"usbqn740 Wireless Camera"));
    }
    void TearDown() override
    {
        IUnknown* unknown = nullptr;
        control_->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
        // In reverse order of SetUp: first the connection, then the sink, then the control, and
        // the engine's graphs last.
        com::Unadvise(unknown, DIID__DMediaPilotEvents, cookie_);
        unknown->Release();
        sink_.Reset();
        control_->NonDelegatingRelease();
        Engine::TearDown();
    }

    // A running capture graph as the preview leaves it: the video source
    // into a renderer, events and the video window kept.
    void BuildCaptureGraph()
    {
        ASSERT_EQ(dshow::CreateFilterGraph(&g_Engine.pGraph), S_OK);
        IGraphBuilder* g = g_Engine.pGraph;
        g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&g_Engine.pMediaControl));
        ComPtr<IMediaEvent> events;
        g->QueryInterface(IID_IMediaEvent, events.PutVoid());
        g_Engine.pMediaEvent = Held(static_cast<IMediaEventEx*>(new CEventsEx(events.Get())));
        g_Engine.pVideoWindow = Held(static_cast<IVideoWindow*>(new CFakeVideoWindow(g)));
        // Takes the name the engine has stored, so this works only after setVideoDevice.
        CreateFilterByFriendlyName(CLSID_VideoInputDeviceCategory, g_Engine.szVideoDevice, &g_Engine.pVideoSource);
        ASSERT_NE(g_Engine.pVideoSource, nullptr);
        auto sink = CTestSink::Create();
        // The sink object is local to this function; the engine's reference and the graph's keep
        // its filter.
        g_Engine.pVideoRenderer = Held(sink->Filter());
        g->AddFilter(g_Engine.pVideoSource, u"Video Campture");
        g->AddFilter(g_Engine.pVideoRenderer, u"Video Render");
        ASSERT_EQ(Link(g, g_Engine.pVideoSource, g_Engine.pVideoRenderer), S_OK);
    }

    // Puts an event into the graph's real queue, as a filter would. The control learns of it only
    // when WM_GRAPH_NOTIFY is sent to its window.
    void Notify(LONG code, LONG_PTR p1, LONG_PTR p2)
    {
        ComPtr<IMediaEventSink> sink;
        g_Engine.pGraph->QueryInterface(IID_IMediaEventSink, sink.PutVoid());
        sink->Notify(code, p1, p2);
    }

    CMediaPilotCtrl* control_ = nullptr;
    ComPtr<IDispatch> sink_;
    DWORD cookie_ = 0;
    std::vector<Fired> fired_;
};

// Unplugged while previewing: the engine is released first, then the host
// hears once, with the stored device name.
TEST_F(ControlFixture, LostCaptureDeviceReleasesTheEngineThenFiresOnce)
{
    win32::ManualClock clock;
    // Set before the graph runs, so that streaming and the loss of the device follow the manual
    // clock and not real time.
    win32::ScopedClock use(clock);
    BuildCaptureGraph();
    ASSERT_EQ(g_Engine.pMediaControl->Run(), S_OK);
    clock.Advance(10);
    devices::AttachBridge(false);
    // Gives the running source time to notice that the device is gone; the loss is not reported by
    // AttachBridge itself.
    clock.Advance(40);
    // The graph queues the loss; its notice reaches the notify window.
    OAEVENT handle = 0;
    g_Engine.pMediaEvent->GetEventHandle(&handle);
    // Waits until the graph has an event queued, so that the notice sent next finds something to
    // read.
    ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE), WAIT_OBJECT_0);
    // SendMessageA returns after the window procedure has finished, so fired_ is complete when the
    // checks begin.
    SendMessageA(control_->NotifyWindow(), WM_GRAPH_NOTIFY, 0, 0);

    ASSERT_EQ(fired_.size(), 1u);
    EXPECT_EQ(fired_[0].name, u"usbqn740 Wireless Camera");
    EXPECT_TRUE(fired_[0].nullClassId);
    EXPECT_EQ(fired_[0].size, 0);
    EXPECT_TRUE(fired_[0].graphGone) << "released before the event";
    // Counted within the handler: by then the source and the renderer had been destroyed, not just
    // disconnected.
    EXPECT_EQ(fired_[0].filtersAlive, 0);
    EXPECT_FALSE(EngineHoldsObjects());
    EXPECT_EQ(g_Engine.hNotifyWnd, control_->NotifyWindow()) << "later notices still arrive";

    // A late notice meets an engine without a graph or event interface; it must be ignored and
    // must not fire again.
    SendMessageA(control_->NotifyWindow(), WM_GRAPH_NOTIFY, 0, 0);
    EXPECT_EQ(fired_.size(), 1u) << "once";
}

TEST_F(ControlFixture, OnlyAbortsAndTheSourcesRemovalCountAsLoss)
{
    struct Case {
        const char* what;
        LONG code;
        // Chooses the filter named by the event: the engine's own source, or a marker that is not
        // in the graph.
        bool sourceItself;
        LONG_PTR param2;
        bool lost;
    };
    // A loss is an abort, or EC_DEVICE_LOST for the engine's own source with a second parameter of
    // 0. With 1 the device has come back, and for another filter the event does not concern the
    // capture. The last three cases must leave the graph in place.
    const Case cases[] = {
        {"abort", EC_ERRORABORT, false, 0, true},
        {"source removed", EC_DEVICE_LOST, true, 0, true},
        {"source back", EC_DEVICE_LOST, true, 1, false},
        {"another device removed", EC_DEVICE_LOST, false, 0, false},
        {"complete", EC_COMPLETE, false, 0, false},
    };
    for (const Case& c : cases) {
        fired_.clear();
        BuildCaptureGraph();
        ComPtr<IBaseFilter> other = ComPtr<IBaseFilter>(new CMarker("other"));
        LONG_PTR p1 = reinterpret_cast<LONG_PTR>(static_cast<IUnknown*>(c.sourceItself ? g_Engine.pVideoSource : other.Get()));
        // For an abort the first parameter is an error code and not a filter.
        if (c.code == EC_ERRORABORT) p1 = E_FAIL;
        Notify(c.code, p1, c.param2);
        SendMessageA(control_->NotifyWindow(), WM_GRAPH_NOTIFY, 0, 0);
        EXPECT_EQ(fired_.size(), c.lost ? 1u : 0u) << c.what;
        EXPECT_EQ(g_Engine.pGraph == nullptr, c.lost) << c.what;
        if (g_Engine.pGraph != nullptr) {
            LONG code;
            LONG_PTR a, b;
            // With a timeout of 0, E_ABORT means that the queue is empty. So an event that is not
            // a loss must still be taken out, or it would be read again at the next notice.
            EXPECT_EQ(g_Engine.pMediaEvent->GetEvent(&code, &a, &b, 0), E_ABORT) << c.what << ": the queue is drained";
        }
        // Clears the engine for the next round; after a lost case there is nothing left to
        // release.
        control_->ReleaseDS();
    }
}

// After ReleaseDS nothing of the graphs is left alive, the video window's
// hold on its graph included.
TEST_F(ControlFixture, ReleaseLeavesNoLiveObjects)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    BuildCaptureGraph();
    ASSERT_EQ(g_Engine.pMediaControl->Run(), S_OK);
    clock.Advance(100);
    // Shows that the counter sees the graph while it exists; otherwise the empty result below
    // would prove nothing.
    EXPECT_GT(com::LiveObjects::Count("CFilterGraph"), 0);
    control_->ReleaseDS();
    std::map<std::string, LONG> left = com::LiveObjects::Snapshot();
    // The control and the event sink belong to the fixture and live until TearDown, so they are
    // taken out of the count.
    left.erase("CMediaPilotCtrl");
    left.erase("EventSink");
    EXPECT_TRUE(left.empty()) << com::LiveObjects::Report();
    // A second release, and one on an engine that has nothing, are harmless.
    control_->ReleaseDS();
    EXPECT_EQ(g_Engine.lVolume, 0) << "the mix level 1.0 is written back";
}

// ReleaseDS before initDShow leaves the engine without a notify window; a
// second initDShow restores every default.
TEST_F(Engine, ReleaseBeforeInitAndSecondInitRestoresDefaults)
{
    HRESULT hr = S_OK;
    CUnknown* object = CMediaPilotCtrl::CreateInstance(nullptr, &hr);
    object->NonDelegatingAddRef();
    auto* control = static_cast<CMediaPilotCtrl*>(object);
    control->ReleaseDS();
    EXPECT_EQ(g_Engine.hNotifyWnd, nullptr);
    LONG ret = 0;
    control->initDShow(0, 0, &ret);
    // Kept to check later that the second initDShow destroys this window and does not leave two of
    // them.
    HWND first = control->NotifyWindow();
    ASSERT_NE(first, nullptr);
    // Moves some settings off their defaults, so that the second initDShow has something to
    // restore: the width goes from 720 back to 352 and the media type from 0 to 1.
    control->setVideoEncoder(const_cast<BSTR>(u"Quentar MPEG-4 Video Encoder"));
    control->setCapVideoFormat(720, 576, 0);
    control->initDShow(0, 0, &ret);
    EXPECT_EQ(ret, 1);
    EXPECT_FALSE(IsWindow(first)) << "the old notify window is gone";
    EXPECT_EQ(g_Engine.hNotifyWnd, control->NotifyWindow());
    EXPECT_EQ(Str(g_Engine.szVideoEncoder), u"");
    EXPECT_EQ(Str(g_Engine.szVideoDevice), u"Default USB Camera");
    EXPECT_EQ(g_Engine.lCapWidth, 352);
    EXPECT_EQ(g_Engine.lMediaType, 1);
    // The last reference, so the control is destroyed here. The engine outlives it and must not
    // keep the handle of a window that is gone.
    object->NonDelegatingRelease();
    EXPECT_EQ(g_Engine.hNotifyWnd, nullptr) << "a control that goes takes its window off the engine";
}

}  // namespace
