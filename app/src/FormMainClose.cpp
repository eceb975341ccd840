// Closing the main window, and CamWard's side of the companion messages
// with CamWardMate: each program learns the other's main window from the
// other's announcement (or from its answer to its own), CamWard tells the
// mate when it closes, and the mate may ask CamWard to close.
#include "CompanionMessages.h"
#include "FormMain.h"
#include "FormProperties.h"
#include "FormQNControls.h"
#include "FormScheduleRec.h"
#include "Globals.h"
#include "SettingsKey.h"
#include "SystemCalls.h"

void TFormMain::FormCloseQuery(TObject*, bool& CanClose)
{
    // A close asked for while one runs (a message handled inside the
    // question below, or inside the recording's stop) would run the close
    // steps twice.
    if (Closing) {
        CanClose = false;
        return;
    }
    Closing = true;
    // The recording is stopped and logged before anything is saved or
    // released.
    if (SpeedButtonRecord->Caption() != "&Record") SpeedButtonRecordClick(nullptr);
    SchedulesPending = FormScheduleRec->HasPendingSchedule();
    if (!SchedulesPending) {
        if (MateWindow != nullptr) PostMessageA(MateWindow, WM_MATE_EXIT, 0, 0);
    } else if (!FormProperties->CheckBoxCamWardMate->Checked() && !ClosingForMate) {
        // Not when the mate asked for the close: that happens unattended,
        // after a reservation's recording, and the question would keep
        // CamWard open until someone answers it.
        if (Application->MessageBox("To avoid missing record on reservation ,it is recommendable to enable the "
                                    "function of \"Launching CamWardMate when Windows starts up\",Are you sure to do "
                                    "it?",
                                    "Attention", MB_YESNO) == IDYES) {
            // Ticking the box runs its click handler, which makes the mate
            // start with Windows.
            FormProperties->CheckBoxCamWardMate->SetChecked(true);
        }
    }
    CanClose = true;
}

void TFormMain::FormClose(TObject*, TCloseAction&)
{
    // 1. The settings the next start reads back; a key that cannot be
    // opened loses them, and the close goes on.
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (reg.OpenKey(kSettingsKey, true)) {
        reg.WriteInteger("Quality", FormProperties->ComboBoxStandard->ItemIndex());
        reg.WriteInteger("Format", FormProperties->ComboBoxFormat->ItemIndex());
        reg.WriteInteger("Resolution", FormProperties->ComboBoxResolution->ItemIndex());
        reg.WriteString("ColorMode", FormProperties->ColorModeName);
        reg.WriteInteger("PictureFormat", FormProperties->CaptureFormat);
        reg.CloseKey();
    }
    // 2. The options dialog switched the screen saver off for the run.
    SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, TRUE, nullptr, SPIF_SENDWININICHANGE);
    // 3.
    CameraButtons.clear();
    CameraButtons.shrink_to_fit();
    QuadPanels.clear();
    QuadPanels.shrink_to_fit();
    Thumbnails.clear();
    Thumbnails.shrink_to_fit();
    // 4. The cameras' last stills belong to this run only.
    for (size_t i = 0; i < 4; ++i) {
        const std::string thumbnail = ExeDir + CameraNames[i] + ".bmp";
        if (FileExists(thumbnail)) DeleteFile(thumbnail);
    }
    // 5.
    FormQNControls->ShutDownCapture();
    FormQNControls->CamSwitch->ReleaseDevice();
    // 6.
    if (MateWindow != nullptr) PostMessageA(MateWindow, WM_CAMWARD_CLOSING, 0, 0);
    // 7. Someone must start the reservations still to come. A mate whose
    // window has gone without saying so (it was killed) starts nothing.
    if (MateRunning && (MateWindow == nullptr || !IsWindow(MateWindow))) MateRunning = false;
    if (SchedulesPending && !MateRunning) {
        const std::string mate = ExeDir + "CamWardMate.exe";
        if (FileExists(mate)) ShellExecuteA(Handle(), nullptr, mate.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
}

// The companion's messages are handled here, and the shell's late word on
// a file it could not open; every other message goes on to the window's own
// procedure.
void TFormMain::MainWindowProc(TMessage& Message)
{
    if (ShellOpenFailedMsg != 0 && Message.Msg == ShellOpenFailedMsg) {
        ShellOpenFailed(static_cast<std::intptr_t>(Message.WParam), Message.LParam);
        return;
    }
    switch (Message.Msg) {
    case WM_CAMWARD_CLOSE:
        ClosingForMate = true;
        Close();
        // A close that did not happen (one already runs) leaves later closes
        // to the user, who is then asked as usual.
        ClosingForMate = false;
        return;
    case WM_MATE_EXITING:
        MateRunning = false;
        MateWindow = nullptr;
        return;
    case WM_MATE_HANDLE:
        MateWindow = reinterpret_cast<HWND>(Message.WParam);
        MateRunning = true;
        return;
    default:
        WndProc(Message);
    }
}

// The mate's announcement, broadcast to every top-level window, arrives at
// the application window.
bool TFormMain::ApplicationHook(TMessage& Message)
{
    if (MateLaunchedMsg == 0 || Message.Msg != MateLaunchedMsg) return false;
    MateWindow = reinterpret_cast<HWND>(Message.WParam);
    PostMessageA(MateWindow, WM_CAMWARD_HANDLE, reinterpret_cast<WPARAM>(Handle()), 0);
    MateRunning = true;
    return true;
}
