// StillTap as MediaPilot meets it: created by class id from its own library,
// connected between a source and a sink, grabbing frames on request while
// the streaming thread pushes them. Waits run on a manual clock.
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FilterCommon/testing/FilterGraph.h"
#include "StillTap/iStillTap.h"
#include "com/objbase.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "win32/clock.h"

namespace {

using namespace dshow::testing;
using namespace filters::testing;
using Bytes = std::vector<BYTE>;

// The manual clock, in force before the graph is made and until it is gone.
struct ManualTime {
    ManualTime() : scoped(clock) {}
    win32::ManualClock clock;
    win32::ScopedClock scoped;
};

// A graph of queued test source, StillTap and test sink on a manual clock.
class Tap : public ManualTime, public filters::testing::FilterGraph {
public:
    explicit Tap(const CMediaType& type, bool connectOutput = true, bool queued = true)
        : FilterGraph("StillTap", CLSID_StillTap, u"Image Graber", SourceOf(type, queued), {}, connectOutput)
    {
        EXPECT_EQ(filter.As(IID_IViewCrateStillTap, &tap), S_OK);
    }

    // One frame through the filter; waits until the sink has it.
    void Send(const Bytes& frame)
    {
        size_t before = sink->Count();
        source->Stream()->Push(frame);
        EXPECT_TRUE(sink->WaitForCount(before + 1));
    }

    // GrabFrame with its wait on another thread, while `meanwhile` runs here
    // once the grab is waiting; then the clock moves one round on.
    HRESULT GrabWaiting(BYTE* buffer, const std::function<void()>& meanwhile)
    {
        int waiting = clock.Waiters();
        HRESULT hr = E_UNEXPECTED;
        std::thread grabber([&] { hr = tap->GrabFrame(buffer, TRUE); });
        clock.WaitForWaiters(waiting + 1);
        meanwhile();
        clock.Advance(5);
        grabber.join();
        return hr;
    }

    com::ComPtr<IViewCrateStillTap> tap;
};

Bytes Numbered(size_t size, int seed)
{
    Bytes frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<BYTE>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
    return frame;
}

constexpr LONG kW = 352, kH = 288;
constexpr size_t kRgbSize = kW * kH * 3;  // 304128

// The next frame that passes is the one copied, with or without the wait,
// and the frames pass on unchanged.
TEST(StillTapFilter, GrabTakesTheNextFrameSent)
{
    Tap t(VideoType(MEDIASUBTYPE_RGB24, kW, kH, 24));
    ASSERT_EQ(t.outputHr, S_OK);
    int w = 0, h = 0, bits = 0, size = 0;
    ASSERT_EQ(t.tap->GetImageFormat(&w, &h, &bits), S_OK);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    EXPECT_EQ(bits, 24);
    ASSERT_EQ(t.tap->GetImageSize(&size), S_OK);
    EXPECT_EQ(size, 304128);
    ASSERT_EQ(t.control->Run(), S_OK);

    Bytes first = Numbered(kRgbSize, 1), second = Numbered(kRgbSize, 2), third = Numbered(kRgbSize, 3);
    t.Send(first);  // before any grab: copied nowhere
    Bytes grabbed(kRgbSize, 0xEE);
    EXPECT_EQ(t.GrabWaiting(grabbed.data(), [&] { t.Send(second); }), S_OK);
    EXPECT_TRUE(grabbed == second);
    EXPECT_TRUE(t.sink->Samples().back().data == second);

    // Without the wait the buffer stays armed for the next frame only.
    Bytes armed(kRgbSize, 0xEE);
    ASSERT_EQ(t.tap->GrabFrame(armed.data(), FALSE), S_OK);
    t.Send(third);
    t.Send(first);
    EXPECT_TRUE(armed == third);
}

// A grab that no frame answers says so; its buffer is zeroed, and no later
// frame writes into it.
TEST(StillTapFilter, GrabWithoutFrameTimesOutAfterAboutTwoAndAHalfSeconds)
{
    Tap t(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24));
    ASSERT_EQ(t.outputHr, S_OK);
    ASSERT_EQ(t.control->Run(), S_OK);
    Bytes buffer(16 * 8 * 3, 0xAB);
    t.clock.SetAutoAdvance(true);
    std::int64_t before = t.clock.NowMs();
    EXPECT_EQ(t.tap->GrabFrame(buffer.data(), TRUE), VFW_E_TIMEOUT);
    EXPECT_EQ(t.clock.NowMs() - before, 2500);
    t.clock.SetAutoAdvance(false);
    EXPECT_TRUE(buffer == Bytes(buffer.size(), 0));

    std::fill(buffer.begin(), buffer.end(), BYTE{0xCD});
    t.Send(Numbered(buffer.size(), 4));
    EXPECT_TRUE(buffer == Bytes(buffer.size(), 0xCD));
}

