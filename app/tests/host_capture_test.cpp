// The host end to end with the real capture control, its graphs, the
// installed filters and compressors and the simulated camera: stills with
// their stamps, a recording that ffprobe reads, and the camera unplugged
// while recording.
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "camward/threads.h"
#include "devices/bridge_lines.h"
#include "dshow/testing/ffprobe.h"
#include "host_fixture.h"
#include "win32/files.h"

namespace camward_test {
namespace {

// A picture as a reader outside the project decodes it: RGB, row by row.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;

    // Pixels of the stamps' green in a rectangle.
    int GreenIn(int x0, int y0, int w, int h) const
    {
        int n = 0;
        for (int y = y0; y < y0 + h && y < height; ++y)
            for (int x = x0; x < x0 + w && x < width; ++x) {
                const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
                n += p[0] < 90 && p[1] > 170 && p[2] < 90;
            }
        return n;
    }
};

// Runs a command printing a binary PPM (P6) and reads it.
Picture ReadPpm(const std::string& command)
{
    Picture picture;
    const std::string data = camward_testing::CommandOutput(command);
    int max = 0, consumed = 0;
    if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &picture.width, &picture.height, &max, &consumed) != 3) return {};
    const size_t start = static_cast<size_t>(consumed) + 1;
    const size_t size = static_cast<size_t>(picture.width) * picture.height * 3;
    if (data.size() < start + size) return {};
    picture.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                       data.begin() + static_cast<std::ptrdiff_t>(start + size));
    return picture;
}

class HostCapture : public HostTest {
protected:
    void TearDown() override
    {
        // The graphs are the process's, not the control's: they go before
        // the clock their threads wait on.
        if (FormQNControls != nullptr) FormQNControls->ShutDownCapture();
        devices::AttachBridge(true);
        HostTest::TearDown();
    }

    // Builds the preview as the main window's start-up does, with the three
    // stamps shown.
    RecordingHost* Started()
    {
        WriteConfig("[AudioDevice]\nsupported=1\n");
        RecordingHost* host = MakeHost();
        MakeStorage();
        host->StartPreview(FormMain->PanelFrame5->Handle());
        EXPECT_TRUE(host->Started);
        EXPECT_TRUE(host->warnings.empty()) << host->warnings.front();
        CamNoEffectId = host->AddTextOverlay("1", 660, 10, false);
        TimeEffectId = host->AddTextOverlay(TimeToStr(Time()), 560, 505, false);
        DateEffectId = host->AddTextOverlay(DateToStr(Date()), 560, 540, false);
        EXPECT_GE(CamNoEffectId, 0);
        EXPECT_GE(TimeEffectId, 0);
        EXPECT_GE(DateEffectId, 0);
        RunFor(200);
        return host;
    }

    // Moves the clock on by `ms`, a few milliseconds at a time, each step
    // once the streaming threads are done with what the last step brought,
    // with the window messages (the graph's notices) handled on the way.
    void RunFor(int ms)
    {
        for (int done = 0; done < ms; done += kStepMs) {
            SettleThreads();
            clock_.Advance(kStepMs);
            Application->ProcessMessages();
        }
        SettleThreads();
        Application->ProcessMessages();
    }

    // Runs `work` here while another thread moves the clock on whenever
    // this thread waits on it (the work waiting for a frame) and every other
    // thread is blocked too (no frame on its way).
    void WhileTimePasses(const std::function<void()>& work)
    {
        SettleThreads();
        const std::thread::id self = std::this_thread::get_id();
        std::atomic<bool> done{false};
        std::thread ticker([&] {
            while (!done) {
                if (clock_.Waiting(self) && camward_testing::OtherThreadsBlocked()) clock_.Advance(kStepMs);
                else std::this_thread::yield();
            }
        });
        work();
        done = true;
        ticker.join();
        Application->ProcessMessages();
    }

    // Waits (in real time) until every other thread is blocked: the
    // streaming threads wait for their next moment, however slowly a busy
    // machine ran them there.
    static void SettleThreads() { EXPECT_TRUE(camward_testing::WaitForOtherThreadsBlocked()) << "a thread never waits"; }

    static constexpr int kStepMs = 20;
};

