// The loader, the stream class and the client, driven through a small
// stream-class minidriver (tests/drivers/synthetic_camera.cpp): 16 x 8 YUY2
// frames at 30 a second, a brightness property, a still event, and chosen
// misbehaviour.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/loader.h"
#include "kernel/stream_client.h"
#include "kernel/system.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "win32/registry.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The synthetic driver's own property set. The tests below use item 1 to fire the still event,
// item 2 for the rows whose size the driver answers itself, item 3 to read its time-out count and
// item 4 to read its power state.
DEFINE_GUID(PROPSETID_SYNTHETIC, 0x0B57A1E0, 0x1234, 0x4321, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);
// YUY2 takes two bytes a pixel, so a 16 x 8 frame is 256 bytes. Reads are queued with this size
// and DataUsed is compared with it.
constexpr ULONG kFrameBytes = 16 * 8 * 2;

// Owns the chain a test needs: the driver image, the device node installed from it on a root
// device, and the client that talks to the node's functional device object. A test calls Start
// first, since the three pointers are null until then, and may call Unload itself when it wants to
// look at what unloading reports.
class StreamClassTest : public kernel::testing::KernelTest {
protected:
    // Loads the driver and starts it on a root device; `misbehave` goes to
    // the driver key first.
    void Start(DWORD misbehave = 0)
    {
        driver_ = kernel::DriverImage::Load(SYNTHETIC_CAMERA_PATH, "synthetic");
        ASSERT_NE(driver_, nullptr);
        node_ = driver_->Install(bus_);
        // The key path comes from the node, so the value can be written only after Install. It
        // must be there before node_->Start, so that the driver can find it while starting. With 0
        // nothing is written at all.
        if (misbehave != 0) {
            HKEY key;
            ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, node_->DriverKeyPath().c_str(), 0, KEY_ALL_ACCESS, &key),
                      ERROR_SUCCESS);
            RegSetValueExA(key, "Misbehave", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&misbehave), 4);
            RegCloseKey(key);
        }
        ASSERT_EQ(node_->Start(), STATUS_SUCCESS);
        // The client is built on the functional device object, so it is made last, once the start
        // has succeeded.
        device_ = std::make_unique<kernel::StreamDevice>(node_->Fdo());
    }

    // Asks stream 0 to settle its first data range into one concrete format, which is the block
    // Open expects. It needs a started device with at least one range. The status is checked with
    // EXPECT, so a failure is recorded and the caller still gets whatever was filled in.
    std::vector<BYTE> Format()
    {
        std::vector<BYTE> format;
        EXPECT_EQ(device_->DataIntersection(0, *device_->Ranges(0)[0], &format), STATUS_SUCCESS);
        return format;
    }

    // Tears down in the reverse of the order Start built things: the client uses the node's device
    // object, and the node was installed from the driver image. Resetting an empty unique_ptr does
    // nothing, so a test may call this and TearDown may call it again.
    void Unload()
    {
        device_.reset();
        node_.reset();
        driver_.reset();
    }

    // The driver goes before the base fixture's teardown, so whatever it does on the way out still
    // happens inside the base fixture's environment.
    void TearDown() override
    {
        Unload();
        KernelTest::TearDown();
    }

    // Declared first and therefore destroyed last, because the node is installed on this root
    // device.
    kernel::RootDevice bus_{"ROOT\\SYNTHETIC\\0000"};
    std::unique_ptr<kernel::DriverImage> driver_;
    std::unique_ptr<kernel::DeviceNode> node_;
    std::unique_ptr<kernel::StreamDevice> device_;
};

