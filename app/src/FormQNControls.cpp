/*
 * Drives a DirectShow capture control for the main window: live preview, recording to AVI, stills,
 * picture and sound settings, and text stamps over the video. The constructor decides whether
 * capture is possible and which devices and encoders to look for, and StartPreview then finds them
 * by name and builds the preview. StartRecording switches the control over to a file, and
 * StopRecording goes back through RestorePreview, which also has to make the stamps again.
 * CaptureEnabled gates the capture operations, and Started keeps StartPreview from running twice.
 * Status holds only the answer of the latest control call that reports one, so it has to be tested
 * before the next such call.
 */
#include "FormQNControls.h"

#include <cmath>

#include "FormMain.h"
#include "FormProperties.h"
#include "Globals.h"
#include "SettingsKey.h"
#include "gdi/gdi.h"
#include "win32/files.h"
#include "win32/system.h"

namespace {

// The engine calls report success as exactly 1, so these tests compare for equality. The stamp
// calls further down follow another rule: there a negative answer means failure.
constexpr LONG kSuccess = 1;

// The section of config.ini naming the devices and compressors.
constexpr const char* kDeviceSection = "DeviceEncoder";

// A 32-bit handle value as the capture control takes it.
template <typename H>
LONG HandleArg(H handle)
{
    return static_cast<LONG>(HandleToId(handle));
}

// The prefix comes from the user (a schedule row's label) and becomes part
// of a file name in the storage folder: characters a file name cannot hold
// (separators, the drive colon, wildcards, quotes, pipes, control
// characters) become "_", so the file always lands in that folder.
std::string FileNameSafe(const std::string& text)
{
    std::string safe = text;
    for (char& c : safe) {
        // Plain char may be signed, and then a byte such as 0xE9 would be negative, pass the
        // "below 0x20" test and turn into "_". As unsigned it is 233, so accented letters survive.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|')
            c = '_';
    }
    return safe;
}

// A folder and a name in it, with one separator between them.
std::string InFolder(const std::string& folder, const std::string& name)
{
    // A drive root such as "D:\" already ends in a separator, so "a.avi" gives "D:\a.avi", while
    // "D:\rec" gives "D:\rec\a.avi".
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
    return folder + "\\" + name;
}

// Whether a new entry can be made in the folder: a probe folder made and
// removed again.
bool FolderWritable(const std::string& folder)
{
    const std::string probe = InFolder(folder, "~camward-probe");
    // Really creating something tests the access rights and the medium together. A probe folder
    // that is already there also counts as a yes.
    if (!CreateDirectoryA(probe.c_str(), nullptr)) return GetLastError() == ERROR_ALREADY_EXISTS;
    RemoveDirectoryA(probe.c_str());
    return true;
}

}  // namespace

