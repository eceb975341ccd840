// Filter libraries: registration into the machine root's registry with the
// regsvr tool, the filter category entry, creation by class id from the
// library, and unloading.
#include <gtest/gtest.h>

#include "com/live.h"
#include "com/objbase.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "fixture/fixture_filter.h"
#include "dshow/testing/mediatypes.h"
#include "win32/registry.h"

namespace {

using com::ComScope;
using namespace dshow::testing;

std::filesystem::path Fixture() { return ServerPath("fixtures/dshow_fixture_filter"); }

// Reads the unnamed value of a key under HKEY_CLASSES_ROOT. The two marker strings keep an absent
// key apart from a key whose value cannot be read, which includes a value too long for the buffer.
// The buffer starts zeroed, so a value stored without its terminator still ends properly when it
// is shorter than the buffer.
std::string ReadDefault(const std::string& path)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<missing>";
    char text[1024] = {};
    DWORD size = sizeof text, type = 0;
    LONG rc = RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(text) : "<no value>";
}

// The result points into the given vector, so it is valid only until that vector is changed or
// assigned again. Null means that no entry has this class id.
const dshow::CategoryEntry* Find(const std::vector<dshow::CategoryEntry>& entries, REFCLSID clsid)
{
    for (const auto& e : entries)
        if (e.clsid == clsid) return &e;
    return nullptr;
}

TEST(Registration, WritesClassAndCategoryEntryAndRemovesExactlyThat)
{
    // Someone else's filter in the same category must survive our removal.
    dshow::RegFilterInfo other;
    other.clsid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    other.friendlyName = u"AVI Mux";
    other.merit = MERIT_NORMAL;
    ASSERT_EQ(dshow::RegisterFilter(CLSID_LegacyAmFilterCategory, other), S_OK);

    ASSERT_EQ(RunRegsvr(Fixture()), 0);
    std::string classKey = "CLSID\\" + win32::GuidToString(CLSID_FixtureInverter);
    EXPECT_EQ(ReadDefault(classKey), "CamWard Test Inverter");
    // The library is registered under its resolved path, so the expected path has its links and
    // relative parts resolved too before the comparison.
    EXPECT_EQ(ReadDefault(classKey + "\\InprocServer32"), std::filesystem::canonical(Fixture()).string());

    auto entries = dshow::EnumerateCategory(CLSID_LegacyAmFilterCategory);
    const dshow::CategoryEntry* ours = Find(entries, CLSID_FixtureInverter);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->friendlyName, u"CamWard Test Inverter");
    ASSERT_TRUE(ours->hasFilterData);
    EXPECT_EQ(ours->filter.merit, MERIT_DO_NOT_USE);
    ASSERT_EQ(ours->filter.pins.size(), 2u);
    // Both references reach into entries, like ours, and must not be used after the vector is
    // filled again below.
    const dshow::RegFilterPin& in = ours->filter.pins[0];
    const dshow::RegFilterPin& out = ours->filter.pins[1];
    EXPECT_EQ(in.name, u"Input");
    EXPECT_FALSE(in.output);
    EXPECT_EQ(in.connectsToPin, u"Output");
    EXPECT_EQ(out.name, u"Output");
    EXPECT_TRUE(out.output);
    EXPECT_FALSE(out.rendered || out.zero || out.many);
    ASSERT_EQ(out.mediaTypes.size(), 1u);
    EXPECT_EQ(out.mediaTypes[0].majorType, MEDIATYPE_Video);
    // A null minor type in a registered pin type stands for any subtype of the major type.
    EXPECT_EQ(out.mediaTypes[0].minorType, GUID_NULL);

    // The second argument makes the tool unregister. The class key must go and our category entry
    // with it, while the other filter's entry keeps its name.
    ASSERT_EQ(RunRegsvr(Fixture(), true), 0);
    EXPECT_EQ(ReadDefault(classKey), "<missing>");
    // This assignment replaces the old entries, so ours, in and out dangle from here on.
    entries = dshow::EnumerateCategory(CLSID_LegacyAmFilterCategory);
    EXPECT_EQ(Find(entries, CLSID_FixtureInverter), nullptr);
    ASSERT_NE(Find(entries, other.clsid), nullptr);
    EXPECT_EQ(Find(entries, other.clsid)->friendlyName, u"AVI Mux");
    // Unregistering what is not there is no failure.
    EXPECT_EQ(RunRegsvr(Fixture(), true), 0);

    ASSERT_EQ(dshow::UnregisterFilter(CLSID_LegacyAmFilterCategory, other.clsid), S_OK);
    // Removing the last filter must also remove the category's own key, which leaves the registry
    // as it was before the test.
    EXPECT_EQ(ReadDefault("CLSID\\" + win32::GuidToString(CLSID_LegacyAmFilterCategory)), "<missing>");
}

