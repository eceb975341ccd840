// Pins, transform filters and the graph manager, streaming on real threads.
#include <gtest/gtest.h>

#include "com/live.h"
#include "dshow/graph.h"
#include "dshow/refclock.h"
#include "dshow/testing/testfilters.h"
#include "dshow/testing/mediatypes.h"
#include "test_filters.h"
#include "test_graph.h"
#include "win32/clock.h"

namespace {

using namespace dshow::test;
using dshow::testing::VideoType;
using dshow::testing::CTestSink;
using dshow::testing::CTestSource;
using dshow::testing::ReceivedSample;
using dshow::testing::TestSinkConfig;
using dshow::testing::TestSourceConfig;

// In units of 100 ns: 400000 is 40 ms, or 25 frames a second.
constexpr REFERENCE_TIME kFrame = 400000;

using Graph = TestGraph;

// The source most tests share: 16 x 8 pixels at 3 bytes each, 384 bytes a frame. A positive count
// ends the stream after that many frames; with -1 it goes on for as long as the tests here need
// frames.
TestSourceConfig Rgb(LONGLONG frames = -1)
{
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    c.frameCount = frames;
    return c;
}

// The type a filter's pin is connected with. The pin must exist and be connected, since neither
// the lookup nor the result of ConnectionMediaType is checked; callers ask only after a successful
// Link.
CMediaType Connected(IBaseFilter* filter, PIN_DIRECTION dir)
{
    CMediaType mt;
    dshow::FindPinByDirection(filter, dir)->ConnectionMediaType(&mt);
    return mt;
}

// One buffer travels from source to sink through an in-place filter: a
// copy or a second allocator there would cost a frame copy per filter.
TEST(InPlace, SharesTheDownstreamAllocatorAndChangesDataWhereItLies)
{
    Graph g;
    auto source = CTestSource::Create(Rgb(3));
    auto filter = Make<CInverter>(std::vector<GUID>{MEDIASUBTYPE_RGB24});
    auto sink = CTestSink::Create();
    g.Add(source.Get(), u"Source");
    g.Add(filter.Get(), u"Inverter");
    g.Add(sink.Get(), u"Sink");
    // The input is linked first, because an in-place output has no types to offer until its input
    // is connected.
    ASSERT_EQ(g.Link(source.Get(), filter.Get()), S_OK);
    ASSERT_EQ(g.Link(filter.Get(), sink.Get()), S_OK);

    // Linking the output afterwards has to carry the sink's allocator back through the filter, so
    // that the source writes straight into the sink's buffers.
    EXPECT_EQ(source->Stream()->PeekAllocator(), sink->Allocator());
    EXPECT_EQ(filter->InputPin()->PeekAllocator(), sink->Allocator());
    EXPECT_EQ(filter->OutputPin()->PeekAllocator(), sink->Allocator());
    EXPECT_FALSE(filter->UsingDifferentAllocators());
    EXPECT_TRUE(Connected(filter.Get(), PINDIR_OUTPUT) == VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24));

    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream());
    std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 3u);
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k].data.size(), 384u);
        // Byte i of frame k leaves the source as k + i and arrives inverted: byte 5 of frame 2 is
        // 7, which becomes 0xF8.
        EXPECT_EQ(got[k].data[5], static_cast<BYTE>(~(k + 5))) << k;
        // Frames follow each other without a gap: frame 1 lasts from 400000 to 800000. The media
        // times count frames instead.
        EXPECT_EQ(got[k].start, static_cast<REFERENCE_TIME>(k) * kFrame);
        EXPECT_EQ(got[k].stop, static_cast<REFERENCE_TIME>(k + 1) * kFrame);
        EXPECT_EQ(got[k].mediaStart, static_cast<LONGLONG>(k));
        EXPECT_TRUE(got[k].syncPoint);
        // Only the first sample of the run is marked as a break in the stream.
        EXPECT_EQ(got[k].discontinuity, k == 0);
    }
    LONG code = 0;
    EXPECT_EQ(g.events->WaitForCompletion(INFINITE, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
}

// When the upstream buffers are read-only, a filter that changes data must
// work on copies in buffers of its own, never on the source's memory.
TEST(InPlace, CopiesIntoItsOwnBuffersWhenUpstreamIsReadOnly)
{
    // Both kinds of filter get the same read-only source: the one that modifies must put its own
    // allocator between the pins, the one that only reads may go on sharing.
    for (bool modifies : {true, false}) {
        SCOPED_TRACE(modifies ? "modifies" : "only reads");
        Graph g;
        TestSourceConfig c = Rgb(2);
        c.readOnlyAllocator = true;
        auto source = CTestSource::Create(c);
        auto filter = Make<CInverter>(std::vector<GUID>{MEDIASUBTYPE_RGB24}, modifies);
        auto sink = CTestSink::Create();
        g.Add(source.Get(), u"Source");
        g.Add(filter.Get(), u"Filter");
        g.Add(sink.Get(), u"Sink");
        ASSERT_EQ(g.Link(source.Get(), filter.Get()), S_OK);
        ASSERT_EQ(g.Link(filter.Get(), sink.Get()), S_OK);

        EXPECT_EQ(filter->UsingDifferentAllocators(), modifies);
        EXPECT_EQ(sink->Allocator() == source->Stream()->PeekAllocator(), !modifies);
        // Without the copy the sink receives the source's buffers and has to be told that it may
        // not write to them; with the copy it gets writable ones.
        EXPECT_EQ(sink->ReadOnly(), !modifies);

        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_TRUE(sink->WaitForEndOfStream());
        std::vector<ReceivedSample> got = sink->Samples();
        ASSERT_EQ(got.size(), 2u);
        // Byte 7 of frame 1 is 1 + 7 = 8, or 0xF7 once inverted.
        BYTE expected = modifies ? static_cast<BYTE>(~(1 + 7)) : static_cast<BYTE>(1 + 7);
        EXPECT_EQ(got[1].data[7], expected);
        // A copied sample has to take over the time stamps and media times along with the data;
        // frame 1 spans media times 1 to 2.
        EXPECT_EQ(got[1].start, kFrame);
        EXPECT_EQ(got[1].mediaStop, 2);
    }
}

// The output connects with a type the input does not have yet: the input is
// connected again with it, so both sides carry the same type.
TEST(InPlace, ReconnectsTheInputWithTheTypeDownstreamTook)
{
    Graph g;
    TestSourceConfig c = Rgb();
    // Offered besides RGB24, so the source can still agree when the filter comes back with YUY2.
    c.extraTypes.push_back(VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16));
    auto source = CTestSource::Create(c);
    auto filter = Make<CInverter>(std::vector<GUID>{MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2});
    TestSinkConfig sc;
    // Refusing everything but YUY2 forces the second link away from the type the first one settled
    // on.
    sc.accept = [](const CMediaType& mt) { return *mt.Subtype() == MEDIASUBTYPE_YUY2 ? S_OK : S_FALSE; };
    auto sink = CTestSink::Create(sc);
    g.Add(source.Get(), u"Source");
    g.Add(filter.Get(), u"Filter");
    g.Add(sink.Get(), u"Sink");
    ASSERT_EQ(g.Link(source.Get(), filter.Get()), S_OK);
    // With nothing downstream yet, the first link settles on RGB24.
    EXPECT_EQ(*Connected(filter.Get(), PINDIR_INPUT).Subtype(), MEDIASUBTYPE_RGB24);
    ASSERT_EQ(g.Link(filter.Get(), sink.Get()), S_OK);
    // Linking the output has changed the input side too. An in-place filter passes the same buffer
    // on, so its two pins cannot carry different types.
    EXPECT_EQ(*Connected(filter.Get(), PINDIR_INPUT).Subtype(), MEDIASUBTYPE_YUY2);
    EXPECT_EQ(*Connected(filter.Get(), PINDIR_OUTPUT).Subtype(), MEDIASUBTYPE_YUY2);
    EXPECT_EQ(*Connected(source.Get(), PINDIR_OUTPUT).Subtype(), MEDIASUBTYPE_YUY2);
    // The reconnection has to settle the allocator again as well, or the filter would be left
    // copying.
    EXPECT_EQ(sink->Allocator(), source->Stream()->PeekAllocator());
}

