// The drivers registered on their simulated USB devices as the set-up step
// registers them: listed by the system device enumerator under their own
// names, each moniker binding to the proxy on the driver loaded in this
// process, the device unloaded with its last filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "com/ole.h"
#include "device_entries.h"
#include "devices/bridge_lines.h"
#include "driver_devices.h"
#include "dshow/basefilter.h"
#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/ksdevices.h"
#include "dshow/graph.h"
#include "dshow/ksproxy.h"
#include "dshow/testing/testfilters.h"
#include "dshow/uuids.h"
#include "dshow/testing/servers.h"
#include "kernel/faults.h"
#include "kernel/ks.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "picture.h"
#include "lumacord/Setup.h"
#include "usbqn740/Setup.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/guid.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace {

using com::ComPtr;

using ksproxy_testing::Bridge;
using ksproxy_testing::Entries;
using ksproxy_testing::Entry;
using ksproxy_testing::kBridgePath;
using ksproxy_testing::kWirelessPath;
using ksproxy_testing::Wireless;

class KsProxyDevices : public kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The tests of this binary share one machine root and one bridge:
        // each starts with neither driver registered, no settings kept from
        // an earlier one and the bridge as it comes.
        Clean();
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_ksproxy"}));
        ASSERT_TRUE(lumacord::setup::InstallDevice(lumacord::setup::kVendorId, lumacord::setup::kProductId,
                                                   lumacord::setup::DefaultParameters(), false));
        // The wireless camera's tables as the set-up step writes them (its
        // TV decoder's defaults among them).
        ASSERT_TRUE(usbqn740::setup::InstallDriverTables(usbqn740::setup::DriverKeyPath(0), true));
    }
    void TearDown() override
    {
        Clean();
        KernelTest::TearDown();
    }

    static void Clean()
    {
        dshow::ks::UnregisterDevice(kWirelessPath);
        dshow::ks::UnregisterDevice(kBridgePath);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, usbqn740::setup::DriverKeyPath(0).c_str());
        devices::ResetBridge();
    }

    static constexpr const char* kWirelessSettingsKey =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000\\Settings";

    // The wireless camera registered as the set-up step registers it: its
    // one video entry (without a moniker, the failure recorded, otherwise).
    static Entry WirelessEntry()
    {
        std::string detail;
        EXPECT_EQ(dshow::ks::RegisterDevice(Wireless(), &detail), S_OK) << detail;
        std::vector<Entry> video = Entries(CLSID_VideoInputDeviceCategory);
        EXPECT_EQ(video.size(), 1u);
        return video.size() == 1 ? video[0] : Entry{};
    }

    // A graph of the filter's capture pin into a sink, run until the sink
    // has a picture.
    struct Capturing {
        ComPtr<IGraphBuilder> graph;
        ComPtr<dshow::testing::CTestSink> sink;
        ComPtr<IMediaControl> control;
    };
    static void StartCapture(IBaseFilter* filter, Capturing* capturing)
    {
        Capturing& c = *capturing;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   c.graph.PutVoid()),
                  S_OK);
        ASSERT_EQ(c.graph->AddFilter(filter, u"usbqn740 Wireless Camera"), S_OK);
        c.sink = dshow::testing::CTestSink::Create({});
        ASSERT_EQ(c.graph->AddFilter(c.sink->Filter(), u"Sink"), S_OK);
        ComPtr<IPin> capture = dshow::FindPinByDirection(filter, PINDIR_OUTPUT);
        ASSERT_EQ(c.graph->ConnectDirect(capture.Get(), c.sink->InputPin(), nullptr), S_OK);
        ASSERT_EQ(c.graph.As(IID_IMediaControl, &c.control), S_OK);
        ASSERT_TRUE(SUCCEEDED(c.control->Run()));
        kernel::Advance(2000);
        ASSERT_TRUE(c.sink->WaitForCount(1));
    }

    static ComPtr<IBaseFilter> Bind(const Entry& entry, HRESULT* hr = nullptr)
    {
        ComPtr<IBaseFilter> filter;
        HRESULT result = entry.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid());
        if (hr != nullptr) *hr = result;
        return filter;
    }

    com::ComScope com_;
};

