// CamWard's recording from the wireless camera through its driver, against
// the same recording from the DirectShow-level simulated source, in the
// same run.
//
// Record/DriverVsSource: the record chain (record_chain.h) fed by
//   driver  "usbqn740 Wireless Camera" as the set-up step registers it:
//           usbqn740_w loaded on the simulated bridge ("usbqn740" of
//           ksproxy_simusb) behind the kernel-streaming proxy, bound through
//           the device enumerator, its capture pin at its largest format;
//   source  the DirectShow-level simulated camera at the same format (the
//           same pictures, painted straight into the sample).
// Each records kFrames frames into an AVI file; the two take turns
// (BENCH_RECORD_ROUNDS rounds, 5 by default) and each figure is the median
// of its rounds. BENCH_RECORD_FEED=driver (or source) records from that
// one only, for a profiler. Time is a ManualClock moved only as fast as the
// chain takes the frames (the driver side through kernel::RunUntil, deadline by
// deadline, with the simulated bus, the driver and the proxy on it), so the
// run measures CPU, not waiting. A frame counter right after the source
// (a pass-through that only counts) tells when the chain has finished with
// a frame; it is the same on both sides. The proxy hands the driver's
// pictures to the chain on a streaming thread of its own, which the
// kernel's settling does not wait for: before time moves on, the run waits
// (in real time) until that thread has handed on what the driver gave it,
// as a real camera's time would wait for nobody but would not outrun the
// host either; the CPU of that waiting is the benchmark's, not counted.
//
// Counters:
//   driver_cpu_ms_per_frame  the process's CPU (user + system, all threads:
//                            simulated bus, driver, proxy and chain) per frame
//                            recorded from the driver
//   source_cpu_ms_per_frame  the same from the DirectShow-level source
//   cpu_ratio                the first over the second (goal: at most 1.3)
//   frames_dropped           frames of the driver's recording lost between
//                            the camera and the file, all rounds (held at 0):
//                            the breaks the capture pin marked (a
//                            discontinuity after the first sample: at least
//                            one frame lost before it) plus the frames given
//                            to the chain and not in the file
//   source_frames_dropped    the same for the DirectShow-level source
//   driver_real_ms_per_frame / source_real_ms_per_frame  wall time per frame
//   width, height            the format recorded
// Both sides count their simulated hardware's work, which a real camera
// does outside the computer. The same run times it apart, on one thread:
//   camera_cpu_ms_per_frame  the simulated wireless camera's own work per
//                            picture: the model's device (made apart, on no
//                            bus) painting it, making it what the bridge
//                            sends and cutting it into packets
//   paint_cpu_ms_per_frame   the DirectShow-level source's painting
//   host_cpu_ratio           (driver - camera) / (source - paint): the
//                            recording's own CPU on each side, the driver's
//                            path (bus stand-in, driver, proxy, chain)
//                            against the chain alone
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "com/objbase.h"
#include "com/ole.h"
#include "devices/bridge_lines.h"
#include "dshow/basefilter.h"
#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/graph.h"
#include "dshow/ksdevices.h"
#include "dshow/ksproxy.h"
#include "dshow/simdevices.h"
#include "dshow/testing/ffprobe.h"
#include "dshow/testing/servers.h"
#include "dshow/transinplace.h"
#include "dshow/uuids.h"
#include "kernel/virtual_time.h"
#include "picture.h"
#include "usb/sim.h"
#include "usbqn740/Setup.h"
#include "record_chain.h"
#include "win32/clock.h"
#include "win32/guid.h"
#include "win32/strings.h"

namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using namespace record_bench;

// 60 s at 25 a second, as record_bench records: the simulated wireless
// camera makes each place of its moving bar once per device and sends it
// again after, so a short recording would weigh that warm-up, which no real
// camera puts on the host, far above a recording's.
constexpr LONGLONG kFrames = 1500;
constexpr const char* kWirelessPath = "USB\\VID_3274&PID_0740\\0000";
constexpr REFERENCE_TIME kFrameDuration = UNITS / 25;
constexpr UCHAR kVideoEndpoint = 0x82;  // the bridge's isochronous video

DEFINE_GUID(CLSID_FrameCount, 0x5D0C7A41, 0x3E2B, 0x4F6A, 0x9C, 0x11, 0x7B, 0x52, 0xE0, 0x6D, 0x38, 0x01);

// This thread's CPU seconds (a cheap clock, read around each wait).
double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Whether thread `tid` of this process is blocked in a wait (or gone): the
// scheduler's state letter in its stat line, after the name's ')'.
bool ThreadWaits(long tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    return state != 'R' && state != 'D' && state != 'W';
}