TEST(Connection, RefusalsSayWhy)
{
    Graph g;
    auto source = CTestSource::Create(Rgb());
    auto yuvOnly = Make<CInverter>(std::vector<GUID>{MEDIASUBTYPE_YUY2});
    auto rgb = Make<CInverter>(std::vector<GUID>{MEDIASUBTYPE_RGB24});
    auto sink = CTestSink::Create();
    // Left out of the graph on purpose, for the VFW_E_NOT_IN_GRAPH case below.
    auto stranger = CTestSink::Create();
    g.Add(source.Get(), u"Source");
    g.Add(yuvOnly.Get(), u"YUV");
    g.Add(rgb.Get(), u"RGB");
    g.Add(sink.Get(), u"Sink");

    // The source offers RGB24 and this filter takes YUY2 alone, so no type is left to try.
    EXPECT_EQ(g.Link(source.Get(), yuvOnly.Get()), VFW_E_TYPE_NOT_ACCEPTED);
    // A failed attempt must leave the pin free; otherwise later links would report it as already
    // connected.
    EXPECT_FALSE(yuvOnly->InputPin()->IsConnected());
    // An in-place output connects only after its input: before, it offers
    // no types, and a type given to it is refused outright.
    com::ComPtr<IPin> out1 = dshow::FindPinByDirection(rgb.Get(), PINDIR_OUTPUT);
    com::ComPtr<IPin> in1 = dshow::FindPinByDirection(rgb.Get(), PINDIR_INPUT);
    com::ComPtr<IPin> in2 = dshow::FindPinByDirection(sink.Get(), PINDIR_INPUT);
    EXPECT_EQ(g.Link(rgb.Get(), sink.Get()), VFW_E_NO_ACCEPTABLE_TYPES);
    CMediaType rgbType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    EXPECT_EQ(g.builder->ConnectDirect(out1.Get(), in2.Get(), &rgbType), E_UNEXPECTED);
    EXPECT_FALSE(sink->InputPin() == nullptr);
    com::ComPtr<IPin> peer;
    // Neither refused attempt may leave the sink's pin half connected.
    EXPECT_EQ(in2->ConnectedTo(peer.Put()), VFW_E_NOT_CONNECTED);
    // Two inputs: the direction is checked although no type was given.
    EXPECT_EQ(g.builder->ConnectDirect(in1.Get(), in2.Get(), nullptr), VFW_E_INVALID_DIRECTION);
    EXPECT_EQ(g.Link(source.Get(), stranger.Get()), VFW_E_NOT_IN_GRAPH);

    ASSERT_EQ(g.Link(source.Get(), rgb.Get()), S_OK);
    EXPECT_EQ(g.Link(source.Get(), yuvOnly.Get()), VFW_E_ALREADY_CONNECTED);
    ASSERT_EQ(g.Link(rgb.Get(), sink.Get()), S_OK);
    ASSERT_EQ(g.control->Pause(), S_OK);
    EXPECT_EQ(in2->Disconnect(), VFW_E_NOT_STOPPED);
    // The same link gave VFW_E_ALREADY_CONNECTED while stopped. In a paused graph the state is
    // checked first, so the answer changes.
    EXPECT_EQ(g.Link(source.Get(), yuvOnly.Get()), VFW_E_NOT_STOPPED);
    ASSERT_EQ(g.control->Stop(), S_OK);
    EXPECT_EQ(in2->Disconnect(), S_OK);
    // Disconnecting a free pin is no error; S_FALSE says there was nothing to do.
    EXPECT_EQ(in2->Disconnect(), S_FALSE);
}

