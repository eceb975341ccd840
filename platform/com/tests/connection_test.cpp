// Connection points: advise, unadvise, firing events to sinks, and sinks
// that change the connections while an event is being fired.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/connection.h"
#include "com/live.h"

namespace {

// The two ids differ only in their last byte. Source offers a connection point for the first one
// only; the second stands for an event interface it does not have, so connecting to it must be
// refused.
DEFINE_GUID(DIID_TestEvents, 0x3E6F1B44, 0x72AA, 0x4F0B, 0xB1, 0x2C, 0x55, 0x0E, 0x9D, 0x61, 0x7A, 0x01);
DEFINE_GUID(DIID_OtherEvents, 0x3E6F1B44, 0x72AA, 0x4F0B, 0xB1, 0x2C, 0x55, 0x0E, 0x9D, 0x61, 0x7A, 0x02);

// An object with one event interface, as the capture control has.
class Source final : public CUnknown, public com::ConnectionPointContainer {
public:
    // The constructor body runs after the members are initialised, so events is already built when
    // its address goes to the container. Without this registration FindConnectionPoint and
    // EnumConnectionPoints would have nothing to return.
    Source() : CUnknown("EventSource", nullptr) { AddConnectionPoint(&events); }
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // The cast picks the base whose vtable the caller expects, since this class has several.
        // Every other id, IUnknown included, is left to CUnknown.
        if (riid == IID_IConnectionPointContainer)
            return GetInterface(static_cast<IConnectionPointContainer*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // The point is a member and shares the storage of the Source, so a client that holds only the
    // point has to keep the whole object alive.
    com::ConnectionPoint events{*this, DIID_TestEvents};
};

// OnEnumVideoDevice-shaped event: (BSTR name, long* guid, long guidSize).
constexpr DISPID kEnumDevice = 1;

// Holds copies of the arguments. The BSTR and the bytes behind the long* belong to the caller and
// cannot be relied on once the event call has returned.
struct Received {
    std::string name;
    std::vector<BYTE> guid;
    LONG size = 0;
};

// Returns a sink with one reference that the caller must release. The log is captured as a raw
// pointer, so the vector has to outlive the last event the sink can receive.
IDispatch* MakeSink(std::vector<Received>* log, std::function<void()> during = {})
{
    IDispatch* sink = nullptr;
    com::DispatchTable table{
        {kEnumDevice, u"OnEnumVideoDevice", {VT_BSTR, VT_I4 | VT_BYREF, VT_I4}, [log, during](com::DispatchCall& c) {
             Received r;
             r.name = com::BstrToUtf8(c.Bstr(0));
             // The long* does not point at a single long but at the first byte of a GUID. The
             // third argument gives the length in bytes, 16 for FireEnum, and decides how much is
             // copied.
             auto* bytes = reinterpret_cast<const BYTE*>(c.I4Ref(1));
             r.size = c.I4(2);
             r.guid.assign(bytes, bytes + r.size);
             log->push_back(r);
             // Runs after the event is logged, so a callback that drops this very sink still
             // leaves a record of the call. An empty function tests false, and sinks made without
             // a callback skip this.
             if (during) during();
             return S_OK;
         }}};
    // An ASSERT macro returns without a value and would not compile in a function that returns a
    // pointer, so a failure is only recorded here.
    EXPECT_EQ(com::EventSink::Create(DIID_TestEvents, std::move(table), &sink), S_OK);
    return sink;
}

GUID DeviceId() { return {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}}; }

size_t FireEnum(Source* source, const char16_t* name)
{
    GUID id = DeviceId();
    // The GUID lives on this stack frame, which is enough only because Fire calls the sinks before
    // it returns. The result is the number of sinks called.
    return source->events.Fire(kEnumDevice, {name, reinterpret_cast<LONG*>(&id), LONG(16)});
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        source = new Source;
        // A new object starts with a count of zero, so this takes the fixture's own reference,
        // which TearDown gives back.
        source->NonDelegatingAddRef();
    }
    void TearDown() override
    {
        // Tests that end the source themselves set the pointer to null, which keeps it from being
        // released twice.
        if (source) source->Release();
        // The total covers sinks and helper objects as well as the source, so one forgotten
        // Release anywhere in a test fails here.
        EXPECT_EQ(com::LiveObjects::Total(), 0) << com::LiveObjects::Report();
    }
    Source* source = nullptr;
};