TFormQNControls::TFormQNControls(TComponent* owner) : TForm(owner)
{
    SetName("FormQNControls");
    SetCaption("FormQNControls");
    SetBounds(0, 0, 320, 200);
    // The combo boxes are never shown. They serve as lists that the enumeration events fill and as
    // the place where the chosen entry is kept.
    auto combo = [this](const char* name) {
        auto* c = new TComboBox(this);
        c->SetName(name);
        c->SetParent(this);
        c->SetVisible(false);
        return c;
    };
    ComboBoxVideoDevice = combo("ComboBoxVideoDevice");
    ComboBoxAudioDevice = combo("ComboBoxAudioDevice");
    ComboBoxVideoEncoder = combo("ComboBoxVideoEncoder");
    ComboBoxAudioEncoder = combo("ComboBoxAudioEncoder");
    MediaPilotMain = new TMediaPilot(this);
    MediaPilotMain->Name = "MediaPilotMain";
    MediaPilotMain->SetBounds(0, 0, 100, 50);
    MediaPilotMain->SetParent(this);
    // The enumeration calls return no list: the control hands over names through these events, and
    // each handler adds its name to the matching combo box. They must be connected before
    // StartPreview enumerates anything.
    MediaPilotMain->OnEnumVideoDevice = [this](TObject* s, const std::string& n) { MediaPilotMainEnumVideoDevice(s, n); };
    MediaPilotMain->OnEnumAudioDevice = [this](TObject* s, const std::string& n) { MediaPilotMainEnumAudioDevice(s, n); };
    MediaPilotMain->OnEnumVideoEncoder = [this](TObject* s, const std::string& n) {
        MediaPilotMainEnumVideoEncoder(s, n);
    };
    MediaPilotMain->OnEnumAudioEncoder = [this](TObject* s, const std::string& n) {
        MediaPilotMainEnumAudioEncoder(s, n);
    };
    MediaPilotMain->OnVideoCaptureError = [this](TObject* s, const std::string& d) {
        MediaPilotMainVideoCaptureError(s, d);
    };
    CamSwitch = new TQNIOControl(this);
    CamSwitch->Name = "CamSwitch";

    OverlayOnCapture = true;
    // With no camera configured, or with a Test.ini beside the program, the form runs without
    // capture: StartPreview does nothing but mark itself as done, and StartRecording reports
    // success without recording.
    CaptureEnabled = CameraAmount != 0 && !FileExists(ExeDir + "Test.ini");
    Started = false;
    VideoWindow = nullptr;
    OverlayColor = 0x00FF00;  // red 0, green 255, blue 0
    OverlayFont = CreateFontA(40, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                              PROOF_QUALITY, VARIABLE_PITCH, "Arial Narrow");

    // Windows 2000 records no audio.
    const int os = CheckOSVersion();
    // With this flag off, StartPreview skips audio enumeration and gives the control an empty
    // audio device name.
    if (os == -1 || os == -2) AudioSupported = false;

    // These names are only wishes at this point. StartPreview looks them up among the names the
    // control reports, and SelectName wants the whole text to match, including upper and lower
    // case.
    if (FileExists(ExeDir + "config.ini")) {
        TIniFile ini(ExeDir + "config.ini");
        VideoDeviceName = ini.ReadString(kDeviceSection, "VideoDevice", "usbqn740 Wireless Camera");
        VideoEncoderName = ini.ReadString(kDeviceSection, "VideoEncoder", "Quentar MPEG-4 Video Encoder");
        AudioDeviceName = ini.ReadString(kDeviceSection, "AudioDevice", "Wireless Camera");
        AudioEncoderName = ini.ReadString(kDeviceSection, "AudioEncoder", "MPEG Layer-3");
    } else {
        VideoDeviceName = "usbqn740 Wireless Camera";
        VideoEncoderName = "Quentar Mpeg4 Encoder";
        AudioDeviceName = "Wireless Camera";
        AudioEncoderName = "MPEG Layer-3";
    }
}

TFormQNControls::~TFormQNControls()
{
    // A run that never reached the shut-down still gives its font back.
    if (OverlayFont != nullptr) DeleteObject(OverlayFont);
}

void TFormQNControls::Warn(const std::string& text)
{
    // Without a main window the text is dropped, so a warning raised while the forms are still
    // being created does no harm.
    if (FormMain != nullptr) FormMain->ShowWarning(text);
}

int TFormQNControls::CheckOSVersion()
{
    // Maps the Windows version to a small code: -1 for 5.0 up to service pack 3 and -2 for later
    // packs, 0 for 5.1 up to service pack 1 and 1 for later packs, 2 for 5.2, 4 for anything
    // newer. Versions below 5 give -3 with a warning, and a failed query gives -3 silently. The
    // constructor acts only on -1 and -2.
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) return -3;
    if (info.dwMajorVersion == 5 && info.dwMinorVersion == 0) return info.wServicePackMajor > 3 ? -2 : -1;
    if (info.dwMajorVersion == 5 && info.dwMinorVersion == 1) return info.wServicePackMajor > 1 ? 1 : 0;
    if (info.dwMajorVersion == 5 && info.dwMinorVersion == 2) return 2;
    if (info.dwMajorVersion >= 5) return 4;
    Warn("Application can't run in this OS!");
    return -3;
}

// ---- Events ----------------------------------------------------------------------

void TFormQNControls::MediaPilotMainEnumVideoDevice(TObject*, const std::string& name)
{
    ComboBoxVideoDevice->AddItem(name);
}

void TFormQNControls::MediaPilotMainEnumAudioDevice(TObject*, const std::string& name)
{
    ComboBoxAudioDevice->AddItem(name);
}