// A dropped frame is not delivered, the next delivered one says the stream
// jumped, and the graph hears once per run that quality changed.
TEST(Transform, DroppedFramesMarkTheNextAndNotifyOnce)
{
    Graph g;
    auto source = CTestSource::Create(Rgb(5));
    auto copy = Make<CCopyTransform>();
    // Set before Run, since the streaming thread calls it for each frame. Of frames 0 to 4 it
    // drops 1 and 3.
    copy->drop = [](LONGLONG i) { return i == 1 || i == 3; };
    auto sink = CTestSink::Create();
    g.Add(source.Get(), u"Source");
    g.Add(copy.Get(), u"Copy");
    g.Add(sink.Get(), u"Sink");
    ASSERT_EQ(g.Link(source.Get(), copy.Get()), S_OK);
    ASSERT_EQ(g.Link(copy.Get(), sink.Get()), S_OK);
    // A copying transform has one allocator on each side, unlike the in-place filter.
    EXPECT_NE(sink->Allocator(), source->Stream()->PeekAllocator());

    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream());
    std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 3u);
    const LONGLONG kept[] = {0, 2, 4};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(got[k].start, kept[k] * kFrame);
        EXPECT_EQ(got[k].mediaStart, kept[k]);
        // Byte 0 of frame k leaves the source as k and the transform adds one, so frame 2 shows 3.
        EXPECT_EQ(got[k].data[0], static_cast<BYTE>(kept[k] + 1));
        // Expected on all three samples: frame 0 starts the stream, and frames 2 and 4 each follow
        // a dropped one.
        EXPECT_EQ(got[k].discontinuity, k != 0 || kept[k] == 0) << k;
    }
    LONG code = 0;
    ASSERT_EQ(g.events->WaitForCompletion(INFINITE, &code), S_OK);
    std::vector<LONG> events = g.Events();
    // Two frames were dropped, yet the graph hears of it once.
    EXPECT_EQ(std::count(events.begin(), events.end(), EC_QUALITY_CHANGE), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), EC_COMPLETE), 1);
}