// A stop during the wait ends it with a failure; the buffer is left alone
// then and afterwards.
TEST(StillTapFilter, StopDuringTheWaitDisarmsTheGrab)
{
    Tap t(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24));
    ASSERT_EQ(t.outputHr, S_OK);
    ASSERT_EQ(t.control->Run(), S_OK);
    Bytes buffer(16 * 8 * 3, 0xCD);
    EXPECT_EQ(t.GrabWaiting(buffer.data(), [&] { EXPECT_EQ(t.control->Stop(), S_OK); }), VFW_E_NOT_RUNNING);
    EXPECT_TRUE(buffer == Bytes(buffer.size(), 0xCD));

    ASSERT_EQ(t.control->Run(), S_OK);
    t.Send(Numbered(buffer.size(), 5));
    EXPECT_TRUE(buffer == Bytes(buffer.size(), 0xCD));
}

// The application arms grabs as fast as it can while frames flood through:
// a grab holds one whole frame or, after its time-out, zeros, never parts
// of two frames or a frame over zeros (run under ThreadSanitizer and
// AddressSanitizer).
TEST(StillTapFilter, GrabsStayWholeWhileFramesFlood)
{
    constexpr size_t kSize = 16 * 8 * 3;
    Tap t(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24), true, false);
    ASSERT_EQ(t.outputHr, S_OK);
    ASSERT_EQ(t.control->Run(), S_OK);
    t.clock.SetAutoAdvance(true);
    // The source fills frame n with byte i = (n + i) & 0xFF.
    auto whole = [](const Bytes& b) {
        for (size_t i = 1; i < b.size(); ++i)
            if (b[i] != static_cast<BYTE>(b[0] + i)) return false;
        return true;
    };
    Bytes spare(kSize);
    int copied = 0;
    for (int round = 0; round < 2000; ++round) {
        if (round % 3 == 0) {
            // Armed without waiting, then replaced by the grab below.
            std::fill(spare.begin(), spare.end(), BYTE{0xCD});
            ASSERT_EQ(t.tap->GrabFrame(spare.data(), FALSE), S_OK);
        }
        Bytes buffer(kSize, 0xEE);
        HRESULT hr = t.tap->GrabFrame(buffer.data(), TRUE);
        if (hr == S_OK) {
            ++copied;
            ASSERT_TRUE(whole(buffer)) << round;
        } else {
            ASSERT_EQ(hr, VFW_E_TIMEOUT);
            ASSERT_TRUE(buffer == Bytes(kSize, 0)) << round;
        }
        if (round % 3 == 0) {
            ASSERT_TRUE(spare == Bytes(kSize, 0xCD) || whole(spare)) << round;
        }
    }
    EXPECT_GT(copied, 0);
}

// Nothing is armed unless the graph runs with both pins connected.
TEST(StillTapFilter, GrabIsRefusedUnlessConnectedAndRunning)
{
    Bytes buffer(16 * 8 * 3, 0xCD);
    {
        Tap t(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24));
        ASSERT_EQ(t.outputHr, S_OK);
        EXPECT_EQ(t.tap->GrabFrame(buffer.data(), FALSE), S_FALSE);  // stopped
        ASSERT_EQ(t.control->Pause(), S_OK);
        EXPECT_EQ(t.tap->GrabFrame(buffer.data(), TRUE), S_FALSE);  // paused
        ASSERT_EQ(t.control->Run(), S_OK);
        EXPECT_EQ(t.tap->GrabFrame(nullptr, FALSE), E_FAIL);
        t.Send(Numbered(buffer.size(), 6));
        EXPECT_TRUE(buffer == Bytes(buffer.size(), 0xCD));
    }
    {
        Tap t(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24), false);
        ASSERT_EQ(t.inputHr, S_OK);
        ASSERT_EQ(t.control->Run(), S_OK);
        EXPECT_EQ(t.tap->GrabFrame(buffer.data(), FALSE), S_FALSE);  // output free
    }
}

// A sample shorter than the picture is not read past: the grab waits for a
// whole frame.
TEST(StillTapFilter, ShortSampleIsNotTakenForAFrame)
{
    Tap t(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24));
    ASSERT_EQ(t.outputHr, S_OK);
    ASSERT_EQ(t.control->Run(), S_OK);
    Bytes buffer(16 * 8 * 3, 0xCD);
    ASSERT_EQ(t.tap->GrabFrame(buffer.data(), FALSE), S_OK);
    t.Send(Numbered(100, 7));
    EXPECT_TRUE(buffer == Bytes(buffer.size(), 0xCD));
    Bytes whole = Numbered(buffer.size(), 8);
    t.Send(whole);
    EXPECT_TRUE(buffer == whole);
}