void TFormQNControls::MediaPilotMainEnumVideoEncoder(TObject*, const std::string& name)
{
    ComboBoxVideoEncoder->AddItem(name);
}

void TFormQNControls::MediaPilotMainEnumAudioEncoder(TObject*, const std::string& name)
{
    ComboBoxAudioEncoder->AddItem(name);
}

void TFormQNControls::MediaPilotMainVideoCaptureError(TObject*, const std::string&)
{
    // Cleared before the main window is told, so that the stop below finds capture off and
    // StopRecording does not try to rebuild a preview on a lost device. Setting Started keeps
    // later StartPreview calls from trying again.
    CaptureEnabled = false;
    Started = true;
    Warn("Error : 0019");
    // A recording that was running stops here: its file holds what was
    // written until the loss, so the main window's stop closes it, logs it
    // and tells the companion as for any other stop.
    if (FormMain != nullptr && FormMain->SpeedButtonRecord->Caption() != "&Record") {
        // StopRecording returns this flag when capture is off. It is true only during the click,
        // so the cut recording counts as properly stopped while other stops without capture return
        // false.
        recordingCut_ = true;
        FormMain->SpeedButtonRecordClick(nullptr);
        recordingCut_ = false;
    }
}

// ---- Preview -----------------------------------------------------------------------

bool TFormQNControls::SelectName(TComboBox* combo, const std::string& name)
{
    // Picks the first entry equal to the name. When there is none, the selection stays as it was,
    // so callers that need an empty selection set the index to -1 themselves.
    for (int i = 0; i < combo->ItemCount(); ++i)
        if (AnsiCompareStr(combo->Item(i), name) == 0) {
            combo->SetItemIndex(i);
            return true;
        }
    return false;
}

void TFormQNControls::StartPreview(HWND videoWindow)
{
    // Started means "do not try again", not "the preview runs": it is also set when capture is off
    // or the video device is missing. The early returns that leave it false allow another attempt
    // later.
    if (!CaptureEnabled) {
        Started = true;
        return;
    }
    if (Started) return;

    // A control that cannot start is asked again at the main window's next
    // showing.
    Status = 0;
    // The control is active in place once its window exists; the engine
    // takes that window as its owner.
    MediaPilotMain->Handle();
    MediaPilotMain->initDShow(HandleArg(videoWindow), 0, Status);
    if (Status != kSuccess) return;
    // Kept because RestorePreview has to attach the picture to the same window after each
    // recording.
    VideoWindow = videoWindow;

    // An earlier attempt may have filled the lists before failing, and the events only ever
    // append, so without this a retry would show each name twice.
    for (TComboBox* c : {ComboBoxVideoDevice, ComboBoxAudioDevice, ComboBoxVideoEncoder, ComboBoxAudioEncoder})
        c->ClearItems();

    // The names must have arrived through the event by the time this returns, since the list is
    // read straight away. A missing video device is final and switches capture off, whereas
    // missing encoders or audio only cause a warning.
    MediaPilotMain->enumVideoDevice(Status);
    if (Status != kSuccess || ComboBoxVideoDevice->ItemCount() == 0 ||
        !SelectName(ComboBoxVideoDevice, VideoDeviceName)) {
        ComboBoxVideoDevice->SetItemIndex(-1);
        CaptureEnabled = false;
        Started = true;
        Warn("Failed in enumerating video device.");
        return;
    }

    MediaPilotMain->enumVideoEncoder(Status);
    if (Status == kSuccess && ComboBoxVideoEncoder->ItemCount() > 0 &&
        SelectName(ComboBoxVideoEncoder, VideoEncoderName))
        MediaPilotMain->setVideoEncoder(ComboBoxVideoEncoder->Text());
    else
        Warn("Failed in enumerating video encoder.");

    if (AudioSupported) {
        MediaPilotMain->enumAudioDevice(Status);
        // The configured name is tried first and the generic "USB Audio Device" only if that
        // fails. When neither is present, the recordings go on without sound.
        if (Status != kSuccess || ComboBoxAudioDevice->ItemCount() == 0 ||
            (!SelectName(ComboBoxAudioDevice, AudioDeviceName) && !SelectName(ComboBoxAudioDevice, "USB Audio Device"))) {
            ComboBoxAudioDevice->SetItemIndex(-1);
            AudioSupported = false;
            Warn("Failed in enumerating audio device.");
        }
        MediaPilotMain->enumAudioEncoder(Status);
        if (Status == kSuccess && ComboBoxAudioEncoder->ItemCount() > 0 &&
            SelectName(ComboBoxAudioEncoder, AudioEncoderName))
            MediaPilotMain->setAudioEncoder(ComboBoxAudioEncoder->Text());
        else
            Warn("Failed in enumerating audio encoder.");
    }

    if (ComboBoxVideoDevice->ItemIndex() >= 0) MediaPilotMain->setVideoDevice(ComboBoxVideoDevice->Text());
    MediaPilotMain->setCapVideoFormat(CaptureWidth, CaptureHeight, 0);  // YUY2

    if (AudioSupported) {
        if (ComboBoxAudioDevice->ItemIndex() >= 0) {
            MediaPilotMain->setAudioDevice(ComboBoxAudioDevice->Text());
            MediaPilotMain->setCapAudioFormat(48000, AudioChannels);
        }
    } else {
        MediaPilotMain->setAudioDevice("");
    }

    // The stamps go into recordings too.
    MediaPilotMain->initPrvFilter(true, Status);
    // Started is still false here and at the next return, so a preview that could not be built is
    // attempted again from the beginning.
    if (Status != kSuccess) {
        Warn("Error : 0007");
        return;
    }
    MediaPilotMain->showVideoWND(HandleArg(videoWindow), Status);
    if (Status != kSuccess) {
        Warn("Error : 0008");
        return;
    }
    MediaPilotMain->setVideoIFrameInterval(IFrameInterval);
    MediaPilotMain->setRecFrameRate(RecordFrameRate, Status);
    if (Status != kSuccess) Warn("Error : 0020");

    // Done last, once the preview exists, because the mute state is a setting of the control that
    // has to be applied to what was just built.
    ApplyMuteState();
    Started = true;
}

