// The driver's camera framework through the whole stack: start-up on the
// simulated bridge, pipes and bandwidth, reads filled from isochronous
// packets, the engine's handling of bad packets, stalls, cancels and
// time-outs, and removal mid-stream. All on virtual time.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "devices/wireless_frames.h"
#include "kernel/system.h"
#include "kernel/virtual_time.h"
#include "sim_bridge.h"
#include "usbcamd.h"
#include "win32/clock.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace {

using devices::Bytes;
using devices::WirelessFrameKind;
using devices::WirelessFrameOptions;
using devices::WirelessSensor;

const GUID kI420 = KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0'));

// I420 of a YUY2 picture: each pair's U and V the average of the pair in a
// row and the row below.
Bytes I420Of(const Bytes& yuy2, int width, int height)
{
    Bytes out(static_cast<std::size_t>(width * height * 3 / 2));
    BYTE* y = out.data();
    BYTE* u = y + width * height;
    BYTE* v = u + (width / 2) * (height / 2);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) y[row * width + x] = yuy2[static_cast<std::size_t>((row * width + x) * 2)];
    }
    for (int row = 0; row + 1 < height; row += 2) {
        for (int pair = 0; pair < width / 2; ++pair) {
            const std::size_t a = static_cast<std::size_t>((row * width / 2 + pair) * 4);
            const std::size_t b = a + static_cast<std::size_t>(width * 2);
            u[row / 2 * (width / 2) + pair] = static_cast<BYTE>((yuy2[a + 1] + yuy2[b + 1]) >> 1);
            v[row / 2 * (width / 2) + pair] = static_cast<BYTE>((yuy2[a + 3] + yuy2[b + 3]) >> 1);
        }
    }
    return out;
}

class Framework : public wireless_testing::WirelessDriverTest {
protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;

    WirelessFrameOptions Raw() const
    {
        WirelessFrameOptions options;
        options.kind = WirelessFrameKind::Yuy2;
        options.width = kWidth;
        options.height = kHeight;
        return options;
    }

    // The I420 picture a read must hold for frame `n` of the raw stream.
    Bytes Expected(std::uint64_t n) const
    {
        return I420Of(devices::PictureToYuy2(devices::WirelessPicture(Raw(), n)), kWidth, kHeight);
    }

    // Opens the capture pin on I420 320 x 240 with `reads` reads and runs it.
    void OpenAndRun(int reads)
    {
        pin_ = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
        ASSERT_NE(pin_, nullptr);
        ASSERT_EQ(pin_->IndicateMasterClock(&clock_), STATUS_SUCCESS);
        // Reads wait from pause on (a stopped pin answers them at once).
        ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        for (int i = 0; i < reads; ++i) pin_->QueueRead(kWidth * kHeight * 3 / 2);
        clock_.Run();
        ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }

    // The frame number each completed read holds (-1 for one that matches
    // none of the first `frames` frames).
    std::vector<int> FramesOf(const std::vector<std::shared_ptr<kernel::StreamRead>>& reads, int frames)
    {
        std::vector<Bytes> expected;
        for (int n = 0; n < frames; ++n) expected.push_back(Expected(static_cast<std::uint64_t>(n)));
        std::vector<int> found;
        for (const auto& read : reads) {
            int match = -1;
            const Bytes got(read->data.begin(), read->data.begin() + read->header.DataUsed);
            for (int n = 0; n < frames && match < 0; ++n) {
                if (got == expected[static_cast<std::size_t>(n)]) match = n;
            }
            found.push_back(match);
        }
        return found;
    }

    void TearDown() override
    {
        pin_.reset();
        WirelessDriverTest::TearDown();
    }

    std::unique_ptr<kernel::StreamPin> pin_;
    kernel::MasterClock clock_;
};

// The bridge's answer to request 0xAC picks the transfer mode: a stall, no
// answer at all or 0 the wide transfers (and the wide pin set), anything
// else the narrow ones. The answer is asked at start-up and again by the
// camera layer.
TEST_F(Framework, StartUpAsksTheTransferModeAndOffersItsPins)
{
    struct Case {
        std::optional<std::uint8_t> answer;
        bool neverAnswers;  // each ask gives up after a second
        std::size_t captureRanges;
    } cases[] = {{0, false, 19}, {std::nullopt, false, 19}, {1, true, 19}, {1, false, 9}};
    for (const Case& c : cases) {
        devices::WirelessBridgeOptions options;
        options.transferModeAnswer = c.answer;
        Plug(options, WirelessSensor::OV9650);
        if (c.neverAnswers) {
            bridge_->SetControlFault([](const devices::SetupPacket& setup) -> std::optional<devices::ControlOutcome> {
                if (setup.request == 0xAC) return devices::ControlOutcome::NoAnswer;
                return std::nullopt;
            });
        }
        const std::int64_t before = win32::CurrentClock().NowMs();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        if (c.neverAnswers) {
            EXPECT_GE(win32::CurrentClock().NowMs() - before, 2000);
        }
        EXPECT_EQ(stream_->StreamCount(), 2u);
        EXPECT_EQ(stream_->Ranges(0).size(), c.captureRanges);
        EXPECT_EQ(*stream_->Info(1).Name, PINNAME_VIDEO_STILL);
        int asked = 0;
        for (const auto& record : port_->ControlLog()) asked += record.setup.bRequest == 0xAC ? 1 : 0;
        EXPECT_EQ(asked, 2);
        Unload();
    }
}

