// The fixture of the framework's own tests: the simulated wireless bridge
// on a simulated host controller, with the framework's test camera layer
// (drivers/test_camera.cpp) loaded on it and reached through the stream
// client, as the capture proxy reaches a driver.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "devices/wireless_bridge.h"
#include "kernel/loader.h"
#include "kernel/stream_client.h"
#include "kernel/system.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "sim_device.h"
#include "test_camera.h"
#include "usb/sim.h"

namespace camfw_testing {

using devices::Bytes;

class TestCameraTest : public kernel::testing::KernelTest {
protected:
    void TearDown() override
    {
        Unload();
        host_.reset();
        device_.reset();
        bridge_.reset();
        KernelTest::TearDown();
    }

    // The bridge (its pipe 2 a bulk IN pipe for a bulk data pipe), plugged
    // in, with the test camera layer installed on it; Start() starts it.
    void Plug(test_camera::DataPipe pipe)
    {
        Unload();
        host_.reset();
        device_.reset();
        devices::WirelessBridgeOptions options;
        options.syncPipeIsochronous = pipe == test_camera::kIsochronous;
        bridge_ = std::make_unique<devices::WirelessBridge>(options);
        device_ = std::make_unique<wireless_testing::SimBridgeDevice>(*bridge_);
        host_ = std::make_unique<usb::HostController>();
        port_ = &host_->Plug(*device_);
        driver_ = kernel::DriverImage::Load(CAMFW_TEST_CAMERA_PATH, "camfw_test_camera");
        ASSERT_NE(driver_, nullptr);
        // The module is loaded: its switches are found by name.
        void* module = dlopen(CAMFW_TEST_CAMERA_PATH, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(module, nullptr);
        setDataPipe_ = reinterpret_cast<test_camera::SetDataPipeFn>(dlsym(module, test_camera::kSetDataPipe));
        setProcessMs_ = reinterpret_cast<test_camera::SetProcessMsFn>(dlsym(module, test_camera::kSetProcessMs));
        setStillRouting_ =
            reinterpret_cast<test_camera::SetStillRoutingFn>(dlsym(module, test_camera::kSetStillRouting));
        counter_ = reinterpret_cast<test_camera::CounterFn>(dlsym(module, test_camera::kCounter));
        auto reset = reinterpret_cast<test_camera::ResetCountersFn>(dlsym(module, test_camera::kResetCounters));
        dlclose(module);
        ASSERT_TRUE(setDataPipe_ && setProcessMs_ && setStillRouting_ && counter_ && reset);
        setDataPipe_(pipe);
        setProcessMs_(0);
        setStillRouting_(test_camera::kStillCopy);
        reset();
        node_ = driver_->Install(*port_);
    }

    NTSTATUS Start()
    {
        const NTSTATUS status = node_->Start();
        if (NT_SUCCESS(status)) stream_ = std::make_unique<kernel::StreamDevice>(node_->Fdo());
        return status;
    }

    void Unload()
    {
        stream_.reset();
        node_.reset();
        driver_.reset();
    }

    // The one format of a stream, as the intersection gives it.
    std::vector<BYTE> Format(ULONG stream)
    {
        std::vector<BYTE> format;
        const auto ranges = stream_->Ranges(stream);
        EXPECT_EQ(ranges.size(), 1u);
        if (ranges.empty()) return format;
        EXPECT_EQ(stream_->DataIntersection(stream, *ranges[0], &format), STATUS_SUCCESS);
        return format;
    }

    // Opens `stream` and takes it to pause with `reads` reads, then to run.
    std::unique_ptr<kernel::StreamPin> OpenAndRun(ULONG stream, int reads, kernel::MasterClock* clock = nullptr)
    {
        auto pin = stream_->Open(stream, Format(stream));
        EXPECT_NE(pin, nullptr);
        if (pin == nullptr) return pin;
        if (clock != nullptr) {
            EXPECT_EQ(pin->IndicateMasterClock(clock), STATUS_SUCCESS);
        }
        EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        for (int i = 0; i < reads; ++i) pin->QueueRead(test_camera::kPictureBytes);
        if (clock != nullptr) clock->Run();
        EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        return pin;
    }

    // Picture n, and frame n as the camera sends it.
    static Bytes Picture(int n)
    {
        Bytes picture(test_camera::kPictureBytes);
        for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<BYTE>(n * 31 + i * 7 + (i >> 8));
        return picture;
    }
    static Bytes Frame(int n, bool still = false)
    {
        Bytes frame = {0xFF, 0xD8, static_cast<BYTE>(still ? test_camera::kStillMark : 0), 0};
        const Bytes picture = Picture(n);
        frame.insert(frame.end(), picture.begin(), picture.end());
        return frame;
    }
    // Which picture a completed read holds (-1: none of the first 256).
    static int PictureOf(const kernel::StreamRead& read)
    {
        if (read.header.DataUsed != test_camera::kPictureBytes) return -1;
        const Bytes got(read.data.begin(), read.data.begin() + read.header.DataUsed);
        for (int n = 0; n < 256; ++n) {
            if (got == Picture(n)) return n;
        }
        return -1;
    }

    long Counter(test_camera::Counter counter) const { return counter_(counter); }
    void SetProcessMs(int milliseconds) { setProcessMs_(milliseconds); }
    void SetStillRouting(test_camera::StillRouting routing) { setStillRouting_(routing); }

    std::unique_ptr<devices::WirelessBridge> bridge_;
    std::unique_ptr<wireless_testing::SimBridgeDevice> device_;
    std::unique_ptr<usb::HostController> host_;
    usb::Port* port_ = nullptr;
    std::unique_ptr<kernel::DriverImage> driver_;
    std::unique_ptr<kernel::DeviceNode> node_;
    std::unique_ptr<kernel::StreamDevice> stream_;

private:
    test_camera::SetDataPipeFn setDataPipe_ = nullptr;
    test_camera::SetProcessMsFn setProcessMs_ = nullptr;
    test_camera::SetStillRoutingFn setStillRouting_ = nullptr;
    test_camera::CounterFn counter_ = nullptr;
};

}  // namespace camfw_testing
