// The Lumacord drivers registered on their simulated devices as the set-up
// step registers them: LumacordCap's crossbar and TV tuner listed in their
// categories beside its capture filter and made by the graph builder's join
// for this device and not another adapter's, and LumacordAud listed as an
// audio input device that loads LumacordCap beside it and delivers the
// bridge's sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "com/objbase.h"
#include "com/ole.h"
#include "device_entries.h"
#include "devices/lumacord_bridge.h"
#include "dshow/basefilter.h"
#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/graph.h"
#include "dshow/ks.h"
#include "dshow/ksdevices.h"
#include "dshow/ksproxy.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "dshow/uuids.h"
#include "kernel/ks.h"
#include "kernel/ks_media.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "lumacord/Setup.h"
#include "lumacord/testing/Parameters.h"
#include "win32/strings.h"

namespace {

using com::ComPtr;
using dshow::testing::CTestSink;
using ksproxy_testing::Entries;
using ksproxy_testing::Entry;
using lumacord::testing::Input;
using lumacord::testing::Put32;

constexpr const char* kOtherPath = "USB\\VID_1B4C&PID_2206\\0000";
constexpr const char* kThisPath = "USB\\VID_1B4C&PID_2206\\0001";
constexpr const char* kAudioPath = "USB\\VID_1B4C&PID_2206&MI_01\\0001";

dshow::ks::DeviceRegistration Capture(const char* path)
{
    return {path, "LumacordCap", LUMACORDCAP_PATH, "", u"Lumacord Video Capture", SIMUSB_PATH,
            dshow::ks::kLumacordBridgeModel};
}

dshow::ks::DeviceRegistration Audio()
{
    return {kAudioPath,  "LumacordAud", LUMACORDAUD_PATH, "", u"Lumacord Audio Capture", SIMUSB_PATH,
            dshow::ks::kLumacordAudioModel, kThisPath};
}

// The category's entry of the device found through kernel-streaming
// category `through`.
ComPtr<IMoniker> EntryOf(REFCLSID category, const char* instancePath, const GUID& through)
{
    for (Entry& entry : Entries(category))
        if (entry.path == dshow::ks::DevicePath(instancePath, through)) return entry.moniker;
    return {};
}

ComPtr<IBaseFilter> Bind(IMoniker* moniker)
{
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid()), S_OK);
    return filter;
}

ComPtr<IPin> PeerOf(IPin* pin)
{
    ComPtr<IPin> peer;
    pin->ConnectedTo(peer.Put());
    return peer;
}

ComPtr<IBaseFilter> FilterOf(IPin* pin)
{
    PIN_INFO info{};
    if (pin == nullptr || pin->QueryPinInfo(&info) != S_OK) return {};
    return ComPtr<IBaseFilter>::Attach(info.pFilter);
}

std::vector<ComPtr<IBaseFilter>> FiltersIn(IGraphBuilder* graph)
{
    std::vector<ComPtr<IBaseFilter>> filters;
    ComPtr<IEnumFilters> e;
    if (graph->EnumFilters(e.Put()) != S_OK) return filters;
    IBaseFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) filters.push_back(ComPtr<IBaseFilter>::Attach(f));
    return filters;
}

// The bridge's parameters with composite and tuner video, the tuner's
// sound and a line input, and a tuner parameter set.
class BridgeDevices : public kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The tests share one machine root: none finds another's devices.
        Unregister();
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_ksproxy"}));
        std::vector<lumacord::setup::Value> values = lumacord::setup::DefaultParameters();
        std::vector<std::uint8_t> tuner(35);
        tuner[0] = 0xC2;
        Put32(tuner, 1, AnalogVideo_NTSC_M);
        Put32(tuner, 5, 55250000);
        Put32(tuner, 9, 801250000);
        Put32(tuner, 13, 45750000);
        Put32(tuner, 17, 160000000);
        Put32(tuner, 21, 454000000);
        values.push_back({"VideoInput1", Input(KS_PhysConn_Video_Tuner, {1, 0x02, 0xC2})});
        values.push_back({"AudioInput0", Input(KS_PhysConn_Audio_Tuner, {1, 0, 0, 0})});
        values.push_back({"AudioInput1", Input(KS_PhysConn_Audio_Line, {2, 0, 0, 0})});
        values.push_back({"TunerParams0", tuner});
        ASSERT_TRUE(lumacord::setup::InstallDevice(lumacord::setup::kVendorId, lumacord::setup::kProductId, values, true));
    }

    void TearDown() override
    {
        Unregister();
        KernelTest::TearDown();
    }

    static void Unregister()
    {
        for (const char* path : {kAudioPath, kThisPath, kOtherPath}) dshow::ks::UnregisterDevice(path);
    }

    com::ComScope com_;
};

