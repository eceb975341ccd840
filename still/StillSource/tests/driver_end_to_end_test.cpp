// The still-picture path on the bridge's own driver: LumacordCap registered
// on its simulated USB bridge (the flash camera behind its bulk pipe), as
// the set-up step registers it, beside the DirectShow-level Lumacord device.
// The camera library finds the camera through the driver's raw pin, and the
// application takes every picture the camera stored in each transfer mode,
// each opening of the source a new upload. All time is a manual clock's,
// moved whenever everything waits on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "StillSourceResources.h"
#include "clock_driver.h"
#include "devices/bridge_lines.h"
#include "devices/flash_image.h"
#include "dshow/ksdevices.h"
#include "dshow/testing/servers.h"
#include "flashcam_testing.h"
#include "lumacord/Setup.h"
#include "mfc/afxwin.h"
#include "source_fixture.h"
#include "win32/memory.h"
#include "win32/paths.h"

namespace fs = std::filesystem;
using namespace stillsource_test;

namespace {

using flashcam_testing::ExpectedBgr;

constexpr const char* kBridgeInstance = "USB\\VID_1B4C&PID_2206\\0000";

class DriverEndToEnd : public StillSourceTest {
protected:
    void SetUp() override
    {
        StillSourceTest::SetUp();
        flashcam_testing::ResetDevices();
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_ksproxy", "dshow_flashcam"}));
        ASSERT_TRUE(lumacord::setup::InstallDevice(lumacord::setup::kVendorId, lumacord::setup::kProductId,
                                                   lumacord::setup::DefaultParameters(), false));
        const dshow::ks::DeviceRegistration bridge{kBridgeInstance, "LumacordCap", LUMACORDCAP_PATH, "",
                                                   u"Lumacord Video Capture", SIMUSB_PATH,
                                                   dshow::ks::kLumacordBridgeModel};
        std::string detail;
        ASSERT_EQ(dshow::ks::RegisterDevice(bridge, &detail), S_OK) << detail;
        InstallCameraLibrary("libFlashCamLink.so");
        WriteSettings(1, 0);
        application_ = std::make_unique<twain_testing::Application>();
        ASSERT_EQ(App().OpenManager(), TWRC_SUCCESS);
    }
    void TearDown() override
    {
        if (application_) App().CloseManager();
        application_.reset();
        dshow::ks::UnregisterDevice(kBridgeInstance);
        devices::AttachBridge(true);
        StillSourceTest::TearDown();
    }

    twain_testing::Application& App() { return *application_; }
    HWND Dialog() { return FindWindowA(nullptr, kDialogCaption); }

    std::vector<TW_UINT16> Press(int id)
    {
        PostMessageA(Dialog(), WM_COMMAND, static_cast<WPARAM>(id), 0);
        return App().Pump();
    }

    // Opens the source with `mechanism` and shows its dialog: the camera
    // object is made and its upload starts.
    void OpenAndEnable(TW_UINT16 mechanism)
    {
        ASSERT_EQ(App().OpenSource(kProductName), TWRC_SUCCESS) << App().ManagerCondition();
        HGLOBAL one = GlobalAlloc(GMEM_MOVEABLE, sizeof(TW_ONEVALUE));
        auto* value = static_cast<TW_ONEVALUE*>(GlobalLock(one));
        value->ItemType = TWTY_UINT16;
        value->Item = mechanism;
        GlobalUnlock(one);
        TW_CAPABILITY cap{ICAP_XFERMECH, TWON_ONEVALUE, one};
        ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
        GlobalFree(cap.hContainer);
        TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(App().Window())};
        ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
        ASSERT_NE(Dialog(), nullptr);
    }

