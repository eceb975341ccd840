// The engine's device controls against the simulated device, whose
// hardware the tests script: tuner (with the signal-lock retries), crossbar,
// picture quality, the vendor colour defaults, and the size of an AVI
// file's video.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AuxFunc.h"
#include "com/live.h"
#include "com/objbase.h"
#include "dshow/basefilter.h"
#include "dshow/graph.h"
#include "dshow/ks.h"
#include "dshow/simdevices.h"
#include "dshow/testing/clips.h"
#include "dshow/testing/servers.h"
#include "dshow/vendorcolor.h"
#include "win32/clock.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using com::ComScope;
using dshow::sim::DeviceScript;

// Queries an object for one interface and hands back the pointer with the reference QueryInterface
// added, so the caller owns it and must release it or pass it on. A null object or an unsupported
// interface gives null, which SetUp catches with its single check of the three controls.
template <typename I>
I* Held(IUnknown* object, REFIID iid)
{
    I* result = nullptr;
    if (object != nullptr) object->QueryInterface(iid, reinterpret_cast<void**>(&result));
    return result;
}

// Each test starts from a fresh g_Engine wired to one simulated device. Tests set the hardware up
// through Edit, call the engine's functions, then read script_ to see what actually arrived at the
// device.
class EngineControls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The servers must be registered before CoCreateInstance can find the source by its class
        // id. A failed ASSERT leaves SetUp at once; the test body is then skipped, but TearDown
        // still runs on whatever was built.
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_devices"}));
        g_Engine = EngineState{};
        // The capture graph's device part as the preview leaves it: the
        // sources in the graph, the crossbar and tuner joined upstream, the
        // control interfaces held.
        EngineState& e = g_Engine;
        ASSERT_EQ(dshow::CreateFilterGraph(&e.pGraph), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_SimVideoCapture, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&e.pVideoSource)),
                  S_OK);
        ASSERT_EQ(e.pGraph->AddFilter(e.pVideoSource, u"Video Campture"), S_OK);
        // The join works from a source already in the graph, and it is what brings in the crossbar
        // and tuner, so it stands between AddFilter and the two lookups by name.
        ASSERT_EQ(dshow::JoinUpstreamByMedium(e.pGraph, e.pVideoSource), S_OK);
        // These two references end with SetUp. The interfaces stored in g_Engine carry their own,
        // which is what the engine's teardown has to give back.
        ComPtr<IBaseFilter> crossbar, tuner;
        ASSERT_EQ(e.pGraph->FindFilterByName(dshow::sim::kCrossbarName, crossbar.Put()), S_OK);
        ASSERT_EQ(e.pGraph->FindFilterByName(dshow::sim::kTunerName, tuner.Put()), S_OK);
        e.pCrossbar = Held<IAMCrossbar>(crossbar.Get(), IID_IAMCrossbar);
        e.pTuner = Held<IAMTVTuner>(tuner.Get(), IID_IAMTVTuner);
        e.pProcAmp = Held<IAMVideoProcAmp>(e.pVideoSource, IID_IAMVideoProcAmp);
        ASSERT_TRUE(e.pCrossbar && e.pTuner && e.pProcAmp);
        // Attach takes over the reference Held obtained instead of adding a second one, so the
        // interface is released once when SetUp ends. script_ is a bare pointer and counts for
        // nothing itself.
        ComPtr<ISimDeviceScript> access = ComPtr<ISimDeviceScript>::Attach(
            Held<ISimDeviceScript>(e.pVideoSource, IID_ISimDeviceScript));
        script_ = access->Script();
    }

    void TearDown() override
    {
        // The graphs go first, because the count below is meant to find filters that something
        // still holds after the engine has let go of its own.
        TearDownGraphs();
        EXPECT_EQ(com::LiveObjects::Count("CBaseFilter"), 0) << com::LiveObjects::Report();
    }

    // Applies a change under the script's lock, so several fields set in one call are seen
    // together by whoever takes the same lock.
    template <typename F>
    void Edit(F change)
    {
        std::lock_guard hold(script_->lock);
        change(*script_);
    }

    // Drops one control interface, as a device without it leaves the engine.
    template <typename T>
    static void Without(T*& held)
    {
        // The reference is given back before the pointer is cleared; the null then keeps teardown
        // from meeting a released interface. A control already null is left alone.
        if (held != nullptr) held->Release();
        held = nullptr;
    }

    // As a member, the scope opens before SetUp and closes after TearDown, so it covers every
    // interface call in between.
    ComScope com_;
    DeviceScript* script_ = nullptr;
};

