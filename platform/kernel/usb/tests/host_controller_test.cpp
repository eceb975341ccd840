// The simulated host controller, driven with URBs as a driver sends them.
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "sample_device.h"
#include "usb/sim.h"

namespace {

using ::testing::ElementsAre;
using usb::testing::SampleCamera;

// The sample camera with a register file behind vendor request 0x33, a bulk
// IN endpoint 0x82 fed by the test, and a control request that never
// answers (0x44).
class TestDevice : public SampleCamera {
public:
    // Both alternates list the isochronous endpoint first and the bulk endpoint second, and the
    // fixture relies on that for Pipes[0] and Pipes[1]. In alternate 0 the isochronous packet size
    // is 0, so it claims no bandwidth.
    std::vector<BYTE> ConfigurationDescriptor(UCHAR index) override
    {
        if (index != 0) return {};
        return usb::MakeConfigurationDescriptor(
            1, {{0,
                 {{0, {{kEndpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS, 0}, {0x82, USB_ENDPOINT_TYPE_BULK, 64}}},
                  {1, {{kEndpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS, kPacket}, {0x82, USB_ENDPOINT_TYPE_BULK, 64}}}}}});
    }

    // For request 0x33, wIndex is the first register. Writing 7, 8, 9 at 20 fills registers 20 to
    // 22, and reading two bytes at 21 then gives 8, 9. Unknown requests stall.
    usb::ControlAnswer Control(UCHAR, const usb::Setup& setup, const std::vector<BYTE>& out) override
    {
        if (setup.bRequest == 0x44) return {usb::ControlAnswer::kNeverComplete, {}};
        if (setup.bRequest != 0x33) return {usb::ControlAnswer::kStall, {}};
        std::lock_guard guard(lock_);
        if (!setup.In()) {
            for (std::size_t i = 0; i < out.size(); ++i) registers_[setup.wIndex + i] = out[i];
            return {};
        }
        usb::ControlAnswer answer;
        // Indexing the map creates a missing register as 0, so reading one that was not written
        // gives 0.
        for (USHORT i = 0; i < setup.wLength; ++i) answer.data.push_back(registers_[setup.wIndex + i]);
        return answer;
    }

    // No value means there is no data yet and the read keeps waiting, which differs from an empty
    // packet. Bytes handed out are removed from the queue.
    std::optional<usb::Packet> BulkIn(UCHAR, ULONG maxLength) override
    {
        std::lock_guard guard(lock_);
        if (bulk_.empty()) return std::nullopt;
        usb::Packet packet;
        std::size_t n = std::min<std::size_t>(maxLength, bulk_.size());
        packet.data.assign(bulk_.begin(), bulk_.begin() + static_cast<std::ptrdiff_t>(n));
        bulk_.erase(bulk_.begin(), bulk_.begin() + static_cast<std::ptrdiff_t>(n));
        return packet;
    }

    void Feed(std::vector<BYTE> bytes)
    {
        {
            std::lock_guard guard(lock_);
            bulk_.insert(bulk_.end(), bytes.begin(), bytes.end());
        }
        // Called after the lock is released: a BulkIn call made from here would need the same
        // mutex, which is not recursive.
        DataReady(0x82);
    }

private:
    std::mutex lock_;  // guards registers_ and bulk_
    std::map<int, BYTE> registers_;
    std::deque<BYTE> bulk_;
};

// One URB in flight and what came back.
struct InFlight {
    PIRP irp = nullptr;
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    // The clock's time in milliseconds at completion, or -1 until then.
    std::atomic<std::int64_t> at{-1};
};

// Completion routine for the fixture's requests. Stopping the completion here leaves the IRP with
// the fixture, which frees it in TearDown.
NTSTATUS Recorded(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* f = static_cast<InFlight*>(context);
    f->status = irp->IoStatus.Status;
    f->at = win32::CurrentClock().NowMs();
    // Set last, so a test that sees done can rely on status and at.
    f->done = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Plugs one TestDevice into a fresh simulated controller for each test. The requests sent through
// Submit, Call and Port stay in flights_ until TearDown, so references to their results remain
// valid for the whole test.
class HostControllerTest : public kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        host_ = std::make_unique<usb::HostController>();
        port_ = &host_->Plug(device_);
    }
    void TearDown() override
    {
        // The IRPs are freed here, so a test must have brought its requests to an end by this
        // point.
        for (auto& f : flights_) IoFreeIrp(f->irp);
        flights_.clear();
        host_.reset();
        KernelTest::TearDown();
    }