// Both adapters' crossbars and tuners are listed, under the device's name
// and with a device path of their category. Building this device's capture
// graph joins capture <- crossbar <- tuner by mediums, all of this device:
// the other adapter, whose filters come first in the lists, is not in the
// graph nor left loaded. Unregistering takes the entries out again.
TEST_F(BridgeDevices, TheJoinMakesThisDevicesCrossbarAndTunerFromTheirEntries)
{
    std::string detail;
    ASSERT_EQ(dshow::ks::RegisterDevice(Capture(kOtherPath), &detail), S_OK) << detail;
    ASSERT_EQ(dshow::ks::RegisterDevice(Capture(kThisPath), &detail), S_OK) << detail;
    struct Listed {
        const GUID* category;
        const GUID* through;
        const char16_t* name;
    };
    for (const Listed& l : {Listed{&AM_KSCATEGORY_CROSSBAR, &KSCATEGORY_CROSSBAR, u"Lumacord Video Capture Crossbar"},
                            Listed{&AM_KSCATEGORY_TVTUNER, &KSCATEGORY_TVTUNER, u"Lumacord Video Capture TV Tuner"}}) {
        std::vector<Entry> entries = Entries(*l.category);
        std::vector<std::u16string> paths;
        for (const Entry& e : entries) {
            if (e.name == l.name) paths.push_back(e.path);
        }
        EXPECT_EQ(paths, (std::vector<std::u16string>{dshow::ks::DevicePath(kOtherPath, *l.through),
                                                      dshow::ks::DevicePath(kThisPath, *l.through)}));
    }

    ComPtr<IMoniker> captureEntry = EntryOf(CLSID_VideoInputDeviceCategory, kThisPath, KSCATEGORY_CAPTURE);
    ASSERT_TRUE(captureEntry);
    ComPtr<IBaseFilter> capture = Bind(captureEntry.Get());
    ASSERT_TRUE(capture);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.PutVoid()), S_OK);
    ASSERT_EQ(graph->AddFilter(capture.Get(), u"Capture"), S_OK);
    ASSERT_EQ(dshow::JoinUpstreamByMedium(graph.Get(), capture.Get()), S_OK);
    EXPECT_EQ(FiltersIn(graph.Get()).size(), 3u);
    EXPECT_FALSE(dshow::ks::DeviceLoaded(kOtherPath));

    ComPtr<IPin> analogIn = dshow::FindPinByDirection(capture.Get(), PINDIR_INPUT);
    ASSERT_TRUE(analogIn);
    ComPtr<IBaseFilter> crossbarFilter = FilterOf(PeerOf(analogIn.Get()).Get());
    ASSERT_TRUE(crossbarFilter);
    ComPtr<IAMCrossbar> crossbar;
    ASSERT_EQ(crossbarFilter.As(IID_IAMCrossbar, &crossbar), S_OK);
    // Input 1 is the tuner's video; the tuner joined to it.
    LONG related = 0, type = 0;
    ASSERT_EQ(crossbar->get_CrossbarPinInfo(TRUE, 1, &related, &type), S_OK);
    EXPECT_EQ(type, PhysConn_Video_Tuner);
    ComPtr<IPin> tunerInput = dshow::FindPinByDirection(crossbarFilter.Get(), PINDIR_INPUT, 1);
    ASSERT_TRUE(tunerInput);
    ComPtr<IBaseFilter> tunerFilter = FilterOf(PeerOf(tunerInput.Get()).Get());
    ASSERT_TRUE(tunerFilter);
    ComPtr<IAMTVTuner> tuner;
    ASSERT_EQ(tunerFilter.As(IID_IAMTVTuner, &tuner), S_OK);
    // This device's: the same medium instance as the capture filter's input.
    const ULONG instance = dshow::PinMediums(analogIn.Get()).at(0).Id;
    for (IBaseFilter* f : {crossbarFilter.Get(), tunerFilter.Get()}) {
        for (int i = 0;; ++i) {
            ComPtr<IPin> out = dshow::FindPinByDirection(f, PINDIR_OUTPUT, i);
            if (!out) break;
            EXPECT_EQ(dshow::PinMediums(out.Get()).at(0).Id, instance);
        }
    }
    EXPECT_EQ(crossbar->Route(0, 1), S_OK);
    LONG low = 0, high = 0;
    EXPECT_EQ(tuner->ChannelMinMax(&low, &high), S_OK);

    crossbar.Reset();
    tuner.Reset();
    crossbarFilter.Reset();
    tunerFilter.Reset();
    tunerInput.Reset();
    analogIn.Reset();
    capture.Reset();
    graph.Reset();
    EXPECT_FALSE(dshow::ks::DeviceLoaded(kThisPath));

    EXPECT_EQ(dshow::ks::UnregisterDevice(kThisPath), S_OK);
    EXPECT_FALSE(EntryOf(AM_KSCATEGORY_CROSSBAR, kThisPath, KSCATEGORY_CROSSBAR));
    EXPECT_FALSE(EntryOf(AM_KSCATEGORY_TVTUNER, kThisPath, KSCATEGORY_TVTUNER));
    EXPECT_TRUE(EntryOf(AM_KSCATEGORY_CROSSBAR, kOtherPath, KSCATEGORY_CROSSBAR));
}

