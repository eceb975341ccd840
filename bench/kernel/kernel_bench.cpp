// The kernel stand-in's cost, each path beside a yardstick in the same run:
//   BM_SamplePicture   one 64 x 48 YUY2 picture through the simulated host
//                      controller (free-running), a USB stream-class driver
//                      (isochronous transfers of 8 packets, packet parsing,
//                      read completion with its time stamp) and the stream
//                      client: the whole stack per picture
//   BM_MemcpyPicture   copying the same picture's bytes out of its 512-byte
//                      packets, the work no stack can avoid
//   BM_DpcRoundTrip    a DPC queued, run on the DPC thread, and its event
//                      waited for by the queueing thread
//   BM_CondvarRoundTrip  the same hand-over between two threads with a
//                      std::condition_variable
// Process CPU time is measured, since the work runs on the kernel's threads.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/kernel.h"
#include "kernel/loader.h"
#include "kernel/stream_client.h"
#include "sample_device.h"
#include "usb/sim.h"

namespace {

using usb::testing::SampleCamera;

void BM_SamplePicture(benchmark::State& state)
{
    SampleCamera camera;
    usb::HostController host;
    usb::Port& port = host.Plug(camera);
    auto driver = kernel::DriverImage::Load(ISO_SAMPLE_CAMERA_PATH, "isosample");
    auto node = driver->Install(port);
    if (node->Start() != STATUS_SUCCESS) {
        state.SkipWithError("the driver did not start");
        return;
    }
    {
        kernel::StreamDevice device(node->Fdo());
        std::vector<BYTE> format;
        device.DataIntersection(0, *device.Ranges(0)[0], &format);
        auto pin = device.Open(0, format);
        host.SetFreeRunning(true);
        pin->SetState(KSSTATE_PAUSE);
        pin->SetState(KSSTATE_RUN);
        // Two reads stay queued, as a capture client keeps them, so the
        // driver always has a buffer for the next picture. An iteration is
        // one picture.
        pin->QueueRead(SampleCamera::kPicture);
        pin->QueueRead(SampleCamera::kPicture);
        std::deque<std::shared_ptr<kernel::StreamRead>> arrived;
        for (auto _ : state) {
            if (arrived.empty()) {
                if (!pin->WaitForCompletion(10000)) {
                    state.SkipWithError("no picture came");
                    break;
                }
                for (auto& read : pin->TakeCompleted()) arrived.push_back(std::move(read));
            }
            if (arrived.front()->status != STATUS_SUCCESS) {
                state.SkipWithError("a read failed");
                break;
            }
            arrived.pop_front();
            pin->QueueRead(SampleCamera::kPicture);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * SampleCamera::kPicture);
        pin->SetState(KSSTATE_STOP);
        host.SetFreeRunning(false);
        pin->Close();
    }
    node.reset();
    driver.reset();
}
BENCHMARK(BM_SamplePicture)->MeasureProcessCPUTime()->UseRealTime();

void BM_MemcpyPicture(benchmark::State& state)
{
    std::vector<BYTE> packets(13 * SampleCamera::kPacket, 0x5A);
    std::vector<BYTE> picture(SampleCamera::kPicture);
    for (auto _ : state) {
        ULONG filled = 0;
        for (ULONG offset = SampleCamera::kHeader; filled < SampleCamera::kPicture;) {
            ULONG n = std::min<ULONG>(SampleCamera::kPacket - offset % SampleCamera::kPacket, SampleCamera::kPicture - filled);
            std::memcpy(picture.data() + filled, packets.data() + offset, n);
            filled += n;
            offset += n;
        }
        benchmark::DoNotOptimize(picture.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * SampleCamera::kPicture);
}
BENCHMARK(BM_MemcpyPicture)->MeasureProcessCPUTime()->UseRealTime();

void BM_DpcRoundTrip(benchmark::State& state)
{
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); }, &done);
    for (auto _ : state) {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
}
BENCHMARK(BM_DpcRoundTrip)->MeasureProcessCPUTime()->UseRealTime();

void BM_CondvarRoundTrip(benchmark::State& state)
{
    std::mutex lock;
    std::condition_variable changed;
    int asked = 0, answered = 0;
    bool quit = false;
    std::thread other([&] {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return quit || asked > answered; });
            if (quit) return;
            answered = asked;
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock guard(lock);
        ++asked;
        changed.notify_all();
        changed.wait(guard, [&] { return answered == asked; });
    }
    {
        std::lock_guard guard(lock);
        quit = true;
    }
    changed.notify_all();
    other.join();
}
BENCHMARK(BM_CondvarRoundTrip)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