// Stills in both formats: readers outside the project read them at the
// capture size, the stamps' green is where the stamps are, and the log
// entry names each file.
TEST_F(HostCapture, StillsCarryTheStamps)
{
    RecordingHost* host = Started();
    bool ok = false;
    WhileTimePasses([&] { ok = host->CaptureStill(0, 0); });
    ASSERT_TRUE(ok) << (host->warnings.empty() ? "" : host->warnings.back());
    const std::string bmpName = FormMain->CaptureEntry.FileName;
    EXPECT_EQ(bmpName, "Camera1_20240501130509.bmp");
    const fs::path bmp = StorageFolder() / bmpName;
    std::string out;
    ASSERT_EQ(RunProgram("identify -format '%m %w %h' '" + bmp.string() + "'", &out), 0) << out;
    EXPECT_EQ(out, "BMP3 720 576");
    const Picture still = ReadPpm("convert '" + bmp.string() + "' ppm:-");
    ASSERT_EQ(still.width, 720);
    EXPECT_GT(still.GreenIn(660, 10, 60, 45), 30);    // "1"
    EXPECT_GT(still.GreenIn(560, 505, 160, 45), 60);  // the time
    EXPECT_GT(still.GreenIn(560, 540, 160, 36), 60);  // the date

    WhileTimePasses([&] { ok = host->CaptureStill(0, 1); });
    ASSERT_TRUE(ok);
    const std::string jpegName = FormMain->CaptureEntry.FileName;
    ASSERT_EQ(jpegName.substr(jpegName.size() - 4), ".jpg");
    const fs::path jpeg = StorageFolder() / jpegName;
    ASSERT_EQ(RunProgram("identify -format '%m %w %h' '" + jpeg.string() + "'", &out), 0) << out;
    EXPECT_EQ(out, "JPEG 720 576");
    const Picture decoded = ReadPpm("djpeg -pnm '" + jpeg.string() + "'");
    ASSERT_EQ(decoded.width, 720);
    EXPECT_GT(decoded.GreenIn(660, 10, 60, 45), 30);
    EXPECT_GT(decoded.GreenIn(560, 505, 160, 45), 60);
    // Only the picture stays: its grab bitmap is gone.
    EXPECT_EQ(FilesIn(StorageFolder()), (std::vector<std::string>{bmpName, jpegName}));

    // Hidden stamps leave no green there.
    host->ApplyOverlayVisibility(false, false, false);
    RunFor(200);
    WhileTimePasses([&] { ok = host->CaptureStill(0, 0); });
    ASSERT_TRUE(ok) << (host->warnings.empty() ? "" : host->warnings.back());
    const Picture plain = ReadPpm("convert '" + (StorageFolder() / FormMain->CaptureEntry.FileName).string() + "' ppm:-");
    ASSERT_EQ(plain.width, 720);
    EXPECT_LT(plain.GreenIn(660, 10, 60, 45), still.GreenIn(660, 10, 60, 45) / 4);
}

