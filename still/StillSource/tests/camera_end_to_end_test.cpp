// The still-picture path end to end: an application opens the source
// through the source manager, the camera dialog makes the camera object of
// the camera library (FlashCamLink), which uploads the simulated flash
// camera's contents through the simulated Lumacord device, the dialog
// downloads them into the cache, and the pictures the user chooses reach
// the application - equal to the pictures the camera stored. A Cancel and a
// cable pulled in the middle of a download leave the dialog working and
// the cache holding whole pictures only. All time is a manual clock's,
// moved whenever everything waits on it; only the run of the installed
// suite, with the test application as a process of its own, is on the wall
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "PictureCache.h"
#include "StillSourceResources.h"
#include "camward/command.h"
#include "camward/program.h"
#include "clock_driver.h"
#include "devices/bridge_lines.h"
#include "devices/bulk_pipe.h"
#include "devices/flash_camera.h"
#include "devices/flash_image.h"
#include "dshow/testing/servers.h"
#include "flashcam_testing.h"
#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"
#include "source_fixture.h"
#include "win32/memory.h"
#include "win32/paths.h"

namespace fs = std::filesystem;
using namespace stillsource_test;

namespace {

using flashcam_testing::ExpectedBgr;

// The files of a folder, but for the mark of a cache folder the source made.
std::set<std::string> FilesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != kCacheMarkName) names.insert(entry.path().filename().string());
    return names;
}

class EndToEnd : public StillSourceTest {
protected:
    void SetUp() override
    {
        StillSourceTest::SetUp();
        ResetCache();
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_flashcam"}));
        devices::ResetBridge();
        devices::SimFlashCamera().Reset();
        devices::SimBulkPipe().Reset();
        InstallCameraLibrary("libFlashCamLink.so");
        WriteSettings(1, 0);
        application_ = std::make_unique<twain_testing::Application>();
        ASSERT_EQ(App().OpenManager(), TWRC_SUCCESS);
        ASSERT_EQ(App().OpenSource(kProductName), TWRC_SUCCESS) << App().ManagerCondition();
        TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(App().Window())};
        ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
        dialog_ = CWnd::FromHandle(FindWindowA(nullptr, kDialogCaption));
        ASSERT_NE(dialog_, nullptr);
    }
    void TearDown() override
    {
        TW_USERINTERFACE ui{};
        if (application_) {
            App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
            App().CloseSource();
            App().CloseManager();
        }
        application_.reset();
        devices::AttachBridge(true);
        StillSourceTest::TearDown();
    }

    twain_testing::Application& App() { return *application_; }
    CListCtrl* List() { return dynamic_cast<CListCtrl*>(dialog_->GetDlgItem(IDC_PICTURE_LIST)); }
    std::string Text(int id) { return dialog_->GetDlgItemText(id); }

    // A button of the dialog, through the application's message loop; what
    // the source announced meanwhile.
    std::vector<TW_UINT16> Press(int id)
    {
        PostMessageA(dialog_->m_hWnd, WM_COMMAND, static_cast<WPARAM>(id), 0);
        return App().Pump();
    }

    // Takes every picture announced after `announced` by native transfer,
    // as the application does, until no more comes.
    std::vector<std::vector<BYTE>> TakePictures(std::vector<TW_UINT16> announced)
    {
        std::vector<std::vector<BYTE>> pictures;
        while (std::find(announced.begin(), announced.end(), MSG_XFERREADY) != announced.end()) {
            TW_UINT32 handle = 0;
            EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE);
            HGLOBAL dib = HandleFromId<HGLOBAL>(handle);
            const auto* block = static_cast<const BYTE*>(GlobalLock(dib));
            if (block == nullptr) break;
            const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(block);
            pictures.emplace_back(block + header->biSize, block + header->biSize + header->biSizeImage);
            GlobalUnlock(dib);
            GlobalFree(dib);
            TW_PENDINGXFERS pending{};
            EXPECT_EQ(App().ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
            announced = App().Pump();
        }
        return pictures;
    }

    // Each cached picture 1.bmp .. k.bmp, read by ImageMagick, equals the
    // camera's k first pictures, each clip the camera's too, and the cache
    // and the list hold nothing else.
    void ExpectCache(size_t count)
    {
        std::set<std::string> files;
        std::vector<std::string> items;
        for (size_t n = 1; n <= count; ++n) {
            SCOPED_TRACE(n);
            const devices::FlashSourceItem& item = demo_.items[n - 1];
            const std::string name = std::to_string(n) + ".bmp";
            files.insert(name);
            items.push_back(name);
            EXPECT_TRUE(ReadWithImageMagick(cache_ / name).bgr == ExpectedBgr(item)) << "differs from the camera's";
            if (!item.clip.empty()) {
                const std::string wav = std::to_string(n) + ".wav";
                files.insert(wav);
                std::string samples;
                camward_testing::RunCommand("ffmpeg -v error -i '" + (cache_ / wav).string() + "' -c copy -f mulaw -", &samples);
                EXPECT_TRUE(std::vector<BYTE>(samples.begin(), samples.end()) == item.clip) << "the clip differs";
            }
        }
        EXPECT_EQ(FilesIn(cache_), files);
        std::vector<std::string> listed;
        for (int i = 0; i < List()->GetItemCount(); ++i) listed.push_back(List()->GetItemText(i, 0));
        EXPECT_EQ(listed, items);
        EXPECT_EQ(Text(IDC_PICTURE_COUNT), std::to_string(count));
    }

    // What the cache holds: its pictures.
    size_t CachedPictures()
    {
        size_t n = 0;
        while (fs::exists(cache_ / (std::to_string(n + 1) + ".bmp"))) ++n;
        return n;
    }

    const devices::FlashContent demo_ = devices::DemoFlashContent();
    win32::ManualClock clock_;
    win32::ScopedClock use_{clock_};
    std::unique_ptr<twain_testing::Application> application_;
    CWnd* dialog_ = nullptr;
};

