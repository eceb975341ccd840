// The simulated Lumacord capture device with its flash camera, reached as a
// still-picture library reaches it: found by category, its raw pin's
// category and format, its registers through the Kaldora register access,
// and the bulk data streaming in the bridge's transfers on the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "devices/bridge_lines.h"
#include "devices/bulk_pipe.h"
#include "devices/flash_camera.h"
#include "dshow/bridgedevice.h"
#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/simbulkdevice.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "kaldora/KDAsicIo.h"
#include "test_graph.h"
#include "win32/clock.h"
#include "win32/strings.h"

namespace {

using com::As;
using namespace dshow::testing;

// The bridge, camera and bulk pipe are reached through functions and outlive a single test, so
// registers, flash contents or queued bytes would carry over into the next test. SetUp therefore
// resets all three, and its ASSERT keeps the test body from running when the server cannot be
// registered.
class FlashCamDevice : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(RegisterServers({"dshow_flashcam"}));
        devices::ResetBridge();
        devices::SimFlashCamera().Reset();
        devices::SimBulkPipe().Reset();
    }

    // The first video input device, bound.
    com::ComPtr<IBaseFilter> Device(std::u16string* name = nullptr)
    {
        com::ComPtr<ICreateDevEnum> devEnum;
        EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                   devEnum.PutVoid()),
                  S_OK);
        com::ComPtr<IEnumMoniker> monikers;
        com::ComPtr<IBaseFilter> filter;
        // CreateClassEnumerator answers S_FALSE, a success code, when the category is empty, so
        // the test is against S_OK. On this and the other early returns the caller gets an empty
        // pointer, which it has to check.
        if (!devEnum || devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) != S_OK)
            return filter;
        IMoniker* m = nullptr;
        if (monikers->Next(1, &m, nullptr) != S_OK) return filter;
        // Next hands over a reference; attaching takes it on, so the moniker is released once on
        // leaving the function.
        com::ComPtr<IMoniker> moniker = com::ComPtr<IMoniker>::Attach(m);
        if (name != nullptr) {
            com::ComPtr<IPropertyBag> bag;
            moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid());
            VARIANT v;
            VariantInit(&v);
            // The variant's type tells the property bag that a string is wanted.
            v.vt = VT_BSTR;
            if (bag && SUCCEEDED(bag->Read(u"FriendlyName", &v, nullptr))) *name = std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
            // Frees the string Read allocated; name has its own copy of the characters by now.
            VariantClear(&v);
        }
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid());
        return filter;
    }

    // Until the pin has handed on what is due (real time, bounded).
    static bool WaitUntilIdle()
    {
        // 2000 polls 5 ms apart give up after about ten seconds. The sleep is on the real clock
        // because a manual clock stands still while the test waits here.
        for (int i = 0; i < 2000; ++i) {
            if (devices::SimBulkPipe().HostIdle()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static com::ComPtr<IPin> RawPin(IBaseFilter* filter) { return dshow::FindPinByDirection(filter, PINDIR_OUTPUT); }

    // A fixture's members are built before SetUp and destroyed after the test body, so this scope
    // outlasts the interface pointers the tests hold as locals.
    com::ComScope com_;
};

TEST_F(FlashCamDevice, ListedWithARawPinOfTheBridgesCategory)
{
    std::u16string name;
    com::ComPtr<IBaseFilter> filter = Device(&name);
    ASSERT_TRUE(filter);
    EXPECT_EQ(name, dshow::sim::kBulkDeviceName);
    com::ComPtr<IPin> pin = RawPin(filter.Get());
    ASSERT_TRUE(pin);
    com::ComPtr<IKsPropertySet> props = As<IKsPropertySet>(pin.Get(), IID_IKsPropertySet);
    ASSERT_TRUE(props);
    GUID category{};
    DWORD got = 0;
    ASSERT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &got), S_OK);
    EXPECT_EQ(category, PINNAME_BRIDGE_RAW);
    EXPECT_EQ(got, sizeof(GUID));

    // RAW8, 32 x 32 until set; 64 x 64 makes 4096-byte samples, a size off
    // the range's steps is refused.
    com::ComPtr<IAMStreamConfig> config = As<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
    ASSERT_TRUE(config);
    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(config->GetFormat(&type), S_OK);
    EXPECT_EQ(type->subtype, MEDIASUBTYPE_RAW8);
    EXPECT_TRUE(type->bFixedSizeSamples);
    // One byte per pixel: 32 x 32 = 1024.
    EXPECT_EQ(type->lSampleSize, 1024u);
    // The format block belongs to the caller until DeleteMediaType, so it can be edited in place.
    // Width, height, image size and sample size have to agree: 64 x 64 x 1 byte = 4096.
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
    vih->bmiHeader.biWidth = 64;
    vih->bmiHeader.biHeight = 64;
    vih->bmiHeader.biSizeImage = 4096;
    type->lSampleSize = 4096;
    EXPECT_EQ(config->SetFormat(type), S_OK);
    vih->bmiHeader.biWidth = 48;
    EXPECT_EQ(config->SetFormat(type), VFW_E_INVALIDMEDIATYPE);
    DeleteMediaType(type);
    // A refused SetFormat must leave the accepted format in force, so a newly fetched type still
    // says 4096.
    ASSERT_EQ(config->GetFormat(&type), S_OK);
    EXPECT_EQ(type->lSampleSize, 4096u);
    DeleteMediaType(type);

    com::ComPtr<IAMVideoControl> control = As<IAMVideoControl>(filter.Get(), IID_IAMVideoControl);
    ASSERT_TRUE(control);
    long caps = 0;
    EXPECT_EQ(control->GetCaps(pin.Get(), &caps), S_OK);
    // Compared as a whole and not bit by bit: the trigger is the one capability the pin reports.
    EXPECT_EQ(caps, VideoControlFlag_Trigger);
}