// Whether every thread of this process but the caller waits.
bool OtherThreadsWait()
{
    const long self = static_cast<long>(syscall(SYS_gettid));
    std::error_code ec;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", ec)) {
        const long tid = std::atol(task.path().filename().c_str());
        if (tid != self && !ThreadWaits(tid)) return false;
    }
    return !ec;
}

// Passes each sample on untouched and counts it once the chain after it has
// finished with it; counts the breaks the source marked after its first
// sample (frames lost before the chain). It learns which thread brings the
// source's samples, so that a run can wait for it.
class CFrameCount final : public CTransInPlaceFilter {
public:
    CFrameCount() : CTransInPlaceFilter("Frame count", nullptr, CLSID_FrameCount, nullptr, false) {}

    HRESULT CheckInputType(const CMediaType* mt) override
    {
        return *mt->Type() == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT Transform(IMediaSample*) override { return S_OK; }

    HRESULT Receive(IMediaSample* sample) override
    {
        {
            std::lock_guard hold(m_lock);
            if (m_arrived > 0 && sample->IsDiscontinuity() == S_OK) ++m_breaks;
            ++m_arrived;
            m_streamThread = static_cast<long>(syscall(SYS_gettid));
        }
        HRESULT hr = CTransInPlaceFilter::Receive(sample);
        {
            std::lock_guard hold(m_lock);
            ++m_finished;
        }
        m_changed.notify_all();
        return hr;
    }

    LONGLONG Arrived()
    {
        std::lock_guard hold(m_lock);
        return m_arrived;
    }
    LONGLONG Breaks()
    {
        std::lock_guard hold(m_lock);
        return m_breaks;
    }
    // Waits (in real time: the chain's threads are not the clock's) until
    // the chain has finished `count` frames; false after a minute.
    bool WaitFinished(LONGLONG count)
    {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::minutes(1), [&] { return m_finished >= count; });
    }

    // Waits (in real time) until the thread that brings the source's
    // samples waits itself: it has handed on every picture it had. Before
    // the first sample that thread is not known yet, and every other
    // thread is waited for. False after a minute.
    bool WaitStreamIdle()
    {
        long thread;
        {
            std::lock_guard hold(m_lock);
            thread = m_streamThread;
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (thread != 0 ? !ThreadWaits(thread) : !OtherThreadsWait()) {
            if (std::chrono::steady_clock::now() >= limit) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    LONGLONG m_arrived = 0, m_finished = 0, m_breaks = 0;
    long m_streamThread = 0;  // guarded by m_lock: the thread of the last sample, 0 before one
};

struct Machine {
    fs::path root;
    Machine()
    {
        char pattern[] = "/tmp/record-driver-bench-XXXXXX";
        root = mkdtemp(pattern);
        setenv("CAMWARD_ROOT", root.c_str(), 1);
        setenv("CAMWARD_BUILD_DIR", CAMWARD_BUILD_DIR_PATH, 0);
        CoInitialize(nullptr);
        ok = dshow::testing::RegisterServers({"dshow_tee", "dshow_renderers", "dshow_avi", "dshow_codecs",
                                              "PictureTune", "CaptionStamp", "dshow_devices", "dshow_ksproxy"});
        if (!ok) return;
        // As the set-up step registers the wireless camera's driver.
        const dshow::ks::DeviceRegistration wireless{kWirelessPath,
                                                     "usbqn740_w",
                                                     USBQN740_W_PATH,
                                                     "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000",
                                                     u"usbqn740 Wireless Camera",
                                                     SIMUSB_PATH,
                                                     dshow::ks::kWirelessCameraModel};
        // Its tables as the set-up step writes them (the TV decoder's
        // defaults among them).
        ok = usbqn740::setup::InstallDriverTables(usbqn740::setup::DriverKeyPath(0), true, &detail) &&
             dshow::ks::RegisterDevice(wireless, &detail) == S_OK;
    }
    ~Machine()
    {
        CoUninitialize();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    bool ok = false;
    std::string detail;
};

// The video capture device listed under the wireless camera's name whose
// filter is the proxy.
ComPtr<IBaseFilter> BindDriver()
{
    auto devEnum = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
    ComPtr<IEnumMoniker> monikers;
    if (!devEnum || devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) != S_OK)
        return {};
    const std::u16string proxy = win32::ToUtf16(win32::GuidToString(CLSID_KsProxy));
    IMoniker* m = nullptr;
    while (monikers->Next(1, &m, nullptr) == S_OK) {
        auto moniker = ComPtr<IMoniker>::Attach(m);
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()))) continue;
        VARIANT v;
        VariantInit(&v);
        std::u16string clsid;
        if (SUCCEEDED(bag->Read(u"CLSID", &v, nullptr)) && v.vt == VT_BSTR)
            clsid.assign(v.bstrVal, SysStringLen(v.bstrVal));
        VariantClear(&v);
        if (clsid != proxy) continue;
        ComPtr<IBaseFilter> filter;
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid());
        return filter;
    }
    return {};
}