std::vector<std::u16string> PinNames(IBaseFilter* filter)
{
    std::vector<std::u16string> names;
    ComPtr<IEnumPins> pins;
    if (filter->EnumPins(pins.Put()) != S_OK) return names;
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_INFO info{};
        pin->QueryPinInfo(&info);
        names.push_back(reinterpret_cast<const char16_t*>(info.achName));
        if (info.pFilter != nullptr) info.pFilter->Release();
        pin->Release();
    }
    return names;
}

TEST_F(KsProxyDevices, RegisteredDriversAreListedAndBindToTheProxyOnTheLoadedDriver)
{
    std::string detail;
    ASSERT_EQ(dshow::ks::RegisterDevice(Wireless(), &detail), S_OK) << detail;
    ASSERT_EQ(dshow::ks::RegisterDevice(Bridge(), &detail), S_OK) << detail;
    // Registering started each driver once and let it go again.
    EXPECT_FALSE(dshow::ks::DeviceLoaded(kWirelessPath));
    EXPECT_FALSE(dshow::ks::DeviceLoaded(kBridgePath));
    // Registering again replaces the entries.
    ASSERT_EQ(dshow::ks::RegisterDevice(Wireless(), &detail), S_OK) << detail;

    std::vector<Entry> video = Entries(CLSID_VideoInputDeviceCategory);
    ASSERT_EQ(video.size(), 2u);
    std::vector<std::u16string> names;
    for (const Entry& e : video) {
        names.push_back(e.name);
        EXPECT_EQ(e.clsid, win32::ToUtf16(win32::GuidToString(CLSID_KsProxy)));
        std::string instance;
        GUID category{};
        ASSERT_TRUE(dshow::ks::ParseDevicePath(e.path, &instance, &category)) << win32::ToUtf8(e.path);
        EXPECT_EQ(category, KSCATEGORY_CAPTURE);
        EXPECT_TRUE(instance == "usb\\vid_3274&pid_0740\\0000" || instance == "usb\\vid_1b4c&pid_2206\\0000") << instance;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), u"usbqn740 Wireless Camera"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), u"Lumacord Video Capture"), names.end());
    // Neither is an audio device.
    EXPECT_TRUE(Entries(CLSID_AudioInputDeviceCategory).empty());

    for (const Entry& e : video) {
        SCOPED_TRACE(win32::ToUtf8(e.name));
        const std::string instance = e.name == u"usbqn740 Wireless Camera" ? kWirelessPath : kBridgePath;
        HRESULT hr = E_FAIL;
        ComPtr<IBaseFilter> filter = Bind(e, &hr);
        ASSERT_EQ(hr, S_OK);
        EXPECT_TRUE(dshow::ks::DeviceLoaded(instance));
        CLSID clsid{};
        EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_KsProxy);
        std::vector<std::u16string> pins = PinNames(filter.Get());
        ASSERT_FALSE(pins.empty());
        EXPECT_EQ(pins[0], u"Capture");

        // The capture pin's formats are the loaded driver's.
        {
            ComPtr<IPin> capture = dshow::FindPinByDirection(filter.Get(), PINDIR_OUTPUT);
            ASSERT_TRUE(capture);
            ComPtr<IAMStreamConfig> config;
            ASSERT_EQ(capture.As(IID_IAMStreamConfig, &config), S_OK);
            int count = 0, size = 0;
            ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
            EXPECT_GT(count, 0);
            AM_MEDIA_TYPE* type = nullptr;
            ASSERT_EQ(config->GetFormat(&type), S_OK);
            EXPECT_EQ(type->majortype, MEDIATYPE_Video);
            DeleteMediaType(type);
        }
        // A second filter shares the loaded device; the last one unloads it.
        ComPtr<IBaseFilter> second = Bind(e, &hr);
        ASSERT_EQ(hr, S_OK);
        EXPECT_NE(second.Get(), filter.Get());
        filter.Reset();
        EXPECT_TRUE(dshow::ks::DeviceLoaded(instance));
        second.Reset();
        EXPECT_FALSE(dshow::ks::DeviceLoaded(instance));
    }
}

