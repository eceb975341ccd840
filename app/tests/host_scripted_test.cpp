// The host's calls to the capture control, their order and arguments, and
// what it makes of each answer, against a scripted control.
#include <fstream>
#include <iterator>
#include <sstream>

#include "host_scripted.h"

namespace camward_test {
namespace {

using Calls = std::vector<std::string>;

// ---- The preview start --------------------------------------------------------------

// Guards against a wrong order or wrong arguments on the way to a running
// preview (devices before the graph, the graph before the window, the
// mute state last).
TEST_F(ScriptedHostTest, PreviewStartCallsInOrder)
{
    WriteConfig("[AudioDevice]\nsupported=1\n[AudioMode]\nChannels=1\n");
    RecordingHost* host = MakeScriptedHost();
    const int channels = AudioChannels;
    host->StartPreview(FormMain->PanelFrame5->Handle());
    EXPECT_TRUE(host->Started);
    EXPECT_TRUE(host->warnings.empty()) << host->warnings.front();
    const Calls expected = {
        "initDShow(" + Window() + ",0)",
        "enumVideoDevice()",
        "enumVideoEncoder()",
        "setVideoEncoder(Quentar MPEG-4 Video Encoder,?,0)",
        "enumAudioDevice()",
        "enumAudioEncoder()",
        "setAudioEncoder(MPEG Layer-3,?,0)",
        "setVideoDevice(usbqn740 Wireless Camera,?,0)",
        "setCapVideoFormat(720,576,0)",
        "setAudioDevice(Wireless Camera,?,0)",
        "setCapAudioFormat(48000," + std::to_string(channels) + ")",
        "initPrvFilter(true)",
        "showVideoWND(" + Window() + ")",
        "setVideoIFrameInterval(" + std::to_string(IFrameInterval) + ")",
        "setRecFrameRate(" + std::to_string(RecordFrameRate) + ")",
        // The mute state: not muted, the volume bar's level.
        "putAudioEnable(true)",
        "putRecMixLevel(0.000000)",
    };
    EXPECT_EQ(pilot->calls, expected);
    // Once per run.
    pilot->calls.clear();
    host->StartPreview(FormMain->PanelFrame5->Handle());
    EXPECT_TRUE(pilot->calls.empty());
}

// Without audio the audio side is neither enumerated nor picked, and the
// control is told to use none.
TEST_F(ScriptedHostTest, PreviewStartWithoutAudio)
{
    RecordingHost* host = MakeScriptedHost();
    ASSERT_FALSE(AudioSupported);
    host->StartPreview(FormMain->PanelFrame5->Handle());
    EXPECT_TRUE(host->Started);
    EXPECT_TRUE(pilot->CallsOf("enumAudioDevice").empty());
    EXPECT_TRUE(pilot->CallsOf("enumAudioEncoder").empty());
    EXPECT_EQ(pilot->CallsOf("setAudioDevice"), Calls{"setAudioDevice(,?,0)"});
    EXPECT_TRUE(pilot->CallsOf("setCapAudioFormat").empty());
    EXPECT_TRUE(pilot->CallsOf("putAudioEnable").empty());
}

// Guards against each failing step: its message, whether the start goes
// on, and whether it counts as done (a start that is not done runs again
// at the next showing, and then succeeds).
TEST_F(ScriptedHostTest, PreviewStartFailures)
{
    struct Case {
        const char* method;
        Calls warnings;
        bool started, captureOn;
        const char* lastCall;  // the last call made
    } cases[] = {
        {"initDShow", {}, false, true, "initDShow"},
        {"enumVideoDevice", {"Failed in enumerating video device."}, true, false, "enumVideoDevice"},
        {"enumVideoEncoder", {"Failed in enumerating video encoder."}, true, true, "setRecFrameRate"},
        {"initPrvFilter", {"Error : 0007"}, false, true, "initPrvFilter"},
        {"showVideoWND", {"Error : 0008"}, false, true, "showVideoWND"},
        {"setRecFrameRate", {"Error : 0020"}, true, true, "setRecFrameRate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        ScriptedPilot::Statuses() = {{c.method, -1}};
        RecordingHost* host = MakeScriptedHost();
        host->StartPreview(FormMain->PanelFrame5->Handle());
        EXPECT_EQ(host->warnings, c.warnings);
        EXPECT_EQ(host->Started, c.started);
        EXPECT_EQ(host->CaptureEnabled, c.captureOn);
        ASSERT_FALSE(pilot->calls.empty());
        EXPECT_EQ(pilot->calls.back().substr(0, std::string(c.lastCall).size() + 1), std::string(c.lastCall) + "(");
        if (!c.started) {
            ScriptedPilot::Statuses().clear();
            host->warnings.clear();
            host->StartPreview(FormMain->PanelFrame5->Handle());
            EXPECT_TRUE(host->Started);
            EXPECT_TRUE(host->warnings.empty());
        }
        Restart();
    }
}

// An enumeration that reports nothing is a failure like a failing one.
TEST_F(ScriptedHostTest, EmptyEnumerationsAreFailures)
{
    WriteConfig("[AudioDevice]\nsupported=1\n");
    ScriptedPilot::Script().videoEncoders.clear();
    ScriptedPilot::Script().audioDevices.clear();
    ScriptedPilot::Script().audioEncoders.clear();
    RecordingHost* host = MakeScriptedHost();
    host->StartPreview(FormMain->PanelFrame5->Handle());
    EXPECT_EQ(host->warnings, (Calls{"Failed in enumerating video encoder.", "Failed in enumerating audio device.",
                                     "Failed in enumerating audio encoder."}));
    EXPECT_FALSE(AudioSupported);
    EXPECT_TRUE(pilot->CallsOf("setVideoEncoder").empty());
    EXPECT_EQ(pilot->CallsOf("setAudioDevice"), Calls{"setAudioDevice(,?,0)"});
    EXPECT_TRUE(host->Started);
}

// ---- Recording ------------------------------------------------------------------------

// Guards against the recording's settings, file and log entry: the
// bitrate, the resolution's size, the format, the file in the storage
// folder under the made name.
TEST_F(ScriptedHostTest, RecordingStartsIntoTheNamedFile)
{
    RecordingHost* host = StartedHost();
    MakeStorage();
    FormProperties->ComboBoxResolution->SetItemIndex(1);
    // Distinct positions within each bar's range.
    auto place = [](TTrackBar* bar, int offset) {
        bar->SetPosition(bar->Min() + offset);
        return bar->Position();
    };
    const int bright = place(FormProperties->TrackBarBright, 1), hue = place(FormProperties->TrackBarHue, 2),
              contrast = place(FormProperties->TrackBarContrast, 3),
              saturation = place(FormProperties->TrackBarSaturation, 4);
    pilot->calls.clear();
    EXPECT_TRUE(host->StartRecording(3, "gate", 6000, 3, 1));
    const Calls expected = {"putCompressQuality(6000)", "putRecShowSize(640,480)", "setCompressionFormat(3)"};
    ASSERT_GE(pilot->calls.size(), expected.size());
    EXPECT_EQ(Calls(pilot->calls.begin(), pilot->calls.begin() + 3), expected);
    // The camera shown in the main window names the file, not the index
    // passed.
    EXPECT_EQ(pilot->CallsOf("initDsRec"), Calls{"initDsRec(C:\\Record\\gate_Camera1_20240501130509.avi)"});
    // The options dialog's picture settings, in the order brightness, hue,
    // contrast, saturation, before the record part is built.
    EXPECT_EQ(pilot->CallsOf("setVideoQuality"),
              (Calls{"setVideoQuality(0," + std::to_string(bright) + ")", "setVideoQuality(2," + std::to_string(hue) + ")",
                     "setVideoQuality(1," + std::to_string(contrast) + ")",
                     "setVideoQuality(3," + std::to_string(saturation) + ")"}));
    const TRecordLogEntry& e = FormMain->RecordEntry;
    EXPECT_EQ(e.FileName, "gate_Camera1_20240501130509.avi");
    EXPECT_EQ(e.Description, "gate");
    EXPECT_EQ(e.FilePath, "C:\\Record");
    EXPECT_EQ(e.BeginDateTime, "2024-05-01 13:05:09");
    EXPECT_EQ(e.ResolutionIndex, 1);
    EXPECT_EQ(e.Type, 3);
    EXPECT_EQ(e.State, 3);
    EXPECT_TRUE(host->warnings.empty());
    // A label that climbs out of the folder stays inside it.
    pilot->calls.clear();
    EXPECT_TRUE(host->StartRecording(0, "..\\..\\x", 6000, 3, 1));
    EXPECT_EQ(pilot->CallsOf("initDsRec"), Calls{"initDsRec(C:\\Record\\.._.._x_Camera1_20240501130509.avi)"});
}

// Guards against failures of the record start: each step's message, and
// a record part that cannot be built bringing the preview back and
// answering false.
TEST_F(ScriptedHostTest, RecordingStartFailures)
{
    struct Case {
        const char* method;
        Calls warnings;
        bool previewRebuilt;
    } cases[] = {
        {"putCompressQuality", {"Error : 0009"}, false},
        {"putRecShowSize", {"Error : 0010"}, false},
        {"setCompressionFormat", {"Error : 0011"}, false},
        {"initDsRec", {"Error : 0012"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        RecordingHost* host = StartedHost();
        MakeStorage();
        ScriptedPilot::Statuses() = {{c.method, -1}};
        EXPECT_FALSE(host->StartRecording(0, "", 4096, 3, 0));
        EXPECT_EQ(host->warnings, c.warnings);
        EXPECT_EQ(pilot->CallsOf("initPrvFilter").size(), c.previewRebuilt ? 1u : 0u);
        EXPECT_EQ(pilot->CallsOf("AddEffect").size(), c.previewRebuilt ? 3u : 0u);
        Restart();
        ScriptedPilot::Statuses().clear();
    }
}

// Guards against the stop: the preview rebuilt on the video window and the
// three stamps made again where the main window puts them, hidden as its
// boxes say.
TEST_F(ScriptedHostTest, StopRebuildsThePreviewAndTheStamps)
{
    RecordingHost* host = StartedHost();
    FormMain->CheckBoxCamNo->SetChecked(true);
    FormMain->CheckBoxTime->SetChecked(false);
    FormMain->CheckBoxDate->SetChecked(true);
    pilot->calls.clear();
    EXPECT_TRUE(host->StopRecording(2));
    ASSERT_GE(pilot->calls.size(), 2u);
    EXPECT_EQ(pilot->calls[0], "initPrvFilter(true)");
    EXPECT_EQ(pilot->calls[1], "showVideoWND(" + Window() + ")");
    const std::string font = std::to_string(HandleToId(host->OverlayFont));
    const std::string green = std::to_string(0x00FF00);
    EXPECT_EQ(pilot->CallsOf("AttachText"),
              (Calls{"AttachText(true,0,3," + green + "," + font + ")", "AttachText(true,1,13:05:09," + green + "," + font + ")",
                     "AttachText(true,2,2024-05-01," + green + "," + font + ")"}));
    EXPECT_EQ(pilot->CallsOf("SetPosition"),
              (Calls{"SetPosition(true,0,660,10)", "SetPosition(true,1,560,505)", "SetPosition(true,2,560,540)"}));
    EXPECT_EQ(pilot->CallsOf("ShowEffect"), (Calls{"ShowEffect(true,0)", "ShowEffect(true,2)"}));
    EXPECT_EQ(pilot->CallsOf("HideEffect"), Calls{"HideEffect(true,1)"});
    EXPECT_EQ((std::vector<int>{CamNoEffectId, TimeEffectId, DateEffectId}), (std::vector<int>{0, 1, 2}));

    // A preview that cannot be rebuilt: the stop fails; a window that
    // cannot be shown is reported and the stop goes on.
    ScriptedPilot::Statuses() = {{"initPrvFilter", -1}};
    host->warnings.clear();
    EXPECT_FALSE(host->StopRecording(0));
    EXPECT_EQ(host->warnings, Calls{"Error : 0013"});
    ScriptedPilot::Statuses() = {{"showVideoWND", -1}};
    host->warnings.clear();
    EXPECT_TRUE(host->StopRecording(0));
    EXPECT_EQ(host->warnings, Calls{"Error : 0014"});
}

// ---- Stills ---------------------------------------------------------------------------

// Guards against stills overwriting each other within a second, and
// against a JPEG that a reader outside the project cannot read or that is
// logged under a name other than its own.
TEST_F(ScriptedHostTest, StillsGetFreeNamesAndJpegIsReadable)
{
    RecordingHost* host = StartedHost();
    MakeStorage();
    EXPECT_TRUE(host->CaptureStill(0, 0));
    EXPECT_EQ(FormMain->CaptureEntry.FileName, "Camera1_20240501130509.bmp");
    EXPECT_EQ(FormMain->CaptureEntry.Type, 1);
    EXPECT_EQ(FormMain->CaptureEntry.State, 1);
    EXPECT_EQ(FormMain->CaptureEntry.Description, "Default");
    EXPECT_TRUE(host->CaptureStill(0, 0));
    EXPECT_EQ(FormMain->CaptureEntry.FileName, "Camera1_202405011305091.bmp");
    EXPECT_EQ(pilot->CallsOf("stillTapToDisk"), (Calls{"stillTapToDisk(C:\\Record\\Camera1_20240501130509.bmp)",
                                                       "stillTapToDisk(C:\\Record\\Camera1_202405011305091.bmp)"}));
    // JPEG while both bitmap names are taken: the grab takes the next free
    // name and the picture keeps it.
    EXPECT_TRUE(host->CaptureStill(0, 1));
    EXPECT_EQ(FormMain->CaptureEntry.FileName, "Camera1_202405011305092.jpg");
    EXPECT_EQ(FilesIn(StorageFolder()), (Calls{"Camera1_20240501130509.bmp", "Camera1_202405011305091.bmp",
                                               "Camera1_202405011305092.jpg"}));
    std::string out;
    const std::string jpeg = (StorageFolder() / "Camera1_202405011305092.jpg").string();
    ASSERT_EQ(RunProgram("identify -format '%m %w %h' '" + jpeg + "'", &out), 0) << out;
    EXPECT_EQ(out, "JPEG 16 8");
    // libjpeg's own decoder: left red, right blue.
    ASSERT_EQ(RunProgram("djpeg -pnm '" + jpeg + "' | tail -c 384 | od -An -tu1 -w48 -v | head -1", &out), 0);
    std::istringstream row(out);
    std::vector<int> v((std::istream_iterator<int>(row)), std::istream_iterator<int>());
    ASSERT_EQ(v.size(), 48u);
    EXPECT_GT(v[0], 200);
    EXPECT_LT(v[2], 60);
    EXPECT_LT(v[45], 60);
    EXPECT_GT(v[47], 200);
    // A JPEG name taken: the numbered name.
    EXPECT_TRUE(host->CaptureStill(0, 1));
    EXPECT_EQ(FormMain->CaptureEntry.FileName, "Camera1_202405011305091.jpg");
    EXPECT_TRUE(fs::exists(StorageFolder() / "Camera1_202405011305091.jpg"));
    EXPECT_FALSE(fs::exists(StorageFolder() / "Camera1_202405011305092.bmp"));
}

// A still whose name holds a link someone left there (dangling, so the
// free-name search passes it) replaces the link: nothing is made where it
// points, for the grab's bitmap and for the JPEG made from it; a link to a
// file leaves that file as it was. Guards against writes through links.
TEST_F(ScriptedHostTest, StillsReplaceALinkLeftAtTheirNames)
{
    RecordingHost* host = StartedHost();
    MakeStorage();
    const fs::path victim = win32::MachineRoot() / "victim.txt";
    std::ofstream(victim) << "keep me";
    const fs::path bmpTarget = win32::MachineRoot() / "planted.bmp";
    const fs::path jpgTarget = win32::MachineRoot() / "planted.jpg";
    fs::create_symlink(bmpTarget, StorageFolder() / "Camera1_20240501130509.bmp");
    EXPECT_TRUE(host->CaptureStill(0, 0));
    EXPECT_EQ(FormMain->CaptureEntry.FileName, "Camera1_20240501130509.bmp");
    EXPECT_FALSE(fs::exists(bmpTarget));
    EXPECT_FALSE(fs::is_symlink(StorageFolder() / "Camera1_20240501130509.bmp"));

    fs::remove(StorageFolder() / "Camera1_20240501130509.bmp");
    fs::create_symlink(bmpTarget, StorageFolder() / "Camera1_20240501130509.bmp");
    fs::create_symlink(jpgTarget, StorageFolder() / "Camera1_20240501130509.jpg");
    EXPECT_TRUE(host->CaptureStill(0, 1));
    EXPECT_EQ(FormMain->CaptureEntry.FileName, "Camera1_20240501130509.jpg");
    EXPECT_FALSE(fs::exists(bmpTarget));
    EXPECT_FALSE(fs::exists(jpgTarget));
    const fs::path jpeg = StorageFolder() / "Camera1_20240501130509.jpg";
    EXPECT_FALSE(fs::is_symlink(jpeg));
    std::string out;
    ASSERT_EQ(RunProgram("identify -format '%m %w %h' '" + jpeg.string() + "'", &out), 0) << out;
    EXPECT_EQ(out, "JPEG 16 8");

    // The thumbnail's name is fixed, beside the program.
    fs::create_symlink(victim, exeDir_ / "Camera2.bmp");
    host->GrabThumbnail(1);
    EXPECT_FALSE(fs::is_symlink(exeDir_ / "Camera2.bmp"));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

// Guards against a grab that answered success without writing a file
// being logged or converted.
TEST_F(ScriptedHostTest, GrabWithoutAFileIsAFailure)
{
    RecordingHost* host = StartedHost();
    MakeStorage();
    ScriptedPilot::Script().writeStill = false;
    for (int format : {0, 1}) {
        host->warnings.clear();
        FormMain->CaptureEntry = TRecordLogEntry{};
        EXPECT_FALSE(host->CaptureStill(1, format));
        EXPECT_EQ(host->warnings, Calls{"Error : 0016"});
        EXPECT_TRUE(FormMain->CaptureEntry.FileName.empty());
    }
    EXPECT_TRUE(FilesIn(StorageFolder()).empty());
}

// The thumbnail goes beside the program under the camera's name.
TEST_F(ScriptedHostTest, ThumbnailIsTheCamerasBitmap)
{
    RecordingHost* host = StartedHost();
    host->GrabThumbnail(2);
    EXPECT_EQ(pilot->CallsOf("stillTapToDisk"), Calls{"stillTapToDisk(" + ExeDir + "Camera3.bmp)"});
    EXPECT_TRUE(fs::exists(exeDir_ / "Camera3.bmp"));
    EXPECT_TRUE(host->warnings.empty());
}

// ---- Settings -------------------------------------------------------------------------

// Guards against the volume's registry copy and the quality results.
TEST_F(ScriptedHostTest, VolumeAndPictureQuality)
{
    RecordingHost* host = StartedHost();
    host->SetVolume(0.5);
    EXPECT_EQ(pilot->CallsOf("putRecMixLevel"), Calls{"putRecMixLevel(0.500000)"});
    TRegistry registry;
    registry.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(registry.OpenKeyReadOnly("\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0"));
    EXPECT_EQ(registry.ReadInteger("Volume"), 500);
    registry.CloseKey();
    host->SetVolume(0.7777);
    ASSERT_TRUE(registry.OpenKeyReadOnly("\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0"));
    EXPECT_EQ(registry.ReadInteger("Volume"), 777);
    EXPECT_TRUE(host->warnings.empty());

    // The current value, not the default, comes back.
    LONG min = 0, max = 0, step = 0, value = 0;
    EXPECT_TRUE(host->GetVideoQuality(1, min, max, step, value));
    EXPECT_EQ((std::vector<LONG>{min, max, step, value}), (std::vector<LONG>{-10, 10, 1, 7}));
    ScriptedPilot::Statuses() = {{"getVideoQuality", -1}};
    EXPECT_FALSE(host->GetVideoQuality(1, min, max, step, value));
    ScriptedPilot::Statuses() = {{"setVideoQuality", -1}};
    EXPECT_FALSE(host->SetVideoQuality(0, 5));
    EXPECT_TRUE(host->SetVideoQuality(2, 5));
    EXPECT_EQ(pilot->CallsOf("setVideoQuality").back(), "setVideoQuality(2,5)");

    host->SetDisplaySize(640, 480);
    EXPECT_EQ(pilot->CallsOf("putDisplayVideoSize"), Calls{"putDisplayVideoSize(640,480)"});
}

// ---- Stamps ---------------------------------------------------------------------------

// Guards against a stamp sequence going on after a failure, and against a
// negative id reaching the control.
TEST_F(ScriptedHostTest, StampSequenceStopsAtTheFirstFailure)
{
    RecordingHost* host = MakeScriptedHost();
    EXPECT_EQ(host->AddTextOverlay("hi", 5, 6, true), 0);
    EXPECT_EQ(pilot->calls, (Calls{"AddEffect(true)", "AttachText(true,0,hi," + std::to_string(0x00FF00) + "," +
                                                          std::to_string(HandleToId(host->OverlayFont)) + ")",
                                   "SetPosition(true,0,5,6)", "HideEffect(true,0)"}));
    for (const char* failing : {"AddEffect", "AttachText", "SetPosition", "ShowEffect"}) {
        SCOPED_TRACE(failing);
        ScriptedPilot::Statuses() = {{failing, -4}};
        pilot->calls.clear();
        EXPECT_EQ(host->AddTextOverlay("x", 1, 2, false), -4);
        EXPECT_EQ(pilot->calls.back().substr(0, std::string(failing).size()), failing);
    }
    ScriptedPilot::Statuses().clear();
    pilot->calls.clear();
    EXPECT_EQ(host->SetOverlayText(-2, "x"), -2);
    EXPECT_TRUE(pilot->calls.empty());

    // Visibility: negative ids are skipped, the date gets today's text.
    CamNoEffectId = -1;
    TimeEffectId = 4;
    DateEffectId = 5;
    host->ApplyOverlayVisibility(true, false, true);
    EXPECT_EQ(pilot->calls, (Calls{"HideEffect(true,4)",
                                   "AttachText(true,5,2024-05-01," + std::to_string(0x00FF00) + "," +
                                       std::to_string(HandleToId(host->OverlayFont)) + ")",
                                   "ShowEffect(true,5)"}));
}

// ---- Capture off, shut-down, the lost device ----------------------------------------

// Guards against a capture control that is called while capture is off.
TEST_F(ScriptedHostTest, CaptureOffCallsNothingGuarded)
{
    std::ofstream(exeDir_ / "Test.ini") << "";
    RecordingHost* host = MakeScriptedHost();
    MakeStorage();
    host->StartPreview(FormMain->PanelFrame5->Handle());
    EXPECT_TRUE(host->Started);
    EXPECT_TRUE(host->StartRecording(0, "", 4096, 3, 0));
    EXPECT_FALSE(host->StopRecording(0));
    EXPECT_FALSE(host->CaptureStill(0, 1));
    host->GrabThumbnail(0);
    LONG a = 0, b = 0, c = 0, d = 0;
    EXPECT_FALSE(host->GetVideoQuality(0, a, b, c, d));
    EXPECT_FALSE(host->SetVideoQuality(2, 1));
    EXPECT_TRUE(host->SetAudioEnabled(true));
    host->SetVolume(0.5);
    host->SetDisplaySize(1, 1);
    host->ShutDownCapture();
    EXPECT_TRUE(pilot->calls.empty()) << pilot->calls.front();
    EXPECT_TRUE(host->warnings.empty());
    EXPECT_TRUE(FilesIn(StorageFolder()).empty());
    EXPECT_EQ(host->OverlayFont, nullptr);
}

TEST_F(ScriptedHostTest, ShutDownReleasesTheGraphs)
{
    RecordingHost* host = StartedHost();
    host->ShutDownCapture();
    EXPECT_EQ(pilot->calls, Calls{"ReleaseDS()"});
    EXPECT_EQ(host->OverlayFont, nullptr);
}

// Guards against the lost-device event not reaching the host: its class
// id comes as a null reference, which only a VARIANT slot takes.
TEST_F(ScriptedHostTest, LostDeviceEventReachesTheHost)
{
    RecordingHost* host = StartedHost();
    pilot->FireCaptureError("usbqn740 Wireless Camera");
    EXPECT_FALSE(host->CaptureEnabled);
    EXPECT_TRUE(host->Started);
    EXPECT_EQ(host->warnings, Calls{"Error : 0019"});
    // Capture stays off for the run.
    pilot->calls.clear();
    EXPECT_TRUE(host->StartRecording(0, "", 4096, 3, 0));
    host->StartPreview(FormMain->PanelFrame5->Handle());
    EXPECT_TRUE(pilot->calls.empty());
}

}  // namespace
}  // namespace camward_test
