// CamWard's capture on the driver path: a machine root set up as the run
// command sets it up with the drivers listed as capture devices, the real
// capture control in this process binding them through the kernel-streaming
// proxy, and the drivers on their simulated USB devices, all on the test's
// clock. A recording through LumacordCap's compressed path, the device
// pulled out under a recording, and the camera switch's lines reaching the
// pictures of both drivers.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>

#include "camward/threads.h"
#include "devices/bridge_lines.h"
#include "dshow/ksdevices.h"
#include "dshow/testing/ffprobe.h"
#include "dshow/uuids.h"
#include "host_fixture.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "picture.h"
#include "win32/files.h"
#include "win32/surface.h"

namespace camward_test {
namespace {

constexpr const char* kWirelessCamera = "usbqn740 Wireless Camera";
constexpr const char* kLumacordCapture = "Lumacord Video Capture";
constexpr const char* kWirelessInstance = "USB\\VID_3274&PID_0740\\0000";
constexpr const char* kLumacordInstance = "USB\\VID_1B4C&PID_2206\\0000";

// One decoded picture: its planes as ffmpeg gives yuv420p.
struct Planes {
    int width = 0, height = 0;
    std::vector<unsigned char> data;
    unsigned char Y(int x, int y) const { return data[static_cast<size_t>(y) * width + x]; }
    unsigned char U(int x, int y) const
    {
        return data[static_cast<size_t>(width) * height + static_cast<size_t>(y / 2) * (width / 2) + x / 2];
    }
    unsigned char V(int x, int y) const
    {
        return data[static_cast<size_t>(width) * height * 5 / 4 + static_cast<size_t>(y / 2) * (width / 2) + x / 2];
    }
};

// Every picture of a recording as ffmpeg decodes it, in studio-range YUV
// as the cameras make them.
std::vector<Planes> DecodedPictures(const fs::path& file, int width, int height)
{
    const std::vector<unsigned char> yuv = dshow::testing::DecodeRawVideo(file, "yuv420p");
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<Planes> pictures;
    for (size_t at = 0; at + size <= yuv.size(); at += size)
        pictures.push_back({width, height, std::vector<unsigned char>(yuv.begin() + static_cast<std::ptrdiff_t>(at),
                                                                      yuv.begin() + static_cast<std::ptrdiff_t>(at + size))});
    return pictures;
}

// The Lumacord bridge's camera scene: luma gradients offset by the camera
// the I/O lines select, give or take the one level its blocks flicker by.
int LumacordLuma(int x, int row, int camera) { return 16 + (x * 3 + row * 2 + camera * 40) % 200; }

// Its chroma: Cb runs along the row, Cr down the picture (one value for
// each pair of rows).
int LumacordCb(int x, int camera) { return 96 + (x / 2 + camera * 16) % 64; }
int LumacordCr(int row, int camera) { return 96 + (row / 2 + camera * 24) % 64; }

struct SceneDifference {
    double luma = 0, cb = 0, cr = 0;  // mean absolute differences
};

SceneDifference FromLumacordScene(const Planes& picture, int camera)
{
    SceneDifference d;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            d.luma += std::abs(picture.Y(x, y) - LumacordLuma(x, y, camera));
            d.cb += std::abs(picture.U(x, y) - LumacordCb(x, camera));
            d.cr += std::abs(picture.V(x, y) - LumacordCr(y, camera));
        }
    const double n = static_cast<double>(picture.width) * picture.height;
    return {d.luma / n, d.cb / n, d.cr / n};
}

// The four cameras of the wireless bridge as the simulated camera paints
// them (background, figure; the bar where frame 0 has it), at this size.
std::vector<Planes> WirelessCameras(int width, int height)
{
    std::vector<Planes> cameras;
    for (int camera = 0; camera < 4; ++camera) {
        std::vector<BYTE> painted(static_cast<size_t>(width) * height * 3 / 2);
        dshow::sim::PaintFrame(MEDIASUBTYPE_I420, width, height, 0, camera, {}, painted.data());
        cameras.push_back({width, height, std::move(painted)});
    }
    return cameras;
}

// Which of those cameras a picture shows: the one whose samples it matches
// nearly everywhere but where the moving bar is; -1 for none.
int CameraShown(const Planes& picture, const std::vector<Planes>& cameras)
{
    int shown = -1;
    for (size_t camera = 0; camera < cameras.size(); ++camera) {
        const Planes& reference = cameras[camera];
        int matching = 0;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                matching += std::abs(picture.Y(x, y) - reference.Y(x, y)) <= 12 &&
                            std::abs(picture.U(x, y) - reference.U(x, y)) <= 12 &&
                            std::abs(picture.V(x, y) - reference.V(x, y)) <= 12;
        if (matching > picture.width * picture.height * 8 / 10) shown = static_cast<int>(camera);
    }
    return shown;
}

// A window's drawing surface that keeps the picture last shown in it: what
// the preview pane shows.
class ShownPicture : public win32::Surface {
public:
    void ShowPicture(const RECT&, int width, int height, const std::uint32_t* pixels) override
    {
        std::lock_guard lock(mu_);
        pixels_.assign(pixels, pixels + static_cast<size_t>(width) * height);
    }
    void HidePicture() override
    {
        std::lock_guard lock(mu_);
        pixels_.clear();
    }
    // Which camera's background covers most of the picture; -1 for none.
    int CameraShown() const
    {
        std::lock_guard lock(mu_);
        for (int camera = 0; camera < 4; ++camera) {
            const dshow::sim::Rgb c = dshow::sim::CameraBackground(camera);
            size_t near = 0;
            for (const std::uint32_t p : pixels_) {
                const int b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
                near += std::abs(r - c.r) <= 16 && std::abs(g - c.g) <= 16 && std::abs(b - c.b) <= 16;
            }
            if (!pixels_.empty() && near > pixels_.size() * 6 / 10) return camera;
        }
        return -1;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::uint32_t> pixels_;
};

// A recording on a driver's device that is pulled out under it.
struct Unplugging {
    const char* device;
    const char* instance;
    LONG width, height;
    int resolution;
    int recordMs;
    bool cable;  // the bridge's cable pulled out, else the device alone
};

class DriverCapture : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        if (HasFatalFailure()) return;
        // The root as the run command sets it up on the driver path.
        static bool listed = false;
        if (!listed) {
            std::string out;
            ASSERT_EQ(RunProgram("'" + BuildDir() + "/bin/camward-install' --driver-devices --build '" + BuildDir() + "'",
                                 &out),
                      0)
                << out;
            listed = true;
        }
    }