// A device pulled out cannot be bound while a filter of it is alive; once
// they are gone it is plugged in afresh by the next binding. Unregistered,
// it is listed no more, and a moniker still held fails to bind.
TEST_F(KsProxyDevices, UnpluggedAndUnregisteredDevices)
{
    std::string detail;
    ASSERT_EQ(dshow::ks::RegisterDevice(Wireless(), &detail), S_OK) << detail;
    std::vector<Entry> video = Entries(CLSID_VideoInputDeviceCategory);
    ASSERT_EQ(video.size(), 1u);

    ComPtr<IBaseFilter> filter = Bind(video[0]);
    ASSERT_TRUE(filter);
    EXPECT_FALSE(dshow::ks::UnplugDevice(kBridgePath));
    EXPECT_TRUE(dshow::ks::UnplugDevice(kWirelessPath));
    HRESULT hr = S_OK;
    EXPECT_FALSE(Bind(video[0], &hr));
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    filter.Reset();
    filter = Bind(video[0], &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(dshow::FindPinByDirection(filter.Get(), PINDIR_OUTPUT));
    filter.Reset();

    EXPECT_EQ(dshow::ks::UnregisterDevice(kWirelessPath), S_OK);
    EXPECT_EQ(dshow::ks::UnregisterDevice(kWirelessPath), S_FALSE);
    EXPECT_TRUE(Entries(CLSID_VideoInputDeviceCategory).empty());
    EXPECT_FALSE(Bind(video[0], &hr));
    EXPECT_TRUE(FAILED(hr));
}

// What cannot be registered is said and listed nowhere: a driver that does
// not load, a simulated device its library does not make, a driver that
// refuses to start on the device it is given.
TEST_F(KsProxyDevices, FailedRegistrationsListNothing)
{
    struct Case {
        const char* what;
        dshow::ks::DeviceRegistration device;
        const char* said;
    };
    dshow::ks::DeviceRegistration noDriver = Wireless();
    noDriver.driverLibrary = "/nonexistent/usbqn740_w.so";
    dshow::ks::DeviceRegistration noModel = Wireless();
    noModel.simulatedModel = "toaster";
    dshow::ks::DeviceRegistration wrongDevice = Bridge();
    wrongDevice.simulatedModel = dshow::ks::kWirelessCameraModel;  // LumacordCap on the wireless bridge
    dshow::ks::DeviceRegistration badPath = Wireless();
    badPath.instancePath = "USB#VID_3274";
    const Case cases[] = {
        {"no driver", noDriver, "did not load"},
        {"no such model", noModel, "toaster"},
        {"the wrong device", wrongDevice, "did not start"},
        {"a path with '#'", badPath, "instance path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string detail;
        EXPECT_TRUE(FAILED(dshow::ks::RegisterDevice(c.device, &detail)));
        EXPECT_NE(detail.find(c.said), std::string::npos) << detail;
        EXPECT_FALSE(dshow::ks::DeviceLoaded(c.device.instancePath));
        EXPECT_TRUE(Entries(CLSID_VideoInputDeviceCategory).empty());
    }
    // The loader's complaints about the library it could not open.
    kernel::TakeFaults();
}

// The mean difference of two YUY2 pictures' bytes.
double Difference(const BYTE* a, const BYTE* b, size_t size)
{
    double sum = 0;
    for (size_t i = 0; i < size; ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(size);
}

// The listed wireless camera is usbqn740_w's frame pipeline on the
// simulated bridge: its TV decoder's JPEG fields at PAL's 25 pictures a
// second, woven and smoothed by the driver into 720 x 576 YUY2, each the
// simulated camera's picture of the camera its I/O lines select.
TEST_F(KsProxyDevices, TheWirelessCameraShowsTheSelectedCameraThroughTheDriver)
{
    const Entry wireless = WirelessEntry();
    ASSERT_TRUE(wireless.moniker);
    ComPtr<IBaseFilter> filter = Bind(wireless);
    ASSERT_TRUE(filter);
    ComPtr<IPin> capture = dshow::FindPinByDirection(filter.Get(), PINDIR_OUTPUT);
    ASSERT_TRUE(capture);
    constexpr LONG kWidth = 720, kHeight = 576;
    constexpr size_t kBytes = kWidth * kHeight * 2;
    {
        // The pin's first type, as a graph builder takes it: PAL's full frame.
        ComPtr<IEnumMediaTypes> types;
        ASSERT_EQ(capture->EnumMediaTypes(types.Put()), S_OK);
        AM_MEDIA_TYPE* type = nullptr;
        ASSERT_EQ(types->Next(1, &type, nullptr), S_OK);
        EXPECT_EQ(type->subtype, MEDIASUBTYPE_YUY2);
        ASSERT_EQ(type->formattype, FORMAT_VideoInfo);
        const BITMAPINFOHEADER& bitmap = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader;
        EXPECT_EQ(bitmap.biWidth, kWidth);
        EXPECT_EQ(bitmap.biHeight, kHeight);
        DeleteMediaType(type);
    }

    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.PutVoid()),
              S_OK);
    ASSERT_EQ(graph->AddFilter(filter.Get(), u"usbqn740 Wireless Camera"), S_OK);
    dshow::testing::TestSinkConfig sinkConfig;
    sinkConfig.requirements.cBuffers = 16;
    ComPtr<dshow::testing::CTestSink> sink = dshow::testing::CTestSink::Create(sinkConfig);
    ASSERT_EQ(graph->AddFilter(sink->Filter(), u"Sink"), S_OK);
    ASSERT_EQ(graph->ConnectDirect(capture.Get(), sink->InputPin(), nullptr), S_OK);
    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph.As(IID_IMediaControl, &control), S_OK);

    // Which painted frame a picture is: the moving bar's place on a row
    // above the camera's figure (it moves 4 pixels a frame and comes round
    // every 180 frames).
    constexpr LONGLONG kRound = kWidth / 4;
    const auto frameOf = [&](const dshow::testing::ReceivedSample& sample) -> LONGLONG {
        const BYTE* row = sample.data.data() + 16 * kWidth * 2;
        for (LONG x = 0; x < kWidth; ++x)
            if (row[2 * x] > 180) return (x + 2) / 4;
        return -1;
    };
    const auto differenceTo = [&](const dshow::testing::ReceivedSample& sample, LONGLONG frame, int camera) {
        std::vector<BYTE> painted(kBytes);
        dshow::sim::PaintFrame(MEDIASUBTYPE_YUY2, kWidth, kHeight, frame, camera, {}, painted.data());
        return Difference(sample.data.data(), painted.data(), kBytes);
    };
    // The newest picture's time stamp, as the sink takes it.
    std::atomic<REFERENCE_TIME> newest{-1};
    sink->SetOnReceive([&](IMediaSample* sample) {
        REFERENCE_TIME start = 0, stop = 0;
        if (sample->GetTime(&start, &stop) == S_OK) newest = start;
    });
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    const std::int64_t ranAt = win32::CurrentClock().NowMs();
    const auto streamTime = [&] { return (win32::CurrentClock().NowMs() - ranAt) * 10000; };
    // Virtual time moves a fifth of a second at a time, and the sink takes
    // every picture the driver finished meanwhile (one at least every 64 ms)
    // before it moves on: the pictures come in order, so all are there, and
    // the graph keeps up with the driver however slow the machine.
    const auto run = [&](int seconds) {
        for (int step = 0; step < 5 * seconds; ++step) {
            kernel::Advance(200);
            const REFERENCE_TIME due = streamTime() - 1000000;
            for (int wait = 0; wait < 1000 && newest < due; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GE(newest, due);
        }
    };
    run(2);
    // QNIOControl's lines select camera 3 (before: none, the grey picture).
    const REFERENCE_TIME switchedAt = streamTime();
    devices::PresetLineRegister(devices::LineRegister::Mode, {0, 0x7, 0x8});
    devices::PresetLineRegister(devices::LineRegister::Direction, {0, 0x7, 0x8});
    devices::PresetLineRegister(devices::LineRegister::Level, {0, 0x6, 0x8});
    ASSERT_EQ(devices::SelectedCamera(), 2);
    run(1);
    ASSERT_EQ(control->Stop(), S_OK);
    sink->SetOnReceive(nullptr);

    // 25 pictures a second (counted by their times: 40 in 1.6 s before the
    // switch, 20 in 0.8 s after it), each the next painted frame of the
    // selected camera and far from another camera's; after the switch, once
    // the pictures already on their way (a few) are through, camera 3's.
    const std::vector<dshow::testing::ReceivedSample> samples = sink->Samples();
    const auto within = [&](REFERENCE_TIME from, REFERENCE_TIME to) {
        return std::count_if(samples.begin(), samples.end(),
                             [&](const dshow::testing::ReceivedSample& s) { return s.start >= from && s.start < to; });
    };
    EXPECT_NEAR(double(within(switchedAt - 16000000, switchedAt)), 40.0, 1.0);
    EXPECT_NEAR(double(within(switchedAt, switchedAt + 8000000)), 20.0, 1.0);
    size_t shown = samples.size();  // the first of camera 3
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const dshow::testing::ReceivedSample& sample = samples[i];
        ASSERT_EQ(sample.actualLength, static_cast<LONG>(kBytes));
        const LONGLONG frame = frameOf(sample);
        ASSERT_GE(frame, 0);
        if (sample.start >= switchedAt && shown == samples.size() && differenceTo(sample, frame, 2) < 1.0) shown = i;
        const int camera = i < shown ? -1 : 2, other = i < shown ? 2 : -1;
        EXPECT_LT(differenceTo(sample, frame, camera), 1.0);
        if (i % 10 == 0) {
            EXPECT_GT(differenceTo(sample, frame, other), 20.0);
        }
        if (i > 0) {
            EXPECT_EQ(frame, (frameOf(samples[i - 1]) + 1) % kRound);
            // Stamped as the bus's transfers complete, a few milliseconds
            // apart.
            EXPECT_GT(sample.start, samples[i - 1].start);
            EXPECT_LE(sample.start - samples[i - 1].start, 800000);
        }
    }
    ASSERT_LT(shown, samples.size());
    EXPECT_LE(samples[shown].start - switchedAt, 1500000);
    EXPECT_NEAR(double(samples.back().start - samples.front().start) / double(samples.size() - 1), 400000.0, 8000.0);
    control.Reset();
    graph.Reset();
    sink.Reset();
    capture.Reset();
    filter.Reset();
    devices::ResetBridge();
}