TEST_F(StreamClassTest, AStartedDeviceDescribesItsStreamsAndIsFoundByItsCategories)
{
    Start();
    ASSERT_EQ(device_->StreamCount(), 1u);
    EXPECT_EQ(device_->Info(0).DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(*device_->Info(0).Name, PINNAME_VIDEO_CAPTURE);
    ASSERT_EQ(device_->Ranges(0).size(), 1u);
    // Keeps just the enabled interfaces that belong to this root device. ElementsAre then fixes
    // both the set and its order: video first, capture second, with nothing else.
    std::vector<GUID> enabled;
    for (const kernel::DeviceInterface& i : kernel::DeviceInterfaces())
        if (i.enabled && i.physicalDevice == bus_.Pdo()) enabled.push_back(i.interfaceClass);
    EXPECT_THAT(enabled, ElementsAre(KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE));
    // Destroying the node alone, with the driver image still loaded, has to disable the
    // interfaces. Entries may remain in the list; what is checked is that none of them is still
    // enabled.
    node_.reset();
    for (const kernel::DeviceInterface& i : kernel::DeviceInterfaces())
        EXPECT_FALSE(i.enabled) << "disabled with the device";
}

TEST_F(StreamClassTest, AStreamRunsAtThirtyFramesASecondStampedByTheMasterClock)
{
    Start();
    std::vector<BYTE> format = Format();
    ASSERT_EQ(format.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    NTSTATUS status;
    auto stream = device_->Open(0, format, &status);
    ASSERT_NE(stream, nullptr) << std::hex << status;
    EXPECT_EQ(stream->MediaSpecificSize(), sizeof(KS_FRAME_INFO));
    // The clock is handed over before the stream runs, because the presentation times checked
    // below are read from it.
    kernel::MasterClock clock;
    ASSERT_EQ(stream->IndicateMasterClock(&clock), STATUS_SUCCESS);
    // The three reads are queued before the stream runs, so a buffer is waiting for each of the
    // three frames.
    for (int i = 0; i < 3; ++i) stream->QueueRead(kFrameBytes);
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    KSSTATE state;
    // A live source has no data to offer while paused, and says so through this status. The state
    // itself is still filled in, so both are checked.
    EXPECT_EQ(stream->GetState(&state), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    // Clock and stream start at the same virtual instant, since time moves only in Advance. That
    // makes the time stamps exact multiples of the frame period.
    clock.Run();
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Frames fall at 33, 66 and 99 ms, so 100 ms yields exactly three; the next would come at 132
    // ms.
    kernel::Advance(100);
    std::vector<std::shared_ptr<kernel::StreamRead>> frames = stream->TakeCompleted();
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->status, STATUS_SUCCESS);
        EXPECT_EQ(frames[i]->header.DataUsed, kFrameBytes);
        // Presentation time is in units of 100 ns, 10000 to the millisecond: frame 0 carries
        // 330000, frame 1 660000 and frame 2 990000.
        EXPECT_EQ(frames[i]->header.PresentationTime.Time, static_cast<LONGLONG>(33 * (i + 1)) * 10000);
        EXPECT_TRUE(frames[i]->header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
        ASSERT_NE(frames[i]->Extension<KS_FRAME_INFO>(), nullptr);
        EXPECT_EQ(frames[i]->Extension<KS_FRAME_INFO>()->PictureNumber, static_cast<LONGLONG>(i));
        // The byte at offset 5 changes with the frame number: 5, 6, then 7. A read that was given
        // another frame's bytes would show here.
        EXPECT_EQ(frames[i]->data[5], static_cast<BYTE>(i + 5)) << "the frame's own bytes";
    }
    KSALLOCATOR_FRAMING framing{};
    EXPECT_EQ(stream->Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.FrameSize, kFrameBytes);
    EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(stream->Close(), STATUS_SUCCESS);
}

TEST_F(StreamClassTest, PropertyRequestsAreCheckedAgainstTheDriversTables)
{
    Start();
    // Builds a raw request so that the sizes told to the driver side can be wrong on purpose. The
    // property buffer is at least a whole KSPROPERTY, so the header can be filled in even for a
    // smaller declared size, and the data buffer has at least one byte, so a size of 0 still comes
    // with a real pointer.
    auto request = [&](const GUID& set, ULONG id, ULONG flags, ULONG propertySize, ULONG dataSize, ULONG* returned) {
        std::vector<BYTE> property(std::max<ULONG>(propertySize, sizeof(KSPROPERTY)));
        auto* p = reinterpret_cast<KSPROPERTY*>(property.data());
        p->Set = set;
        p->Id = id;
        p->Flags = flags;
        std::vector<BYTE> data(std::max<ULONG>(dataSize, 1));
        return device_->Property(property.data(), propertySize, data.data(), dataSize, returned);
    };
    constexpr ULONG kProcAmp = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    // One request and its full answer: the status and the byte count handed back. The count
    // matters on failure too, since a size query returns the needed size while a plain refusal
    // returns 0.
    struct Case {
        const char* what;
        GUID set;
        ULONG id;
        ULONG flags;
        ULONG propertySize;
        ULONG dataSize;
        NTSTATUS expected;
        ULONG returned;
    };
    // The rows mark the borders between similar answers. For brightness, a data size of 0 is a
    // question and gets STATUS_BUFFER_OVERFLOW with the needed size, but 8 bytes is a mistake and
    // gets STATUS_BUFFER_TOO_SMALL with 0. A bare 24-byte KSPROPERTY is too short for a get of
    // that item, yet enough for a basic support request on it.
    const Case cases[] = {
        {"unknown set", KSPROPSETID_Audio, 0, KSPROPERTY_TYPE_GET, kProcAmp, kProcAmp, STATUS_NOT_FOUND, 0},
        {"unknown item", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, KSPROPERTY_TYPE_GET, kProcAmp,
         kProcAmp, STATUS_NOT_FOUND, 0},
        {"property too short", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, 24, kProcAmp,
         STATUS_INVALID_BUFFER_SIZE, 0},
        {"size query", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, kProcAmp, 0, STATUS_BUFFER_OVERFLOW,
         kProcAmp},
        {"data too short", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, kProcAmp, 8, STATUS_BUFFER_TOO_SMALL, 0},
        {"get not declared", PROPSETID_SYNTHETIC, 1, KSPROPERTY_TYPE_GET, 24, 0, STATUS_NOT_FOUND, 0},
        {"set not declared", PROPSETID_SYNTHETIC, 2, KSPROPERTY_TYPE_SET, 24, 12, STATUS_NOT_FOUND, 0},
        {"no minimum: the driver answers the size", PROPSETID_SYNTHETIC, 2, KSPROPERTY_TYPE_GET, 24, 0,
         STATUS_BUFFER_OVERFLOW, 12},
        {"no minimum, room enough", PROPSETID_SYNTHETIC, 2, KSPROPERTY_TYPE_GET, 24, 12, STATUS_SUCCESS, 12},
        {"support flags", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_BASICSUPPORT, 24, 4, STATUS_SUCCESS, 4},
    };
    for (const Case& c : cases) {
        // 99 is not an expected count in any row, so a call that leaves the count untouched fails
        // even where 0 is expected.
        ULONG returned = 99;
        EXPECT_EQ(request(c.set, c.id, c.flags, c.propertySize, c.dataSize, &returned), c.expected) << c.what;
        EXPECT_EQ(returned, c.returned) << c.what;
    }

    KSPROPERTY_VIDEOPROCAMP_S brightness{};
    // 300 lies above the maximum of 255 that the item's description gives. The sizes are right, so
    // the request passes the table checks and the refusal comes from the driver.
    brightness.Value = 300;
    EXPECT_EQ(device_->Set(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &brightness),
              STATUS_INVALID_PARAMETER)
        << "the driver refuses it";
    brightness.Value = 77;
    EXPECT_EQ(device_->Set(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &brightness), STATUS_SUCCESS);
    // Cleared before reading back, so that the 77 can only come from the driver and not from the
    // value just sent.
    brightness = {};
    ULONG returned = 0;
    EXPECT_EQ(device_->Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &brightness, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(brightness.Value, 77);
    EXPECT_EQ(returned, sizeof brightness);
}

TEST_F(StreamClassTest, BasicSupportIsAnsweredFromTheItemsValueDescription)
{
    Start();
    KSPROPERTY property{};
    property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    property.Id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS;
    property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    ULONG needed = 0;
    // With no buffer the call reports the size of the whole description. STATUS_BUFFER_OVERFLOW is
    // the expected answer to such a question, not a failure.
    ASSERT_EQ(device_->Property(&property, sizeof property, nullptr, 0, &needed), STATUS_BUFFER_OVERFLOW);
    // The answer is packed as description, range header, stepping, default header and default
    // value: 40 + 16 + 16 + 16 + 4 = 92 bytes.
    constexpr ULONG kExpected = sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                                sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(LONG);
    ASSERT_EQ(needed, kExpected);
    std::vector<BYTE> answer(needed);
    ULONG returned = 0;
    ASSERT_EQ(device_->Property(&property, sizeof property, answer.data(), needed, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, kExpected);
    auto* description = reinterpret_cast<KSPROPERTY_DESCRIPTION*>(answer.data());
    EXPECT_EQ(description->AccessFlags, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
    EXPECT_EQ(description->DescriptionSize, kExpected);
    EXPECT_EQ(description->PropTypeSet.Set, KSPROPTYPESETID_General);
    EXPECT_EQ(description->PropTypeSet.Id, VT_I4);
    ASSERT_EQ(description->MembersListCount, 2u);
    // From here each pointer is found by stepping one whole structure past the previous one, so
    // the walk must follow the same order as the sum in kExpected. A member inserted or resized by
    // the builder shifts everything after it.
    auto* rangeHeader = reinterpret_cast<KSPROPERTY_MEMBERSHEADER*>(description + 1);
    EXPECT_EQ(rangeHeader->MembersFlags, KSPROPERTY_MEMBER_RANGES);
    auto* stepping = reinterpret_cast<KSPROPERTY_STEPPING_LONG*>(rangeHeader + 1);
    EXPECT_EQ(stepping->Bounds.SignedMinimum, 0);
    EXPECT_EQ(stepping->Bounds.SignedMaximum, 255);
    auto* defaultHeader = reinterpret_cast<KSPROPERTY_MEMBERSHEADER*>(stepping + 1);
    // The second member has the same kind of header as the first; this flag is what marks its
    // value as the default, 128, rather than another range.
    EXPECT_EQ(defaultHeader->Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
    EXPECT_EQ(*reinterpret_cast<LONG*>(defaultHeader + 1), 128);
}

TEST_F(StreamClassTest, DeviceEventsAreSignalledWhileEnabled)
{
    Start();
    NTSTATUS status;
    // Id 7 is not in the set, so no event is enabled. 0 is the handle that means none, and the
    // status tells why.
    EXPECT_EQ(device_->EnableEvent(KSEVENTSETID_VIDCAPTOSTI, 7, &status), 0u);
    EXPECT_EQ(status, STATUS_NOT_FOUND);
    ULONG event = device_->EnableEvent(KSEVENTSETID_VIDCAPTOSTI, KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, &status);
    ASSERT_NE(event, 0u);
    // Setting item 1 makes the driver signal its still event. The item carries no data, hence the
    // null buffer and the size 0.
    KSPROPERTY trigger{};
    trigger.Set = PROPSETID_SYNTHETIC;
    trigger.Id = 1;
    trigger.Flags = KSPROPERTY_TYPE_SET;
    ASSERT_EQ(device_->Property(&trigger, sizeof trigger, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(device_->Signals(event), 2u) << "once by set and id, once by its entry";
    EXPECT_EQ(device_->DisableEvent(event), STATUS_SUCCESS);
    // The trigger itself must still succeed with nobody listening. The empty fault list then shows
    // that the driver did not signal an event that had been disabled.
    ASSERT_EQ(device_->Property(&trigger, sizeof trigger, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(kernel::TakeFaults().empty()) << "a disabled event is no longer signalled";
}

TEST_F(StreamClassTest, ACancelledReadCompletesCancelledAndClosingCancelsTheRest)
{
    Start();
    // The stream is not put into the run state and time does not advance, so both reads stay
    // pending until they are cancelled.
    auto stream = device_->Open(0, Format());
    ASSERT_NE(stream, nullptr);
    auto first = stream->QueueRead(kFrameBytes);
    auto second = stream->QueueRead(kFrameBytes);
    // Cancelling completes the read at once: it moves from the pending count to the completed list
    // with no bytes used. A second Cancel finds nothing pending and answers false.
    EXPECT_TRUE(stream->Cancel(first));
    EXPECT_FALSE(stream->Cancel(first)) << "already completed";
    auto done = stream->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], first);
    EXPECT_EQ(first->status, STATUS_CANCELLED);
    EXPECT_EQ(first->header.DataUsed, 0u);
    EXPECT_EQ(stream->Pending(), 1u);
    EXPECT_EQ(stream->Close(), STATUS_SUCCESS);
    // The test's own shared_ptr keeps the read alive past Close, so its final status can still be
    // looked at.
    EXPECT_EQ(second->status, STATUS_CANCELLED);
    EXPECT_EQ(stream->Pending(), 0u);
}

// A client that keeps reads queued loses no frame however fast they come:
// each completed read is replaced before time moves on, into a buffer given
// back; a handler that answers false, and StopReading, end the replacing.
TEST_F(StreamClassTest, KeptReadsAreReplacedBeforeTheNextFrame)
{
    Start();
    auto stream = device_->Open(0, Format());
    ASSERT_NE(stream, nullptr);
    kernel::MasterClock clock;
    ASSERT_EQ(stream->IndicateMasterClock(&clock), STATUS_SUCCESS);
    std::mutex lock;
    std::vector<std::shared_ptr<kernel::StreamRead>> got;  // guarded by lock
    int refuseAfter = 1000;                                 // guarded by lock: reads answered before false
    int answered = 0;                                       // guarded by lock
    // Runs on the kernel's DPC thread: the test never holds the lock while
    // time moves.
    stream->KeepReading(kFrameBytes, 1, [&](std::shared_ptr<kernel::StreamRead> read) {
        std::lock_guard guard(lock);
        got.push_back(read);
        // Counts first, then compares: with refuseAfter at 5 the first four reads answer true and
        // the fifth answers false.
        return ++answered < refuseAfter;
    });
    EXPECT_EQ(stream->Pending(), 1u);
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    clock.Run();
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // At 33 ms a frame, 1000 ms holds 30 frames, the last at 990 ms.
    kernel::Advance(1000);
    // Hands over what has arrived since the last call and leaves the list empty, so each later
    // count covers one stretch of time. The lock is released on return, before the test moves time
    // again.
    auto taken = [&] {
        std::lock_guard guard(lock);
        return std::exchange(got, {});
    };
    std::vector<std::shared_ptr<kernel::StreamRead>> frames = taken();
    ASSERT_EQ(frames.size(), 30u) << "one read queued at a time, yet every frame of the second";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->status, STATUS_SUCCESS);
        EXPECT_EQ(frames[i]->Extension<KS_FRAME_INFO>()->PictureNumber, static_cast<LONGLONG>(i));
    }
    EXPECT_TRUE(stream->TakeCompleted().empty()) << "kept reads go to the handler only";
    // A buffer given back is the next read's (the one queued after the next
    // completion: the read already queued has its own).
    const BYTE* given = frames.back()->data.data();
    stream->Recycle(frames.back());
    {
        std::lock_guard guard(lock);
        // The count stands at 30 by now. It goes back to 0 together with the new limit, under one
        // lock, so the handler cannot see one change without the other.
        answered = 0;
        refuseAfter = 5;
    }
    // Time goes from 1000 to 1067 ms, which takes in the frames at 1023 and 1056 ms. The first
    // fills the read that was already queued; its replacement picks up the recycled buffer, so
    // that buffer shows up in the second.
    kernel::Advance(67);
    frames = taken();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1]->data.data(), given);
    EXPECT_EQ(frames[1]->data.size(), kFrameBytes);
    // Far more time than needed: two of the five answers are used up, so three more reads complete
    // and then nothing is queued, however many frames follow.
    kernel::Advance(1000);
    EXPECT_EQ(taken().size(), 3u) << "the fifth after the change answered false and was not replaced";
    EXPECT_EQ(stream->Pending(), 0u);

    // Starts afresh with two reads queued and a handler that would go on for ever, so that what
    // ends the replacing here is StopReading alone.
    stream->KeepReading(kFrameBytes, 2, [&](std::shared_ptr<kernel::StreamRead> read) {
        std::lock_guard guard(lock);
        got.push_back(read);
        return true;
    });
    stream->StopReading();
    // Time goes from 2067 to 2101 ms and holds one frame, at 2079 ms. It completes one of the two
    // reads and leaves the other waiting.
    kernel::Advance(34);
    EXPECT_EQ(stream->Pending(), 1u) << "the read that completed was not replaced";
    // Reads cancelled after StopReading still go to the handler, which is why the list below holds
    // the finished frame first and the cancelled read second.
    stream->CancelAll();
    EXPECT_EQ(stream->Pending(), 0u);
    frames = taken();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->status, STATUS_SUCCESS);
    EXPECT_EQ(frames[1]->status, STATUS_CANCELLED);
}

TEST_F(StreamClassTest, TheOneSecondTickCountsTimeOutsDownToTheDriversHandler)
{
    Start();
    auto stream = device_->Open(0, Format());
    stream->QueueRead(kFrameBytes);  // the driver gives it 9 seconds
    // Reads the driver's own count of the time-outs it was told about, through item 3 of its
    // property set.
    auto timeouts = [&] {
        ULONG count = 0;
        KSPROPERTY property{};
        property.Set = PROPSETID_SYNTHETIC;
        property.Id = 3;
        property.Flags = KSPROPERTY_TYPE_GET;
        device_->Property(&property, sizeof property, &count, sizeof count);
        return count;
    };
    // The stream is opened but not run, so no frame completes the read and its counter keeps
    // falling. One millisecond short of nine seconds the handler must not have been called yet.
    kernel::Advance(8999);
    EXPECT_EQ(timeouts(), 0u);
    kernel::Advance(1000);
    EXPECT_EQ(timeouts(), 1u);
    // The total is now 18999 ms, past a second stretch of nine seconds but short of a third, so
    // the count is exactly 2.
    kernel::Advance(9000);
    EXPECT_EQ(timeouts(), 2u) << "the driver set the counter back";
    EXPECT_EQ(stream->Pending(), 1u) << "a time-out never fails the read";
}

TEST_F(StreamClassTest, PowerChangesReachTheDriver)
{
    Start();
    auto power = [&] {
        // 0 is PowerDeviceUnspecified, which differs from both D0 and D3, so a request that fills
        // nothing in cannot pass for either state.
        ULONG state = 0;
        KSPROPERTY property{};
        property.Set = PROPSETID_SYNTHETIC;
        property.Id = 4;
        property.Flags = KSPROPERTY_TYPE_GET;
        device_->Property(&property, sizeof property, &state, sizeof state);
        return state;
    };
    EXPECT_EQ(power(), static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(node_->SetPower(PowerDeviceD3), STATUS_SUCCESS);
    // The answer comes from the driver while it is in D3, so a property read has to get through to
    // it in low power as well.
    EXPECT_EQ(power(), static_cast<ULONG>(PowerDeviceD3));
}

TEST_F(StreamClassTest, RemovalClosesTheStreamsAClientLeftOpen)
{
    Start();
    auto stream = device_->Open(0, Format());
    auto read = stream->QueueRead(kFrameBytes);
    EXPECT_EQ(node_->SurpriseRemoval(), STATUS_SUCCESS);
    // Pulled out but not yet removed: a setting can no longer reach the
    // hardware, so it is refused rather than reported as taken.
    ULONG power = 0;
    KSPROPERTY property{};
    property.Set = PROPSETID_SYNTHETIC;
    property.Id = 4;
    property.Flags = KSPROPERTY_TYPE_GET;
    // The same get that succeeds on a working device is refused here with a status of its own,
    // distinct from the STATUS_DEVICE_REMOVED expected after Remove.
    EXPECT_EQ(device_->Property(&property, sizeof property, &power, sizeof power), STATUS_DEVICE_NOT_CONNECTED);
    // Format checks its own status, so working out a format must still succeed at this point; it
    // is the opening of a new stream that is refused.
    EXPECT_EQ(device_->Open(0, Format()), nullptr);
    node_->Remove();
    // The read outlives the device through the test's shared_ptr. Removal has to complete it, or a
    // client waiting on it would wait for ever.
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_DEVICE_REMOVED) << "nothing reaches a removed driver";
    stream.reset();
}

// Misbehaviour the stand-in reports.
struct Misbehaviour {
    DWORD value;
    const char* expected;
};

// Adds a parameter to the ordinary fixture, so each misbehaviour runs as a separate test with its
// own freshly loaded driver.
class StreamClassFaultTest : public StreamClassTest, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(StreamClassFaultTest, IsReportedWhenItHappens)
{
    Start(GetParam().value);
    auto stream = device_->Open(0, Format());
    ASSERT_NE(stream, nullptr);
    stream->QueueRead(kFrameBytes);
    // The state changes and the close are made without looking at their statuses, since the driver
    // is misbehaving on purpose and the test judges just the reported faults.
    stream->SetState(KSSTATE_PAUSE);
    stream->SetState(KSSTATE_RUN);
    // Long enough for the first frame at 33 ms, so the timer and the completion path have run
    // once.
    kernel::Advance(40);
    stream->SetState(KSSTATE_STOP);
    stream->Close();
    stream.reset();
    // Faults are collected only after unloading, so one that shows up during the stop, the close
    // or the unload counts as well. Contains lets other faults stand beside the expected one.
    Unload();
    EXPECT_THAT(kernel::TakeFaults(), Contains(HasSubstr(GetParam().expected)));
}

// Value 2 is left to the next test, which needs no stream and checks the complete fault list.
INSTANTIATE_TEST_SUITE_P(Misbehaviours, StreamClassFaultTest,
                         ::testing::Values(Misbehaviour{1, "completed twice"},
                                           Misbehaviour{3, "freed while timer"},
                                           Misbehaviour{4, "wait at DISPATCH_LEVEL on DPC thread"}));

TEST_F(StreamClassTest, ALeakAtUnloadIsReportedWithItsTag)
{
    Start(2);
    Unload();
    std::vector<std::string> faults = kernel::TakeFaults();
    // ElementsAre with one matcher demands exactly one fault, and AllOf demands that this single
    // text names the size, the tag and the driver together.
    ASSERT_THAT(faults, ElementsAre(AllOf(HasSubstr("driver unloaded with pool block"), HasSubstr("77 bytes"),
                                          HasSubstr("tag 'SynC'"), HasSubstr("synthetic_camera"))));
    // The block is really lost; the test gives it back so nothing else is.
    void* block = nullptr;
    // The block's address is known only from the fault text, so it is parsed back out of it. The
    // format string must follow the wording of the report, or block stays null.
    std::sscanf(faults[0].c_str(), "driver unloaded with pool block %p", &block);
    // The tag has to be the one the driver allocated the block with, the 'SynC' named in the
    // fault.
    ExFreePoolWithTag(block, MAKE_POOL_TAG('S', 'y', 'n', 'C'));
}

}  // namespace