// The Kaldora register access reads and writes the camera's registers
// through the filter's property set, and fails where the device does.
TEST_F(FlashCamDevice, KaldoraRegisterAccessReachesTheCamerasRegisters)
{
    com::ComPtr<IBaseFilter> filter = Device();
    ASSERT_TRUE(filter);
    KDAsicIo* io = nullptr;
    ASSERT_EQ(NewKDAsicIo(filter.Get(), &io), S_OK);
    ASSERT_NE(io, nullptr);

    BYTE value = 0;
    EXPECT_EQ(io->ReadRegister(7, &value, 1), S_OK);
    EXPECT_EQ(value, devices::FlashCamera::kPowerOnBulkControl);
    // The bit is added to the value just read, which keeps the register's other power-on bits.
    value |= 0x80;
    EXPECT_EQ(io->WriteRegister(7, &value, 1), S_OK);
    value = 2;
    EXPECT_EQ(io->WriteRegister(0x42, &value, 1), S_OK);
    EXPECT_EQ(io->ReadRegister(0x42, &value, 1), S_OK);
    EXPECT_EQ(value, 2) << "uploading";
    BYTE two[2] = {0x11, 0x22};
    EXPECT_EQ(io->WriteRegister(0x10, two, 2), S_OK);
    BYTE back[2] = {};
    EXPECT_EQ(io->ReadRegister(0x10, back, 2), S_OK);
    EXPECT_EQ(back[0], 0x11);
    EXPECT_EQ(back[1], 0x22);
    // The length has to be refused before anything is copied, since the buffer holds two bytes and
    // five are asked for.
    EXPECT_EQ(io->ReadRegister(7, back, 5), E_INVALIDARG);

    devices::AttachBridge(false);
    EXPECT_TRUE(FAILED(io->ReadRegister(0x42, &value, 1)));
    EXPECT_TRUE(FAILED(io->WriteRegister(0x42, &value, 1)));
    // Attached again at once, because the bridge is shared state beyond this test.
    devices::AttachBridge(true);
    // NewKDAsicIo gives the object to the caller, who ends it with delete and not with Release.
    delete io;

    // A filter without the bridge's property set has no register access.
    auto sink = CTestSink::Create();
    // Starts as a non-null dummy so that the check below proves the failing call cleared the
    // pointer; a null start would pass even if it were left untouched.
    io = reinterpret_cast<KDAsicIo*>(1);
    EXPECT_EQ(NewKDAsicIo(sink->Filter(), &io), E_NOINTERFACE);
    EXPECT_EQ(io, nullptr);
}