    // Sends `urb` as a driver does; the request completes later.
    InFlight& Submit(PURB urb)
    {
        // Allocated separately because tests keep references and the completion routine keeps a
        // pointer, while flights_ may move its elements as it grows.
        auto f = std::make_unique<InFlight>();
        f->irp = IoAllocateIrp(1, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(f->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(f->irp, Recorded, f.get(), TRUE, TRUE, TRUE);
        InFlight& result = *f;
        flights_.push_back(std::move(f));
        kernel::Call([&] { IoCallDriver(port_->Pdo(), result.irp); });
        return result;
    }
    // Sends `urb` and waits for it.
    NTSTATUS Call(PURB urb)
    {
        InFlight& f = Submit(urb);
        EXPECT_TRUE(kernel::RunUntil([&] { return f.done.load(); }));
        // If the request did not finish, the expectation above fails and this is still
        // STATUS_PENDING.
        return f.status;
    }
    // Sends a port request, with `status` as the place for the answer where the code has one. It
    // does not insist on completion: a request the port holds back returns STATUS_PENDING.
    NTSTATUS Port(ULONG code, ULONG* status = nullptr)
    {
        auto f = std::make_unique<InFlight>();
        f->irp = IoAllocateIrp(1, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(f->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.Others.Argument1 = status;
        IoSetCompletionRoutine(f->irp, Recorded, f.get(), TRUE, TRUE, TRUE);
        InFlight& result = *f;
        flights_.push_back(std::move(f));
        kernel::Call([&] { IoCallDriver(port_->Pdo(), result.irp); });
        kernel::Settle();
        return result.status;
    }

    // Selects the configuration at alternate 0 and then, if asked, moves to another alternate.
    // Returns the isochronous pipe's handle and stores the bulk one in bulk_.
    USBD_PIPE_HANDLE Configure(UCHAR alternate)
    {
        // The descriptor and list entries below point into this vector, so it has to live until
        // the request has been built and sent.
        std::vector<BYTE> configuration = device_.ConfigurationDescriptor(0);
        auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
        USBD_INTERFACE_LIST_ENTRY list[2] = {};
        list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 0, -1, -1, -1);
        PURB select = USBD_CreateConfigurationRequestEx(descriptor, list);
        EXPECT_EQ(Call(select), STATUS_SUCCESS);
        configuration_ = select->UrbSelectConfiguration.ConfigurationHandle;
        // The list entry's Interface points into the URB, so both handles are copied before the
        // URB is freed.
        bulk_ = list[0].Interface->Pipes[1].PipeHandle;
        USBD_PIPE_HANDLE iso = list[0].Interface->Pipes[0].PipeHandle;
        ExFreePool(select);
        if (alternate == 0) return iso;
        return SelectAlternate(alternate);
    }
    // Returns null when the selection is refused and leaves bulk_ alone. On success earlier
    // handles are stale, so bulk_ is replaced as well.
    USBD_PIPE_HANDLE SelectAlternate(UCHAR alternate, NTSTATUS* status = nullptr)
    {
        // Room for two pipes, as both alternates of the test device have two endpoints.
        std::vector<BYTE> buffer(GET_SELECT_INTERFACE_REQUEST_SIZE(2));
        auto* urb = reinterpret_cast<PURB>(buffer.data());
        UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(buffer.size()), configuration_, 0, alternate);
        NTSTATUS result = Call(urb);
        if (status != nullptr) *status = result;
        if (!NT_SUCCESS(result)) return nullptr;
        // Read as the request it is: it is shorter than the whole URB union.
        const USBD_INTERFACE_INFORMATION& selected = reinterpret_cast<_URB_SELECT_INTERFACE*>(urb)->Interface;
        bulk_ = selected.Pipes[1].PipeHandle;
        return selected.Pipes[0].PipeHandle;
    }

    // Keeps the URB's bytes and its data buffer together, since the URB points into the buffer. It
    // must outlive the transfer.
    struct Iso {
        std::vector<BYTE> urb = std::vector<BYTE>(GET_ISO_URB_SIZE(8));
        std::vector<BYTE> data = std::vector<BYTE>(8 * SampleCamera::kPacket);
        _URB_ISOCH_TRANSFER& Urb() { return reinterpret_cast<PURB>(urb.data())->UrbIsochronousTransfer; }
    };
    // Prepares a read of 8 packets without sending it, so a test can still change it. No
    // startFrame means as soon as possible.
    std::unique_ptr<Iso> IsoRead(USBD_PIPE_HANDLE pipe, std::optional<ULONG> startFrame)
    {
        auto iso = std::make_unique<Iso>();
        _URB_ISOCH_TRANSFER& r = iso->Urb();
        r.Hdr.Length = static_cast<USHORT>(iso->urb.size());
        r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        r.PipeHandle = pipe;
        r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK |
                          (startFrame ? 0 : USBD_START_ISO_TRANSFER_ASAP);
        r.StartFrame = startFrame.value_or(0);
        r.TransferBuffer = iso->data.data();
        r.TransferBufferLength = static_cast<ULONG>(iso->data.size());
        r.NumberOfPackets = 8;
        for (ULONG i = 0; i < 8; ++i) r.IsoPacket[i].Offset = i * SampleCamera::kPacket;
        return iso;
    }
    // Asks the controller through a URB, as a driver would. While the clock drives the controller,
    // one frame passes per millisecond.
    ULONG FrameNumber()
    {
        _URB_GET_CURRENT_FRAME_NUMBER urb{};
        urb.Hdr.Length = sizeof urb;
        urb.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        EXPECT_EQ(Call(reinterpret_cast<PURB>(&urb)), STATUS_SUCCESS);
        return urb.FrameNumber;
    }

    TestDevice device_;
    std::unique_ptr<usb::HostController> host_;
    usb::Port* port_ = nullptr;
    USBD_CONFIGURATION_HANDLE configuration_ = nullptr;
    USBD_PIPE_HANDLE bulk_ = nullptr;
    std::vector<std::unique_ptr<InFlight>> flights_;
};

TEST_F(HostControllerTest, DescriptorsAndSelectionsGivePipesAndOldHandlesStopWorking)
{
    USB_DEVICE_DESCRIPTOR device{};
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &device,
                                 nullptr, sizeof device, nullptr);
    ASSERT_EQ(Call(&urb), STATUS_SUCCESS);
    EXPECT_EQ(device.idVendor, SampleCamera::kVendor);
    // A short read of the configuration tells its whole length.
    BYTE head[9] = {};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                 head, nullptr, sizeof head, nullptr);
    ASSERT_EQ(Call(&urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 9u);
    EXPECT_EQ(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(head)->wTotalLength,
              device_.ConfigurationDescriptor(0).size());

    USBD_PIPE_HANDLE alternate0 = Configure(0);
    EXPECT_EQ(port_->SelectedAlternate(0), 0);
    // Selecting another alternate replaces the pipes, which is what makes the handle from
    // Configure stale.
    USBD_PIPE_HANDLE alternate1 = SelectAlternate(1);
    ASSERT_NE(alternate1, nullptr);
    EXPECT_EQ(port_->SelectedAlternate(0), 1);
    // The read is well formed apart from its handle, so the failure below comes from that.
    auto stale = IsoRead(alternate0, std::nullopt);
    EXPECT_EQ(Call(reinterpret_cast<PURB>(stale->urb.data())), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->Urb().Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// A selection may ask a pipe for a largest transfer of its own; the others
// keep the default, and an endpoint no selected pipe has takes none.
TEST_F(HostControllerTest, ASelectionSetsEachPipesLargestTransfer)
{
    Configure(0);
    EXPECT_EQ(port_->MaximumTransferSize(SampleCamera::kEndpoint), USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    std::vector<BYTE> buffer(GET_SELECT_INTERFACE_REQUEST_SIZE(2));
    auto* urb = reinterpret_cast<PURB>(buffer.data());
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(buffer.size()), configuration_, 0, 1);
    reinterpret_cast<_URB_SELECT_INTERFACE*>(urb)->Interface.Pipes[0].MaximumTransferSize = 0x18000;
    ASSERT_EQ(Call(urb), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<_URB_SELECT_INTERFACE*>(urb)->Interface.Pipes[0].MaximumTransferSize, 0x18000u);
    EXPECT_EQ(port_->MaximumTransferSize(SampleCamera::kEndpoint), 0x18000u);
    // Pipes[1] was given no size in the request, so the bulk endpoint reports the default.
    EXPECT_EQ(port_->MaximumTransferSize(0x82), USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    // The device has no endpoint 0x85.
    EXPECT_EQ(port_->MaximumTransferSize(0x85), 0u);
}

TEST_F(HostControllerTest, AnIsochronousTransferTakesOnePacketPerFrameFromItsStartFrame)
{
    USBD_PIPE_HANDLE pipe = Configure(1);
    // Brings the clock to just before a picture start. With frame 990, the first read covers
    // frames 1000 to 1007 and the second 1008 to 1015, so together they hold a whole picture.
    kernel::Advance(990);
    ULONG frame = FrameNumber();
    auto first = IsoRead(pipe, frame + 10);
    InFlight& f1 = Submit(reinterpret_cast<PURB>(first->urb.data()));
    auto second = IsoRead(pipe, std::nullopt);  // as soon as possible: right after the first
    InFlight& f2 = Submit(reinterpret_cast<PURB>(second->urb.data()));
    // Known as soon as the request is queued: 10 frames of lead plus the first read's 8 packets.
    EXPECT_EQ(second->Urb().StartFrame, frame + 18);
    ASSERT_TRUE(kernel::RunUntil([&] { return f2.done.load(); }));
    EXPECT_EQ(f1.at.load() - f2.at.load(), -8) << "one frame a packet";
    // The clock stands exactly at the second completion, so waiting used no extra time.
    EXPECT_EQ(f2.at.load() - win32::CurrentClock().NowMs(), 0);
    // Frame 1000 starts picture 30: its packet begins with the header.
    for (auto* iso : {first.get(), second.get()})
        for (ULONG i = 0; i < 8; ++i) {
            ULONG packetFrame = iso->Urb().StartFrame + i;
            const USBD_ISO_PACKET_DESCRIPTOR& packet = iso->Urb().IsoPacket[i];
            EXPECT_EQ(packet.Status, USBD_STATUS_SUCCESS);
            bool starts = packetFrame == 1000;
            // The length is tested first because an empty packet has no byte to look at.
            EXPECT_EQ(packet.Length > 0 && iso->data[packet.Offset] == 0xA5, starts) << "frame " << packetFrame;
            // Twelve full packets, frames 1000 to 1011, carry the header and all but the end of
            // the picture. The header pushes the last few bytes into a thirteenth.
            if (packetFrame >= 1000 && packetFrame < 1012) {
                EXPECT_EQ(packet.Length, SampleCamera::kPacket);
            }
            if (packetFrame == 1012) {
                EXPECT_EQ(packet.Length, SampleCamera::kHeader) << "the picture's last bytes";
            }
        }
    // A start frame that has passed, and one too far ahead.
    auto late = IsoRead(pipe, FrameNumber() - 3);
    ASSERT_EQ(Call(reinterpret_cast<PURB>(late->urb.data())), STATUS_SUCCESS);
    // A late start does not fail the request. Packet 0 belongs to a frame already past, while
    // packet 7 falls 4 frames ahead of the current one and still succeeds.
    EXPECT_EQ(late->Urb().IsoPacket[0].Status, USBD_STATUS_ISO_NA_LATE_USBPORT);
    EXPECT_EQ(late->Urb().IsoPacket[7].Status, USBD_STATUS_SUCCESS);
    auto far = IsoRead(pipe, FrameNumber() + 5000);
    // Unlike a late start, one too far ahead fails the whole request.
    EXPECT_EQ(Call(reinterpret_cast<PURB>(far->urb.data())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(far->Urb().Hdr.Status, USBD_STATUS_BAD_START_FRAME);
}

TEST_F(HostControllerTest, InjectedFaultsReachTheTransfer)
{
    USBD_PIPE_HANDLE pipe = Configure(1);
    kernel::Advance(999);  // the next transfers carry picture 30
    // An injected fault with the IRP status, URB status and first packet length it should lead to.
    // A short or empty packet is still a success; an error or cancellation is not.
    struct Case {
        usb::Injection injection;
        NTSTATUS irp;
        USBD_STATUS urb;
        ULONG firstLength;
    };
    const Case cases[] = {
        {{usb::Injection::kShort, 100}, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 100},
        {{usb::Injection::kEmpty}, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
        {{usb::Injection::kError, 0, USBD_STATUS_XACT_ERROR}, STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR, 0},
        {{usb::Injection::kCancelled}, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0},
    };
    for (const Case& c : cases) {
        // Injected before the read is sent and used up by it, so the cases do not affect one
        // another.
        port_->Inject(SampleCamera::kEndpoint, c.injection);
        ULONG frame = FrameNumber();
        // Start where a picture starts, so the first packet would be full.
        auto iso = IsoRead(pipe, frame + 1);
        // Picture k starts at frame 100k / 3, rounded up. From frame 999 this gives 1000 * 3 / 100
        // + 1 = 31, and the next line gives (3100 + 2) / 3 = 1034. Adding 2 before dividing does
        // the rounding up.
        ULONG picture = (frame + 1) * 3 / 100 + 1;
        iso->Urb().StartFrame = (picture * 100 + 2) / 3;
        ASSERT_EQ(Call(reinterpret_cast<PURB>(iso->urb.data())), c.irp) << c.injection.kind;
        EXPECT_EQ(iso->Urb().Hdr.Status, c.urb) << c.injection.kind;
        EXPECT_EQ(iso->Urb().IsoPacket[0].Length, c.firstLength) << c.injection.kind;
    }
    // A delay: the transfer completes that much later.
    port_->Inject(SampleCamera::kEndpoint, {usb::Injection::kDelay, 0, 0, 5});
    auto delayed = IsoRead(pipe, std::nullopt);
    InFlight& f = Submit(reinterpret_cast<PURB>(delayed->urb.data()));
    ASSERT_TRUE(kernel::RunUntil([&] { return f.done.load(); }));
    // Frames and milliseconds run together here, so the expected time is the start frame plus 8
    // packets plus the 5 ms delay.
    EXPECT_EQ(static_cast<ULONG>(f.at.load()), delayed->Urb().StartFrame + 8 + 5);
}

TEST_F(HostControllerTest, AStallHaltsThePipeUntilItIsReset)
{
    USBD_PIPE_HANDLE pipe = Configure(1);
    port_->Inject(SampleCamera::kEndpoint, {usb::Injection::kStall});
    auto stalled = IsoRead(pipe, std::nullopt);
    EXPECT_EQ(Call(reinterpret_cast<PURB>(stalled->urb.data())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled->Urb().Hdr.Status, USBD_STATUS_STALL_PID);
    // Nothing is injected for this read; it fails because the pipe is still halted, and with a
    // status that tells it from the stall itself.
    auto refused = IsoRead(pipe, std::nullopt);
    EXPECT_EQ(Call(reinterpret_cast<PURB>(refused->urb.data())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused->Urb().Hdr.Status, USBD_STATUS_ENDPOINT_HALTED);
    _URB_PIPE_REQUEST reset{};
    reset.Hdr.Length = sizeof reset;
    reset.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.PipeHandle = pipe;
    EXPECT_EQ(Call(reinterpret_cast<PURB>(&reset)), STATUS_SUCCESS);
    // The same handle works again after the reset, with no new selection.
    auto again = IsoRead(pipe, std::nullopt);
    EXPECT_EQ(Call(reinterpret_cast<PURB>(again->urb.data())), STATUS_SUCCESS);
}

TEST_F(HostControllerTest, ATransferThatNeverCompletesEndsByCancelOrAbort)
{
    USBD_PIPE_HANDLE pipe = Configure(1);
    // The final 2 makes the fault cover both reads below.
    port_->Inject(SampleCamera::kEndpoint, {usb::Injection::kNeverComplete, 0, 0, 0, 2});
    auto first = IsoRead(pipe, std::nullopt);
    auto second = IsoRead(pipe, std::nullopt);
    InFlight& f1 = Submit(reinterpret_cast<PURB>(first->urb.data()));
    InFlight& f2 = Submit(reinterpret_cast<PURB>(second->urb.data()));
    // Far longer than the 16 frames the two reads need, so they are stuck and not just slow.
    kernel::Advance(10000);
    EXPECT_FALSE(f1.done.load());
    EXPECT_EQ(port_->Queued(SampleCamera::kEndpoint), 2u);
    _URB_PIPE_REQUEST reset{};
    reset.Hdr.Length = sizeof reset;
    reset.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.PipeHandle = pipe;
    // A pipe with queued transfers cannot be reset; they have to be cancelled or aborted first.
    EXPECT_EQ(Call(reinterpret_cast<PURB>(&reset)), STATUS_UNSUCCESSFUL) << "busy";
    // Cancelling ends just this read. The second stays queued, so the abort below has something to
    // end.
    kernel::Call([&] { EXPECT_TRUE(IoCancelIrp(f1.irp)); });
    EXPECT_EQ(f1.status.load(), STATUS_CANCELLED);
    EXPECT_EQ(first->Urb().Hdr.Status, USBD_STATUS_CANCELED);
    _URB_PIPE_REQUEST abort{};
    abort.Hdr.Length = sizeof abort;
    abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    abort.PipeHandle = pipe;
    EXPECT_EQ(Call(reinterpret_cast<PURB>(&abort)), STATUS_SUCCESS);
    // Already cancelled when the abort request returns, without moving the clock.
    EXPECT_EQ(f2.status.load(), STATUS_CANCELLED);
    EXPECT_EQ(port_->Queued(SampleCamera::kEndpoint), 0u);

    // One the controller lost outlives an abort; only its cancel ends it.
    usb::Injection lost{usb::Injection::kNeverComplete};
    lost.survivesAbort = true;
    port_->Inject(SampleCamera::kEndpoint, lost);
    auto third = IsoRead(pipe, std::nullopt);
    InFlight& f3 = Submit(reinterpret_cast<PURB>(third->urb.data()));
    // The abort itself succeeds even though it leaves the lost read behind, so its status does not
    // prove that the pipe is empty.
    EXPECT_EQ(Call(reinterpret_cast<PURB>(&abort)), STATUS_SUCCESS);
    kernel::Advance(1000);
    EXPECT_FALSE(f3.done.load());
    EXPECT_EQ(port_->Queued(SampleCamera::kEndpoint), 1u);
    // Also needed for cleanup, since TearDown frees the IRP.
    kernel::Call([&] { EXPECT_TRUE(IoCancelIrp(f3.irp)); });
    EXPECT_EQ(f3.status.load(), STATUS_CANCELLED);
}

TEST_F(HostControllerTest, VendorRequestsReachTheDeviceAndAreLogged)
{
    Configure(0);
    // Drops what Configure may have logged, so the three requests below are entries 0 to 2.
    port_->ClearControlLog();
    BYTE out[3] = {7, 8, 9};
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0x33, 0,
                          20, out, nullptr, 3, nullptr);
    ASSERT_EQ(Call(&urb), STATUS_SUCCESS);
    BYTE in[2] = {};
    // Starts one register after the write did, which shows that wIndex is honoured: the answer is
    // 8, 9 and not 7, 8.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x33, 0, 21, in, nullptr, 2, nullptr);
    ASSERT_EQ(Call(&urb), STATUS_SUCCESS);
    EXPECT_EQ(in[0], 8);
    EXPECT_EQ(in[1], 9);
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 2u);
    // The device does not know request 0x55 and stalls it. The log still records it.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0x55, 0,
                          0, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(Call(&urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    std::vector<usb::ControlRecord> log = port_->ControlLog();
    ASSERT_EQ(log.size(), 3u);
    // 0x40 is a vendor request to the device, host to device. The read's 0xC0 adds the top bit,
    // which means device to host.
    EXPECT_EQ(log[0].setup.bmRequestType, 0x40);
    EXPECT_EQ(log[0].setup.wIndex, 20);
    EXPECT_THAT(log[0].data, ElementsAre(7, 8, 9));
    EXPECT_EQ(log[1].setup.bmRequestType, 0xC0);
    // For a read, the log holds the bytes the device returned.
    EXPECT_THAT(log[1].data, ElementsAre(8, 9));
    EXPECT_TRUE(log[2].stalled);
}

TEST_F(HostControllerTest, ARequestTheDeviceNeverAnswersEndsWhenCancelledAfterItsTimeOut)
{
    // The driver's pattern: wait a second for the answer, then cancel.
    URB urb{};
    BYTE in[1];
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x44, 0, 0, in, nullptr, 1, nullptr);
    NTSTATUS waited = STATUS_PENDING;
    NTSTATUS status = STATUS_PENDING;
    kernel::Call([&] {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, port_->Pdo(), nullptr, 0, nullptr, 0, TRUE,
                                                 &done, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
        IoCallDriver(port_->Pdo(), irp);
        LARGE_INTEGER second;
        // Negative means relative, in units of 100 ns: 10,000,000 of them make one second.
        second.QuadPart = -10000000;
        waited = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &second);
        if (waited == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            // Cancelling does not excuse the wait: the event, the status block and the URB are
            // still in use until the request has completed.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        status = iosb.Status;
    });
    EXPECT_EQ(waited, STATUS_TIMEOUT);
    EXPECT_EQ(status, STATUS_CANCELLED);
    // The cancellation completes at once, so the whole sequence takes exactly the second that was
    // waited.
    EXPECT_EQ(win32::CurrentClock().NowMs(), 1000);
}

TEST_F(HostControllerTest, ABulkReadWaitsForDataAndEndsOnAShortPacket)
{
    Configure(0);
    std::vector<BYTE> buffer(256);
    URB urb{};
    // Asks for 256 bytes, or four 64-byte packets, which is more than the test feeds. The read can
    // then end by a short packet and not by filling the buffer.
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), bulk_, buffer.data(), nullptr,
                                           256, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    InFlight& f = Submit(&urb);
    kernel::Advance(500);
    EXPECT_FALSE(f.done.load()) << "no data yet";
    device_.Feed(std::vector<BYTE>(128, 0x11));  // two whole packets: the read goes on
    kernel::Advance(10);
    EXPECT_FALSE(f.done.load());
    device_.Feed(std::vector<BYTE>(10, 0x22));  // a short packet ends it
    ASSERT_TRUE(kernel::RunUntil([&] { return f.done.load(); }));
    EXPECT_EQ(f.status.load(), STATUS_SUCCESS);
    // The length written back is what arrived, 128 + 10, not the 256 asked for.
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 138u);
    // Bytes 127 and 128 lie on either side of the join, which shows the second feed was appended
    // directly after the first.
    EXPECT_EQ(buffer[127], 0x11);
    EXPECT_EQ(buffer[128], 0x22);
}

TEST_F(HostControllerTest, ARefusedAlternateFailsForWantOfBandwidth)
{
    Configure(0);
    port_->RefuseAlternate(0, 1);
    NTSTATUS status;
    EXPECT_EQ(SelectAlternate(1, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(port_->SelectedAlternate(0), 0) << "the old setting stays";
    // Lifts the refusal. The same selection then works, so the failed attempt left nothing behind.
    port_->RefuseAlternate(0, 1, false);
    EXPECT_NE(SelectAlternate(1), nullptr);
}

TEST_F(HostControllerTest, PortRequestsAnswerTheHubsState)
{
    ULONG status = 0;
    EXPECT_EQ(Port(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
    // Disabling clears the enabled bit alone; the device still counts as connected until it is
    // unplugged.
    port_->DisablePort();
    EXPECT_EQ(Port(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, USBD_PORT_CONNECTED);
    EXPECT_EQ(Port(IOCTL_INTERNAL_USB_ENABLE_PORT), STATUS_SUCCESS);
    EXPECT_EQ(Port(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
    port_->HoldPortRequests(true);
    // A held request stays pending, so Port returns the initial status and the IRP is left in
    // flight.
    EXPECT_EQ(Port(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_PENDING);
    kernel::Advance(30);
    // The held request is the last one sent, so it is at the back of flights_. It must be
    // cancelled before TearDown frees it.
    kernel::Call([&] { IoCancelIrp(flights_.back()->irp); });
    EXPECT_EQ(flights_.back()->status.load(), STATUS_CANCELLED);
}

TEST_F(HostControllerTest, UnpluggingCompletesEveryQueuedTransferAndRefusesNewOnes)
{
    USBD_PIPE_HANDLE pipe = Configure(1);
    auto first = IsoRead(pipe, std::nullopt);
    auto second = IsoRead(pipe, std::nullopt);
    InFlight& f1 = Submit(reinterpret_cast<PURB>(first->urb.data()));
    InFlight& f2 = Submit(reinterpret_cast<PURB>(second->urb.data()));
    kernel::Call([&] { port_->Unplug(); });
    // Checked without moving the clock: both reads end inside the Unplug call.
    EXPECT_EQ(f1.status.load(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(f2.status.load(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(first->Urb().Hdr.Status, USBD_STATUS_DEVICE_GONE);
    auto after = IsoRead(pipe, std::nullopt);
    EXPECT_EQ(Call(reinterpret_cast<PURB>(after->urb.data())), STATUS_DEVICE_NOT_CONNECTED);
    // Starts at a value the port would not report, so the 0 below shows that the answer was
    // written.
    ULONG status = 0xFF;
    // The port belongs to the hub and still answers after the device has gone, while transfers to
    // the device are refused.
    EXPECT_EQ(Port(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, 0u);
    EXPECT_FALSE(port_->Present());
}

TEST_F(HostControllerTest, FreeRunningCompletesTransfersWithoutWaitingForTheClock)
{
    USBD_PIPE_HANDLE pipe = Configure(1);
    host_->SetFreeRunning(true);
    ULONG before = FrameNumber();
    // Starts 500 frames ahead, a wait that would show on the clock if there were one.
    auto iso = IsoRead(pipe, before + 500);
    EXPECT_EQ(Call(reinterpret_cast<PURB>(iso->urb.data())), STATUS_SUCCESS);
    EXPECT_EQ(win32::CurrentClock().NowMs(), 0) << "no virtual time passed";
    // The frame counter jumps to the end of the transfer instead: 500 frames of lead and 8
    // packets.
    EXPECT_EQ(FrameNumber(), before + 508);
    host_->SetFreeRunning(false);
}

}  // namespace