// LumacordAud is an audio input device that loads LumacordCap beside it:
// bound from its entry, it delivers the bridge's sound on the virtual
// clock, stamped in order, sample for sample what the bridge sent; both
// drivers go when the filter does.
TEST_F(BridgeDevices, LumacordAudIsListedAndDeliversTheBridgesSoundBesideLumacordCap)
{
    std::string detail;
    ASSERT_EQ(dshow::ks::RegisterDevice(Capture(kThisPath), &detail), S_OK) << detail;
    ASSERT_EQ(dshow::ks::RegisterDevice(Audio(), &detail), S_OK) << detail;
    ComPtr<IMoniker> entry = EntryOf(CLSID_AudioInputDeviceCategory, kAudioPath, KSCATEGORY_AUDIO);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(dshow::ks::DeviceLoaded(kThisPath));
    ComPtr<IBaseFilter> audio = Bind(entry.Get());
    ASSERT_TRUE(audio);
    EXPECT_TRUE(dshow::ks::DeviceLoaded(kAudioPath));
    EXPECT_TRUE(dshow::ks::DeviceLoaded(kThisPath));

    ComPtr<IPin> out = dshow::FindPinByDirection(audio.Get(), PINDIR_OUTPUT);
    ASSERT_TRUE(out);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.PutVoid()), S_OK);
    ASSERT_EQ(graph->AddFilter(audio.Get(), u"Audio"), S_OK);
    dshow::testing::TestSinkConfig config;
    config.requirements.cBuffers = 8;
    ComPtr<CTestSink> sink = CTestSink::Create(config);
    ASSERT_EQ(graph->AddFilter(sink->Filter(), u"Sink"), S_OK);
    ASSERT_EQ(graph->ConnectDirect(out.Get(), sink->InputPin(), nullptr), S_OK);
    AM_MEDIA_TYPE type{};
    ASSERT_EQ(out->ConnectionMediaType(&type), S_OK);
    ASSERT_EQ(type.majortype, MEDIATYPE_Audio);
    ASSERT_GE(type.cbFormat, sizeof(WAVEFORMATEX));
    const WAVEFORMATEX wave = *reinterpret_cast<const WAVEFORMATEX*>(type.pbFormat);
    FreeMediaType(type);
    EXPECT_EQ(wave.nChannels, 1);  // the installer's 16-bit mono at 16 kHz
    EXPECT_EQ(wave.wBitsPerSample, 16);
    EXPECT_EQ(wave.nSamplesPerSec, 16000u);

    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph.As(IID_IMediaControl, &control), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    kernel::Advance(3000);
    ASSERT_TRUE(sink->WaitForCount(4));
    ASSERT_EQ(control->Stop(), S_OK);

    const std::vector<dshow::testing::ReceivedSample> samples = sink->Samples();
    REFERENCE_TIME last = -1;
    std::vector<std::int16_t> joined;
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        ASSERT_GT(s.actualLength, 0);
        EXPECT_EQ(s.actualLength % 2, 0);
        EXPECT_EQ(s.timeResult, S_OK);
        EXPECT_GT(s.start, last);
        last = s.start;
        if (i == 0) continue;  // the first buffer starts before the bridge's sound
        for (LONG k = 0; k + 1 < s.actualLength; k += 2)
            joined.push_back(static_cast<std::int16_t>(s.data[k] | s.data[k + 1] << 8));
    }
    // Where the delivered sound starts in the bridge's, then every sample.
    ASSERT_GE(joined.size(), 8000u);
    std::uint64_t start = ~0ull;
    for (std::uint64_t n = 0; n < 200000 && start == ~0ull; ++n) {
        size_t k = 0;
        while (k < joined.size() && joined[k] == devices::lumacord::Bridge::AudioSource(n + k, 0)) ++k;
        if (k == joined.size()) start = n;
    }
    EXPECT_NE(start, ~0ull) << "the samples are not the bridge's, in order";

    out.Reset();
    control.Reset();
    graph.Reset();
    sink.Reset();
    audio.Reset();
    EXPECT_FALSE(dshow::ks::DeviceLoaded(kAudioPath));
    EXPECT_FALSE(dshow::ks::DeviceLoaded(kThisPath));
}

}  // namespace