    void TearDown() override
    {
        // The graphs go (and with their last filters the drivers) before the
        // clock their threads wait on.
        if (FormQNControls != nullptr) FormQNControls->ShutDownCapture();
        devices::AttachBridge(true);
        HostTest::TearDown();
        EXPECT_FALSE(dshow::ks::DeviceLoaded(kWirelessInstance));
        EXPECT_FALSE(dshow::ks::DeviceLoaded(kLumacordInstance));
        kernel::testing::ExpectNoFaults();
    }

    // CamWard's host on the named camera, asking it for a YUY2 picture of
    // that size; the preview started as the main window's start-up starts
    // it.
    RecordingHost* Started(const std::string& device, LONG width, LONG height,
                           std::shared_ptr<win32::Surface> pane = nullptr)
    {
        WriteConfig("[DeviceEncoder]\nVideoDevice=" + device + "\n");
        RecordingHost* host = MakeHost();
        if (pane) win32::SetWindowSurface(FormMain->PanelFrame5->Handle(), pane);
        host->CaptureWidth = width;
        host->CaptureHeight = height;
        MakeStorage();
        host->StartPreview(FormMain->PanelFrame5->Handle());
        EXPECT_TRUE(host->Started);
        EXPECT_TRUE(host->CaptureEnabled);
        EXPECT_TRUE(host->warnings.empty()) << host->warnings.front() << "\n" << ControlLog();
        RunFor(200);
        return host;
    }