// Five seconds recorded by the main window's record command under the
// made name (a label with separators stays in the storage folder), with
// the format, size and audio the options chose, read by ffprobe and
// logged; the stop brings the preview and the stamps back.
TEST_F(HostCapture, RecordingIsAnAviFfprobeReads)
{
    RecordingHost* host = Started();
    FormProperties->ComboBoxFormat->SetItemIndex(3);      // MPEG4
    FormProperties->ComboBoxResolution->SetItemIndex(2);  // 352 x 288
    RecordPrefix = "a/b:c";
    FormMain->SpeedButtonRecordClick(nullptr);
    ASSERT_EQ(FormMain->SpeedButtonRecord->Caption(), "Stop(&R)") << host->warnings.back();
    const std::string name = FormMain->RecordEntry.FileName;
    EXPECT_EQ(name, "a_b_c_Camera1_20240501130509.avi");
    RunFor(5000);
    CamNoEffectId = -1;
    FormMain->SpeedButtonRecordClick(nullptr);
    EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
    EXPECT_TRUE(host->warnings.empty()) << host->warnings.front();
    EXPECT_GE(CamNoEffectId, 0);
    RunFor(200);
    EXPECT_EQ(LogRows(), name + "|C:\\Record|3|3\n");

    const dshow::testing::ProbeResult probe = dshow::testing::Probe(StorageFolder() / name);
    ASSERT_TRUE(probe.ok) << probe.errors;
    EXPECT_EQ(probe.format.at("format_name"), "avi");
    const auto* video = probe.Stream("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->at("codec_name"), "mpeg4");
    EXPECT_EQ(video->at("width"), "352");
    EXPECT_EQ(video->at("height"), "288");
    const auto* audio = probe.Stream("audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->at("codec_name"), "mp3");
    const double seconds = dshow::testing::ProbeResult::Number(probe.format, "duration");
    EXPECT_NEAR(seconds, 5.0, 0.6);
    EXPECT_GT(dshow::testing::ProbeResult::Number(*video, "nb_read_frames"), 10);
}

// A recording stopped before its first picture (a double click on Record)
// leaves no file in the storage folder and no row in the log, and the
// warning line says why; one stopped after its first pictures is kept and
// logged. What decides is what a reader outside the project finds: with
// the deletion refused, the file left by the quick stop holds no video
// frame for ffprobe, while the kept one holds some. Guards against an
// empty file listed and opened as a recording.
TEST_F(HostCapture, RecordingWithoutAPictureIsNotKept)
{
    RecordingHost* host = Started();
    FormProperties->ComboBoxFormat->SetItemIndex(3);      // MPEG4
    FormProperties->ComboBoxResolution->SetItemIndex(3);  // 320 x 240
    const struct {
        const char* name;
        int recordMs;
        bool deletionRefused;
        bool kept;
    } cases[] = {
        {"stopped at once", 0, false, false},
        {"stopped at once, the deletion refused", 0, true, false},
        {"stopped after its first pictures", 400, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFor(1000);  // a name of its own
        FormMain->LabelWarning->SetVisible(false);
        const std::string before = LogRows();
        FormMain->SpeedButtonRecordClick(nullptr);
        ASSERT_EQ(FormMain->SpeedButtonRecord->Caption(), "Stop(&R)") << host->warnings.back();
        const std::string name = FormMain->RecordEntry.FileName;
        const fs::path file = StorageFolder() / name;
        ASSERT_TRUE(fs::exists(file)) << "the recording's file is open";
        if (c.recordMs > 0) RunFor(c.recordMs);
        if (c.deletionRefused)
            win32::SetFileFault([](std::string_view operation, std::string_view) -> DWORD {
                return operation == "DeleteFile" ? ERROR_ACCESS_DENIED : 0;
            });
        FormMain->SpeedButtonRecordClick(nullptr);
        win32::SetFileFault(nullptr);
        ASSERT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
        RunFor(200);
        EXPECT_TRUE(host->warnings.empty()) << host->warnings.front();

        if (c.kept) {
            EXPECT_EQ(LogRows(), before + name + "|C:\\Record|3|3\n");
            EXPECT_FALSE(FormMain->LabelWarning->Visible());
        } else {
            EXPECT_EQ(LogRows(), before) << "no row names the empty file";
            EXPECT_TRUE(FormMain->LabelWarning->Visible());
            EXPECT_EQ(FormMain->LabelWarning->Caption(),
                      "The recording stopped before its first picture: it was not kept.");
            EXPECT_EQ(FormMain->ListViewFiles->FindCaption(0, name, false, true, false), nullptr);
            EXPECT_EQ(RecordLog->ListViewRec->FindCaption(0, name, false, true, false), nullptr);
        }
        EXPECT_EQ(fs::exists(file), c.kept || c.deletionRefused);
        if (!fs::exists(file)) continue;
        const dshow::testing::ProbeResult probe = dshow::testing::Probe(file);
        ASSERT_TRUE(probe.ok) << probe.errors;
        const auto* video = probe.Stream("video");
        const double frames = video ? dshow::testing::ProbeResult::Number(*video, "nb_read_frames") : 0;
        if (c.kept) {
            EXPECT_GE(frames, 1);
        } else {
            EXPECT_TRUE(video == nullptr || frames == 0 || std::isnan(frames)) << frames;
        }
        std::error_code ec;
        fs::remove(file, ec);
    }
}

// The camera unplugged during a recording: "Error : 0019", capture off for
// the run, and the part recorded stays as a file ffprobe reads, inside the
// storage folder whatever the label, with its log row.
TEST_F(HostCapture, UnpluggedCameraKeepsThePartialFile)
{
    RecordingHost* host = Started();
    FormProperties->ComboBoxFormat->SetItemIndex(3);
    FormProperties->ComboBoxResolution->SetItemIndex(3);  // 320 x 240
    RecordPrefix = "..\\..\\x";
    FormMain->SpeedButtonRecordClick(nullptr);
    ASSERT_EQ(FormMain->SpeedButtonRecord->Caption(), "Stop(&R)");
    const std::string name = FormMain->RecordEntry.FileName;
    EXPECT_EQ(name, ".._.._x_Camera1_20240501130509.avi");
    RunFor(2000);
    devices::AttachBridge(false);
    for (int i = 0; i < 100 && host->CaptureEnabled; ++i) RunFor(kStepMs);
    EXPECT_FALSE(host->CaptureEnabled);
    EXPECT_TRUE(host->Started);
    ASSERT_FALSE(host->warnings.empty());
    EXPECT_EQ(host->warnings.front(), "Error : 0019");
    EXPECT_EQ(FormMain->SpeedButtonRecord->Caption(), "&Record");
    EXPECT_EQ(FilesIn(StorageFolder()), std::vector<std::string>{name});
    EXPECT_EQ(LogRows(), name + "|C:\\Record|3|3\n");
    const dshow::testing::ProbeResult probe = dshow::testing::Probe(StorageFolder() / name);
    ASSERT_TRUE(probe.ok) << probe.errors;
    const auto* video = probe.Stream("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->at("width"), "320");
    EXPECT_NEAR(dshow::testing::ProbeResult::Number(probe.format, "duration"), 2.0, 0.6);
}

}  // namespace
}  // namespace camward_test