// The user downloads the camera's six pictures and transfers two of them:
// the application receives exactly the pictures the camera stored, the
// last chosen first.
TEST_F(EndToEnd, TheApplicationReceivesTheCamerasPictures)
{
    ClockDriver driver(clock_);
    Press(IDC_DOWNLOAD);
    EXPECT_EQ(Text(IDC_ERROR_LINE), "");
    ExpectCache(demo_.items.size());

    List()->SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    List()->SetItemState(4, LVIS_SELECTED, LVIS_SELECTED);
    const std::vector<std::vector<BYTE>> received = TakePictures(Press(IDC_TRANSFER_SELECTED));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0] == ExpectedBgr(demo_.items[4])) << "5.bmp, chosen last, comes first";
    EXPECT_TRUE(received[1] == ExpectedBgr(demo_.items[1]));
}

// Cancel in the middle of the download: it stops before the next picture,
// the pictures it wrote are whole and listed, nothing else is in the cache,
// they can be transferred, and the next download brings all of them.
TEST_F(EndToEnd, CancelMidDownloadLeavesTheDialogUsableAndTheCacheClean)
{
    ClockDriver driver(clock_);
    driver.AtQuietMoment([this] { return fs::exists(cache_ / "2.bmp"); },
                         [] { PostMessageA(FindWindowA(nullptr, "Download in progress"), WM_COMMAND, IDCANCEL, 0); });
    Press(IDC_DOWNLOAD);
    EXPECT_TRUE(driver.ActionsDone());
    const size_t written = CachedPictures();
    EXPECT_GE(written, 2u);
    EXPECT_LT(written, demo_.items.size());
    EXPECT_EQ(Text(IDC_ERROR_LINE), "");
    ExpectCache(written);
    EXPECT_EQ(TakePictures(Press(IDC_TRANSFER_ALL)).size(), written);

    Press(IDC_DOWNLOAD);
    ExpectCache(demo_.items.size());
}