// A bridge whose endpoints the camera layer's pipe roles cannot take: its
// frame endpoint an OUT one (no data pipe), or its bulk endpoint an IN one as
// well (two multiplexed data pipes, more streams than two). The device does
// not start, and the driver keeps nothing of it.
class RetypedEndpoint : public wireless_testing::SimBridgeDevice {
public:
    RetypedEndpoint(devices::WirelessBridge& bridge, BYTE from, BYTE to) : SimBridgeDevice(bridge), from_(from), to_(to) {}
    std::vector<BYTE> ConfigurationDescriptor(UCHAR index) override
    {
        std::vector<BYTE> d = SimBridgeDevice::ConfigurationDescriptor(index);
        for (std::size_t i = 0; i + 2 < d.size() && d[i] != 0; i += d[i]) {
            if (d[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[i + 2] == from_) d[i + 2] = to_;
        }
        return d;
    }

private:
    BYTE from_, to_;
};

TEST_F(Framework, PipesWithoutOneDataPipeDoNotStart)
{
    struct Case {
        const char* name;
        BYTE from, to;
    } cases[] = {{"no data pipe", 0x82, 0x02}, {"two data pipes", 0x04, 0x84}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devices::WirelessBridge bridge;
        bridge.AttachBusDevice(devices::MakeWirelessSensor(WirelessSensor::OV9650));
        RetypedEndpoint device(bridge, c.from, c.to);
        usb::HostController host;
        auto driver = kernel::DriverImage::Load(USBQN740_W_PATH, "usbqn740_w");
        ASSERT_NE(driver, nullptr);
        auto node = driver->Install(host.Plug(device));
        EXPECT_EQ(node->Start(), STATUS_INVALID_PARAMETER);
        node.reset();
        EXPECT_TRUE(kernel::Outstanding(driver->Module()).empty());
    }
}

// Bandwidth: the widest alternate setting the bus accepts, from 7 down; none
// accepted fails the open; closing gives it back.
TEST_F(Framework, BandwidthFallsBackFromSettingSevenDown)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    port_->RefuseAlternate(0, 7);
    port_->RefuseAlternate(0, 6);
    auto pin = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(port_->SelectedAlternate(0), 5);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    EXPECT_EQ(port_->SelectedAlternate(0), 0);
    pin.reset();

    for (UCHAR setting = 1; setting <= 5; ++setting) port_->RefuseAlternate(0, setting);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(stream_->Open(0, Format(0, kI420, kWidth, kHeight), &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

// Frames of 151 packets each come together in the reads whole and in order,
// time-stamped on the master clock.
TEST_F(Framework, FramesAssembledAcrossPacketsArriveWholeAndInOrder)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(6);
    kernel::Advance(1200);
    const auto reads = pin_->TakeCompleted();
    ASSERT_GE(reads.size(), 5u);
    for (const auto& read : reads) {
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(read->header.DataUsed, static_cast<ULONG>(kWidth * kHeight * 3 / 2));
        EXPECT_NE(read->header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, 0u);
    }
    const std::vector<int> frames = FramesOf(reads, 12);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], static_cast<int>(i)) << "read " << i;
    for (std::size_t i = 1; i < reads.size(); ++i) {
        EXPECT_GT(reads[i]->header.PresentationTime.Time, reads[i - 1]->header.PresentationTime.Time);
    }
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
}

// A frame with a packet the bus marks erroneous, or one cut short, is
// incomplete: it is dropped (its read comes back cancelled, with nothing)
// and the next whole frame goes to the next read.
TEST_F(Framework, ErroneousAndShortPacketsCostTheirFrameOnly)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const std::size_t offset = bridge_->Options().rawDataOffset;
    const Bytes whole0 = devices::WirelessFrame(Raw(), 0, offset);
    const Bytes whole1 = devices::WirelessFrame(Raw(), 1, offset);
    const Bytes whole2 = devices::WirelessFrame(Raw(), 2, offset);
    bridge_->QueueFrame(whole0);
    // Frame 1 with an erroneous packet in its middle.
    bridge_->QueueFrame(Bytes(whole1.begin(), whole1.begin() + 40000));
    bridge_->QueuePacket({Bytes(1000, 0x77), true});
    bridge_->QueueFrame(Bytes(whole1.begin() + 41000, whole1.end()));
    // Frame 2 shorter than a picture.
    bridge_->QueueFrame(Bytes(whole2.begin(), whole2.end() - 5000));
    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 3, offset));
    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 4, offset));
    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 5, offset));  // a frame ends when the next begins
    OpenAndRun(5);
    kernel::Advance(1500);
    const auto reads = pin_->TakeCompleted();
    ASSERT_EQ(reads.size(), 5u);
    const NTSTATUS statuses[5] = {STATUS_SUCCESS, STATUS_CANCELLED, STATUS_CANCELLED, STATUS_SUCCESS, STATUS_SUCCESS};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(reads[i]->status, statuses[i]) << i;
    EXPECT_EQ(reads[1]->header.DataUsed, 0u);
    EXPECT_EQ(FramesOf(reads, 5), (std::vector<int>{0, -1, -1, 3, 4}));
}