    // Starts the main window's recording with MPEG4 at the resolution of
    // that row; its file's name.
    std::string Record(int resolution)
    {
        FormProperties->ComboBoxFormat->SetItemIndex(3);
        FormProperties->ComboBoxResolution->SetItemIndex(resolution);
        FormMain->SpeedButtonRecordClick(nullptr);
        EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "Stop(&R)") << ControlLog();
        return FormMain->RecordEntry.FileName;
    }

    // Moves the clock on by `ms`: the kernel's threads (the simulated bus,
    // the drivers) settle at each of their deadlines, the graphs' streaming
    // threads once a step, and the window messages (the graph's notices)
    // are handled.
    void RunFor(int ms)
    {
        for (int done = 0; done < ms; done += kStepMs) {
            SettleThreads();
            kernel::Advance(kStepMs);
            Application->ProcessMessages();
        }
        SettleThreads();
        Application->ProcessMessages();
    }

    static void SettleThreads() { EXPECT_TRUE(camward_testing::WaitForOtherThreadsBlocked()) << "a thread never waits"; }

    // What the capture control logged.
    static std::string ControlLog()
    {
        std::ifstream in(win32::DriveFolder('c') / "dslog.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void RecordAndUnplug(const Unplugging& u);

    static constexpr int kStepMs = 20;
};

// A recording from the Lumacord bridge: its camera sends the block codec's
// compressed frames, LumacordCap decodes them into the YUY2 the capture pin
// gives, and the recording's every picture is the bridge's scene, luma and
// both chroma planes, within the compressors' loss: camera 1's, then camera
// 3's once the main window's camera switch selects it on the same bridge's
// lines.
TEST_F(DriverCapture, LumacordRecordingShowsTheBridgesPictures)
{
    RecordingHost* host = Started(kLumacordCapture, 320, 240);
    FormMain->InitCameraSwitch();
    FormMain->SelectCamera(0);
    const std::string name = Record(3);  // 320 x 240
    RunFor(1600);
    FormMain->SelectCamera(2);
    RunFor(1600);
    FormMain->SpeedButtonRecordClick(nullptr);
    EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
    RunFor(200);
    EXPECT_TRUE(host->warnings.empty()) << host->warnings.front();
    EXPECT_EQ(LogRows(), name + "|C:\\Record|3|3\n");

    const fs::path file = StorageFolder() / name;
    const dshow::testing::ProbeResult probe = dshow::testing::Probe(file);
    ASSERT_TRUE(probe.ok) << probe.errors;
    EXPECT_EQ(probe.format.at("format_name"), "avi");
    ASSERT_EQ(probe.streams.size(), 1u);
    const auto* video = probe.Stream("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->at("codec_name"), "mpeg4");
    EXPECT_EQ(video->at("width"), "320");
    EXPECT_EQ(video->at("height"), "240");
    EXPECT_NEAR(dshow::testing::ProbeResult::Number(probe.format, "duration"), 3.2, 0.3);
    const double frames = dshow::testing::ProbeResult::Number(*video, "nb_read_frames");
    EXPECT_GE(frames, 70);

    const std::vector<Planes> pictures = DecodedPictures(file, 320, 240);
    ASSERT_EQ(static_cast<double>(pictures.size()), frames);
    std::vector<int> shown;
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const SceneDifference one = FromLumacordScene(pictures[i], 0), three = FromLumacordScene(pictures[i], 2);
        const SceneDifference& nearer = one.luma < three.luma ? one : three;
        shown.push_back(one.luma < three.luma ? 0 : 2);
        EXPECT_LT(nearer.luma, 3.0);
        // Cb and Cr where the bridge put them (swapped, each is some 20 off).
        EXPECT_LT(nearer.cb, 3.0);
        EXPECT_LT(nearer.cr, 3.0);
        EXPECT_GT(std::max(one.luma, three.luma), 30.0);
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), 0);
    EXPECT_EQ(shown.back(), 2);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    // The switch came half way.
    EXPECT_NEAR(static_cast<double>(std::count(shown.begin(), shown.end(), 2)) / shown.size(), 0.5, 0.1);
}

// A driver's device pulled out during a recording, by the bridge's cable
// or by itself: CamWard's capture-error path ("Error : 0019", capture off
// for the run, the recording stopped), the part recorded kept as a file
// ffprobe reads, with its log row.
void DriverCapture::RecordAndUnplug(const Unplugging& u)
{
    RecordingHost* host = Started(u.device, u.width, u.height);
    const std::string name = Record(u.resolution);
    RunFor(u.recordMs);
    if (u.cable) devices::AttachBridge(false);
    else ASSERT_TRUE(dshow::ks::UnplugDevice(u.instance));
    for (int i = 0; i < 100 && host->CaptureEnabled; ++i) RunFor(kStepMs);
    EXPECT_FALSE(host->CaptureEnabled);
    EXPECT_TRUE(host->Started);
    ASSERT_FALSE(host->warnings.empty());
    EXPECT_EQ(host->warnings.front(), "Error : 0019") << ControlLog();
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "Error : 0019");
    EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
    EXPECT_EQ(FilesIn(StorageFolder()), std::vector<std::string>{name});
    EXPECT_EQ(LogRows(), name + "|C:\\Record|3|3\n");

    const dshow::testing::ProbeResult probe = dshow::testing::Probe(StorageFolder() / name);
    ASSERT_TRUE(probe.ok) << probe.errors;
    const auto* video = probe.Stream("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->at("width"), std::to_string(ResolutionTable[static_cast<size_t>(u.resolution)].Width));
    // What came before the loss: the pictures of that time, 25 a second.
    EXPECT_GE(dshow::testing::ProbeResult::Number(*video, "nb_read_frames"), u.recordMs / 40 * 2 / 3);
    EXPECT_NEAR(dshow::testing::ProbeResult::Number(probe.format, "duration"), u.recordMs / 1000.0, 0.5);
}