// Without quality messages a video transform passes every frame; a message
// saying the renderer is three frames late makes it skip two.
TEST(VideoTransform, SkipsOnlyWhenDownstreamReportsLateness)
{
    Graph g;
    TestSourceConfig c = Rgb();
    // A queued source delivers only what the test pushes, so the quality message falls exactly
    // between frames 2 and 3.
    c.queued = true;
    auto source = CTestSource::Create(c);
    auto video = Make<CVideoCopy>();
    auto sink = CTestSink::Create();
    g.Add(source.Get(), u"Source");
    g.Add(video.Get(), u"Video");
    g.Add(sink.Get(), u"Sink");
    ASSERT_EQ(g.Link(source.Get(), video.Get()), S_OK);
    ASSERT_EQ(g.Link(video.Get(), sink.Get()), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);

    std::vector<BYTE> frame(384, 0);
    for (int i = 0; i < 3; ++i) source->Stream()->Push(frame);
    ASSERT_TRUE(sink->WaitForCount(3));

    // Type, proportion, lateness and time stamp: 120 ms late, reported for the frame at 80 ms. The
    // proportion of 1000 asks for no change of rate.
    Quality late{Famine, 1000, 3 * kFrame, 2 * kFrame};
    EXPECT_EQ(sink->SendQuality(late), S_OK);
    EXPECT_EQ(video->Lateness(), 3 * kFrame);
    for (int i = 0; i < 3; ++i) source->Stream()->Push(frame);
    // Frames 3 to 5 have to be through the transform before the samples are counted. Waiting for
    // the sink alone could miss a frame that should have been skipped but arrives late.
    ASSERT_TRUE(source->Stream()->WaitDelivered(6, std::chrono::seconds(10)));
    ASSERT_TRUE(sink->WaitForCount(4));
    std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 4u);
    // Frames 3 and 4 were skipped; frame 5 comes through and is marked, because the stream jumped
    // from 2 to 5.
    EXPECT_EQ(got[3].mediaStart, 5);
    EXPECT_TRUE(got[3].discontinuity);

    // Negative lateness means early, here by one frame, so the next frame must pass.
    Quality onTime{Flood, 1000, -kFrame, 6 * kFrame};
    sink->SendQuality(onTime);
    source->Stream()->Push(frame);
    ASSERT_TRUE(sink->WaitForCount(5));
    EXPECT_EQ(sink->Samples()[4].mediaStart, 6);
}