// Guards delivery: every advised sink gets each event synchronously, in
// advise order, with the arguments as fired (the GUID behind the long*).
TEST_F(ConnectionTest, AdviseFireUnadvise)
{
    std::vector<Received> first, second;
    IDispatch* a = MakeSink(&first);
    IDispatch* b = MakeSink(&second);
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(com::Advise(source->GetOwner(), DIID_TestEvents, a, &ca), S_OK);
    ASSERT_EQ(com::Advise(source->GetOwner(), DIID_TestEvents, b, &cb), S_OK);
    // A zero cookie is what a refused Advise leaves behind, so a real connection must not get one.
    EXPECT_NE(ca, 0u);
    EXPECT_NE(ca, cb);

    EXPECT_EQ(FireEnum(source, u"usbqn740 Wireless Camera"), 2u);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].name, "usbqn740 Wireless Camera");
    EXPECT_EQ(first[0].size, 16);
    GUID id = DeviceId();
    EXPECT_EQ(first[0].guid, std::vector<BYTE>(reinterpret_cast<BYTE*>(&id), reinterpret_cast<BYTE*>(&id) + 16));

    ASSERT_EQ(com::Unadvise(source->GetOwner(), DIID_TestEvents, ca), S_OK);
    // A cookie is good for one Unadvise; using it again is an error and does not touch the
    // connection that remains.
    EXPECT_EQ(com::Unadvise(source->GetOwner(), DIID_TestEvents, ca), CONNECT_E_NOCONNECTION);
    // Only b is still connected, so the count falls to 1, the first log stays at one entry and the
    // second grows to two.
    EXPECT_EQ(FireEnum(source, u"Wireless Camera"), 1u);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 2u);

    // The sink itself is fine; the call fails because the source has no point for this interface.
    EXPECT_EQ(com::Advise(source->GetOwner(), DIID_OtherEvents, a, &ca), CONNECT_E_NOCONNECTION);
    a->Release();
    b->Release();
    // The unadvised sink died with the test's own Release. The other is still connected, and the
    // source's reference keeps it alive until the source goes.
    EXPECT_EQ(com::LiveObjects::Count("EventSink"), 1) << "the source still holds the advised sink";
    source->Release();
    source = nullptr;
}

// A plain CUnknown answers a query for IUnknown but not for the event interface, so the point has
// nothing it could fire at.
TEST_F(ConnectionTest, ASinkWithoutTheEventInterfaceCannotConnect)
{
    auto* plain = new CUnknown("PlainObject", nullptr);
    plain->NonDelegatingAddRef();
    IConnectionPoint* point = nullptr;
    IConnectionPointContainer* container = source;
    ASSERT_EQ(container->FindConnectionPoint(DIID_TestEvents, &point), S_OK);
    // Starts at a value other than zero, so the zero found afterwards must have been written by
    // the refused Advise.
    DWORD cookie = 99;
    IUnknown* plainUnknown = nullptr;
    plain->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&plainUnknown));
    EXPECT_EQ(point->Advise(plainUnknown, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    // Two references are held, one from the query and one taken after creation. Both go back, and
    // the refused Advise must not have kept a third.
    plainUnknown->Release();
    plain->NonDelegatingRelease();
    point->Release();
}

// Guards use-after-free and skipped or doubled calls when sinks unadvise
// themselves or each other from inside an event.
TEST_F(ConnectionTest, SinksMayUnadviseWhileAnEventIsFired)
{
    std::vector<Received> first, second, third;
    DWORD c1 = 0, c2 = 0, c3 = 0;
    // The first sink drops itself and the second; the source then holds the
    // only reference to each, so a wrong release frees a sink mid-call.
    IDispatch* s1 = MakeSink(&first, [&] {
        // The cookies are captured by reference because Advise fills them in after the sinks are
        // made. By the time the event fires they hold the real values.
        source->events.Unadvise(c1);
        source->events.Unadvise(c2);
    });
    IDispatch* s2 = MakeSink(&second);
    IDispatch* s3 = MakeSink(&third, [&] { source->events.Unadvise(c3); });
    ASSERT_EQ(source->events.Advise(s1, &c1), S_OK);
    ASSERT_EQ(source->events.Advise(s2, &c2), S_OK);
    ASSERT_EQ(source->events.Advise(s3, &c3), S_OK);
    // From here on the connections alone keep the sinks alive, so an Unadvise gives up the last
    // outside reference.
    s1->Release();
    s2->Release();
    s3->Release();

    // The first sink runs and drops itself and the second, the second is skipped, and the third
    // runs and drops itself: two calls out of three connections.
    EXPECT_EQ(FireEnum(source, u"cam"), 2u);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 0u) << "unadvised before its turn";
    EXPECT_EQ(third.size(), 1u);
    EXPECT_EQ(source->events.SinkCount(), 0u);
    EXPECT_EQ(com::LiveObjects::Count("EventSink"), 0);
    EXPECT_EQ(FireEnum(source, u"cam"), 0u);
}