struct Format {
    GUID subtype{};
    LONG width = 0, height = 0;
};

// The largest picture the pin offers (YUY2 where it has that size in it).
Format LargestFormat(IAMStreamConfig* config)
{
    Format best;
    int count = 0, size = 0;
    if (config->GetNumberOfCapabilities(&count, &size) != S_OK) return best;
    std::vector<BYTE> caps(static_cast<size_t>(size));
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        if (config->GetStreamCaps(i, &type, caps.data()) != S_OK) continue;
        const auto* scc = reinterpret_cast<const VIDEO_STREAM_CONFIG_CAPS*>(caps.data());
        const LONG w = scc->MaxOutputSize.cx, h = scc->MaxOutputSize.cy;
        const bool larger = static_cast<LONGLONG>(w) * h > static_cast<LONGLONG>(best.width) * best.height;
        const bool yuy2Instead =
            w == best.width && h == best.height && type->subtype == MEDIASUBTYPE_YUY2 && best.subtype != MEDIASUBTYPE_YUY2;
        if (type->formattype == FORMAT_VideoInfo && (larger || yuy2Instead)) best = {type->subtype, w, h};
        DeleteMediaType(type);
    }
    return best;
}

// Sets the pin's format to `format` at 25 frames a second (where the pin
// takes a frame rate); false when it refuses.
bool SetFormat(IAMStreamConfig* config, const Format& format)
{
    int count = 0, size = 0;
    if (config->GetNumberOfCapabilities(&count, &size) != S_OK) return false;
    std::vector<BYTE> caps(static_cast<size_t>(size));
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        if (config->GetStreamCaps(i, &type, caps.data()) != S_OK) continue;
        bool set = false;
        if (type->subtype == format.subtype && type->formattype == FORMAT_VideoInfo) {
            auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
            const auto* scc = reinterpret_cast<const VIDEO_STREAM_CONFIG_CAPS*>(caps.data());
            info->bmiHeader.biWidth = format.width;
            info->bmiHeader.biHeight = format.height;
            info->bmiHeader.biSizeImage = static_cast<DWORD>(
                ((static_cast<LONGLONG>(format.width) * info->bmiHeader.biBitCount / 8 + 3) & ~3LL) * format.height);
            type->lSampleSize = info->bmiHeader.biSizeImage;
            if (scc->MinFrameInterval <= kFrameDuration && kFrameDuration <= scc->MaxFrameInterval)
                info->AvgTimePerFrame = kFrameDuration;
            set = config->SetFormat(type) == S_OK;
        }
        DeleteMediaType(type);
        if (set) return true;
    }
    return false;
}

struct Round {
    bool ok = false;
    std::string error;
    double cpuSeconds = 0;  // the process's, but for the run's waiting for the stream
    double realSeconds = 0;
    LONGLONG dropped = 0;
};

enum class Feed { Driver, Source };

// The largest format of the driver's capture pin (empty when it cannot be
// bound).
Format DriverFormat()
{
    ComPtr<IBaseFilter> camera = BindDriver();
    ComPtr<IPin> capture = camera ? dshow::FindPinByDirection(camera.Get(), PINDIR_OUTPUT) : ComPtr<IPin>{};
    ComPtr<IAMStreamConfig> config;
    if (!capture || FAILED(capture.As(IID_IAMStreamConfig, &config))) return {};
    return LargestFormat(config.Get());
}