// The bus stalls the frame pipe: the watchdog resets the stream (pipes
// aborted and reset, capture restarted) and frames flow again.
TEST_F(Framework, WatchdogResetsAStalledStream)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(12);
    kernel::Advance(400);
    const std::size_t before = pin_->TakeCompleted().size();
    EXPECT_GE(before, 1u);
    port_->Inject(0x82, {usb::Injection::kStall});
    kernel::Advance(3000);
    const auto after = pin_->TakeCompleted();
    ASSERT_GE(after.size(), 3u) << "frames come again after the reset";
    for (const auto& read : after) EXPECT_EQ(read->status, STATUS_SUCCESS);
    const std::vector<int> frames = FramesOf(after, 40);
    for (int frame : frames) EXPECT_GE(frame, 0) << "only whole frames";
}

// Reads wait for frames as long as it takes (the request time-out never
// fails them); a cancelled read comes back at once with nothing; a read on
// a stopped pin completes empty; a buffer shorter than the picture is
// refused.
TEST_F(Framework, PendingReadsNeverTimeOutAndCancelAtOnce)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    pin_ = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
    ASSERT_NE(pin_, nullptr);
    auto stopped = pin_->QueueRead(kWidth * kHeight * 3 / 2);
    kernel::Settle();
    ASSERT_TRUE(stopped->completed);
    EXPECT_EQ(stopped->status, STATUS_SUCCESS);
    EXPECT_EQ(stopped->header.DataUsed, 0u);
    pin_->TakeCompleted();

    ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto tooShort = pin_->QueueRead(1000);
    auto first = pin_->QueueRead(kWidth * kHeight * 3 / 2);
    auto second = pin_->QueueRead(kWidth * kHeight * 3 / 2);
    kernel::Advance(30000);
    EXPECT_EQ(tooShort->status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(first->completed);
    EXPECT_FALSE(second->completed);

    EXPECT_TRUE(pin_->Cancel(first));
    kernel::Settle();
    EXPECT_EQ(first->status, STATUS_CANCELLED);
    EXPECT_EQ(first->header.DataUsed, 0u);

    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 0, bridge_->Options().rawDataOffset));
    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 1, bridge_->Options().rawDataOffset));
    kernel::Advance(1000);
    EXPECT_EQ(second->status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(second->data.begin(), second->data.end()), Expected(0));
}

// The bridge is pulled out mid-stream: every read comes back, later reads
// fail at once, and the driver leaves nothing behind.
TEST_F(Framework, SurpriseRemovalMidStreamCompletesEveryReadAndLeaksNothing)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(8);
    kernel::Advance(450);
    ASSERT_GT(pin_->Pending(), 0u);
    EXPECT_EQ(node_->Unplug(), STATUS_SUCCESS);
    kernel::Advance(1000);
    EXPECT_EQ(pin_->Pending(), 0u);
    const auto reads = pin_->TakeCompleted();
    ASSERT_EQ(reads.size(), 8u);
    for (const auto& read : reads) {
        EXPECT_TRUE(read->status == STATUS_SUCCESS || read->status == STATUS_CANCELLED) << std::hex << read->status;
    }
    auto late = pin_->QueueRead(kWidth * kHeight * 3 / 2);
    kernel::Settle();
    EXPECT_TRUE(late->completed);
    EXPECT_NE(late->status, STATUS_SUCCESS);
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
    pin_.reset();
    stream_.reset();
    node_.reset();
    EXPECT_TRUE(kernel::Outstanding(driver_->Module()).empty());
}

}  // namespace