void TFormQNControls::ShutDownCapture()
{
    // The control is released only while capture is on. Clearing the font handle afterwards keeps
    // the destructor from deleting the same font a second time.
    if (CaptureEnabled) MediaPilotMain->ReleaseDS();
    if (OverlayFont != nullptr) {
        DeleteObject(OverlayFont);
        OverlayFont = nullptr;
    }
}

void TFormQNControls::ApplyMuteState()
{
    // Runs the main window's own mute handler, so the check box stays the single source of the
    // state. StartPreview, StartRecording and RestorePreview call it after building their part.
    if (FormMain != nullptr) FormMain->CheckBoxMuteClick(nullptr);
}

void TFormQNControls::ApplyPictureSettings()
{
    // Brightness, hue, contrast, saturation, from the options dialog's bars;
    // what the control answers is not looked at.
    if (FormProperties == nullptr) return;
    // The first number is the control's property code: 0 brightness, 1 contrast, 2 hue, 3
    // saturation. SetVideoQuality relies on the same code for hue.
    const std::pair<LONG, TTrackBar*> settings[] = {{0, FormProperties->TrackBarBright},
                                                    {2, FormProperties->TrackBarHue},
                                                    {1, FormProperties->TrackBarContrast},
                                                    {3, FormProperties->TrackBarSaturation}};
    for (const auto& [property, bar] : settings) MediaPilotMain->setVideoQuality(property, bar->Position(), Status);
}

// ---- Recording ---------------------------------------------------------------------