// One recording of kFrames frames from `feed` at `format`.
Round Record(const Machine& machine, Feed feed, const Format& format, win32::ManualClock& clock)
{
    Round round;
    const fs::path file = machine.root / (feed == Feed::Driver ? "driver.avi" : "source.avi");
    auto graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    ComPtr<IBaseFilter> camera =
        feed == Feed::Driver ? BindDriver() : Create<IBaseFilter>(CLSID_SimVideoCapture, IID_IBaseFilter);
    if (!graph || !camera) {
        round.error = feed == Feed::Driver ? "the driver's device could not be bound" : "no DirectShow-level source";
        return round;
    }
    ComPtr<IPin> capture = dshow::FindPinByDirection(camera.Get(), PINDIR_OUTPUT);
    ComPtr<IAMStreamConfig> config;
    if (!capture || FAILED(capture.As(IID_IAMStreamConfig, &config))) {
        round.error = "no capture pin with IAMStreamConfig";
        return round;
    }
    if (!SetFormat(config.Get(), format)) {
        round.error = "the capture pin refused the driver's largest format";
        return round;
    }
    ComPtr<CFrameCount> count(new CFrameCount);
    graph->AddFilter(camera.Get(), u"Video Campture");
    graph->AddFilter(count.Get(), u"Frame count");
    if (!Connect(graph.Get(), camera.Get(), count.Get()) ||
        !BuildRecordChain(graph.Get(), count.Get(), format.width, format.height, file)) {
        round.error = "the record chain did not connect";
        return round;
    }
    ComPtr<IMediaControl> control;
    graph.As(IID_IMediaControl, &control);

    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    if (FAILED(control->Run())) {
        round.error = "the graph did not run";
        return round;
    }
    bool flowing = true;
    bool stalled = false;     // the proxy's thread never came to rest
    double waitingCpu = 0;    // this thread's CPU in waiting for it
    if (feed == Feed::Driver) {
        // Time runs until the next frame reaches the chain, then waits for
        // the chain to finish with it. Time moves on only once the proxy's
        // thread has handed on what the driver completed: else the proxy
        // would find the chain behind and drop the oldest pictures.
        for (LONGLONG n = 0; n < kFrames && flowing; ++n) {
            flowing = kernel::RunUntil(
                          [&] {
                              if (count->Arrived() > n) return true;
                              const double t0 = ThreadCpuSeconds();
                              if (!count->WaitStreamIdle()) stalled = true;
                              waitingCpu += ThreadCpuSeconds() - t0;
                              return stalled || count->Arrived() > n;
                          },
                          10000) &&
                      !stalled && count->WaitFinished(n + 1);
        }
    } else {
        // Frame n is due at stream time n * 40 ms, the stream starting 10 ms
        // after Run.
        clock.Advance(10);
        for (LONGLONG n = 0; n < kFrames && flowing; ++n) {
            flowing = count->WaitFinished(n + 1);
            if (flowing && n + 1 < kFrames) clock.Advance(kFrameDuration / 10000);
        }
    }
    control->Stop();
    round.cpuSeconds = CpuSeconds(RUSAGE_SELF) - cpu0 - waitingCpu;
    round.realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!flowing) {
        round.error = stalled                 ? "the proxy's streaming thread never came to rest"
                      : feed == Feed::Driver ? "the driver's frames stopped coming"
                                             : "the source's frames stopped coming";
        return round;
    }
    graph.Reset();
    const auto written = static_cast<LONGLONG>(dshow::testing::VideoPackets(file).size());
    round.dropped = count->Breaks() + std::max<LONGLONG>(kFrames - written, 0);
    round.ok = true;
    return round;
}

// The largest packet the device's video endpoint takes in any of its
// alternate settings (the driver streams at the widest it can).
ULONG VideoMaxPacket(usb::SimDevice& device)
{
    const std::vector<BYTE> config = device.ConfigurationDescriptor(0);
    ULONG largest = 0;
    for (size_t at = 0; at + 1 < config.size() && config[at] != 0; at += config[at]) {
        if (config[at + 1] != USB_ENDPOINT_DESCRIPTOR_TYPE || at + 6 > config.size()) continue;
        if (config[at + 2] != kVideoEndpoint) continue;
        largest = std::max<ULONG>(largest, (config[at + 4] | config[at + 5] << 8) & 0x7FF);
    }
    return largest;
}