// While the graph runs the pin hands on the camera's bytes in 4096-byte
// samples, the rest only after the trigger, flagged.
TEST_F(FlashCamDevice, RawPinStreamsTheBulkPipeAndFlushesOnTheTrigger)
{
    // Installed before the graph and the filter exist, so that they are destroyed first and no
    // streaming thread outlives the clock it waits on.
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    std::vector<std::uint8_t> image(10000);
    // 13 and 256 have no common factor, so any 256 neighbouring bytes differ: index 19 gives 247,
    // index 20 wraps to 4.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
    devices::FlashCamera& camera = devices::SimFlashCamera();
    camera.LoadFlash(image);
    camera.SetUploadExtent(devices::FlashCamera::UploadExtent::UsedFlash);

    dshow::test::TestGraph g;
    com::ComPtr<IBaseFilter> filter = Device();
    ASSERT_TRUE(filter);
    com::ComPtr<IPin> pin = RawPin(filter.Get());
    com::ComPtr<IAMStreamConfig> config = As<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(config->GetFormat(&type), S_OK);
    // Set before linking, so that the connection is made with 4096-byte samples.
    reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader.biWidth = 64;
    reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader.biHeight = 64;
    reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader.biSizeImage = 4096;
    ASSERT_EQ(config->SetFormat(type), S_OK);
    DeleteMediaType(type);
    auto sink = CTestSink::Create();
    g.Add(filter.Get(), u"Lumacord");
    g.Add(sink->Filter(), u"Sink");
    ASSERT_EQ(g.Link(filter.Get(), sink->Filter()), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);

    // The registers are written once the graph runs, straight on the camera and without the
    // filter's property set.
    ASSERT_TRUE(camera.WriteRegister(7, 0xB0));
    ASSERT_TRUE(camera.WriteRegister(0x42, 2));
    clock.Advance(5);
    // Samples arrive on another thread, so each step of the clock is followed by a wait for the
    // count.
    ASSERT_TRUE(sink->WaitForCount(1));
    clock.Advance(100);
    ASSERT_TRUE(sink->WaitForCount(2));
    // Nothing more comes until the trigger, however long it waits.
    ASSERT_TRUE(WaitUntilIdle());
    // 10000 - 2 x 4096 = 1808 bytes are left, too few to fill a sample, so time alone cannot bring
    // a third one.
    clock.Advance(1000);
    EXPECT_EQ(sink->Count(), 2u);

    com::ComPtr<IAMVideoControl> control = As<IAMVideoControl>(filter.Get(), IID_IAMVideoControl);
    // The flip bit goes along to show the difference between the two: it is kept as a mode, while
    // the trigger acts once and is dropped.
    ASSERT_EQ(control->SetMode(pin.Get(), VideoControlFlag_Trigger | VideoControlFlag_FlipVertical), S_OK);
    ASSERT_TRUE(sink->WaitForCount(3));
    long mode = 0;
    EXPECT_EQ(control->GetMode(pin.Get(), &mode), S_OK);
    EXPECT_EQ(mode, VideoControlFlag_FlipVertical) << "the trigger bit does not stay";
    ASSERT_EQ(g.control->Stop(), S_OK);

    std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::uint8_t> all;
    // Takes actualLength bytes, not the whole buffer, because the last sample is only partly
    // filled.
    for (const ReceivedSample& s : got) all.insert(all.end(), s.data.begin(), s.data.begin() + s.actualLength);
    EXPECT_EQ(all, image);
    EXPECT_EQ(got[0].actualLength, 4096);
    EXPECT_FALSE(got[1].discontinuity);
    EXPECT_EQ(got[2].actualLength, 10000 - 8192);
    // The flag sets the flushed sample apart from those that were handed on because they were
    // full.
    EXPECT_TRUE(got[2].discontinuity);
}

}  // namespace