// Guards lifetimes: a connection point held by a client keeps its object,
// and the object's end releases every sink.
TEST_F(ConnectionTest, ConnectionPointsAndEnumeratorsHoldTheObject)
{
    std::vector<Received> log;
    IDispatch* sink = MakeSink(&log);
    DWORD cookie = 0;
    ASSERT_EQ(source->events.Advise(sink, &cookie), S_OK);

    IConnectionPointContainer* container = source;
    IEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
    IConnectionPoint* found[2] = {};
    ULONG fetched = 0;
    // Asking for two points when there is one yields S_FALSE with a fetched count of 1. S_OK would
    // mean that the full number was delivered.
    EXPECT_EQ(points->Next(2, found, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    IID iid{};
    found[0]->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, DIID_TestEvents);

    IEnumConnections* connections = nullptr;
    ASSERT_EQ(found[0]->EnumConnections(&connections), S_OK);
    CONNECTDATA data{};
    // The fetched count may be null when exactly one item is asked for.
    ASSERT_EQ(connections->Next(1, &data, nullptr), S_OK);
    EXPECT_EQ(data.dwCookie, cookie);
    // Next hands out the sink with a reference of its own, which the caller has to release.
    data.pUnk->Release();
    EXPECT_EQ(connections->Next(1, &data, nullptr), S_FALSE);
    connections->Release();

    source->Release();
    source = nullptr;
    EXPECT_EQ(com::LiveObjects::Count("EventSource"), 1) << "the connection point holds the object";
    // The enumerator goes first, so releasing found[0] drops the last reference to the source. Its
    // end then releases the connected sink, leaving just the test's reference.
    points->Release();
    found[0]->Release();
    EXPECT_EQ(com::LiveObjects::Count("EventSource"), 0);
    EXPECT_EQ(com::LiveObjects::Count("EventSink"), 1) << "our own reference";
    sink->Release();
}

// A sink answers events it has no handler for with DISP_E_MEMBERNOTFOUND
// and the firing goes on.
TEST_F(ConnectionTest, UnhandledEventsAreIgnored)
{
    std::vector<Received> log;
    IDispatch* sink = MakeSink(&log);
    DWORD cookie = 0;
    ASSERT_EQ(source->events.Advise(sink, &cookie), S_OK);
    // The sink is counted although it answers with an error: Fire reports the sinks it called, not
    // those that handled the event. The direct call below shows the answer itself.
    EXPECT_EQ(source->events.Fire(5, {u"device", static_cast<LONG*>(nullptr), LONG(0)}), 1u);
    EXPECT_EQ(com::CallMethod(sink, 5, {}), DISP_E_MEMBERNOTFOUND);
    EXPECT_TRUE(log.empty());
    sink->Release();
}

}  // namespace