// This thread's CPU seconds for painting kFrames pictures of `format` as
// the DirectShow-level source paints them (*paint), and for the simulated
// wireless camera's whole work for as many: the registered model's own
// device, made apart and asked for its video packets frame by frame, paints
// each picture and puts it on the bus as it does under the driver (*camera).
// False when the model's device cannot be made.
bool TimeSimulatedCameras(const Format& format, double* paint, double* camera)
{
    const size_t bytes = static_cast<size_t>(format.width) * format.height * 2;
    std::vector<BYTE> picture(bytes);
    const int selected = devices::SelectedCamera();
    double t0 = CpuSeconds(RUSAGE_THREAD);
    for (LONGLONG n = 0; n < kFrames; ++n) {
        dshow::sim::PaintFrame(MEDIASUBTYPE_YUY2, format.width, format.height, n, selected, {}, picture.data());
        benchmark::DoNotOptimize(picture.data());
        benchmark::ClobberMemory();
    }
    *paint = CpuSeconds(RUSAGE_THREAD) - t0;

    void* library = dlopen(SIMUSB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    auto create = reinterpret_cast<CreateSimulatedUsbDeviceFunction>(dlsym(library, dshow::ks::kCreateSimulatedUsbDevice));
    std::unique_ptr<usb::SimDevice> device(create != nullptr ? create(dshow::ks::kWirelessCameraModel, nullptr, nullptr)
                                                             : nullptr);
    const ULONG maxPacket = device ? VideoMaxPacket(*device) : 0;
    bool made = maxPacket > 0;
    if (made) {
        // A picture starts on the first packet that has its start marker.
        LONGLONG pictures = 0;
        t0 = CpuSeconds(RUSAGE_THREAD);
        for (ULONG frame = 0; pictures <= kFrames && frame < static_cast<ULONG>(kFrames) * 1000; ++frame) {
            usb::Packet packet = device->IsochronousIn(kVideoEndpoint, frame, maxPacket);
            if (packet.data.size() >= 2 && packet.data[0] == 0xFF && packet.data[1] == 0xD8) ++pictures;
            benchmark::DoNotOptimize(packet.data.data());
        }
        *camera = CpuSeconds(RUSAGE_THREAD) - t0;
        made = pictures > kFrames;
    }
    device.reset();
    dlclose(library);
    return made;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Record_DriverVsSource(benchmark::State& state)
{
    win32::ManualClock clock;
    win32::ScopedClock scoped(clock);
    devices::ResetBridge();
    Machine machine;
    if (!machine.ok) {
        state.SkipWithError(("the servers or the driver could not be registered: " + machine.detail).c_str());
        return;
    }
    const char* roundsText = std::getenv("BENCH_RECORD_ROUNDS");
    const int rounds = std::max(1, roundsText != nullptr ? std::atoi(roundsText) : 5);
    std::vector<double> driverCpu, sourceCpu, driverReal, sourceReal, paintCpu, cameraCpu;
    LONGLONG driverDropped = 0, sourceDropped = 0;
    const char* only = std::getenv("BENCH_RECORD_FEED");
    const bool fromDriver = only == nullptr || std::string(only) != "source";
    const bool fromSource = only == nullptr || std::string(only) != "driver";
    // Both record at the driver's largest format.
    const Format format = DriverFormat();
    if (format.width == 0) {
        state.SkipWithError("the driver's capture pin has no format");
        return;
    }
    std::string error;
    for (auto _ : state) {
        for (int r = 0; r < rounds && error.empty(); ++r) {
            if (fromDriver) {
                Round driver = Record(machine, Feed::Driver, format, clock);
                if (!driver.ok) {
                    error = driver.error;
                    break;
                }
                driverCpu.push_back(driver.cpuSeconds);
                driverReal.push_back(driver.realSeconds);
                driverDropped += driver.dropped;
            }
            if (fromSource) {
                Round source = Record(machine, Feed::Source, format, clock);
                if (!source.ok) {
                    error = source.error;
                    break;
                }
                sourceCpu.push_back(source.cpuSeconds);
                sourceReal.push_back(source.realSeconds);
                sourceDropped += source.dropped;
            }
            double paint = 0, camera = 0;
            if (!TimeSimulatedCameras(format, &paint, &camera)) {
                error = "the simulated wireless camera could not be made apart";
                break;
            }
            paintCpu.push_back(paint);
            cameraCpu.push_back(camera);
        }
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double frames = static_cast<double>(kFrames);
    if (fromDriver) {
        state.counters["driver_cpu_ms_per_frame"] = Median(driverCpu) * 1000 / frames;
        state.counters["frames_dropped"] = static_cast<double>(driverDropped);
        state.counters["driver_real_ms_per_frame"] = Median(driverReal) * 1000 / frames;
    }
    if (fromSource) {
        state.counters["source_cpu_ms_per_frame"] = Median(sourceCpu) * 1000 / frames;
        state.counters["source_frames_dropped"] = static_cast<double>(sourceDropped);
        state.counters["source_real_ms_per_frame"] = Median(sourceReal) * 1000 / frames;
    }
    state.counters["camera_cpu_ms_per_frame"] = Median(cameraCpu) * 1000 / frames;
    state.counters["paint_cpu_ms_per_frame"] = Median(paintCpu) * 1000 / frames;
    if (fromDriver && fromSource) {
        state.counters["cpu_ratio"] = Median(driverCpu) / Median(sourceCpu);
        state.counters["host_cpu_ratio"] =
            (Median(driverCpu) - Median(cameraCpu)) / (Median(sourceCpu) - Median(paintCpu));
    }
    state.counters["width"] = format.width;
    state.counters["height"] = format.height;
    devices::ResetBridge();
}
BENCHMARK(Record_DriverVsSource)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