bool TFormQNControls::StartRecording(int, const std::string& prefix, int bitrate, int format, int resolution)
{
    // Capture off: the main window shows a recording although nothing
    // records.
    if (!CaptureEnabled) return true;

    // Quality, picture size and compression format are handed over before initDsRec opens the
    // file, and the first refusal ends the attempt while the preview is still untouched.
    MediaPilotMain->putCompressQuality(bitrate, Status);
    if (Status != kSuccess) {
        Warn("Error : 0009");
        return false;
    }
    // An index outside the table, such as -1 from a list with nothing selected, becomes the size
    // -1 by -1 instead of reading past the table.
    const TResolution size = resolution >= 0 && resolution < static_cast<int>(ResolutionTable.size())
                                 ? ResolutionTable[static_cast<size_t>(resolution)]
                                 : TResolution{-1, -1};
    MediaPilotMain->putRecShowSize(size.Width, size.Height, Status);
    if (Status != kSuccess) {
        Warn("Error : 0010");
        return false;
    }
    MediaPilotMain->setCompressionFormat(format, Status);
    if (Status != kSuccess) {
        Warn("Error : 0011");
        return false;
    }

    std::string name;
    // Besides the name, this fills the main window's log entry with description, folder,
    // resolution and start time. The file name with its extension is added below, once the folder
    // has passed its checks.
    MakeFileName(prefix, FormMain->CurrentCameraIndex(), name, FormMain->RecordEntry, TimeToStr(Time()),
                 DateToStr(Date()));
    const std::string folder = FormProperties->ComboBoxRecDir->Text();
    if (!DirectoryExists(folder)) {
        Warn("The storage directory is not exist.");
        return false;
    }
    // A folder that takes no new file would fail deep in the graph, with
    // nothing said but a line in the capture log.
    if (!FolderWritable(folder)) {
        Warn("The storage directory " + folder + " cannot be written.");
        return false;
    }
    ApplyPictureSettings();
    TRecordLogEntry& entry = FormMain->RecordEntry;
    entry.FileName = name + ".avi";
    entry.Type = 3;
    entry.State = 3;

    // From here on the preview is affected, which is why only this failure goes through
    // RestorePreview before returning false.
    MediaPilotMain->initDsRec(InFolder(folder, name + ".avi"), Status);
    if (Status != kSuccess) {
        // Nothing records: the preview comes back and the window stays idle,
        // so no log row names a file that was never written.
        Warn("Error : 0012");
        RestorePreview(FormMain->CurrentCameraIndex());
        return false;
    }
    ApplyMuteState();
    return true;
}

bool TFormQNControls::RestorePreview(int cameraIndex)
{
    // Only a failure to build the preview gives false. If the window cannot be attached there is a
    // warning, but the settings and stamps are still applied and the result is true.
    MediaPilotMain->initPrvFilter(true, Status);
    if (Status != kSuccess) {
        Warn("Error : 0013");
        return false;
    }
    MediaPilotMain->showVideoWND(HandleArg(VideoWindow), Status);
    if (Status != kSuccess) Warn("Error : 0014");
    ApplyPictureSettings();
    ApplyMuteState();
    // The rebuild removed the stamps.
    CamNoEffectId = AddTextOverlay(std::to_string(cameraIndex + 1), 660, 10, !FormMain->CheckBoxCamNo->Checked());
    TimeEffectId = AddTextOverlay(TimeToStr(Time()), 560, 505, !FormMain->CheckBoxTime->Checked());
    DateEffectId = AddTextOverlay(DateToStr(Date()), 560, 540, !FormMain->CheckBoxDate->Checked());
    return true;
}

bool TFormQNControls::StopRecording(int cameraIndex)
{
    // With capture off there is no preview to restore, so the answer depends only on whether the
    // device loss handler is making the call.
    if (!CaptureEnabled) {
        // A recording cut short by the loss of the device still ends with
        // its log entry.
        return recordingCut_;
    }
    return RestorePreview(cameraIndex);
}

// ---- Stills ------------------------------------------------------------------------

