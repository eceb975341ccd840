// The main window's one-second engine and its commands.
#include "DataModuleMain.h"
#include "FormMain.h"
#include "FormProperties.h"
#include "FormQNControls.h"
#include "Globals.h"

void TFormMain::TimerAutoTimer(TObject*)
{
    // 1. Disk safeguard and automatic deletion.
    FormProperties->CheckDiskSpace();
    FormProperties->AutoDeleteFiles();
    // 2. The recent-files list was resized.
    if (FileRowsChanged) {
        FileRows = ListViewFiles->Height() / 17 - 1;
        LoadRecentFiles();
        FileRowsChanged = false;
    }
    // 3. Automatic camera switching: every PollInterval ticks.
    if (PollInterval >= PollCounter) {
        if (PollInterval == PollCounter) {
            int i = NextSelectableCamera(CurrentCamera);
            if (i != -1) {
                CurrentCamera = CameraButtons[static_cast<size_t>(i)];
                CurrentCamera->Click();
            }
            PollCounter = 1;
        } else {
            ++PollCounter;
        }
    }
    // 4. Time stamp.
    const std::string t = TimeToStr(Time());
    if (CheckBoxTime->Checked()) {
        FormQNControls->SetOverlayText(TimeEffectId, t);
        FormQNControls->ShowOverlay(TimeEffectId);
    }
    // 5. Date stamp, in the first two seconds of a day.
    if (AnsiCompareStr(t, "00:00:02") < 0) {
        FormQNControls->SetOverlayText(DateEffectId, DateToStr(Date()));
        if (CheckBoxDate->Checked()) FormQNControls->ShowOverlay(DateEffectId);
        else FormQNControls->HideOverlay(DateEffectId);
    }
    // 6. "Captured !" stays between two and three seconds.
    if (LabelCapture->Visible()) {
        if (CaptureLabelTicks > 1) {
            CaptureLabelTicks = 0;
            LabelCapture->SetVisible(false);
        } else {
            ++CaptureLabelTicks;
        }
    }
    // 9. The warning line stays about ten seconds.
    if (WarningTicks > 0) {
        if (WarningTicks == 1) LabelWarning->SetVisible(false);
        --WarningTicks;
    }
}

// Recording and still capture come with the capture host's recording side.
void TFormMain::SpeedButtonRecordClick(TObject*) {}

void TFormMain::SpeedButtonCaptureClick(TObject*) {}

void TFormMain::LoadBitrate()
{
    Bitrate = 4096;
    const int format = FormProperties->ComboBoxFormat->ItemIndex();
    const int quality = FormProperties->ComboBoxStandard->ItemIndex();
    const int resolution = FormProperties->ComboBoxResolution->ItemIndex();
    // A combo without a choice names no entry.
    if (format < 0 || format >= static_cast<int>(FormatNames.size()) || quality < 0 ||
        quality >= static_cast<int>(QualityNames.size()) || resolution < 0 ||
        resolution >= static_cast<int>(ResolutionTable.size()))
        return;
    if (!FileExists(ExeDir + "config.ini")) return;
    const TResolution& r = ResolutionTable[static_cast<size_t>(resolution)];
    TIniFile ini(ExeDir + "config.ini");
    Bitrate = ini.ReadInteger(FormatNames[static_cast<size_t>(format)] + "_Bitrate_" + QualityNames[static_cast<size_t>(quality)],
                              std::to_string(r.Width) + "_" + std::to_string(r.Height), 4096);
}

std::string TFormMain::TwoDigits(int number) { return (number <= 9 ? "0" : "") + std::to_string(number); }