// The test plays the upstream pin and calls the filter's input itself. The source is queued and
// nothing is pushed, so no sample or end of stream of its own gets in between.
TEST(Transform, FlushAndEndOfStreamPassThrough)
{
    Graph g;
    TestSourceConfig c = Rgb();
    c.queued = true;
    auto source = CTestSource::Create(c);
    auto filter = Make<CInverter>(std::vector<GUID>{MEDIASUBTYPE_RGB24});
    auto sink = CTestSink::Create();
    g.Add(source.Get(), u"Source");
    g.Add(filter.Get(), u"Filter");
    g.Add(sink.Get(), u"Sink");
    ASSERT_EQ(g.Link(source.Get(), filter.Get()), S_OK);
    ASSERT_EQ(g.Link(filter.Get(), sink.Get()), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);

    com::ComPtr<IPin> in = dshow::FindPinByDirection(filter.Get(), PINDIR_INPUT);
    ASSERT_EQ(in->BeginFlush(), S_OK);
    // Checked without waiting: the flush has to reach the sink before BeginFlush returns.
    EXPECT_EQ(sink->Flushes(), 1);
    // The flush is ended first, because a pin that is still flushing does not pass on the end of
    // the stream.
    ASSERT_EQ(in->EndFlush(), S_OK);
    ASSERT_EQ(in->EndOfStream(), S_OK);
    EXPECT_EQ(sink->EndOfStreams(), 1);
    LONG code = 0;
    // The end of the stream has travelled on from the renderer to the graph's events.
    EXPECT_EQ(g.events->WaitForCompletion(INFINITE, &code), S_OK);
}

TEST(GraphManager, NamesFiltersUniquelyAndRemovesThemDisconnected)
{
    Graph g;
    auto source = CTestSource::Create(Rgb());
    auto a = Make<CInverter>(std::vector<GUID>{MEDIASUBTYPE_RGB24});
    auto b = Make<CInverter>(std::vector<GUID>{MEDIASUBTYPE_RGB24});
    EXPECT_EQ(g.builder->AddFilter(source.Get(), u"Video Campture"), S_OK);
    EXPECT_EQ(g.builder->AddFilter(a.Get(), u"Text Overlay"), S_OK);
    // A success code: the filter is added, but under a name the graph made unique.
    EXPECT_EQ(g.builder->AddFilter(b.Get(), u"Text Overlay"), VFW_S_DUPLICATE_NAME);
    // The same filter a second time is refused, whatever the name.
    EXPECT_EQ(g.builder->AddFilter(b.Get(), u"Again"), E_INVALIDARG);

    FILTER_INFO info{};
    ASSERT_EQ(b->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"Text Overlay 0001");
    // QueryFilterInfo adds a reference to the graph for the caller, and leaving it would keep the
    // graph alive.
    info.pGraph->Release();

    com::ComPtr<IBaseFilter> found;
    ASSERT_EQ(g.builder->FindFilterByName(u"Text Overlay", found.Put()), S_OK);
    // The first filter keeps the plain name; only the second was renamed.
    EXPECT_EQ(found.Get(), static_cast<IBaseFilter*>(a.Get()));
    // Names are compared with regard to case.
    EXPECT_EQ(g.builder->FindFilterByName(u"text overlay", found.Put()), VFW_E_NOT_FOUND);

    ASSERT_EQ(g.Link(source.Get(), a.Get()), S_OK);
    ASSERT_EQ(g.builder->RemoveFilter(a.Get()), S_OK);
    // Removal has to disconnect both ends, or the source would keep a connection to a filter that
    // has left the graph.
    EXPECT_FALSE(source->Stream()->IsConnected());
    EXPECT_EQ(a->GetFilterGraph(), nullptr);
    EXPECT_EQ(g.builder->RemoveFilter(a.Get()), VFW_E_NOT_FOUND);

    com::ComPtr<IEnumFilters> list;
    ASSERT_EQ(g.builder->EnumFilters(list.Put()), S_OK);
    IBaseFilter* filters[4] = {};
    ULONG n = 0;
    // Room for four, but the source and the second inverter are all that is left, so the count
    // tells how many entries were filled.
    list->Next(4, filters, &n);
    EXPECT_EQ(n, 2u);
    // Each pointer came with a reference of its own.
    for (ULONG i = 0; i < n; ++i) filters[i]->Release();
}