TEST_F(DriverCapture, WirelessCameraCablePulledDuringARecording)
{
    RecordAndUnplug({kWirelessCamera, kWirelessInstance, 720, 576, 2, 1500, true});
}

TEST_F(DriverCapture, LumacordDeviceUnpluggedDuringARecording)
{
    RecordAndUnplug({kLumacordCapture, kLumacordInstance, 320, 240, 3, 1500, false});
}

// The camera switch's lines (QNIOControl on the simulated bridge) choose
// the camera usbqn740_w's pictures show: the pane shows camera 1, then
// camera 3 once the main window selects it, and so does the recording
// made meanwhile. The recording holds every picture the camera sent, 25 a
// second for as long as it lasts, though the driver stamps each when its
// transfer completes (on a 32 ms grid).
TEST_F(DriverCapture, CameraSwitchLinesReachTheWirelessDriversPictures)
{
    auto pane = std::make_shared<ShownPicture>();
    RecordingHost* host = Started(kWirelessCamera, 720, 576, pane);
    // The recording applies the options dialog's picture bars to the
    // camera's decoder. Their form values are where an SA7113 is neutral;
    // this camera's TVP5150 is neutral at 128 each (its default set), and
    // its pictures are compared with the camera's own painting.
    for (TTrackBar* bar : {FormProperties->TrackBarBright, FormProperties->TrackBarHue,
                           FormProperties->TrackBarContrast, FormProperties->TrackBarSaturation})
        bar->SetPosition(128);
    FormMain->InitCameraSwitch();
    FormMain->SelectCamera(0);
    ASSERT_EQ(devices::SelectedCamera(), 0);
    RunFor(1000);
    EXPECT_EQ(pane->CameraShown(), 0);
    const std::string name = Record(2);  // 352 x 288
    RunFor(1500);
    FormMain->SelectCamera(2);
    EXPECT_EQ(devices::SelectedCamera(), 2);
    RunFor(1500);
    EXPECT_EQ(pane->CameraShown(), 2);
    FormMain->SpeedButtonRecordClick(nullptr);
    RunFor(200);
    EXPECT_TRUE(host->warnings.empty()) << host->warnings.front();

    const fs::path file = StorageFolder() / name;
    const dshow::testing::ProbeResult probe = dshow::testing::Probe(file);
    ASSERT_TRUE(probe.ok) << probe.errors;
    const auto* video = probe.Stream("video");
    ASSERT_NE(video, nullptr);
    const double duration = dshow::testing::ProbeResult::Number(probe.format, "duration");
    EXPECT_NEAR(duration, 3.0, 0.2);
    EXPECT_EQ(dshow::testing::ProbeResult::Number(*video, "nb_read_frames"), std::round(duration * 25));
    std::string missing;  // the 40 ms slots without a picture
    long next = 0;
    for (double t : dshow::testing::VideoFrameTimes(file)) {
        const long slot = std::lround(t / 0.04);
        for (; next < slot; ++next) missing += std::to_string(next) + " ";
        next = slot + 1;
    }
    EXPECT_EQ(missing, "");

    const std::vector<Planes> pictures = DecodedPictures(file, 352, 288);
    ASSERT_GE(pictures.size(), 50u);
    const std::vector<Planes> cameras = WirelessCameras(352, 288);
    std::vector<int> shown;
    for (const Planes& p : pictures) shown.push_back(CameraShown(p, cameras));
    std::string sequence;
    for (int s : shown) sequence += std::to_string(s + 1) + " ";
    // Camera 1, then camera 3 to the end; no picture of either kind after
    // the other.
    EXPECT_EQ(shown.front(), 0) << sequence;
    EXPECT_EQ(shown.back(), 2) << sequence;
    const auto firstThree = std::find(shown.begin(), shown.end(), 2);
    EXPECT_EQ(std::find(firstThree, shown.end(), 0), shown.end()) << sequence;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0) << sequence;
}

}  // namespace
}  // namespace camward_test