// ---- Tuner ------------------------------------------------------------------------

TEST_F(EngineControls, ChannelRangeBelow95IsReportedAs99)
{
    struct Case {
        LONG min, max, reportedMax;
    };
    // The cases straddle the limit: a maximum of 94 is still raised to 99, while 95 is passed on
    // as it is. The minimum is never altered.
    for (const Case& c : {Case{2, 69, 99}, Case{1, 94, 99}, Case{1, 95, 95}, Case{1, 125, 125}}) {
        Edit([&](DeviceScript& s) {
            s.channelMin = c.min;
            s.channelMax = c.max;
        });
        // The maximum comes before the minimum in the argument list. The starting values match no
        // expected result, so an output left unwritten fails the checks.
        LONG high = -1, low = -1, rc = 0;
        GetChannelRange(&high, &low, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(high, c.reportedMax) << c.max;
        EXPECT_EQ(low, c.min);
    }
}

TEST_F(EngineControls, ChannelCountryAndFormatReachTheTuner)
{
    LONG rc = 0;
    SetChannel(12, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(script_->channel, 12);
    LONG channel = -1;
    GetChannel(&channel, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(channel, 12);
    // A refused channel must leave the earlier one tuned, hence the second look for 12 on the
    // device.
    SetChannel(500, &rc);
    EXPECT_EQ(rc, -1) << "outside the tuner's range";
    EXPECT_EQ(script_->channel, 12);

    PutCountryCode(44, &rc);
    EXPECT_EQ(rc, 1);
    LONG country = 0;
    GetCountryCode(&country, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(country, 44);

    LONG format = -1;
    GetTunerFormat(&format, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(format, AnalogVideo_PAL_B);
    PutTunerFormat(AnalogVideo_NTSC_M, &rc);
    EXPECT_EQ(rc, 1);
    GetTunerFormat(&format, &rc);
    EXPECT_EQ(format, AnalogVideo_PAL_B) << "putTVFormat changes nothing";
}

// Without a tuner every tuner method reports -1 and changes nothing; the
// outputs the Part clears first are cleared.
TEST_F(EngineControls, WithoutTunerEveryTunerMethodFails)
{
    Without(g_Engine.pTuner);
    LONG rc = 0, a = 7, b = 7;
    SetChannel(3, &rc);
    EXPECT_EQ(rc, -1);
    // Only the result is checked here. GetChannel and GetTunerFormat are the calls held to
    // clearing their output to 0.
    GetChannelRange(&a, &b, &rc);
    EXPECT_EQ(rc, -1);
    GetChannel(&a, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(a, 0);
    GetCountryCode(&b, &rc);
    EXPECT_EQ(rc, -1);
    PutCountryCode(1, &rc);
    EXPECT_EQ(rc, -1);
    GetTunerFormat(&b, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(b, 0);
    PutTunerFormat(1, &rc);
    EXPECT_EQ(rc, -1);
    IsSignalLocked(3, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(QueryTunerStatus(), 0);
    // The device itself shows no auto-tune and still has channel 1, so none of the calls above got
    // round the missing interface.
    EXPECT_EQ(script_->autoTuneCalls, 0);
    EXPECT_EQ(script_->channel, 1);
}

// Auto-tune and read the status; a pending lock (1) is tried twice more,
// 200 ms apart on the clock; only a locked signal (2) counts.
TEST_F(EngineControls, SignalLockIsRetriedTwiceWhilePending)
{
    struct Case {
        std::vector<ULONG> statuses;
        LONG expected;
        LONG autoTunes;
        std::int64_t waitedMs;
    };
    const Case cases[] = {
        {{2}, 1, 1, 0},
        {{1, 2}, 1, 2, 200},
        {{1, 1, 2}, 1, 3, 400},
        {{1, 1, 1}, -1, 3, 400},
        {{1, 1, 1, 2}, -1, 3, 400},  // the lock came too late
        {{1, 0, 2}, 1, 3, 400},      // each retry waits its turn
        {{0}, -1, 1, 0},
        {{3}, -1, 1, 0},
    };
    // For the statuses 1, 2 the first tune reads pending, 200 ms pass, the second tune reads
    // locked: result 1, two auto-tunes, clock at 200. A first status of 0 or 3 ends the call
    // without a retry, but a 0 read during a retry does not, so 1, 0, 2 still locks on the third
    // tune.
    for (const Case& c : cases) {
        // A new clock for each case starts at 0, so NowMs afterwards is the whole time waited.
        // With auto-advance a wait moves this clock instead of holding up the test.
        win32::ManualClock clock;
        win32::ScopedClock use(clock);
        clock.SetAutoAdvance(true);
        Edit([&](DeviceScript& s) {
            // All cases share one device, so the list is replaced and the counter zeroed each
            // time; the case 1, 1, 1, 2 leaves a status unread that must not reach the next one.
            s.signalStrengths.assign(c.statuses.begin(), c.statuses.end());
            s.signalStrength = 0;
            s.autoTuneCalls = 0;
        });
        LONG rc = 0;
        IsSignalLocked(21, &rc);
        EXPECT_EQ(rc, c.expected) << ::testing::PrintToString(c.statuses);
        EXPECT_EQ(script_->autoTuneCalls, c.autoTunes) << ::testing::PrintToString(c.statuses);
        EXPECT_EQ(clock.NowMs(), c.waitedMs) << ::testing::PrintToString(c.statuses);
        // The channel stays on the requested one even when no lock was found.
        EXPECT_EQ(script_->channel, 21);
    }
}

TEST_F(EngineControls, SignalLockFailsWhenTuningOrTheStatusFails)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    clock.SetAutoAdvance(true);
    LONG rc = 0;
    // The tuner refuses to tune.
    Edit([](DeviceScript& s) {
        s.signalStrengths = {2};
        s.tuneResult = E_FAIL;
    });
    IsSignalLocked(5, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(script_->statusReads, 0) << "no status is read after a failed tune";
    // A tuner without the status property reads as no signal.
    Edit([](DeviceScript& s) {
        s.tuneResult = S_OK;
        s.statusSupported = false;
    });
    EXPECT_EQ(QueryTunerStatus(), 0);
    // Tuning succeeds this time, so the -1 comes from the status alone.
    IsSignalLocked(5, &rc);
    EXPECT_EQ(rc, -1);
    // A channel outside the range fails the auto-tune.
    Edit([](DeviceScript& s) { s.statusSupported = true; });
    IsSignalLocked(999, &rc);
    EXPECT_EQ(rc, -1);
    // The signal reads as locked, which shows that the failure just before came from the tuning
    // and not from the status.
    EXPECT_EQ(QueryTunerStatus(), 2);
}

// ---- Crossbar ---------------------------------------------------------------------

TEST_F(EngineControls, CrossbarRoutesOutputZeroFromTheInputBeforeTheIndex)
{
    LONG outputs = 0, inputs = 0, rc = 0;
    GetCrossbarPinCounts(&outputs, &inputs, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(outputs, 2);
    EXPECT_EQ(inputs, 5);

    struct Case {
        LONG index;
        LONG rc;
        LONG routed;  // the input output 0 takes afterwards
    };
    // The index counts from 1, so index 3 routes input 2. Index 4 means input 3, which is audio,
    // and 0 and 9 fall outside the five inputs. A refused call keeps the route of the last good
    // one, here input 1 from index 2, so the order of the cases matters.
    for (const Case& c : {Case{3, 1, 2}, Case{1, 1, 0}, Case{2, 1, 1}, Case{4, -1, 1} /* an audio input */,
                          Case{0, -1, 1}, Case{9, -1, 1}}) {
        RouteCrossbarPin(c.index, 12345, &rc);
        EXPECT_EQ(rc, c.rc) << c.index;
        EXPECT_EQ(script_->videoRoute, c.routed) << c.index;
    }

    Without(g_Engine.pCrossbar);
    RouteCrossbarPin(1, 0, &rc);
    EXPECT_EQ(rc, -1);
    GetCrossbarPinCounts(&outputs, &inputs, &rc);
    EXPECT_EQ(rc, -1);
}

// ---- Picture quality ----------------------------------------------------------------

TEST_F(EngineControls, PictureQualityGoesThroughTheProcAmp)
{
    LONG min = 0, max = 0, step = 0, def = 0, rc = 0;
    GetProcAmpRange(VideoProcAmp_Contrast, &min, &max, &step, &def, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(max, 255);
    EXPECT_EQ(step, 71);
    EXPECT_EQ(def, 284);

    SetProcAmpValue(VideoProcAmp_Saturation, 99, &rc);
    EXPECT_EQ(rc, 1);
    LONG value = 0;
    GetProcAmpValue(VideoProcAmp_Saturation, &value, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(value, 99);
    // Reading the device's own record as well rules out a value that was merely remembered on the
    // engine's side.
    EXPECT_EQ(script_->procAmp[VideoProcAmp_Saturation].value, 99);

    SetProcAmpValue(VideoProcAmp_Sharpness, 5, &rc);
    EXPECT_EQ(rc, -1) << "the camera refuses to set sharpness";
    GetProcAmpRange(VideoProcAmp_Gamma, &min, &max, &step, &def, &rc);
    EXPECT_EQ(rc, -1);

    Without(g_Engine.pProcAmp);
    GetProcAmpValue(VideoProcAmp_Saturation, &value, &rc);
    EXPECT_EQ(rc, -1);
    SetProcAmpValue(VideoProcAmp_Saturation, 1, &rc);
    EXPECT_EQ(rc, -1);
}

// ---- Vendor colour defaults ---------------------------------------------------------------

TEST_F(EngineControls, DefaultColorSpaceRestoresAndReadsBackInOrder)
{
    // Four different defaults make swapped outputs visible, and brightness starts at 250 so that
    // its return to 101 proves the restore took place.
    Edit([](DeviceScript& s) {
        s.procAmp[VideoProcAmp_Brightness].value = 250;
        s.defaultBrightness = 101;
        s.defaultHue = 102;
        s.defaultContrast = 103;
        s.defaultSaturation = 104;
    });
    SHORT b = 0, h = 0, c = 0, s = 0;
    LONG rc = 0;
    SetDefaultColorSpace(&b, &h, &c, &s, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(b, 101);
    EXPECT_EQ(h, 102);
    EXPECT_EQ(c, 103);
    EXPECT_EQ(s, 104);
    EXPECT_EQ(script_->procAmp[VideoProcAmp_Brightness].value, 101) << "the device's own defaults are back";
    // One call restores the defaults and four read them back.
    EXPECT_EQ(script_->colorCalls, 5);
}

// The first call that fails gives its own result; what was read before it
// stays, nothing after it is read.
TEST_F(EngineControls, DefaultColorSpaceStopsAtTheFirstFailureWithItsCode)
{
    const HRESULT failure = E_PROP_ID_UNSUPPORTED;
    // Position 0 is the restore and 1 to 4 are the reads of brightness, hue, contrast and
    // saturation. With failAt 3 the first two outputs hold 11 and 12, the other two keep -1, and
    // four calls were made.
    for (LONG failAt = 0; failAt < 5; ++failAt) {
        Edit([&](DeviceScript& s) {
            // The count restarts for each round, so the failing position is measured from this
            // round's first call.
            s.colorCalls = 0;
            s.colorFailAt = failAt;
            s.colorFailure = failure;
            s.defaultBrightness = 11;
            s.defaultHue = 12;
            s.defaultContrast = 13;
            s.defaultSaturation = 14;
        });
        SHORT out[4] = {-1, -1, -1, -1};
        LONG rc = 0;
        SetDefaultColorSpace(&out[0], &out[1], &out[2], &out[3], &rc);
        // The device's own HRESULT comes back here, unlike the plain -1 given when the colour
        // interface is missing.
        EXPECT_EQ(rc, failure) << failAt;
        for (LONG i = 0; i < 4; ++i) EXPECT_EQ(out[i], i + 1 < failAt ? 11 + i : -1) << failAt << " output " << i;
        EXPECT_EQ(script_->colorCalls, failAt + 1);
    }
}

TEST_F(EngineControls, DefaultColorSpaceNeedsTheVendorInterface)
{
    SHORT b = 5, h = 5, c = 5, s = 5;
    LONG rc = 0;
    // An audio source in the video source's place has no colour interface.
    IBaseFilter* video = g_Engine.pVideoSource;
    ASSERT_EQ(CoCreateInstance(CLSID_SimAudioCapture, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&g_Engine.pVideoSource)),
              S_OK);
    SetDefaultColorSpace(&b, &h, &c, &s, &rc);
    EXPECT_EQ(rc, -1);
    // The audio source's only reference sits in the engine's field, so it is released before the
    // field is cleared for the second case, a missing source.
    g_Engine.pVideoSource->Release();
    g_Engine.pVideoSource = nullptr;
    SetDefaultColorSpace(&b, &h, &c, &s, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(b, 5);
    // The original source goes back into the engine so that teardown releases it; otherwise the
    // filter count in TearDown would not reach 0.
    g_Engine.pVideoSource = video;
    EXPECT_EQ(script_->colorCalls, 0);
}

// ---- The size of an AVI file's video ----------------------------------------------------

TEST(AviVideoSize, ComesFromTheMainHeaderOfAFileWithVideo)
{
    using dshow::testing::ClipPath;
    using dshow::testing::MakeClip;
    ASSERT_FALSE(MakeClip("-f lavfi -i testsrc=size=352x288:rate=25 -t 1 -c:v mjpeg", "video.avi").empty());
    ASSERT_FALSE(MakeClip("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -c:a pcm_s16le", "audio.avi").empty());
    std::ofstream(win32::DriveFolder('c') / "clips" / "notes.txt") << "not a movie\n";
    fs::path video = win32::DriveFolder('c') / "clips" / "video.avi";
    // In the usual AVI layout the main header, with its width and height, ends at byte 88. The
    // 200-byte copy therefore still contains the size, and yet the file has to be refused as
    // incomplete.
    std::vector<char> bytes(200);
    std::ifstream(video, std::ios::binary).read(bytes.data(), 200);
    std::ofstream(win32::DriveFolder('c') / "clips" / "cut.avi", std::ios::binary).write(bytes.data(), 200);

    struct Case {
        std::string name;
        LONG width, height, rc;
    };
    for (const Case& c : {Case{"video.avi", 352, 288, 1}, Case{"audio.avi", 0, 0, -1}, Case{"notes.txt", 0, 0, -1},
                          Case{"cut.avi", 0, 0, -1}, Case{"missing.avi", 0, 0, -1}}) {
        // Both sizes start at 7, so the failing cases also prove that the outputs are cleared to
        // 0.
        LONG width = 7, height = 7, rc = 0;
        GetAviVideoSize(ClipPath(c.name).c_str(), &width, &height, &rc);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(width, c.width) << c.name;
        EXPECT_EQ(height, c.height) << c.name;
    }
    // The refused files must not leave an open file object behind either.
    EXPECT_EQ(com::LiveObjects::Count("CAVIFile"), 0);
}

}  // namespace