namespace {

// The bridge is pulled out before any stream runs, or with the capture pin
// open but stopped: the driver lets go of everything, the pin's reads fail
// and closing it still works.
TEST_F(Framework, UnplugWithoutAStreamRunningLeavesNothingBehind)
{
    struct Case {
        const char* name;
        bool openPin;
    } cases[] = {{"started, no pin", false}, {"pin open, stopped", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        if (c.openPin) {
            pin_ = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
            ASSERT_NE(pin_, nullptr);
        }
        kernel::Advance(300);
        EXPECT_EQ(node_->Unplug(), STATUS_SUCCESS);
        kernel::Advance(1000);
        if (c.openPin) {
            ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
            auto late = pin_->QueueRead(kWidth * kHeight * 3 / 2);
            kernel::Settle();
            EXPECT_TRUE(late->completed);
            EXPECT_NE(late->status, STATUS_SUCCESS);
            EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
            EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
            pin_.reset();
        }
        stream_.reset();
        node_.reset();
        EXPECT_TRUE(kernel::Outstanding(driver_->Module()).empty());
        Unload();
    }
}

// Power: down to D3 the stream stops with its reads kept; back at D0 it
// resumes (through a reset) and the reads fill again. Setting the state the
// device is in changes nothing.
TEST_F(Framework, PowerDownKeepsTheReadsAndPowerUpResumesTheStream)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(10);
    kernel::Advance(400);
    const std::size_t before = pin_->TakeCompleted().size();
    ASSERT_GE(before, 1u);
    EXPECT_EQ(node_->SetPower(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(node_->SetPower(PowerDeviceD3), STATUS_SUCCESS);
    kernel::Advance(1000);
    EXPECT_LE(pin_->TakeCompleted().size(), 1u) << "at most the frame under way when the power went";
    EXPECT_GT(pin_->Pending(), 0u);
    ASSERT_EQ(node_->SetPower(PowerDeviceD0), STATUS_SUCCESS);
    kernel::Advance(2000);
    const auto after = pin_->TakeCompleted();
    ASSERT_GE(after.size(), 3u);
    for (int frame : FramesOf(after, 40)) EXPECT_GE(frame, 0);
}

}  // namespace

namespace {

std::int64_t NowMs() { return win32::CurrentClock().NowMs(); }

// The frame pipe's transfers go to the bus and never come back, not even
// when the pipe is aborted.
TEST_F(Framework, AStopTheBusNeverAnswersGivesUpAfterEightSeconds)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(4);
    kernel::Advance(300);
    usb::Injection lost{usb::Injection::kNeverComplete};
    lost.count = 2;
    lost.survivesAbort = true;
    port_->Inject(0x82, lost);
    kernel::Advance(100);  // both transfers are out now
    const std::int64_t before = NowMs();
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_TIMEOUT);
    const std::int64_t took = NowMs() - before;
    EXPECT_GE(took, 8000);
    EXPECT_LT(took, 8000 + 300);
    // Stopped all the same: a read completes at once, empty.
    auto late = pin_->QueueRead(kWidth * kHeight * 3 / 2);
    kernel::Settle();
    ASSERT_TRUE(late->completed);
    EXPECT_EQ(late->status, STATUS_SUCCESS);
    EXPECT_EQ(late->header.DataUsed, 0u);
    // Closing takes the lost transfers back from the bus.
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
}

struct Completion {
    std::atomic<int> calls{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    static NTSTATUS Done(PVOID, PVOID context, NTSTATUS status)
    {
        auto* completion = static_cast<Completion*>(context);
        completion->status = status;
        ++completion->calls;
        return STATUS_SUCCESS;
    }
};

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The services the framework hands a camera layer, reached as the camera
// layer reaches them: a query-interface request down the device's stack.
class Services : public Framework {
protected:
    NTSTATUS Query(const GUID& type, USHORT size, USHORT version, USBCAMD_INTERFACE* services)
    {
        NTSTATUS status = STATUS_PENDING;
        kernel::Call([&] {
            PDEVICE_OBJECT fdo = node_->Fdo();
            PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_PNP;
            stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
            stack->Parameters.QueryInterface.InterfaceType = &type;
            stack->Parameters.QueryInterface.Size = size;
            stack->Parameters.QueryInterface.Version = version;
            stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(services);
            stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
            IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            if (IoCallDriver(fdo, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            status = irp->IoStatus.Status;
            IoFreeIrp(irp);
        });
        return status;
    }

    USBCAMD_INTERFACE Interface()
    {
        USBCAMD_INTERFACE services{};
        EXPECT_EQ(Query(GUID_USBCAMD_INTERFACE, sizeof services, USBCAMD_VERSION_200, &services), STATUS_SUCCESS);
        return services;
    }
};

// Only the camera framework's own record, at its size and version, is
// filled in: with all five services and the camera's context.
TEST_F(Services, QueryInterfaceAnswersOnlyItsOwnRecord)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const USBCAMD_INTERFACE services = Interface();
    EXPECT_EQ(services.Interface.Size, sizeof services);
    EXPECT_EQ(services.Interface.Version, USBCAMD_VERSION_200);
    EXPECT_NE(services.Interface.Context, nullptr);
    EXPECT_NE(services.USBCAMD_WaitOnDeviceEvent, nullptr);
    EXPECT_NE(services.USBCAMD_BulkReadWrite, nullptr);
    EXPECT_NE(services.USBCAMD_SetVideoFormat, nullptr);
    EXPECT_NE(services.USBCAMD_SetIsoPipeState, nullptr);
    EXPECT_NE(services.USBCAMD_CancelBulkReadWrite, nullptr);

    struct Case {
        const char* name;
        GUID type;
        int size;
        USHORT version;
    } refused[] = {
        {"another interface", GUID_DEVINTERFACE_IMAGE, 0, USBCAMD_VERSION_200},
        {"a shorter record", GUID_USBCAMD_INTERFACE, -8, USBCAMD_VERSION_200},
        {"a longer record", GUID_USBCAMD_INTERFACE, 8, USBCAMD_VERSION_200},
        {"another version", GUID_USBCAMD_INTERFACE, 0, 0x100},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        USBCAMD_INTERFACE untouched{};
        EXPECT_NE(Query(c.type, static_cast<USHORT>(static_cast<int>(sizeof untouched) + c.size), c.version, &untouched),
                  STATUS_SUCCESS);
        EXPECT_EQ(untouched.Interface.Size, 0);
        EXPECT_EQ(untouched.USBCAMD_BulkReadWrite, nullptr);
    }
}

// A bulk read longer than the pipe takes at once goes out in chunks of its
// largest transfer; a tail shorter than a packet is read into a packet of
// its own, of which only the tail's bytes reach the buffer. Reads the
// framework cannot take are refused; one in flight is cancelled.
TEST_F(Services, BulkReadsComeInChunksAndTheTailNeverPassesTheBuffer)
{
    devices::WirelessBridgeOptions options;
    options.syncPipeIsochronous = false;  // pipe 2: bulk IN, 64-byte packets, 4096-byte transfers
    Plug(options);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const USBCAMD_INTERFACE services = Interface();
    PVOID context = services.Interface.Context;

    std::mutex lock;
    std::vector<ULONG> asked;  // what each packet's transfer could still take
    BYTE next = 0;
    device_->SetBulkInSource([&](ULONG maxLength) -> std::optional<usb::Packet> {
        std::lock_guard guard(lock);
        asked.push_back(maxLength);
        usb::Packet packet;
        packet.data.resize(64);  // the device always sends whole packets
        for (BYTE& b : packet.data) b = next++;
        return packet;
    });
    constexpr ULONG kLength = 2 * 4096 + 10;
    std::vector<BYTE> block(kLength + 64, 0xCD);
    Completion read;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    kernel::Call([&] {
        status = services.USBCAMD_BulkReadWrite(context, 2, block.data(), kLength, Completion::Done, &read);
    });
    ASSERT_TRUE(NT_SUCCESS(status)) << std::hex << status;
    ASSERT_TRUE(kernel::RunUntil([&] { return read.calls.load() == 1; }, 2000));
    EXPECT_EQ(read.status.load(), STATUS_MORE_PROCESSING_REQUIRED);
    for (ULONG i = 0; i < kLength; ++i) ASSERT_EQ(block[i], static_cast<BYTE>(i)) << i;
    for (ULONG i = kLength; i < block.size(); ++i) ASSERT_EQ(block[i], 0xCD) << "past the buffer at " << i;
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(asked.size(), 2u * 64 + 1);
        EXPECT_EQ(asked[0], 4096u);
        EXPECT_EQ(asked[64], 4096u);
        EXPECT_EQ(asked.back(), 64u) << "the tail in a whole packet";
    }

