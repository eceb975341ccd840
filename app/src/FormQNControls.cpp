#include "FormQNControls.h"

#include "FormMain.h"
#include "FormProperties.h"
#include "Globals.h"
#include "win32/system.h"

namespace {
// What the stamp operations answer while no capture control is hosted.
constexpr int kNoCaptureControl = -1;
}  // namespace

TFormQNControls::TFormQNControls(TComponent* owner) : TForm(owner)
{
    SetName("FormQNControls");
    SetCaption("FormQNControls");
    SetBounds(0, 0, 320, 200);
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
    CamSwitch = new TQNIOControl(this);
    CamSwitch->Name = "CamSwitch";

    CaptureEnabled = CameraAmount != 0 && !FileExists(ExeDir + "Test.ini");
    Started = false;
}

TFormQNControls::~TFormQNControls() = default;

void TFormQNControls::StartPreview(HWND videoWindow)
{
    if (!CaptureEnabled) {
        Started = true;
        return;
    }
    if (Started) return;
    VideoWindow = videoWindow;
    // No capture control enumerates the video devices: the configured one
    // is not among them.
    ComboBoxVideoDevice->SetItemIndex(-1);
    CaptureEnabled = false;
    Started = true;
    FormMain->ShowWarning("Failed in enumerating video device.");
}

void TFormQNControls::ShutDownCapture() {}

bool TFormQNControls::StartRecording(int, const std::string&, int, int, int) { return !CaptureEnabled; }

bool TFormQNControls::StopRecording(int) { return false; }

bool TFormQNControls::CaptureStill(int, int) { return false; }

bool TFormQNControls::GetVideoQuality(int, LONG&, LONG&, LONG&, LONG&) { return false; }

bool TFormQNControls::SetVideoQuality(int, LONG) { return false; }

std::string TFormQNControls::MakeFileName(const std::string& prefix, int cameraIndex, std::string& name,
                                          TRecordLogEntry& entry, const std::string& time, const std::string& date)
{
    // YYYYMMDDhhmmss from "2024-05-01" and "13:05:09".
    auto part = [](const std::string& text, size_t from, size_t count) {
        return from < text.size() ? text.substr(from, count) : std::string();
    };
    const std::string stamp = part(date, 0, 4) + part(date, 5, 2) + part(date, 8, 2) + part(time, 0, 2) +
                              part(time, 3, 2) + part(time, 6, 2);
    const bool autoPolling = FormMain != nullptr && FormMain->CheckBoxAuto->Checked();
    const std::string& camera = CameraNames.at(autoPolling ? 4 : static_cast<size_t>(cameraIndex));
    const bool hasPrefix = !Trim(prefix).empty();
    name = hasPrefix ? prefix + "_" + camera + "_" + stamp : camera + "_" + stamp;
    entry.Description = hasPrefix ? prefix : "Default";
    if (FormProperties != nullptr) {
        entry.FilePath = FormProperties->ComboBoxRecDir->Text();
        entry.ResolutionIndex = FormProperties->ComboBoxResolution->ItemIndex();
    }
    entry.BeginDateTime = DateTimeToStr(Now());
    return name;
}

int TFormQNControls::CheckOSVersion() { return -3; }

bool TFormQNControls::SetAudioEnabled(bool) { return !CaptureEnabled; }

void TFormQNControls::SetVolume(double) {}

void TFormQNControls::GrabThumbnail(int)
{
    if (!CaptureEnabled) return;
    FormMain->ShowWarning("Error : 0017");
}

void TFormQNControls::SetDisplaySize(int, int)
{
    if (!CaptureEnabled || !Started) return;
    FormMain->ShowWarning("Error : 0018");
}

int TFormQNControls::AddTextOverlay(const std::string&, int, int, bool) { return Status = kNoCaptureControl; }

int TFormQNControls::SetOverlayText(int id, const std::string&)
{
    return Status = id < 0 ? id : kNoCaptureControl;
}

int TFormQNControls::ShowOverlay(int) { return Status = kNoCaptureControl; }

int TFormQNControls::HideOverlay(int) { return Status = kNoCaptureControl; }

void TFormQNControls::ApplyOverlayVisibility(bool cameraNumber, bool time, bool date)
{
    if (CamNoEffectId >= 0) cameraNumber ? ShowOverlay(CamNoEffectId) : HideOverlay(CamNoEffectId);
    if (TimeEffectId >= 0) time ? ShowOverlay(TimeEffectId) : HideOverlay(TimeEffectId);
    if (DateEffectId >= 0) {
        SetOverlayText(DateEffectId, DateToStr(Date()));
        date ? ShowOverlay(DateEffectId) : HideOverlay(DateEffectId);
    }
}