// The bridge's cable pulled out while the wireless camera streams: the
// driver's device leaves its bus, the graph hears EC_DEVICE_LOST once, and
// no filter of it can be made until the cable is back.
TEST_F(KsProxyDevices, PullingTheBridgesCableLosesTheDriversDevice)
{
    const Entry wireless = WirelessEntry();
    ASSERT_TRUE(wireless.moniker);
    ComPtr<IBaseFilter> filter = Bind(wireless);
    ASSERT_TRUE(filter);
    Capturing capturing;
    ASSERT_NO_FATAL_FAILURE(StartCapture(filter.Get(), &capturing));
    ComPtr<IMediaEvent> events;
    ASSERT_EQ(capturing.graph.As(IID_IMediaEvent, &events), S_OK);

    devices::AttachBridge(false);
    EXPECT_TRUE(dshow::ks::DeviceLoaded(kWirelessPath));
    kernel::Advance(100);
    // The streaming thread reports it: waited for in real time, bounded,
    // as the sink's counts are.
    int lost = 0;
    for (int step = 0; step < 1000 && lost == 0; ++step) {
        if (step > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            if (code == EC_DEVICE_LOST) {
                ++lost;
                EXPECT_EQ(p2, 0);
            }
            events->FreeEventParams(code, p1, p2);
        }
    }
    EXPECT_EQ(lost, 1);
    HRESULT hr = S_OK;
    EXPECT_FALSE(Bind(wireless, &hr));
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    ASSERT_EQ(capturing.control->Stop(), S_OK);
    events.Reset();
    capturing = {};
    filter.Reset();
    EXPECT_FALSE(dshow::ks::DeviceLoaded(kWirelessPath));
    // Still out: nothing to load. Back in: a device again.
    EXPECT_FALSE(Bind(wireless, &hr));
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    devices::AttachBridge(true);
    filter = Bind(wireless, &hr);
    EXPECT_EQ(hr, S_OK);
    filter.Reset();
    devices::ResetBridge();
}