    void DisableAndClose()
    {
        TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(App().Window())};
        App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        App().Pump();
        App().CloseSource();
    }

    // One picture by `mechanism`, as bottom-up BGR rows.
    std::vector<BYTE> Take(TW_UINT16 mechanism, int n)
    {
        std::vector<BYTE> bgr;
        if (mechanism == TWSX_NATIVE) {
            TW_UINT32 handle = 0;
            EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE);
            HGLOBAL dib = HandleFromId<HGLOBAL>(handle);
            const auto* block = static_cast<const BYTE*>(GlobalLock(dib));
            if (block == nullptr) return bgr;
            const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(block);
            bgr.assign(block + header->biSize, block + header->biSize + header->biSizeImage);
            GlobalUnlock(dib);
            GlobalFree(dib);
        } else if (mechanism == TWSX_FILE) {
            const fs::path file = win32::DriveFolder('c') / ("taken-" + std::to_string(n) + ".bmp");
            TW_SETUPFILEXFER setup{};
            std::snprintf(setup.FileName, sizeof setup.FileName, "%s", file.string().c_str());
            setup.Format = TWFF_BMP;
            EXPECT_EQ(App().ToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
            EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
            bgr = ReadWithImageMagick(file).bgr;
        } else {
            TW_IMAGEINFO info{};
            EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
            const int width = info.ImageWidth, height = info.ImageLength;
            bgr.assign(static_cast<size_t>(width) * height * 3, 0);
            std::vector<BYTE> buffer(38400);
            for (TW_UINT16 rc = TWRC_SUCCESS; rc == TWRC_SUCCESS;) {
                TW_IMAGEMEMXFER strip{};
                strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
                rc = App().ToSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
                if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) {
                    ADD_FAILURE() << "memory strip refused, condition " << App().SourceCondition();
                    break;
                }
                for (TW_UINT32 r = 0; r < strip.Rows; ++r) {
                    BYTE* row = bgr.data() + static_cast<size_t>(height - 1 - (strip.YOffset + r)) * width * 3;
                    for (int x = 0; x < width; ++x)
                        for (int c = 0; c < 3; ++c) row[3 * x + c] = buffer[r * strip.BytesPerRow + 3 * x + 2 - c];
                }
            }
        }
        return bgr;
    }

    // Every picture announced after `announced`, until no more comes.
    std::vector<std::vector<BYTE>> TakeAll(TW_UINT16 mechanism, std::vector<TW_UINT16> announced)
    {
        std::vector<std::vector<BYTE>> pictures;
        while (std::find(announced.begin(), announced.end(), MSG_XFERREADY) != announced.end() &&
               pictures.size() < 20) {
            pictures.push_back(Take(mechanism, static_cast<int>(pictures.size()) + 1));
            TW_PENDINGXFERS pending{};
            EXPECT_EQ(App().ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
            announced = App().Pump();
        }
        return pictures;
    }

    // Download and Transfer All with the source open by `mechanism`: the
    // application gets each of the camera's pictures, the last first, and
    // it came through the driver.
    void DownloadAndTakeAll(TW_UINT16 mechanism)
    {
        OpenAndEnable(mechanism);
        ClockDriver driver(clock_);
        Press(IDC_DOWNLOAD);
        EXPECT_TRUE(dshow::ks::DeviceLoaded(kBridgeInstance)) << "the camera is the driver's";
        EXPECT_EQ(Dialog() ? CWnd::FromHandle(Dialog())->GetDlgItemText(IDC_ERROR_LINE) : "no dialog", "");
        const std::vector<std::vector<BYTE>> got = TakeAll(mechanism, Press(IDC_TRANSFER_ALL));
        const size_t count = demo_.items.size();
        ASSERT_EQ(got.size(), count);
        for (size_t k = 0; k < count; ++k) {
            SCOPED_TRACE("picture " + std::to_string(k + 1));
            EXPECT_TRUE(got[k] == ExpectedBgr(demo_.items[count - 1 - k])) << "differs from the camera's";
        }
        DisableAndClose();
    }

    const devices::FlashContent demo_ = devices::DemoFlashContent();
    win32::ManualClock clock_;
    win32::ScopedClock use_{clock_};
    std::unique_ptr<twain_testing::Application> application_;
};

// Each transfer mode in turn, the source opened afresh for each (a new
// camera object, a new upload through LumacordCap's raw pin), as the test
// application does.
TEST_F(DriverEndToEnd, EveryModeGetsEveryPictureThroughTheDriver)
{
    for (TW_UINT16 mechanism : {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}) {
        SCOPED_TRACE("mechanism " + std::to_string(mechanism));
        DownloadAndTakeAll(mechanism);
        EXPECT_FALSE(dshow::ks::DeviceLoaded(kBridgeInstance)) << "the device goes with the source";
    }
}

}  // namespace