// The camera's cable is pulled in the middle of the download: the download
// ends with the upload's failure, the whole pictures before it stay and can
// be transferred; with the cable back, the dialog closed and shown again
// makes a new camera object, which downloads everything.
TEST_F(EndToEnd, CameraUnpluggedMidDownloadLeavesTheDialogUsableAndTheCacheClean)
{
    {
        ClockDriver driver(clock_);
        driver.AtQuietMoment([this] { return fs::exists(cache_ / "2.bmp"); }, [] { devices::AttachBridge(false); });
        Press(IDC_DOWNLOAD);
        EXPECT_TRUE(driver.ActionsDone());
    }
    EXPECT_EQ(Text(IDC_ERROR_LINE), "Operation aborted.");
    const size_t written = CachedPictures();
    EXPECT_GE(written, 2u);
    EXPECT_LT(written, demo_.items.size());
    ExpectCache(written);
    EXPECT_EQ(FindWindowA(nullptr, "Download in progress"), nullptr);
    EXPECT_TRUE(IsWindowEnabled(App().Window()));
    EXPECT_EQ(TakePictures(Press(IDC_TRANSFER_ALL)).size(), written);

    devices::AttachBridge(true);
    EXPECT_EQ(Press(IDOK), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(App().Window())};
    ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    ClockDriver driver(clock_);
    Press(IDC_DOWNLOAD);
    EXPECT_EQ(Text(IDC_ERROR_LINE), "");
    ExpectCache(demo_.items.size());
}

// The suite as its installer leaves it (the source manager, the camera
// library and the source in place, the devices' servers registered; with
// the parameter, the drivers registered on their simulated USB devices too,
// so that the camera is LumacordCap's), and the test application, a process
// of its own on the wall clock: it opens the source through the installed
// manager, presses Download and Transfer All in the camera dialog, and
// receives every picture the simulated camera holds, in each transfer mode
// (each a new opening and upload), the last listed first. The cache holds
// each picture and clip once.
class InstalledSource : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Devices, InstalledSource, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnTheDriver" : "OnTheDirectShowDevice";
                         });

TEST_P(InstalledSource, TheTestApplicationReceivesTheCamerasPicturesInEveryMode)
{
    const fs::path build = std::getenv("CAMWARD_BUILD_DIR");
    std::string log;
    ASSERT_EQ(camward_testing::RunCommand("'" + (build / "bin" / "camward-install").string() + "' --build '" +
                                              build.string() + "'" +
                                              (GetParam() ? " --driver-devices" : " --directshow-devices") + " 2>&1",
                                          &log),
              0)
        << log;
    const fs::path out = win32::DriveFolder('c') / "testapp";
    fs::create_directories(out);
    const int status = camward_testing::RunCommand(
        "LSAN_OPTIONS=" + camward_testing::ProgramProcess::LeakOptions() + " '" + (build / "bin" / "twain-testapp").string() +
            "' --source '" + kProductName + "' --mode all --out '" + out.string() + "' --dialog '" + kDialogCaption +
            "' --press " + std::to_string(IDC_DOWNLOAD) + " --press " + std::to_string(IDC_TRANSFER_ALL) + " 2>&1",
        &log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log.find("FAIL"), std::string::npos) << log;

    const devices::FlashContent camera = devices::DemoFlashContent();
    const size_t count = camera.items.size();
    for (const char* mode : {"native", "file", "memory"}) {
        EXPECT_NE(log.find(std::string(mode) + ": " + std::to_string(count) + " pictures"), std::string::npos) << log;
        for (size_t k = 1; k <= count; ++k) {
            SCOPED_TRACE(std::string(mode) + " picture " + std::to_string(k));
            EXPECT_TRUE(ReadWithImageMagick(out / (std::string(mode) + "-" + std::to_string(k) + ".bmp")).bgr ==
                        ExpectedBgr(camera.items[count - k]));
        }
    }
    std::set<std::string> cached;
    for (size_t n = 1; n <= count; ++n) {
        cached.insert(std::to_string(n) + ".bmp");
        if (!camera.items[n - 1].clip.empty()) cached.insert(std::to_string(n) + ".wav");
    }
    const fs::path folder = win32::DriveFolder('c') / "WINDOWS" / "twain_32" / "StillSource" / "camCashe";
    EXPECT_EQ(FilesIn(folder), cached);
    EXPECT_TRUE(fs::is_regular_file(folder / kCacheMarkName)) << "the source made the folder its own";
}

}  // namespace
