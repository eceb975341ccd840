#include "FormQNControls.h"

#include "FormMain.h"
#include "Globals.h"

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