// The wireless camera's picture settings through IAMVideoProcAmp reach the
// driver, which keeps them under the driver key it was registered with
// when its capture stops; the next filter made of it reads them back.
TEST_F(KsProxyDevices, PictureSettingsReachTheDriverAndPersist)
{
    const Entry wireless = WirelessEntry();
    ASSERT_TRUE(wireless.moniker);
    LONG wanted = 0;
    {
        ComPtr<IBaseFilter> filter = Bind(wireless);
        ASSERT_TRUE(filter);
        ComPtr<IAMVideoProcAmp> amp;
        ASSERT_EQ(filter.As(IID_IAMVideoProcAmp, &amp), S_OK);
        // Set while the camera captures: the driver keeps its settings when
        // the capture stops.
        Capturing capturing;
        ASSERT_NO_FATAL_FAILURE(StartCapture(filter.Get(), &capturing));
        LONG min = 0, max = 0, step = 0, def = 0, caps = 0, value = 0, flags = 0;
        ASSERT_EQ(amp->GetRange(VideoProcAmp_Brightness, &min, &max, &step, &def, &caps), S_OK);
        ASSERT_LT(min, max);
        ASSERT_EQ(amp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
        wanted = value == max ? min : max;
        ASSERT_EQ(amp->Set(VideoProcAmp_Brightness, wanted, VideoProcAmp_Flags_Manual), S_OK);
        ASSERT_EQ(amp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
        EXPECT_EQ(value, wanted);
        ASSERT_EQ(capturing.control->Stop(), S_OK);
    }
    EXPECT_FALSE(dshow::ks::DeviceLoaded(kWirelessPath));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWirelessSettingsKey, 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD stored = 0, size = sizeof stored;
    EXPECT_EQ(RegQueryValueExA(key, "Brightness", nullptr, nullptr, reinterpret_cast<BYTE*>(&stored), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(static_cast<LONG>(stored), wanted);

    ComPtr<IBaseFilter> again = Bind(wireless);
    ASSERT_TRUE(again);
    ComPtr<IAMVideoProcAmp> amp;
    ASSERT_EQ(again.As(IID_IAMVideoProcAmp, &amp), S_OK);
    LONG value = 0, flags = 0;
    ASSERT_EQ(amp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, wanted);
}

TEST(KsProxyDevicePaths, RoundTripAndRejects)
{
    const std::u16string path = dshow::ks::DevicePath(kWirelessPath, KSCATEGORY_CAPTURE);
    EXPECT_EQ(path, u"\\\\?\\usb#vid_3274&pid_0740#0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
    std::string instance;
    GUID category{};
    ASSERT_TRUE(dshow::ks::ParseDevicePath(path, &instance, &category));
    EXPECT_EQ(instance, "usb\\vid_3274&pid_0740\\0000");
    EXPECT_EQ(category, KSCATEGORY_CAPTURE);
    // Another spelling of the same suffix is the same path.
    EXPECT_TRUE(dshow::ks::ParseDevicePath(u"\\\\?\\usb#vid_1&pid_2#0#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\GLOBAL",
                                           &instance, nullptr));
    for (const char16_t* bad : {u"", u"\\\\?\\\\global", u"usb#vid_1#0#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
                                u"\\\\?\\usb#vid_1#0#{not-a-guid}\\global", u"\\\\?\\usb#vid_1#0#{65e8773d-8f56-11d0-a3b9-00a0c9223196}",
                                u"\\\\?\\#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
                                u"\\\\?\\usb\\vid_1#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global"})
        EXPECT_FALSE(dshow::ks::ParseDevicePath(bad, &instance, &category)) << win32::ToUtf8(bad);
}

}  // namespace
