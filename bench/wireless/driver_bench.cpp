// The whole wireless camera driver per 640 x 480 frame, beside TurboJPEG
// decoding the same JPEG frame, in the same run.
//
//   Driver/jpeg/<format>  JPEG frames (narrow transfers): the simulated bridge
//                         cuts each frame into isochronous packets, the host
//                         controller runs free, the framework assembles them,
//                         the camera layer decodes and converts, the read
//                         completes to the stream client
//   Driver/raw/<format>   the same with raw YUY2 frames (wide transfers)
//   Turbo/<format>        TurboJPEG on the same JPEG frame with its fast
//                         integer transform: BGR for RGB24, its YUV planes
//                         for I420
// Process CPU time per frame: the driver's work runs on the kernel's
// threads. The driver's figures include the simulated bridge cutting the
// packets and the host controller's copies (about a memcpy of the frame).
// The ratio Driver/jpeg / Turbo of a format is the figure to watch (goal:
// at most 1.5).
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "devices/wireless_frames.h"
#include "devices/wireless_sensors.h"
#include "kernel/loader.h"
#include "kernel/stream_client.h"
#include "sim_device.h"
#include "usb/sim.h"

namespace {

using devices::Bytes;
using devices::WirelessFrameKind;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

enum class Format { I420, Rgb24 };

const Bytes& JpegFrame()
{
    static const Bytes frame = [] {
        devices::WirelessFrameOptions options;
        options.kind = WirelessFrameKind::Jpeg;
        options.width = kWidth;
        options.height = kHeight;
        return devices::WirelessFrame(options, 0, 0);
    }();
    return frame;
}

void Driver(benchmark::State& state, bool jpeg, Format format)
{
    devices::WirelessBridgeOptions bridgeOptions;
    bridgeOptions.transferModeAnswer = jpeg ? 1 : 0;
    devices::WirelessBridge bridge(bridgeOptions);
    bridge.AttachBusDevice(devices::MakeWirelessSensor(devices::WirelessSensor::OV9650));
    bridge.SetBridgeRegister(0xBFC0, 0x04);
    devices::WirelessFrameOptions frameOptions;
    frameOptions.kind = jpeg ? WirelessFrameKind::Jpeg : WirelessFrameKind::Yuy2;
    frameOptions.width = kWidth;
    frameOptions.height = kHeight;
    const Bytes frame = devices::WirelessFrame(frameOptions, 0, bridge.Options().rawDataOffset);
    bridge.SetFrameSource([frame](std::uint64_t) { return frame; }, 0);
    wireless_testing::SimBridgeDevice device(bridge);
    usb::HostController host;
    usb::Port& port = host.Plug(device);
    auto driver = kernel::DriverImage::Load(USBQN740_W_PATH, "usbqn740_w");
    if (driver == nullptr) {
        state.SkipWithError("the driver did not load");
        return;
    }
    auto node = driver->Install(port);
    if (node->Start() != STATUS_SUCCESS) {
        state.SkipWithError("the driver did not start");
        return;
    }
    {
        kernel::StreamDevice stream(node->Fdo());
        const GUID subtype =
            format == Format::I420 ? KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')) : KSDATAFORMAT_SUBTYPE_RGB24;
        std::vector<BYTE> pinFormat;
        ULONG image = 0;
        const auto ranges = stream.Ranges(0);
        for (const KSDATARANGE* range : ranges) {
            const auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(range);
            if (range->SubFormat == subtype && video->VideoInfoHeader.bmiHeader.biWidth == kWidth &&
                video->VideoInfoHeader.bmiHeader.biHeight == kHeight) {
                stream.DataIntersection(0, *range, &pinFormat);
                image = video->VideoInfoHeader.bmiHeader.biSizeImage;
                break;
            }
        }
        auto pin = pinFormat.empty() ? nullptr : stream.Open(0, pinFormat);
        if (pin == nullptr) {
            state.SkipWithError("no pin of that format");
            return;
        }
        host.SetFreeRunning(true);
        pin->SetState(KSSTATE_PAUSE);
        // Two reads stay queued, as a capture client keeps them. An
        // iteration is one delivered frame.
        pin->QueueRead(image);
        pin->QueueRead(image);
        pin->SetState(KSSTATE_RUN);
        std::deque<std::shared_ptr<kernel::StreamRead>> arrived;
        // The stream's start (the first transfers, the pipeline filling) is
        // not a frame's cost: a few frames go by before the clock runs.
        for (int warm = 0; warm < 4;) {
            if (!pin->WaitForCompletion(10000)) {
                state.SkipWithError("no frame came");
                break;
            }
            for (auto& read : pin->TakeCompleted()) {
                warm += read->status == STATUS_SUCCESS ? 1 : 0;
                pin->QueueRead(image);
            }
        }
        std::int64_t dropped = 0;
        for (auto _ : state) {
            for (;;) {
                if (arrived.empty()) {
                    if (!pin->WaitForCompletion(10000)) {
                        state.SkipWithError("no frame came");
                        break;
                    }
                    for (auto& read : pin->TakeCompleted()) arrived.push_back(std::move(read));
                }
                const bool delivered = arrived.front()->status == STATUS_SUCCESS;
                arrived.pop_front();
                pin->QueueRead(image);
                if (delivered) break;  // a frame cut by the free-running bus is not counted
                ++dropped;
            }
        }
        state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        state.counters["dropped"] = static_cast<double>(dropped);
        pin->SetState(KSSTATE_STOP);
        host.SetFreeRunning(false);
        pin->Close();
    }
    node.reset();
    driver.reset();
}

void Turbo(benchmark::State& state, Format format)
{
    const Bytes& frame = JpegFrame();
    tjhandle handle = tjInitDecompress();
    std::vector<unsigned char> out(static_cast<std::size_t>(kWidth) * kHeight * 3);
    unsigned char* planes[3] = {out.data(), out.data() + kWidth * kHeight,
                                out.data() + kWidth * kHeight + (kWidth / 2) * kHeight};
    int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
    for (auto _ : state) {
        const int result =
            format == Format::Rgb24
                ? tjDecompress2(handle, frame.data(), static_cast<unsigned long>(frame.size()), out.data(), kWidth,
                                kWidth * 3, kHeight, TJPF_BGR, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE)
                : tjDecompressToYUVPlanes(handle, frame.data(), static_cast<unsigned long>(frame.size()), planes,
                                          kWidth, strides, kHeight, TJFLAG_FASTDCT);
        if (result != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    tjDestroy(handle);
}

void RegisterAll()
{
    for (auto [format, name] : {std::pair{Format::I420, "I420"}, std::pair{Format::Rgb24, "RGB24"}}) {
        benchmark::RegisterBenchmark((std::string("Driver/jpeg/") + name).c_str(), Driver, true, format)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("Driver/raw/") + name).c_str(), Driver, false, format)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("Turbo/") + name).c_str(), Turbo, format)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
    }
}

const bool kRegistered = (RegisterAll(), true);

}  // namespace
