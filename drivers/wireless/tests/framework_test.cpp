// The driver's camera framework through the whole stack: start-up on the
// simulated bridge, pipes and bandwidth, reads filled from isochronous
// packets, the engine's handling of bad packets, stalls, cancels and
// time-outs, and removal mid-stream. All on virtual time.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "devices/wireless_frames.h"
#include "kernel/system.h"
#include "kernel/virtual_time.h"
#include "sim_bridge.h"
#include "usbcamd.h"
#include "win32/clock.h"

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
