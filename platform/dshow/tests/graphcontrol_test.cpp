// The graph manager's application side: events posted to a notify window,
// state answers, and its interfaces that stand for filters it holds.
#include <gtest/gtest.h>

#include <vector>

#include "com/objbase.h"
#include "dshow/graph.h"
#include "dshow/graphcontrol.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/testfilters.h"
#include "test_graph.h"
#include "win32/clock.h"
#include "win32/message.h"
#include "win32/window.h"

namespace {

using com::ComPtr;
using dshow::testing::CTestSink;
using dshow::testing::CTestSource;
using dshow::testing::TestSinkConfig;
using dshow::testing::TestSourceConfig;
using dshow::testing::VideoType;

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
std::vector<Posted> g_posted;

LRESULT CALLBACK RecordPosted(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= WM_APP) {
        g_posted.push_back({message, wParam, lParam});
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND NoticeWindow()
{
    static bool registered = false;
    if (!registered) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = RecordPosted;
        wc.lpszClassName = "GraphNotices";
        RegisterClassA(&wc);
        registered = true;
    }
    g_posted.clear();
    return CreateWindowExA(0, "GraphNotices", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// The graph with the sink the filters post their events to.
struct Graph : dshow::test::TestGraph {
    Graph() { builder.As(IID_IMediaEventSink, &sink); }
    ComPtr<IMediaEventSink> sink;
};

constexpr UINT kNotice = WM_APP + 39;

// Each queued event posts the window's message with the instance value;
// the events themselves wait in the queue for GetEvent.
TEST(GraphEvents, EachEventPostsTheNotifyMessage)
{
    HWND window = NoticeWindow();
    Graph g;
    g.sink->Notify(EC_PAUSED, 0, 0);  // before any window: only queued
    ASSERT_EQ(g.events->SetNotifyWindow(reinterpret_cast<OAHWND>(window), kNotice, 77), S_OK);
    win32::DispatchPendingMessages();
    ASSERT_EQ(g_posted.size(), 1u) << "events already waiting are announced once";
    EXPECT_EQ(g_posted[0].message, kNotice);
    EXPECT_EQ(g_posted[0].wParam, 0u);
    EXPECT_EQ(g_posted[0].lParam, 77);

    g.sink->Notify(EC_ERRORABORT, E_FAIL, 0);
    g.sink->Notify(EC_USER, 1, 2);
    win32::DispatchPendingMessages();
    EXPECT_EQ(g_posted.size(), 3u);
    EXPECT_EQ(g.Events(), (std::vector<LONG>{EC_PAUSED, EC_ERRORABORT, EC_USER}));

    // No notices while switched off, nor after the window is taken away.
    LONG flags = -1;
    EXPECT_EQ(g.events->SetNotifyFlags(AM_MEDIAEVENT_NONOTIFY), S_OK);
    EXPECT_EQ(g.events->GetNotifyFlags(&flags), S_OK);
    EXPECT_EQ(flags, AM_MEDIAEVENT_NONOTIFY);
    EXPECT_EQ(g.events->SetNotifyFlags(2), E_INVALIDARG);
    g.sink->Notify(EC_USER, 0, 0);
    EXPECT_EQ(g.events->SetNotifyFlags(0), S_OK);
    ASSERT_EQ(g.events->SetNotifyWindow(0, 0, 0), S_OK);
    g.sink->Notify(EC_USER, 0, 0);
    win32::DispatchPendingMessages();
    EXPECT_EQ(g_posted.size(), 3u);
    EXPECT_EQ(g.Events().size(), 2u);
    DestroyWindow(window);
}

// Events that streaming threads raise reach a window of the application's
// thread as posted messages; EC_DEVICE_LOST keeps its device alive until
// the application frees the event.
TEST(GraphEvents, EventsFromStreamingThreadsArriveAsMessages)
{
    HWND window = NoticeWindow();
    Graph g;
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    c.frameCount = 2;
    auto source = CTestSource::Create(c);
    auto sink = CTestSink::Create();
    g.builder->AddFilter(source.Get(), u"Source");
    g.builder->AddFilter(sink.Get(), u"Sink");
    ASSERT_EQ(g.builder->Connect(source->OutputPin(), sink->InputPin()), S_OK);
    g.events->SetNotifyWindow(reinterpret_cast<OAHWND>(window), kNotice, 0);
    ASSERT_EQ(g.control->Run(), S_OK);
    MSG msg{};
    ASSERT_EQ(GetMessageA(&msg, window, kNotice, kNotice), TRUE) << "EC_COMPLETE announced";
    DispatchMessageA(&msg);
    EXPECT_EQ(g.Events(), (std::vector<LONG>{EC_COMPLETE}));

    {
        auto lost = CTestSink::Create();
        LONG_PTR device = reinterpret_cast<LONG_PTR>(static_cast<IUnknown*>(lost->Filter()));
        g.sink->Notify(EC_DEVICE_LOST, device, 0);
        lost.Reset();  // the queue still holds it
        LONG code;
        LONG_PTR p1, p2;
        ASSERT_EQ(g.events->GetEvent(&code, &p1, &p2, 0), S_OK);
        EXPECT_EQ(code, EC_DEVICE_LOST);
        IBaseFilter* filter = nullptr;
        EXPECT_EQ(reinterpret_cast<IUnknown*>(p1)->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
        filter->Release();
        g.events->FreeEventParams(code, p1, p2);
    }
    g.control->Stop();
    DestroyWindow(window);
}

// A graph with a live source is done with its pause at once: its renderers
// get nothing to cue before it runs.
TEST(GraphState, LiveSourceAnswersCannotCueAtOnce)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    Graph g;
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    c.live = true;
    TestSinkConfig syncSink;
    syncSink.sync = true;
    auto source = CTestSource::Create(c);
    auto sink = CTestSink::Create(syncSink);
    g.builder->AddFilter(source.Get(), u"Source");
    g.builder->AddFilter(sink.Get(), u"Sink");
    ASSERT_EQ(g.builder->Connect(source->OutputPin(), sink->InputPin()), S_OK);
    ASSERT_EQ(g.control->Pause(), S_OK);
    OAFilterState state = 0;
    EXPECT_EQ(g.control->GetState(INFINITE, &state), VFW_S_CANT_CUE) << "no wait for a cue that cannot come";
    EXPECT_EQ(state, State_Paused);
    g.control->Stop();
}

}  // namespace
