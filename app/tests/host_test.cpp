// The capture-control host against the real capture control: its
// settings, the device and compressor choice with every warning, file
// names, the guarded operations and the failure paths of recordings and
// stills.
#include <fstream>

#include "gdi/gdi.h"
#include "com/unknown.h"
#include "host_fixture.h"
#include "win32/files.h"
#include "win32/system.h"

namespace camward_test {
namespace {

std::vector<std::string> Items(TComboBox* combo)
{
    std::vector<std::string> items;
    for (int i = 0; i < combo->ItemCount(); ++i) items.push_back(combo->Item(i));
    return items;
}

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// ---- Construction --------------------------------------------------------------------

// Guards against the wrong defaults: the video compressor's name differs
// between a config.ini without the key and no config.ini at all.
TEST_F(HostTest, DeviceNamesFromConfigOrTheirDefaults)
{
    struct Case {
        const char* config;  // null: no file
        std::vector<std::string> names;  // video device, video encoder, audio device, audio encoder
    } cases[] = {
        {nullptr, {"usbqn740 Wireless Camera", "Quentar Mpeg4 Encoder", "Wireless Camera", "MPEG Layer-3"}},
        {"", {"usbqn740 Wireless Camera", "Quentar MPEG-4 Video Encoder", "Wireless Camera", "MPEG Layer-3"}},
        {"[DeviceEncoder]\nVideoDevice=Cam A\nVideoEncoder=Enc V\nAudioDevice=Mic\nAudioEncoder=Enc A\n",
         {"Cam A", "Enc V", "Mic", "Enc A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "(no config.ini)");
        fs::remove(exeDir_ / "config.ini");
        if (c.config) WriteConfig(c.config);
        RecordingHost* host = MakeHost();
        EXPECT_EQ((std::vector<std::string>{host->VideoDeviceName, host->VideoEncoderName, host->AudioDeviceName,
                                            host->AudioEncoderName}),
                  c.names);
        EXPECT_TRUE(host->CaptureEnabled);
        EXPECT_FALSE(host->Started);
        EXPECT_TRUE(host->OverlayOnCapture);
        EXPECT_EQ(host->OverlayColor, 0x00FF00);
        ASSERT_NE(host->OverlayFont, nullptr);
        LOGFONTA font{};
        ASSERT_GT(GetObjectA(host->OverlayFont, sizeof font, &font), 0);
        EXPECT_EQ(font.lfHeight, 40);
        EXPECT_EQ(font.lfWeight, 700);
        EXPECT_STREQ(font.lfFaceName, "Arial Narrow");
        EXPECT_NE(host->MediaPilotMain->ControlInterface(), nullptr);
        Restart();
    }
}

// Guards against capture left on where it must be off for the run.
TEST_F(HostTest, TestIniOrNoCamerasSwitchCaptureOff)
{
    std::ofstream(exeDir_ / "Test.ini") << "";
    EXPECT_FALSE(MakeHost()->CaptureEnabled);
    Restart();
    fs::remove(exeDir_ / "Test.ini");
    WriteConfig("[CameraAmount]\nCameraAmount=0\n");
    EXPECT_FALSE(MakeHost()->CaptureEnabled);
}

// Guards against a wrong version code (and audio left on under Windows
// 2000).
TEST_F(HostTest, CheckOSVersionCodes)
{
    struct Case {
        DWORD major, minor;
        WORD servicePack;
        int code;
    } cases[] = {{5, 0, 3, -1}, {5, 0, 4, -2}, {5, 1, 1, 0}, {5, 1, 2, 1}, {5, 2, 0, 2}, {6, 0, 0, 4}, {10, 0, 0, 4}};
    WriteConfig("[AudioDevice]\nsupported=1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " SP" + std::to_string(c.servicePack));
        ASSERT_TRUE(win32::SetWindowsVersion(c.major, c.minor, 2600, c.servicePack, ""));
        RecordingHost* host = MakeHost();
        EXPECT_EQ(host->CheckOSVersion(), c.code);
        EXPECT_EQ(AudioSupported, c.code >= 0);
        EXPECT_TRUE(host->warnings.empty());
        Restart();
    }
    // Older than Windows 2000: a message, and the program goes on.
    ASSERT_TRUE(win32::SetWindowsVersion(4, 0, 1381, 6, ""));
    RecordingHost* host = MakeHost();
    EXPECT_EQ(host->CheckOSVersion(), -3);
    EXPECT_EQ(host->warnings.back(), "Application can't run in this OS!");
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "Application can't run in this OS!");
}

// ---- The preview start: enumeration and choice ---------------------------------------

// Guards against a missing camera not switching capture off, and against
// a match that ignores letter case.
TEST_F(HostTest, MissingOrMiscasedVideoDeviceSwitchesCaptureOff)
{
    for (const char* name : {"usbqn740 wireless camera", "No Such Camera"}) {
        SCOPED_TRACE(name);
        WriteConfig(std::string("[DeviceEncoder]\nVideoDevice=") + name + "\n");
        RecordingHost* host = MakeHost();
        host->StartPreview(FormMain->PanelFrame5->Handle());
        EXPECT_TRUE(Contains(Items(host->ComboBoxVideoDevice), "usbqn740 Wireless Camera"));
        EXPECT_EQ(host->ComboBoxVideoDevice->ItemIndex(), -1);
        EXPECT_EQ(host->warnings, std::vector<std::string>{"Failed in enumerating video device."});
        EXPECT_FALSE(host->CaptureEnabled);
        EXPECT_TRUE(host->Started);
        // Capture stays off: the guarded operations answer at once.
        host->warnings.clear();
        EXPECT_TRUE(host->StartRecording(0, "", 4096, 3, 0));
        EXPECT_FALSE(host->StopRecording(0));
        EXPECT_FALSE(host->CaptureStill(0, 0));
        EXPECT_TRUE(host->SetAudioEnabled(false));
        host->SetDisplaySize(320, 240);
        host->GrabThumbnail(0);
        EXPECT_TRUE(host->warnings.empty());
        Restart();
    }
}

// No camera registered at all: the same way out.
TEST_F(HostTest, NoVideoDeviceAtAll)
{
    devicesChanged_ = true;
    RemoveDevices(kVideoInput);
    RecordingHost* host = MakeHost();
    host->StartPreview(FormMain->PanelFrame5->Handle());
    EXPECT_EQ(host->ComboBoxVideoDevice->ItemCount(), 0);
    EXPECT_EQ(host->warnings, std::vector<std::string>{"Failed in enumerating video device."});
    EXPECT_FALSE(host->CaptureEnabled);
    EXPECT_TRUE(host->Started);
}

// Guards against the choice of devices and compressors: every name the
// control reports reaches its combo, the configured one is picked, and a
// missing compressor or audio device is reported without stopping the
// start; an audio device named "USB Audio Device" stands in for a missing
// configured one.
TEST_F(HostTest, DevicesAndCompressorsArePickedByName)
{
    struct Case {
        const char* what;
        std::string config;
        bool usbAudio;  // a device "USB Audio Device" is registered
        std::vector<std::string> warnings;  // before the preview's own outcome
        std::string video, videoEncoder, audio, audioEncoder;  // the picks ("" none)
        bool audioOn;
    } cases[] = {
        {"all found", "", false, {}, "usbqn740 Wireless Camera", "Quentar MPEG-4 Video Encoder", "Wireless Camera",
         "MPEG Layer-3", true},
        {"video encoder missing", "VideoEncoder=Nope\n", false, {"Failed in enumerating video encoder."},
         "usbqn740 Wireless Camera", "", "Wireless Camera", "MPEG Layer-3", true},
        {"audio encoder missing", "AudioEncoder=Nope\n", false, {"Failed in enumerating audio encoder."},
         "usbqn740 Wireless Camera", "Quentar MPEG-4 Video Encoder", "Wireless Camera", "", true},
        {"audio device from the fallback", "AudioDevice=Nope\n", true, {}, "usbqn740 Wireless Camera",
         "Quentar MPEG-4 Video Encoder", "USB Audio Device", "MPEG Layer-3", true},
        {"audio device missing", "AudioDevice=Nope\n", false, {"Failed in enumerating audio device."},
         "usbqn740 Wireless Camera", "Quentar MPEG-4 Video Encoder", "", "MPEG Layer-3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.usbAudio) {
            devicesChanged_ = true;
            AddDeviceAlias(kAudioInput, "USB Audio Device");
        }
        WriteConfig("[AudioDevice]\nsupported=1\n[DeviceEncoder]\n" + c.config);
        RecordingHost* host = MakeHost();
        ASSERT_TRUE(AudioSupported);
        host->StartPreview(FormMain->PanelFrame5->Handle());
        EXPECT_TRUE(Contains(Items(host->ComboBoxVideoDevice), "usbqn740 Wireless Camera"));
        EXPECT_TRUE(Contains(Items(host->ComboBoxAudioDevice), "Wireless Camera"));
        EXPECT_TRUE(Contains(Items(host->ComboBoxVideoEncoder), "Quentar MPEG-4 Video Encoder"));
        EXPECT_TRUE(Contains(Items(host->ComboBoxAudioEncoder), "MPEG Layer-3"));
        auto picked = [](TComboBox* combo) { return combo->ItemIndex() >= 0 ? combo->Text() : std::string(); };
        EXPECT_EQ(picked(host->ComboBoxVideoDevice), c.video);
        EXPECT_EQ(picked(host->ComboBoxAudioDevice), c.audio);
        EXPECT_EQ(picked(host->ComboBoxAudioEncoder), c.audioEncoder);
        if (!c.videoEncoder.empty()) {
            EXPECT_EQ(picked(host->ComboBoxVideoEncoder), c.videoEncoder);
        }
        EXPECT_EQ(AudioSupported, c.audioOn);
        ASSERT_GE(host->warnings.size(), c.warnings.size());
        EXPECT_EQ(std::vector<std::string>(host->warnings.begin(), host->warnings.begin() + c.warnings.size()),
                  c.warnings);
        EXPECT_TRUE(host->CaptureEnabled);
        Restart();
        if (c.usbAudio) {
            RemoveDevices(kAudioInput);
            std::string out;
            ASSERT_EQ(RunProgram("'" + BuildDir() + "/bin/camward-install' --directshow-devices --build '" +
                                     BuildDir() + "'",
                                 &out), 0);
        }
    }
}

// Guards against a preview start that fails silently or for good: a
// control that cannot be started leaves Started false, so the main
// window's next showing tries again.
TEST_F(HostTest, PreviewStartReportsItsOutcome)
{
    RecordingHost* host = MakeHost();
    host->StartPreview(FormMain->PanelFrame5->Handle());
    EXPECT_TRUE(host->CaptureEnabled);
    EXPECT_EQ(host->VideoWindow, FormMain->PanelFrame5->Handle());
    if (host->Started) {
        // The graph runs: no failure was reported.
        EXPECT_TRUE(host->warnings.empty()) << host->warnings.front();
    } else {
        ASSERT_FALSE(host->warnings.empty());
        EXPECT_TRUE(host->warnings.back() == "Error : 0007" || host->warnings.back() == "Error : 0008")
            << host->warnings.back();
    }
}

// The host activates the capture control in place: starting the preview
// makes the control's own window, a child of the control's place on the
// form, which the control's engine takes as its owner; it goes with the
// host's window.
TEST_F(HostTest, TheCaptureControlIsActiveInPlaceInItsOwnWindow)
{
    RecordingHost* host = MakeHost();
    EXPECT_EQ(host->MediaPilotMain->ControlWindow(), nullptr);
    host->StartPreview(FormMain->PanelFrame5->Handle());
    const HWND window = host->MediaPilotMain->ControlWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(GetParent(window), host->MediaPilotMain->Handle());
    HWND viaCom = nullptr;
    com::ComPtr<IOleInPlaceObject> inPlace =
        com::As<IOleInPlaceObject>(host->MediaPilotMain->ControlInterface(), IID_IOleInPlaceObject);
    ASSERT_TRUE(inPlace);
    ASSERT_EQ(inPlace->GetWindow(&viaCom), S_OK);
    EXPECT_EQ(viaCom, window);
    // Closing the forms ends the activation with the control's window.
    DestroyForms();
    EXPECT_FALSE(IsWindow(window));
}

// ---- File names ---------------------------------------------------------------------------

// Guards against wrong names and log fields, and against a prefix that
// leads the file out of the storage folder.
TEST_F(HostTest, MakeFileNameBuildsTheNameAndTheLogFields)
{
    RecordingHost* host = MakeHost();
    MakeStorage();
    FormProperties->ComboBoxResolution->SetItemIndex(2);
    struct Case {
        std::string prefix;
        int camera;
        bool autoPolling;
        std::string name, description;
    } cases[] = {
        {"gate", 1, false, "gate_Camera2_20240501130509", "gate"},
        {"", 0, false, "Camera1_20240501130509", "Default"},
        {"  ", 3, false, "Camera4_20240501130509", "Default"},
        {" x ", 0, false, " x _Camera1_20240501130509", " x "},
        {"gate", 2, true, "gate_AutoPolling_20240501130509", "gate"},
        // Characters a file name cannot hold become "_".
        {"..\\..\\x", 0, false, ".._.._x_Camera1_20240501130509", "..\\..\\x"},
        {"a/b:c", 0, false, "a_b_c_Camera1_20240501130509", "a/b:c"},
        {"w*h?\"<t>|", 0, false, "w_h___t___Camera1_20240501130509", "w*h?\"<t>|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        FormMain->CheckBoxAuto->SetChecked(c.autoPolling);
        TRecordLogEntry entry;
        entry.FileName = "kept";
        entry.Type = 7;
        std::string name;
        EXPECT_EQ(host->MakeFileName(c.prefix, c.camera, name, entry, "13:05:09", "2024-05-01"), c.name);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(entry.Description, c.description);
        EXPECT_EQ(entry.FilePath, "C:\\Record");
        EXPECT_EQ(entry.BeginDateTime, "2024-05-01 13:05:09");
        EXPECT_EQ(entry.ResolutionIndex, 2);
        // Left to the caller.
        EXPECT_EQ(entry.FileName, "kept");
        EXPECT_EQ(entry.Type, 7);
    }
}

// ---- Recordings and stills without a picture ------------------------------------------

// Guards against a recording reported as started when the control could
// not start it: the error is shown, the preview is rebuilt and the result
// is false, so the main window stays idle and logs nothing.
TEST_F(HostTest, RecordingThatCannotStartIsAFailure)
{
    RecordingHost* host = MakeHost();
    // No storage folder.
    FormProperties->ComboBoxRecDir->SetText("C:\\Missing");
    EXPECT_FALSE(host->StartRecording(0, "gate", 4096, 3, 0));
    EXPECT_EQ(host->warnings, std::vector<std::string>{"The storage directory is not exist."});
    // A folder that takes no new file (read-only), said before any graph
    // is built.
    host->warnings.clear();
    MakeStorage();
    win32::SetFileFault([](std::string_view op, std::string_view path) -> DWORD {
        return op == "CreateDirectory" && path.find("Record") != std::string_view::npos ? ERROR_ACCESS_DENIED : 0;
    });
    EXPECT_FALSE(host->StartRecording(0, "gate", 4096, 3, 0));
    win32::SetFileFault(nullptr);
    EXPECT_EQ(host->warnings, std::vector<std::string>{"The storage directory C:\\Record cannot be written."});
    // A compression format the control refuses.
    host->warnings.clear();
    EXPECT_FALSE(host->StartRecording(0, "gate", 4096, 9, 0));
    EXPECT_EQ(host->warnings, std::vector<std::string>{"Error : 0011"});
    // No graph to record from: the record part cannot be built.
    host->warnings.clear();
    EXPECT_FALSE(host->StartRecording(0, "gate", 4096, 3, 0));
    ASSERT_FALSE(host->warnings.empty());
    EXPECT_EQ(host->warnings.front(), "Error : 0012");
    EXPECT_EQ(FormMain->RecordEntry.FileName, "gate_Camera1_20240501130509.avi");
    EXPECT_TRUE(FilesIn(StorageFolder()).empty());
}

// Guards against a still that was never grabbed being converted or logged.
TEST_F(HostTest, StillThatCannotBeGrabbedIsAFailure)
{
    RecordingHost* host = MakeHost();
    FormProperties->ComboBoxRecDir->SetText("C:\\Missing");
    EXPECT_FALSE(host->CaptureStill(0, 0));
    EXPECT_EQ(host->warnings, std::vector<std::string>{"The  directory to store files."});
    MakeStorage();
    for (int format : {0, 1}) {
        host->warnings.clear();
        FormMain->CaptureEntry = TRecordLogEntry{};
        EXPECT_FALSE(host->CaptureStill(0, format));  // no graph: nothing grabbed
        EXPECT_EQ(host->warnings, std::vector<std::string>{"Error : 0016"});
        EXPECT_TRUE(FormMain->CaptureEntry.FileName.empty());
        EXPECT_TRUE(FilesIn(StorageFolder()).empty());
    }
}

// ---- Settings and stamps without a graph ----------------------------------------------

// Guards against failures the control reports being dropped: volume,
// display size and thumbnails show their codes, the volume is not stored.
TEST_F(HostTest, SettingsWithoutAGraphReportTheirCodes)
{
    RecordingHost* host = MakeHost();
    host->SetVolume(0.5);
    EXPECT_EQ(host->warnings, std::vector<std::string>{"Error : 0015"});
    TRegistry registry;
    registry.RootKey = HKEY_LOCAL_MACHINE;
    if (registry.OpenKeyReadOnly("\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0")) {
        EXPECT_FALSE(registry.ValueExists("Volume"));
    }

    // Before the preview started, the display size is left alone.
    host->warnings.clear();
    host->SetDisplaySize(640, 480);
    EXPECT_TRUE(host->warnings.empty());
    host->Started = true;
    host->SetDisplaySize(640, 480);
    EXPECT_EQ(host->warnings, std::vector<std::string>{"Error : 0018"});

    host->warnings.clear();
    host->GrabThumbnail(1);
    EXPECT_EQ(host->warnings, std::vector<std::string>{"Error : 0017"});
    EXPECT_FALSE(fs::exists(exeDir_ / "Camera2.bmp"));

    LONG min = 0, max = 0, step = 0, value = 0;
    EXPECT_FALSE(host->GetVideoQuality(0, min, max, step, value));
    EXPECT_FALSE(host->SetVideoQuality(0, 10));
    // Hue counts as set whatever the control answers.
    EXPECT_TRUE(host->SetVideoQuality(2, 10));
}

// Guards against stamp calls going on after a failure and against a
// negative id reaching the control.
TEST_F(HostTest, StampsWithoutAGraphAnswerNegative)
{
    RecordingHost* host = MakeHost();
    EXPECT_LT(host->AddTextOverlay("1", 660, 10, false), 0);
    EXPECT_EQ(host->SetOverlayText(-5, "x"), -5);
    EXPECT_EQ(host->Status, -5);
    EXPECT_LT(host->ShowOverlay(0), 0);
    EXPECT_LT(host->HideOverlay(0), 0);
    EXPECT_TRUE(host->warnings.empty());
}

// ---- The capture error ----------------------------------------------------------------

// Guards against a lost device leaving capture on.
TEST_F(HostTest, CaptureErrorSwitchesCaptureOffForTheRun)
{
    RecordingHost* host = MakeHost();
    host->MediaPilotMainVideoCaptureError(host->MediaPilotMain, "usbqn740 Wireless Camera");
    EXPECT_FALSE(host->CaptureEnabled);
    EXPECT_TRUE(host->Started);
    EXPECT_EQ(host->warnings, std::vector<std::string>{"Error : 0019"});
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "Error : 0019");
    // Not recording: there is nothing to close.
    EXPECT_FALSE(host->StopRecording(0));
}

}  // namespace
}  // namespace camward_test