bool TFormQNControls::CaptureStill(int cameraIndex, int pictureFormat)
{
    if (!CaptureEnabled) return false;
    TRecordLogEntry& entry = FormMain->CaptureEntry;
    std::string name;
    // Fills the capture entry as well as the name. The entry's file name is set only on success,
    // after the numbering and the picture format are settled.
    MakeFileName("", cameraIndex, name, entry, TimeToStr(Time()), DateToStr(Date()));
    const std::string folder = FormProperties->ComboBoxRecDir->Text();
    if (!DirectoryExists(folder)) {
        Warn("The  directory to store files.");
        return false;
    }
    entry.Type = 1;
    entry.State = 1;

    // A name taken in this second gets a number: name1, name2, ...
    std::string grabName = name;
    // Stamps are exact to the second, so two stills in one second would otherwise share a file.
    for (int n = 1; FileExists(InFolder(folder, grabName + ".bmp")); ++n) grabName = name + std::to_string(n);
    const std::string grabFile = InFolder(folder, grabName + ".bmp");
    MediaPilotMain->stillTapToDisk(grabFile, Status);
    // A good answer from the control is not enough: the file must exist too, since the conversion
    // below reads it back.
    if (Status != kSuccess || !FileExists(grabFile)) {
        // No picture: nothing to convert and nothing to log.
        Warn("Error : 0016");
        return false;
    }
    // Format 1 means JPEG; any other value keeps the bitmap as the final picture.
    if (pictureFormat != 1) {
        entry.FileName = grabName + ".bmp";
        return true;
    }

    std::string jpegName = grabName;
    // The JPEG needs a search of its own. After a conversion the bitmap is deleted, so a second
    // still in the same second finds name.bmp free although name.jpg is taken, and is saved as
    // name1.jpg.
    for (int n = 1; FileExists(InFolder(folder, jpegName + ".jpg")); ++n) jpegName = name + std::to_string(n);
    TBitmap bitmap;
    bitmap.LoadFromFile(grabFile);
    TJPEGImage jpeg;
    jpeg.Assign(bitmap);
    jpeg.SaveToFile(InFolder(folder, jpegName + ".jpg"));
    // The bitmap was only a step on the way, and it may go only after the JPEG has been written
    // from it.
    DeleteFile(grabFile);
    entry.FileName = jpegName + ".jpg";
    return true;
}

void TFormQNControls::GrabThumbnail(int cameraIndex)
{
    if (!CaptureEnabled) return;
    // Goes beside the program under the camera's name, without a time stamp, so there is one fixed
    // file per camera. An index outside the table makes at() throw.
    MediaPilotMain->stillTapToDisk(ExeDir + CameraNames.at(static_cast<size_t>(cameraIndex)) + ".bmp", Status);
    if (Status != kSuccess) Warn("Error : 0017");
}

// ---- Settings ----------------------------------------------------------------------

bool TFormQNControls::SetAudioEnabled(bool muted)
{
    // The argument is the mute state, so true switches the sound off. With capture off the call
    // reports success, as there is nothing to change.
    if (!CaptureEnabled) return true;
    MediaPilotMain->putAudioEnable(!muted, Status);
    return Status == kSuccess;
}

void TFormQNControls::SetVolume(double level)
{
    if (!CaptureEnabled) return;
    // The level is stored only after the control has accepted it, so a refused value never
    // replaces the last good one.
    MediaPilotMain->putRecMixLevel(level, Status);
    if (Status != kSuccess) {
        Warn("Error : 0015");
        return;
    }
    TRegistry registry;
    registry.RootKey = HKEY_LOCAL_MACHINE;
    if (registry.OpenKey(kSettingsKey, true)) {
        // Stored as whole thousandths with the rest cut off: 0.75 becomes 750. Whatever reads it
        // back has to divide by 1000.
        registry.WriteInteger("Volume", static_cast<int>(std::trunc(level * 1000)));
        registry.CloseKey();
    }
}

bool TFormQNControls::GetVideoQuality(int property, LONG& min, LONG& max, LONG& step, LONG& value)
{
    // With capture off the four output values are left as the caller set them, so they may be used
    // only after a true result.
    if (!CaptureEnabled) return false;
    MediaPilotMain->getVideoQualityRange(property, min, max, step, value, Status);
    // The current value replaces the default the range reported.
    MediaPilotMain->getVideoQuality(property, value, Status);
    return Status == kSuccess;
}

bool TFormQNControls::SetVideoQuality(int property, LONG value)
{
    if (!CaptureEnabled) return false;
    MediaPilotMain->setVideoQuality(property, value, Status);
    // Hue counts as set whatever the control answers.
    return property == 2 || Status == kSuccess;
}

void TFormQNControls::SetDisplaySize(int width, int height)
{
    // Both flags are needed, because Started is also true after StartPreview has given up.
    if (!CaptureEnabled || !Started) return;
    MediaPilotMain->putDisplayVideoSize(width, height, Status);
    if (Status != kSuccess) Warn("Error : 0018");
}

// ---- File names --------------------------------------------------------------------