    // Reads refused before they start.
    std::vector<BYTE> small(64);
    struct Refused {
        const char* name;
        USHORT pipe;
        ULONG length;
    } refused[] = {
        {"interrupt pipe", 0, 64}, {"isochronous pipe", 1, 64}, {"bulk OUT pipe read short", 3, 10}, {"no such pipe", 4, 64}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        kernel::Call([&] {
            status = services.USBCAMD_BulkReadWrite(context, r.pipe, small.data(), r.length, Completion::Done, &read);
        });
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    }

    // A read the device has no data for waits until it is cancelled; while
    // it waits the pipe takes no second one.
    device_->SetBulkInSource([](ULONG) { return std::nullopt; });
    Completion waiting;
    kernel::Call([&] {
        status = services.USBCAMD_BulkReadWrite(context, 2, small.data(), 64, Completion::Done, &waiting);
    });
    ASSERT_TRUE(NT_SUCCESS(status));
    kernel::Advance(500);
    EXPECT_EQ(waiting.calls.load(), 0);
    kernel::Call([&] {
        status = services.USBCAMD_BulkReadWrite(context, 2, small.data(), 64, Completion::Done, &read);
    });
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "one at a time";
    kernel::Call([&] { status = services.USBCAMD_CancelBulkReadWrite(context, 2); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_TRUE(kernel::RunUntil([&] { return waiting.calls.load() == 1; }, 1000));
    EXPECT_EQ(waiting.status.load(), STATUS_CANCELLED);
}

// The camera layer stops and restarts the frame stream; the restart asks
// the hub for the port's status, and a hub that never answers costs 30 ms.
// Asking for the state the stream is in is refused.
TEST_F(Services, IsoPipeStateAndAHubThatNeverAnswers)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const USBCAMD_INTERFACE services = Interface();
    PVOID context = services.Interface.Context;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    kernel::Call([&] { status = services.USBCAMD_SetIsoPipeState(context, USBCAMD_STOP_STREAM); });
    EXPECT_EQ(status, STATUS_SUCCESS) << "no video stream: nothing to do";
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(4);
    kernel::Advance(300);

    kernel::Call([&] { status = services.USBCAMD_SetIsoPipeState(context, USBCAMD_START_STREAM); });
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "already running";
    kernel::Call([&] { status = services.USBCAMD_SetIsoPipeState(context, USBCAMD_STOP_STREAM); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    kernel::Call([&] { status = services.USBCAMD_SetIsoPipeState(context, USBCAMD_STOP_STREAM); });
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "already stopped";

    port_->HoldPortRequests(true);
    const std::int64_t before = NowMs();
    kernel::Call([&] { status = services.USBCAMD_SetIsoPipeState(context, USBCAMD_START_STREAM); });
    const std::int64_t took = NowMs() - before;
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_GE(took, 30);
    EXPECT_LT(took, 60) << "one port request, given up after 30 ms";
    port_->HoldPortRequests(false);
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
}

}  // namespace

namespace {

// The camera layer stops the frame stream and starts it again: while it is
// stopped the reads wait (none is failed), and after the restart frames
// fill them again, whole.
TEST_F(Services, IsoPipeStateRestartSendsFramesAgain)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const USBCAMD_INTERFACE services = Interface();
    PVOID context = services.Interface.Context;
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(12);
    kernel::Advance(400);
    ASSERT_GE(pin_->TakeCompleted().size(), 1u);

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    kernel::Call([&] { status = services.USBCAMD_SetIsoPipeState(context, USBCAMD_STOP_STREAM); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    kernel::Advance(1000);
    EXPECT_LE(pin_->TakeCompleted().size(), 1u) << "at most the frame under way";
    const std::size_t waiting = pin_->Pending();
    EXPECT_GE(waiting, 5u) << "the reads wait";

    kernel::Call([&] { status = services.USBCAMD_SetIsoPipeState(context, USBCAMD_START_STREAM); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    kernel::Advance(3000);
    const auto after = pin_->TakeCompleted();
    ASSERT_GE(after.size(), 5u) << "frames flow again";
    for (const auto& read : after) EXPECT_EQ(read->status, STATUS_SUCCESS);
    for (int frame : FramesOf(after, 200)) EXPECT_GE(frame, 0) << "only whole frames";
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
}

}  // namespace

namespace {

// ---- device requests ----

// A stream the bus keeps up with: I420 160 x 120 at 20 frames a second
// (the camera's frames 50 ms apart, the format's frame time 50 ms), on the
// master clock, with `reads` reads.
std::unique_ptr<kernel::StreamPin> OpenSmallStream(wireless_testing::WirelessDriverTest& test,
                                                   kernel::StreamDevice& stream, devices::WirelessBridge& bridge,
                                                   kernel::MasterClock& clock, int reads)
{
    WirelessFrameOptions options;
    options.kind = WirelessFrameKind::Yuy2;
    options.width = 160;
    options.height = 120;
    devices::StreamWirelessFrames(bridge, options, 50);
    (void)test;
    std::vector<BYTE> format;
    for (const KSDATARANGE* range : stream.Ranges(0)) {
        const auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(range);
        if (range->SubFormat == kI420 && video->VideoInfoHeader.bmiHeader.biWidth == 160) {
            EXPECT_EQ(stream.DataIntersection(0, *range, &format), STATUS_SUCCESS);
        }
    }
    EXPECT_FALSE(format.empty());
    if (format.empty()) return nullptr;
    reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.AvgTimePerFrame = 500000;
    auto pin = stream.Open(0, format);
    EXPECT_NE(pin, nullptr);
    if (pin == nullptr) return pin;
    EXPECT_EQ(pin->IndicateMasterClock(&clock), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < reads; ++i) pin->QueueRead(160 * 120 * 3 / 2);
    clock.Run();
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    return pin;
}

// Power states between D0 and D3 change nothing but the state kept: the
// stream runs on through D1 and D2; a state that is none of them is
// refused, the stream running on as well.
TEST_F(Framework, PowerStatesD1AndD2LeaveTheStreamRunning)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    pin_ = OpenSmallStream(*this, *stream_, *bridge_, clock_, 60);
    ASSERT_NE(pin_, nullptr);
    kernel::Advance(400);
    ASSERT_GE(pin_->TakeCompleted().size(), 1u);
    struct Case {
        DEVICE_POWER_STATE state;
        NTSTATUS status;
    } cases[] = {{PowerDeviceD1, STATUS_SUCCESS},
                 {PowerDeviceD2, STATUS_SUCCESS},
                 {static_cast<DEVICE_POWER_STATE>(7), STATUS_INVALID_PARAMETER},
                 {PowerDeviceD0, STATUS_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(node_->SetPower(c.state), c.status);
        kernel::Advance(500);
        const auto reads = pin_->TakeCompleted();
        EXPECT_GE(reads.size(), 6u) << "the stream runs on";
        for (const auto& read : reads) EXPECT_EQ(read->status, STATUS_SUCCESS);
    }
}

// In narrow mode the alternate setting that gives the stream its bandwidth
// is selected with a largest transfer of 0x18000 on the first two pipes; in
// wide mode the frame pipe keeps the bus's default.
TEST_F(Framework, NarrowModeSelectsTheFirstTwoPipesWithLargeTransfers)
{
    struct Case {
        const char* name;
        std::uint8_t modeAnswer;
        ULONG framePipeTransfer;
    } cases[] = {{"narrow", 1, 0x18000}, {"wide", 0, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devices::WirelessBridgeOptions options;
        options.transferModeAnswer = c.modeAnswer;
        Plug(options, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        auto pin = stream_->Open(0, Format(0, KSDATAFORMAT_SUBTYPE_RGB24, kWidth, kHeight));
        ASSERT_NE(pin, nullptr);
        EXPECT_GT(port_->SelectedAlternate(0), 0);
        EXPECT_EQ(port_->MaximumTransferSize(0x81), 0x18000u);
        EXPECT_EQ(port_->MaximumTransferSize(0x82), c.framePipeTransfer);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        pin.reset();
        Unload();
    }
}

// The device's still-image interface is registered and enabled at start,
// and its link is written as "CreateFileName" in the device's driver key;
// the interface is disabled when the device goes.
TEST_F(Framework, StartWritesTheImageInterfacesLinkAsCreateFileName)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::string link;
    int interfaces = 0;
    for (const auto& i : kernel::DeviceInterfaces()) {
        if (i.interfaceClass != GUID_DEVINTERFACE_IMAGE || i.physicalDevice != port_->Pdo()) continue;
        ++interfaces;
        link = i.symbolicLink;
        EXPECT_TRUE(i.enabled);
    }
    ASSERT_EQ(interfaces, 1);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, node_->DriverKeyPath().c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    WCHAR value[512] = {};
    DWORD size = sizeof value - sizeof(WCHAR);
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"CreateFileName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(win32::ToUtf8(std::u16string(value)), link);
    Unload();
    for (const auto& i : kernel::DeviceInterfaces()) {
        if (i.symbolicLink == link) {
            EXPECT_FALSE(i.enabled);
        }
    }
}

// A vendor command at DISPATCH_LEVEL goes to a work item: the call answers
// STATUS_PENDING and the completion routine hears the outcome, with a
// read's data in the caller's buffer; below it the command is sent at once
// and the routine called before the call returns.
TEST_F(Services, VendorCommandAtDispatchLevelCompletesFromAWorkItem)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PVOID context = Interface().Interface.Context;
    bridge_->SetBridgeRegister(0xB6F1, 0x5C);
    struct Case {
        const char* name;
        bool dispatch;
        bool read;
    } cases[] = {{"read at dispatch", true, true},
                 {"write at dispatch", true, false},
                 {"read below dispatch", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Completion done;
        UCHAR value = 0;
        ULONG length = c.read ? 1 : 0;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        int callsOnReturn = -1;
        kernel::Call([&] {
            KIRQL old = PASSIVE_LEVEL;
            if (c.dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
            status = c.read ? USBCAMD_ControlVendorCommand(context, 0xA1, 1, 0xB6F1, &value, &length, TRUE,
                                                           Completion::Done, &done)
                            : USBCAMD_ControlVendorCommand(context, 0xA0, 0x3E, 0xB6F2, nullptr, &length, FALSE,
                                                           Completion::Done, &done);
            callsOnReturn = done.calls.load();
            if (c.dispatch) KeLowerIrql(old);
        });
        EXPECT_EQ(status, c.dispatch ? STATUS_PENDING : STATUS_SUCCESS);
        if (!c.dispatch) {
            EXPECT_EQ(callsOnReturn, 1);
        }
        ASSERT_TRUE(kernel::RunUntil([&] { return done.calls.load() == 1; }, 2000));
        EXPECT_EQ(done.status.load(), STATUS_SUCCESS);
        if (c.read) {
            EXPECT_EQ(value, 0x5C);
        } else {
            EXPECT_EQ(bridge_->BridgeRegister(0xB6F2), 0x3E);
        }
    }
}

// ---- stream requests ----

// Control requests of a stream are taken one at a time: a state asked for
// while a stop is under way is answered after it, with the stop's state.
// A stream in pause answers its state with STATUS_NO_DATA_DETECTED.
TEST_F(Framework, ControlRequestsOfAStreamAreTakenInTurn)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    pin_ = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
    ASSERT_NE(pin_, nullptr);
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(pin_->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP);
    ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(pin_->GetState(&state), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    pin_->QueueRead(kWidth * kHeight * 3 / 2);
    kernel::Advance(400);

    struct Job {
        std::function<void()> work;
        KEVENT done;
        static VOID Run(PVOID parameter)
        {
            auto* job = static_cast<Job*>(parameter);
            job->work();
            KeSetEvent(&job->done, 0, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
    };
    NTSTATUS stopped = STATUS_PENDING;
    NTSTATUS asked = STATUS_PENDING;
    state = KSSTATE_RUN;
    kernel::Call([&] {
        Job stop{[&] { stopped = pin_->SetState(KSSTATE_STOP); }, {}};
        KeInitializeEvent(&stop.done, NotificationEvent, FALSE);
        HANDLE thread = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Job::Run, &stop),
                  STATUS_SUCCESS);
        ZwClose(thread);
        LARGE_INTEGER pause;
        pause.QuadPart = -10 * 10000;  // the stop waits for its stream to go idle now
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        asked = pin_->GetState(&state);
        KeWaitForSingleObject(&stop.done, Executive, KernelMode, FALSE, nullptr);
    });
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_EQ(asked, STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP) << "answered after the stop";
}

// The allocator framing each pin asks for: five frames of the capture
// format's picture, one of the still's.
TEST_F(Framework, AllocatorFramingAsksForFramesOfThePicturesSize)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto video = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
    ASSERT_NE(video, nullptr);
    auto still = stream_->Open(1, Format(1, KSDATAFORMAT_SUBTYPE_RGB24, kWidth, kHeight));
    ASSERT_NE(still, nullptr);
    struct Case {
        kernel::StreamPin* pin;
        ULONG frames;
        ULONG frameSize;
    } cases[] = {{video.get(), 5, kWidth * kHeight * 3 / 2}, {still.get(), 1, kWidth * kHeight * 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        KSALLOCATOR_FRAMING framing{};
        ULONG returned = 0;
        ASSERT_EQ(c.pin->Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing, &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, sizeof framing);
        EXPECT_EQ(framing.Frames, c.frames);
        EXPECT_EQ(framing.FrameSize, c.frameSize);
        EXPECT_EQ(framing.RequirementsFlags, KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                                                 KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER |
                                                 KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY);
        EXPECT_EQ(framing.PoolType, static_cast<ULONG>(PagedPool));
        EXPECT_EQ(framing.FileAlignment, 0u);
    }
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S request{};
    request.Property.Set = PROPSETID_VIDCAP_DROPPEDFRAMES;
    request.Property.Id = KSPROPERTY_DROPPEDFRAMES_CURRENT;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    EXPECT_EQ(still->Property(&request, sizeof request, &dropped, sizeof dropped), STATUS_NOT_IMPLEMENTED)
        << "the still pin counts no dropped frames";
    EXPECT_EQ(still->Close(), STATUS_SUCCESS);
    EXPECT_EQ(video->Close(), STATUS_SUCCESS);
}

// On the master clock each frame's picture number counts the frames the
// clock's time stands for, and its drop count those of them that never
// came: a stretch without frames raises the drop count by the frames it
// held, and the dropped-frames property answers what the last frame said.
TEST_F(Framework, PictureNumberAndDropCountFollowTheClock)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    pin_ = OpenSmallStream(*this, *stream_, *bridge_, clock_, 60);
    ASSERT_NE(pin_, nullptr);
    kernel::Advance(1000);
    const auto before = pin_->TakeCompleted();
    ASSERT_GE(before.size(), 10u);
    for (std::size_t i = 1; i < before.size(); ++i) {
        const auto* info = before[i]->Extension<KS_FRAME_INFO>();
        const auto* last = before[i - 1]->Extension<KS_FRAME_INFO>();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->PictureNumber - info->DropCount, last->PictureNumber - last->DropCount + 1)
            << "one frame captured more";
    }
    const LONGLONG dropsBefore = before.back()->Extension<KS_FRAME_INFO>()->DropCount;

    bridge_->SetFrameSource({}, 0);  // 500 ms without frames: 10 frame times
    kernel::Advance(500);
    WirelessFrameOptions options;
    options.kind = WirelessFrameKind::Yuy2;
    options.width = 160;
    options.height = 120;
    devices::StreamWirelessFrames(*bridge_, options, 50);
    kernel::Advance(1000);
    const auto after = pin_->TakeCompleted();
    ASSERT_GE(after.size(), 10u);
    const KS_FRAME_INFO* lastInfo = after.back()->Extension<KS_FRAME_INFO>();
    ASSERT_NE(lastInfo, nullptr);
    EXPECT_GE(lastInfo->DropCount - dropsBefore, 8);
    EXPECT_LE(lastInfo->DropCount - dropsBefore, 12);

    // The property is asked with the record itself, as its item requires.
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S request{};
    request.Property.Set = PROPSETID_VIDCAP_DROPPEDFRAMES;
    request.Property.Id = KSPROPERTY_DROPPEDFRAMES_CURRENT;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    ULONG returned = 0;
    ASSERT_EQ(pin_->Property(&request, sizeof request, &dropped, sizeof dropped, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof dropped);
    EXPECT_EQ(dropped.PictureNumber, lastInfo->PictureNumber);
    EXPECT_EQ(dropped.DropCount, lastInfo->DropCount);
    EXPECT_EQ(dropped.AverageFrameSize, static_cast<ULONG>(160 * 120 * 3 / 2));
}

// Data written to the still pin goes out on the bulk OUT pipe, in chunks of
// the pipe's largest transfer; the capture pin takes no writes, and an empty
// write is refused.
TEST_F(Framework, WritesToTheStillPinGoOutOnTheBulkPipe)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto video = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
    ASSERT_NE(video, nullptr);
    auto still = stream_->Open(1, Format(1, KSDATAFORMAT_SUBTYPE_RGB24, kWidth, kHeight));
    ASSERT_NE(still, nullptr);
    Bytes data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 13);
    EXPECT_EQ(still->Write(data), STATUS_SUCCESS);
    Bytes sent;
    for (const Bytes& chunk : bridge_->BulkOutLog()) {
        EXPECT_LE(chunk.size(), static_cast<std::size_t>(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(sent, data);
    EXPECT_EQ(video->Write(data), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(still->Write({}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bridge_->BulkOutLog().size(), 2u);
    EXPECT_EQ(still->Close(), STATUS_SUCCESS);
    EXPECT_EQ(video->Close(), STATUS_SUCCESS);
}

}  // namespace