// The picture size comes from the connected input: absolute height of a
// top-down frame, bits of the subtype, no row padding.
TEST(StillTapFilter, ImageFormatFollowsTheConnectedInput)
{
    struct Case {
        const char* name;
        CMediaType type;
        int width, height, bits, size;
    };
    std::vector<Case> cases = {
        {"top-down YUY2", VideoType(MEDIASUBTYPE_YUY2, kW, -kH, 16), 352, 288, 16, 352 * 288 * 2},
        {"RGB24 of odd width", VideoType(MEDIASUBTYPE_RGB24, 33, 2, 24), 33, 2, 24, 33 * 2 * 3},
        {"RGB565", VideoType(MEDIASUBTYPE_RGB565, 20, 10, 16), 20, 10, 16, 400},
        {"ARGB32", VideoType(MEDIASUBTYPE_ARGB32, 20, 10, 32), 20, 10, 32, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tap t(c.type);
        ASSERT_EQ(t.outputHr, S_OK);
        int w = 0, h = 0, bits = 0, size = 0;
        EXPECT_EQ(t.tap->GetImageFormat(&w, &h, &bits), S_OK);
        EXPECT_EQ(t.tap->GetImageSize(&size), S_OK);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(size, c.size);
        BITMAPINFOHEADER header{};
        EXPECT_EQ(t.tap->GetBitmapInfoHeader(&header), S_OK);
        const BITMAPINFOHEADER* expected = VideoBitmapHeader(c.type);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(std::memcmp(&header, expected, sizeof header), 0);
    }
}

// The six uncompressed subtypes with a video-info header pass; the output's
// check refuses other subtypes, the input's connection refuses other
// formats.
TEST(StillTapFilter, ConnectionAcceptsOnlyTheFramesItCanCopy)
{
    struct Case {
        const char* name;
        CMediaType type;
        bool inputAccepted, outputAccepted;
    };
    std::vector<Case> cases = {
        {"RGB32", VideoType(MEDIASUBTYPE_RGB32, 16, 8, 32), true, true},
        {"RGB24", VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24), true, true},
        {"RGB555", VideoType(MEDIASUBTYPE_RGB555, 16, 8, 16), true, true},
        {"RGB565", VideoType(MEDIASUBTYPE_RGB565, 16, 8, 16), true, true},
        {"ARGB32", VideoType(MEDIASUBTYPE_ARGB32, 16, 8, 32), true, true},
        {"YUY2", VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16), true, true},
        {"I420", VideoType(WMMEDIASUBTYPE_I420, 16, 8, 12), true, false},
        {"IYUV", VideoType(MEDIASUBTYPE_IYUV, 16, 8, 12), true, false},
        {"MJPG", VideoType(MEDIASUBTYPE_MJPG, 16, 8, 24), true, false},
        {"audio", PcmType(), false, false},
        {"RGB24 VideoInfo2", VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24, true), false, false},
        {"87-byte VideoInfo", WithFormatLength(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24), 87), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tap t(c.type);
        EXPECT_EQ(SUCCEEDED(t.inputHr), c.inputAccepted);
        EXPECT_EQ(t.outputHr == S_OK, c.outputAccepted);
    }
}

// Formats change only while the filter is stopped: a running StillTap
// refuses even the type it runs with.
TEST(StillTapFilter, RunningFilterRefusesEveryType)
{
    Tap t(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24));
    ASSERT_EQ(t.outputHr, S_OK);
    CMediaType same = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    EXPECT_EQ(t.Pin(PINDIR_OUTPUT)->QueryAccept(&same), S_OK);
    ASSERT_EQ(t.control->Run(), S_OK);
    EXPECT_EQ(t.Pin(PINDIR_OUTPUT)->QueryAccept(&same), S_FALSE);
}

TEST(StillTapFilter, GrabParamIsKeptOnceSet)
{
    Tap t(VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24));
    int value = 42;
    EXPECT_EQ(t.tap->GetGrabParam(&value), S_FALSE);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(t.tap->SetGrabParam(-7), S_OK);
    EXPECT_EQ(t.tap->GetGrabParam(&value), S_OK);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(t.tap->GetGrabParam(nullptr), E_POINTER);
}

TEST(StillTapFilter, IsRegisteredAsAFilterNobodyPicksByMerit)
{
    // Registered for any media type.
    ASSERT_NO_FATAL_FAILURE(ExpectRegistered("StillTap", CLSID_StillTap, u"Still Tap Filter", GUID_NULL, GUID_NULL));

    CoInitialize(nullptr);
    ExpectFilterObject(CLSID_StillTap, IID_IViewCrateStillTap, u"Input", u"Output");
    CoUninitialize();
}

}  // namespace