// The filter must come from its own library through COM, as MediaPilot
// makes it, and the library must go once nothing of it is left.
TEST(Registration, FilterComesFromItsLibraryAndStreamsInAGraph)
{
    ASSERT_TRUE(RegisterServers({"fixtures/dshow_fixture_filter"}));
    // Stays open for the whole test, so the unloading checked at the end comes from
    // CoFreeUnusedLibraries and not from closing COM.
    ComScope com;
    // The loaded library is looked up by the same resolved path that registration wrote.
    std::string library = std::filesystem::canonical(Fixture()).string();
    {
        // Each pointer into the library, and the graph that holds the filter, lives in this block.
        // One that survived it would keep the library in use and fail the unload check.
        com::ComPtr<IBaseFilter> filter;
        ASSERT_EQ(CoCreateInstance(CLSID_FixtureInverter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid()),
                  S_OK);
        EXPECT_TRUE(com::IsServerLoaded(library));
        com::ComPtr<IFixtureInverter> custom;
        ASSERT_EQ(filter.As(IID_IFixtureInverter, &custom), S_OK);
        LONG attached = 0;
        custom->GetAttachCount(&attached);
        EXPECT_EQ(attached, 1);  // DllMain ran when the library was loaded

        com::ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.PutVoid()),
                  S_OK);
        TestSourceConfig config;
        // YUY2 takes 16 bits per pixel, so a frame of 8 by 2 pixels is 32 bytes, enough for the
        // byte at offset 3 checked below.
        config.mediaType = dshow::testing::VideoType(MEDIASUBTYPE_YUY2, 8, 2, 16);
        config.frameCount = 2;
        auto source = CTestSource::Create(config);
        auto sink = CTestSink::Create();
        ASSERT_EQ(graph->AddFilter(source.Get(), u"Source"), S_OK);
        ASSERT_EQ(graph->AddFilter(filter.Get(), u"Inverter"), S_OK);
        ASSERT_EQ(graph->AddFilter(sink.Get(), u"Sink"), S_OK);
        ASSERT_EQ(graph->Connect(source->OutputPin(), dshow::FindPinByDirection(filter.Get(), PINDIR_INPUT).Get()), S_OK);
        ASSERT_EQ(graph->Connect(dshow::FindPinByDirection(filter.Get(), PINDIR_OUTPUT).Get(), sink->InputPin()), S_OK);
        com::ComPtr<IMediaControl> control;
        ASSERT_EQ(graph.As(IID_IMediaControl, &control), S_OK);
        ASSERT_EQ(control->Run(), S_OK);
        // Samples arrive on a streaming thread, so the test waits for the end of the stream before
        // it counts them.
        ASSERT_TRUE(sink->WaitForEndOfStream());
        auto got = sink->Samples();
        ASSERT_EQ(got.size(), 2u);
        // The source's byte 3 of the second frame is expected to be 1 + 3 = 4, which inverts to
        // 0xFB. The cast matters: ~ works on int and gives -5, which no BYTE can equal.
        EXPECT_EQ(got[1].data[3], static_cast<BYTE>(~(1 + 3)));
        control->Stop();
    }
    // Releasing the last object does not unload anything by itself; this call makes COM drop the
    // libraries that report they are no longer in use.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(com::IsServerLoaded(library));
    // The graph came through COM as well, so the system library has to be gone too.
    EXPECT_FALSE(com::IsServerLoaded(std::filesystem::canonical(ServerPath("dshow_system")).string()));
    EXPECT_EQ(com::LiveObjects::Count("CBaseFilter"), 0) << com::LiveObjects::Report();
}

// Registry data may be damaged; decoding must refuse it, not read past it.
TEST(FilterData, RoundTripsAndRefusesDamagedData)
{
    dshow::RegFilterInfo info;
    info.merit = MERIT_DO_NOT_USE;
    dshow::RegFilterPin pin;
    pin.name = u"Input";
    pin.many = true;
    pin.mediaTypes = {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}, {MEDIATYPE_Audio, GUID_NULL}};
    // Both pins start as the same copy and only the second is then renamed and made an output, so
    // many stays set on both and must survive the round trip next to output.
    info.pins = {pin, pin};
    info.pins[1].name = u"Output";
    info.pins[1].output = true;
    std::vector<BYTE> data = dshow::EncodeFilterData(info);

    dshow::RegFilterInfo back;
    ASSERT_TRUE(dshow::DecodeFilterData(data.data(), data.size(), &back));
    EXPECT_EQ(back.merit, MERIT_DO_NOT_USE);
    ASSERT_EQ(back.pins.size(), 2u);
    EXPECT_EQ(back.pins[1].name, u"Output");
    EXPECT_TRUE(back.pins[1].output && back.pins[1].many);
    EXPECT_EQ(back.pins[0].mediaTypes[0].minorType, MEDIASUBTYPE_PCM);

    // Each cut drops the end of valid data, from nothing left at all to a single byte missing, and
    // a decoder that checks only the header would accept the longer ones.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{12}, data.size() / 2, data.size() - 1})
        EXPECT_FALSE(dshow::DecodeFilterData(data.data(), cut, &back)) << cut;
    // One spare byte after valid data is refused too: decoding must use up exactly the size it is
    // given.
    std::vector<BYTE> longer = data;
    longer.push_back(0);
    EXPECT_FALSE(dshow::DecodeFilterData(longer.data(), longer.size(), &back));
    std::vector<BYTE> huge = data;
    // These two bytes belong to the pin count. With both at 0xFF the count is at least 65535 while
    // the data still holds two pins, so it must be checked against what is there before it is
    // trusted.
    huge[8] = 0xFF;
    huge[9] = 0xFF;  // a pin count no filter has
    EXPECT_FALSE(dshow::DecodeFilterData(huge.data(), huge.size(), &back));
}

}  // namespace