std::string TFormQNControls::MakeFileName(const std::string& prefix, int cameraIndex, std::string& name,
                                          TRecordLogEntry& entry, const std::string& time, const std::string& date)
{
    // YYYYMMDDhhmmss from "2024-05-01" and "13:05:09".
    auto part = [](const std::string& text, size_t from, size_t count) {
        // A position past the end gives an empty piece, where substr alone would throw. A short
        // date or time therefore yields a shorter stamp.
        return from < text.size() ? text.substr(from, count) : std::string();
    };
    // The pieces are cut by position, so both texts need zero-padded fields in the order shown;
    // the separators themselves can be any single character. The example gives 20240501130509,
    // which sorts by time.
    const std::string stamp = part(date, 0, 4) + part(date, 5, 2) + part(date, 8, 2) + part(time, 0, 2) +
                              part(time, 3, 2) + part(time, 6, 2);
    const bool autoPolling = FormMain != nullptr && FormMain->CheckBoxAuto->Checked();
    // While automatic polling is ticked, entry 4 of the table is used whatever camera is current,
    // so the table needs at least five entries or at() throws.
    const std::string& camera = CameraNames.at(autoPolling ? 4 : static_cast<size_t>(cameraIndex));
    const bool hasPrefix = !Trim(prefix).empty();
    // Only the file name gets the cleaned prefix. With "Gate:1" and a camera called "Cam1" the
    // name starts "Gate_1_Cam1_", while the log description keeps "Gate:1". A prefix of nothing
    // but blanks counts as none.
    name = hasPrefix ? FileNameSafe(prefix) + "_" + camera + "_" + stamp : camera + "_" + stamp;
    entry.Description = hasPrefix ? prefix : "Default";
    if (FormProperties != nullptr) {
        entry.FilePath = FormProperties->ComboBoxRecDir->Text();
        entry.ResolutionIndex = FormProperties->ComboBoxResolution->ItemIndex();
    }
    entry.BeginDateTime = DateTimeToStr(Now());
    return name;
}

// ---- Stamps ------------------------------------------------------------------------

int TFormQNControls::AddTextOverlay(const std::string& text, int x, int y, bool hidden)
{
    // Creates the effect, gives it text, places it and then shows or hides it, each step needing
    // the id from the first. Returns the id, or the negative answer of the step that failed, so
    // callers can store the result and test it with id >= 0.
    LONG id = -1;
    MediaPilotMain->AddEffect(OverlayOnCapture, id);
    Status = id;
    if (id < 0) return id;
    MediaPilotMain->AttachText(OverlayOnCapture, id, text, OverlayColor, HandleArg(OverlayFont), Status);
    if (Status < 0) return Status;
    MediaPilotMain->SetPosition(OverlayOnCapture, id, x, y, Status);
    if (Status < 0) return Status;
    if (hidden) MediaPilotMain->HideEffect(OverlayOnCapture, id, Status);
    else MediaPilotMain->ShowEffect(OverlayOnCapture, id, Status);
    if (Status < 0) return Status;
    return id;
}

int TFormQNControls::SetOverlayText(int id, const std::string& text)
{
    // A stamp that was never made has a negative id, which is passed back as the error without
    // asking the control.
    if (id < 0) return Status = id;
    MediaPilotMain->AttachText(OverlayOnCapture, id, text, OverlayColor, HandleArg(OverlayFont), Status);
    return Status;
}

int TFormQNControls::ShowOverlay(int id)
{
    MediaPilotMain->ShowEffect(OverlayOnCapture, id, Status);
    return Status;
}

int TFormQNControls::HideOverlay(int id)
{
    MediaPilotMain->HideEffect(OverlayOnCapture, id, Status);
    return Status;
}

void TFormQNControls::ApplyOverlayVisibility(bool cameraNumber, bool time, bool date)
{
    // Stamps with a negative id are skipped. The date text is also renewed here, before it is
    // shown, because the stamp otherwise keeps the date it was created with when the program runs
    // past midnight.
    if (CamNoEffectId >= 0) cameraNumber ? ShowOverlay(CamNoEffectId) : HideOverlay(CamNoEffectId);
    if (TimeEffectId >= 0) time ? ShowOverlay(TimeEffectId) : HideOverlay(TimeEffectId);
    if (DateEffectId >= 0) {
        SetOverlayText(DateEffectId, DateToStr(Date()));
        date ? ShowOverlay(DateEffectId) : HideOverlay(DateEffectId);
    }
}