// Under a manual clock nothing moves until the test moves time: a live
// source delivers frame k at stream time k * 40 ms, and a renderer takes it
// no earlier.
TEST(GraphManager, LiveStreamFollowsTheClock)
{
    // The clock stands outside the inner block so that the graph and its threads are gone before
    // it is.
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    {
        Graph g;
        TestSourceConfig c = Rgb();
        c.live = true;
        auto source = CTestSource::Create(c);
        TestSinkConfig sc;
        sc.sync = true;
        auto sink = CTestSink::Create(sc);
        g.Add(source.Get(), u"Source");
        g.Add(sink.Get(), u"Sink");
        ASSERT_EQ(g.Link(source.Get(), sink.Get()), S_OK);

        ASSERT_EQ(g.control->Run(), S_OK);
        com::ComPtr<IReferenceClock> refClock;
        ASSERT_EQ(sink->GetSyncSource(refClock.Put()), S_OK);
        ASSERT_TRUE(refClock);
        // Run sets the start 10 ms ahead of the clock, so stream time 0 comes only after the first
        // advance.
        EXPECT_EQ(sink->StartTime(), 10 * MILLISECONDS);
        EXPECT_EQ(sink->Count(), 0u);

        clock.Advance(10);  // stream time 0: frame 0
        ASSERT_TRUE(sink->WaitForCount(1));
        // Stream time 39 ms, one short of frame 1.
        clock.Advance(39);
        EXPECT_EQ(sink->Count(), 1u);
        clock.Advance(1);  // 40 ms: frame 1
        ASSERT_TRUE(sink->WaitForCount(2));
        // From 40 to 120 ms: frames 2 and 3 fall due, at 80 and 120 ms.
        clock.Advance(80);
        ASSERT_TRUE(sink->WaitForCount(4));
        std::vector<ReceivedSample> got = sink->Samples();
        ASSERT_EQ(got.size(), 4u);
        for (size_t k = 0; k < got.size(); ++k) EXPECT_GE(got[k].streamTimeAtRender, got[k].start) << k;

        // A pause holds the stream time still; the run goes on from there.
        ASSERT_EQ(g.control->Pause(), S_OK);
        clock.Advance(500);
        ASSERT_EQ(g.control->Run(), S_OK);
        // The clock had reached 130 ms at stream time 120. The pause takes it to 630, and the new
        // run begins 10 ms later, at 640; 640 - 120 = 520 keeps the stream time where it stopped.
        EXPECT_EQ(sink->StartTime(), (10 + 500 + 10) * MILLISECONDS);
        // The first 10 ms reach the new start at stream time 120 ms, the next 40 bring frame 4 at
        // 160 ms.
        clock.Advance(10 + 40);
        ASSERT_TRUE(sink->WaitForCount(5));
        got = sink->Samples();
        EXPECT_EQ(got[4].start, 4 * kFrame);
        ASSERT_EQ(g.control->Stop(), S_OK);
    }
}

