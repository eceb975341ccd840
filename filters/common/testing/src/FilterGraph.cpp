/*
 * Exercises a filter through COM, by class id, so the tests need nothing of its own code.
 * FilterGraph builds the streaming setup and keeps both connection results in inputHr and outputHr
 * without checking them, which lets a test expect a refusal as well as a success. SourceOf and
 * WithFormatLength prepare what goes into it. ExpectRegistered reads the category listing and
 * makes no filter, while ExpectFilterObject and ExpectNoAggregation make one but register nothing,
 * so the class has to be registered before they are called.
 */
#include "FilterCommon/testing/FilterGraph.h"

#include <optional>

#include <gtest/gtest.h>

#include "dshow/testing/servers.h"

namespace filters::testing {

using dshow::testing::CTestSink;
using dshow::testing::CTestSource;

FilterGraph::FilterGraph(const char* library, REFCLSID clsid, const char16_t* name,
                         const dshow::testing::TestSourceConfig& sourceConfig,
                         const dshow::testing::TestSinkConfig& sinkConfig, bool connectOutput)
{
    // Registration comes first because CoCreateInstance below looks the class up by its id. The
    // checks are EXPECT since googletest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(dshow::testing::RegisterServers({library}));
    CoInitialize(nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.PutVoid()),
              S_OK);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid()), S_OK);
    EXPECT_EQ(graph.As(IID_IMediaControl, &control), S_OK);
    source = CTestSource::Create(sourceConfig);
    sink = CTestSink::Create(sinkConfig);
    graph->AddFilter(source.Get(), u"Source");
    graph->AddFilter(filter.Get(), name);
    graph->AddFilter(sink.Get(), u"Sink");
    inputHr = graph->Connect(source->OutputPin(), Pin(PINDIR_INPUT));
    // When this is skipped outputHr keeps its initial E_FAIL, so it tells of a refused output only
    // if inputHr succeeded and connectOutput was true.
    if (SUCCEEDED(inputHr) && connectOutput) outputHr = graph->Connect(Pin(PINDIR_OUTPUT), sink->InputPin());
}

FilterGraph::~FilterGraph()
{
    // Streaming ends before anything is let go. The three pointers are reset by hand because
    // members are destroyed after this body, which would be after CoUninitialize.
    control->Stop();
    filter.Reset();
    control.Reset();
    graph.Reset();
    CoUninitialize();
}

IPin* FilterGraph::Pin(PIN_DIRECTION dir) { return dshow::FindPinByDirection(filter.Get(), dir).Get(); }

dshow::testing::TestSourceConfig SourceOf(const CMediaType& type, bool queued)
{
    dshow::testing::TestSourceConfig config;
    config.mediaType = type;
    config.queued = queued;
    return config;
}

CMediaType WithFormatLength(CMediaType mt, ULONG length)
{
    // The type came in by value, so the caller's own keeps its format block.
    mt.ReallocFormatBuffer(length);
    return mt;
}

namespace {

template <class Match>
std::optional<dshow::CategoryEntry> FindEntry(Match match)
{
    // The loop does not stop at a match: with several the last one wins, and with none the result
    // is empty.
    std::optional<dshow::CategoryEntry> found;
    for (dshow::CategoryEntry& entry : dshow::EnumerateCategory(CLSID_LegacyAmFilterCategory))
        if (match(entry)) found = std::move(entry);
    return found;
}

// An outer unknown that only counts references.
class Outer final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = this;
        return S_OK;
    }
    // Fixed counts are enough, as the object lives on the stack of ExpectNoAggregation and Release
    // never deletes it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

}  // namespace

void ExpectRegistered(const char* library, REFCLSID clsid, std::u16string_view name, const GUID& major,
                      const GUID& minor)
{
    ASSERT_TRUE(dshow::testing::RegisterServers({library}));
    std::optional<dshow::CategoryEntry> byName =
        FindEntry([&](const dshow::CategoryEntry& entry) { return entry.friendlyName == name; });
    // ASSERT leaves the function here, which keeps the dereference below off an empty optional;
    // the size checks further down guard the indexing in the same way.
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->clsid, clsid);
    std::optional<dshow::CategoryEntry> found =
        FindEntry([&](const dshow::CategoryEntry& entry) { return entry.clsid == clsid; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->friendlyName, name);
    const dshow::CategoryEntry& entry = *found;
    ASSERT_TRUE(entry.hasFilterData);
    EXPECT_EQ(entry.filter.merit, 0x200000u);
    ASSERT_EQ(entry.filter.pins.size(), 2u);
    EXPECT_EQ(entry.filter.pins[0].name, u"Input");
    EXPECT_FALSE(entry.filter.pins[0].output);
    EXPECT_EQ(entry.filter.pins[0].connectsToPin, u"Output");
    EXPECT_EQ(entry.filter.pins[1].name, u"Output");
    EXPECT_TRUE(entry.filter.pins[1].output);
    EXPECT_EQ(entry.filter.pins[1].connectsToPin, u"Input");
    for (const dshow::RegFilterPin& pin : entry.filter.pins) {
        ASSERT_EQ(pin.mediaTypes.size(), 1u);
        EXPECT_EQ(pin.mediaTypes[0].majorType, major);
        EXPECT_EQ(pin.mediaTypes[0].minorType, minor);
    }
}

void ExpectFilterObject(REFCLSID clsid, REFIID iid, const char16_t* inputPin, const char16_t* outputPin)
{
    com::ComPtr<IUnknown> object;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()), S_OK);
    com::ComPtr<IUnknown> custom;
    EXPECT_EQ(object.As(iid, &custom), S_OK);
    EXPECT_EQ(object->QueryInterface(iid, nullptr), E_POINTER);
    com::ComPtr<IBaseFilter> filter;
    ASSERT_EQ(object.As(IID_IBaseFilter, &filter), S_OK);
    com::ComPtr<IPin> in, out;
    EXPECT_EQ(filter->FindPin(inputPin, in.Put()), S_OK);
    EXPECT_EQ(filter->FindPin(outputPin, out.Put()), S_OK);
}

void ExpectNoAggregation(REFCLSID clsid)
{
    Outer outer;
    com::ComPtr<IUnknown> inner;
    // COM lets an aggregated object be asked only for IUnknown at creation, so with this interface
    // id the refusal can't be blamed on the id.
    EXPECT_EQ(CoCreateInstance(clsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, inner.PutVoid()),
              CLASS_E_NOAGGREGATION);
    EXPECT_FALSE(inner);
}

}  // namespace filters::testing