TEST(GraphManager, CompletionWaitsForRunAndForEveryRenderer)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    // The test's own thread sits in the waits below and cannot move the clock meanwhile, so the
    // clock has to advance by itself.
    clock.SetAutoAdvance(true);
    Graph g;
    // One frame against two, so the streams differ in length and completion has to wait for both.
    auto first = CTestSource::Create(Rgb(1));
    auto second = CTestSource::Create(Rgb(2));
    auto sink1 = CTestSink::Create();
    auto sink2 = CTestSink::Create();
    g.Add(first.Get(), u"A");
    g.Add(second.Get(), u"B");
    g.Add(sink1.Get(), u"Sink A");
    g.Add(sink2.Get(), u"Sink B");
    ASSERT_EQ(g.Link(first.Get(), sink1.Get()), S_OK);
    ASSERT_EQ(g.Link(second.Get(), sink2.Get()), S_OK);

    LONG code = 0;
    // A stopped graph cannot complete, so the call is refused at once instead of waiting.
    EXPECT_EQ(g.events->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);
    ASSERT_EQ(g.control->Pause(), S_OK);
    // These sinks take the whole stream while paused, so both ends are reached before the graph
    // runs.
    ASSERT_TRUE(sink1->WaitForEndOfStream());
    ASSERT_TRUE(sink2->WaitForEndOfStream());
    EXPECT_TRUE(g.Events().empty());  // renderers report completion only while running

    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_EQ(g.events->WaitForCompletion(INFINITE, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    std::vector<LONG> events = g.Events();
    // Two renderers finished, but the application gets one event. WaitForCompletion has left it in
    // the queue to be read here.
    EXPECT_EQ(events, std::vector<LONG>{EC_COMPLETE});

    // An empty queue answers after the time-out, on the clock.
    LONG ev;
    LONG_PTR p1, p2;
    EXPECT_EQ(g.events->GetEvent(&ev, &p1, &p2, 0), E_ABORT);
    EXPECT_EQ(g.events->GetEvent(&ev, &p1, &p2, 250), E_ABORT);
}

// EC_DEVICE_LOST carries the device: the queue keeps it alive until the
// application frees the event's parameters.
TEST(GraphManager, EventParametersHoldTheirObjectsUntilFreed)
{
    Graph g;
    auto device = CTestSink::Create();
    com::ComPtr<IMediaEventSink> sinkSide;
    ASSERT_EQ(g.builder.As(IID_IMediaEventSink, &sinkSide), S_OK);
    IUnknown* unknown = static_cast<IBaseFilter*>(device.Get());
    // AddRef returns the new count, so one less is the count before the call; the Release then
    // undoes the probe.
    ULONG before = unknown->AddRef() - 1;
    unknown->Release();
    sinkSide->Notify(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(unknown), 0);
    // Exactly one reference more, held by the queued event.
    EXPECT_EQ(unknown->AddRef() - 1, before + 1);
    unknown->Release();
    EXPECT_EQ(g.Events(), std::vector<LONG>{EC_DEVICE_LOST});  // frees the parameters
    EXPECT_EQ(unknown->AddRef() - 1, before);
    unknown->Release();
}

// A teardown that forgets a reference leaves objects behind; the counters
// show every one.
TEST(GraphManager, TeardownReleasesEverything)
{
    {
        Graph g;
        auto source = CTestSource::Create(Rgb());
        auto filter = Make<CInverter>(std::vector<GUID>{MEDIASUBTYPE_RGB24});
        auto copy = Make<CCopyTransform>();
        auto sink = CTestSink::Create();
        g.Add(source.Get(), u"Source");
        g.Add(filter.Get(), u"Filter");
        g.Add(copy.Get(), u"Copy");
        g.Add(sink.Get(), u"Sink");
        ASSERT_EQ(g.Link(source.Get(), filter.Get()), S_OK);
        ASSERT_EQ(g.Link(filter.Get(), copy.Get()), S_OK);
        ASSERT_EQ(g.Link(copy.Get(), sink.Get()), S_OK);
        ASSERT_EQ(g.control->Run(), S_OK);
        // Ten frames show that samples really flow. The test does not stop the graph itself, so
        // teardown begins from a running graph.
        ASSERT_TRUE(sink->WaitForCount(10));
        // Proves that the counters count; otherwise the zeros below would say nothing.
        EXPECT_GT(com::LiveObjects::Count("CBaseFilter"), 0);
    }
    // Checked after the block has closed, when the graph, filters and pointers are gone. The
    // report names what is still alive.
    for (const char* name : {"CBaseFilter", "CBasePin", "CMemAllocator", "CMediaSample", "CFilterGraph",
                             "CSystemClock", "CEnumPins", "CEnumMediaTypes", "CEnumFilters"})
        EXPECT_EQ(com::LiveObjects::Count(name), 0) << name << "\n" << com::LiveObjects::Report();
}

TEST(ReferenceClock, AdvisesFireWhenTheClockGetsThere)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    HRESULT hr = S_OK;
    com::ComPtr<IReferenceClock> ref;
    // The object starts without a reference. The extra one taken here holds it during the query
    // and is then given back, which leaves ref as the only owner; object stays usable for as long
    // as ref does.
    CUnknown* object = CSystemClock::CreateInstance(nullptr, &hr);
    object->NonDelegatingAddRef();
    object->NonDelegatingQueryInterface(IID_IReferenceClock, ref.PutVoid());
    object->NonDelegatingRelease();

    REFERENCE_TIME now = 0;
    ref->GetTime(&now);
    CAMEvent once, periodic;
    DWORD_PTR c1 = 0, c2 = 0;
    // Fires once, at base plus offset: 25 ms from now.
    ASSERT_EQ(ref->AdviseTime(now, 25 * MILLISECONDS, reinterpret_cast<HEVENT>(once.Handle()), &c1), S_OK);
    // First due after 10 ms, then every 10 ms: 20, 30 and so on.
    ASSERT_EQ(ref->AdvisePeriodic(now + 10 * MILLISECONDS, 10 * MILLISECONDS,
                                  reinterpret_cast<HSEMAPHORE>(periodic.Handle()), &c2),
              S_OK);
    // A due time of zero is refused.
    EXPECT_EQ(ref->AdviseTime(0, 0, reinterpret_cast<HEVENT>(once.Handle()), &c1), E_INVALIDARG);
    // The clock's thread waits for the next due time again once it has
    // signalled everything that was due.
    auto settled = [&] { clock.WaitForWaiters(1); };

    // Without this wait the clock could be advanced before its thread is waiting for the advises
    // at all.
    settled();
    // At 24 ms the periodic advise has passed 10 and 20, while the single one is still 1 ms away.
    clock.Advance(24);
    settled();
    EXPECT_FALSE(once.Check());
    // Check also takes the signal, so the next check sees only what fires after this one.
    EXPECT_TRUE(periodic.Check());
    clock.Advance(1);
    settled();
    EXPECT_TRUE(once.Check());
    // At 25 ms nothing periodic is due; the next time is 30.
    EXPECT_FALSE(periodic.Check());
    // 35 ms, past the periodic time at 30.
    clock.Advance(10);
    settled();
    EXPECT_TRUE(periodic.Check());
    EXPECT_EQ(ref->Unadvise(c2), S_OK);
    // The cookie is already gone: S_FALSE, not an error.
    EXPECT_EQ(ref->Unadvise(c2), S_FALSE);
    // Takes the clock to 85 ms, past the times from 40 to 80 at which the cancelled advise would
    // have fired.
    clock.Advance(50);
    settled();
    EXPECT_FALSE(periodic.Check());
    // The single advise left the list when it fired, the periodic one through Unadvise.
    EXPECT_EQ(static_cast<CSystemClock*>(object)->PendingAdvises(), 0u);

    REFERENCE_TIME later = 0;
    ref->GetTime(&later);
    // 24 + 1 + 10 + 50 = 85: the reference clock follows the manual clock exactly.
    EXPECT_EQ(later - now, 85 * MILLISECONDS);
}

}  // namespace
