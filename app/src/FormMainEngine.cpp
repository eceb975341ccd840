// The main window's one-second engine and its commands.
#include <exception>

#include "CompanionMessages.h"
#include "DataModuleMain.h"
#include "FormMain.h"
#include "FormProperties.h"
#include "FormQNControls.h"
#include "FormScheduleRec.h"
#include "Globals.h"
#include "ScheduleRules.h"
#include "avifile/avifile.h"
#include "win32/message.h"

namespace {

constexpr const char* kRecordCaption = "&Record";
constexpr const char* kRecordingWithoutPicture = "The recording stopped before its first picture: it was not kept.";

using schedule::siBeginTime;
using schedule::siCprsSettings;
using schedule::siDaysofWeek;
using schedule::siHeadLabel;
using schedule::siInterval;
using schedule::siRecordTime;
using schedule::siScheduleNo;
using schedule::siState;
using schedule::siStatus;

std::string SubItem(TListItem* item, int index) { return item->SubItems()->Strings(index); }

long long MillisecondOfDay(TDateTime time)
{
    int h, m, s, ms;
    DecodeTime(time, h, m, s, ms);
    return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// The time recorded from the row's begin to now (times of day), over
// midnight when the begin is the later, in whole seconds: cut down, never
// up, so the window it makes is over by the next tick.
std::string RecordedTime(TDateTime begin, TDateTime now)
{
    long long elapsed = MillisecondOfDay(now) - MillisecondOfDay(begin);
    if (elapsed < 0) elapsed += 86400000;
    const long long seconds = elapsed / 1000;
    return TimeToStr(EncodeTime(static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                                static_cast<int>(seconds % 60), 0));
}

// Whether a recording's file, as the stop left it, is a whole AVI file whose
// video holds not one picture: the recording stopped before its first
// frame. A file that cannot be read as one is not judged: it may still hold
// what was recorded.
bool RecordedNoPicture(const std::string& file)
{
    PAVIFILE avi = nullptr;
    if (AVIFileOpenA(&avi, file.c_str(), OF_READ, nullptr) != AVIERR_OK) return false;
    bool empty = false;
    PAVISTREAM video = nullptr;
    if (AVIFileGetStream(avi, &video, streamtypeVIDEO, 0) == AVIERR_OK) {
        AVISTREAMINFOW info{};
        empty = AVIStreamInfoW(video, &info, sizeof info) == AVIERR_OK && info.dwLength == 0;
        AVIStreamRelease(video);
    }
    AVIFileRelease(avi);
    return empty;
}

}  // namespace

void TFormMain::TimerAutoTimer(TObject*)
{
    // A modal box opened inside a tick (the safeguard's, an error report)
    // keeps the message loop, and so this timer, running. The ticks that
    // come meanwhile keep the stamps and labels going but leave the disk,
    // the cameras and the schedule to the open tick: a failing step would
    // otherwise open a box every second, and the schedule would start or
    // stop recordings in the middle of the open tick's own.
    const bool nested = TickOpen;
    TickOpen = true;
    struct TickGuard {
        bool& open;
        bool was;
        ~TickGuard() { open = was; }
    } guard{TickOpen, nested};
    try {
        if (!nested) {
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
        }
        // 4. Time stamp.
        const std::string t = TimeToStr(Time());
        if (CheckBoxTime->Checked()) {
            FormQNControls->SetOverlayText(TimeEffectId, t);
            FormQNControls->ShowOverlay(TimeEffectId);
        }
        // 5. Date stamp: whenever the day is not the one on the picture, so
        // a tick that misses the first seconds of a day still turns it.
        const std::string today = DateToStr(Date());
        if (today != StampDate) {
            FormQNControls->SetOverlayText(DateEffectId, today);
            if (CheckBoxDate->Checked()) FormQNControls->ShowOverlay(DateEffectId);
            else FormQNControls->HideOverlay(DateEffectId);
            StampDate = today;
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
        // 7, 8. The schedule.
        if (!nested) RunSchedule();
        // The recording under way is still alive.
        if (SpeedButtonRecord->Caption() != kRecordCaption) TouchRecordJournal();
        // 9. The warning line stays about ten seconds.
        if (WarningTicks > 0) {
            if (WarningTicks == 1) LabelWarning->SetVisible(false);
            --WarningTicks;
        }
    } catch (const std::exception& e) {
        // Reported while the tick is still open, so the ticks under the
        // report's box do not run into the same failure.
        Application->HandleException(e);
    }
}

void TFormMain::RunSchedule()
{
    TListItems* items = FormScheduleRec->ListViewSchedule->Items();
    // 7. A scheduled recording runs: stop it once its window is over.
    if (LabelSchedule->Visible()) {
        for (int i = 0; i < items->Count(); ++i) {
            TListItem* item = items->Item(i);
            if (SubItem(item, siStatus) != TextRecording) continue;
            const int timing = FormScheduleRec->GetItemTiming(item);
            if (timing == 0 || timing == 3) SpeedButtonRecordClick(nullptr);
        }
        return;
    }
    // 8. Otherwise start every row whose window is open.
    for (int i = 0; i < items->Count(); ++i) {
        TListItem* item = items->Item(i);
        if (SubItem(item, siStatus) != TextFine || FormScheduleRec->GetItemTiming(item) != 2) continue;
        // 8.1 A manual recording gives way.
        if (SpeedButtonRecord->Caption() != kRecordCaption) SpeedButtonRecordClick(nullptr);
        // 8.2 The row's camera, or automatic polling at its interval.
        if (item->Caption() == schedule::kAutoPolling) {
            const std::string interval = SubItem(item, siInterval);
            const int n = StrToInt(interval.substr(0, interval.find(" Sec")));
            ComboBoxMin->SetItemIndex(n / 60);
            ComboBoxSec->SetItemIndex(ComboBoxSec->IndexOfItem(std::to_string(n % 60)));
            if (!CheckBoxAuto->Checked()) CheckBoxAuto->SetChecked(true);
            CheckBoxAutoClick(nullptr);
        } else {
            if (CheckBoxAuto->Checked()) {
                CheckBoxAuto->SetChecked(false);
                CheckBoxAutoClick(nullptr);
            }
            const int camera = StrToInt(item->Caption());
            // A camera whose box is unticked: the row waits, tried again
            // next tick.
            if (camera < 1 || camera > static_cast<int>(CameraButtons.size())) continue;
            TSpeedButton* button = CameraButtons[static_cast<size_t>(camera - 1)];
            if (!button->Enabled()) continue;
            button->Click();
        }
        // 8.3 The row's compression settings.
        const schedule::CprsParts c = schedule::DecodeCprsSettings(StrToInt(SubItem(item, siCprsSettings)));
        FormProperties->ComboBoxStandard->SetItemIndex(c.Quality);
        FormProperties->ComboBoxFormat->SetItemIndex(c.Format);
        FormProperties->ComboBoxResolution->SetItemIndex(c.Resolution);
        // 8.4, 8.5
        RecordPrefix = SubItem(item, siHeadLabel);
        SpeedButtonRecordClick(nullptr);
        // The start failed (its warning is shown): the row stays waiting and
        // is tried again next tick; nothing of it is marked.
        if (SpeedButtonRecord->Caption() == kRecordCaption) {
            RecordPrefix.clear();
            continue;
        }
        // 8.6
        item->SubItems()->SetString(siState, std::to_string(schedule::kStateRecording));
        item->SubItems()->SetString(siStatus, TextRecording);
        // 8.8 before 8.7: should the table refuse the update, the recording
        // is still the schedule's and stops with its window.
        LabelSchedule->SetVisible(true);
        // 8.7 A once row is finished in the table as its recording starts.
        if (SubItem(item, siDaysofWeek) == "0") {
            TQuery* q = DataModuleMain->QuerySchedule;
            q->Close();
            q->SQL()->Clear();
            q->SQL()->Add("Update Schedule Set State = " + std::to_string(schedule::kStateFinished) +
                          " Where ScheduleNo = " + std::to_string(StrToInt(SubItem(item, siScheduleNo))));
            q->ExecSQL();
            NoteRecordJournalRow(StrToInt(SubItem(item, siScheduleNo)));
        }
    }
}

void TFormMain::SpeedButtonRecordClick(TObject*)
{
    if (SpeedButtonRecord->Caption() == kRecordCaption) StartRecord();
    else StopRecord();
}

void TFormMain::StartRecord()
{
    LoadBitrate();
    if (!FormQNControls->StartRecording(CurrentCameraIndex(), RecordPrefix, Bitrate,
                                        FormProperties->ComboBoxFormat->ItemIndex(),
                                        FormProperties->ComboBoxResolution->ItemIndex()))
        return;
    BeginRecordJournal();
    RecordFolderKnown = DirectoryExists(RecordEntry.FilePath);
    FormProperties->SetDiskStatusCounter(30);
    SpeedButtonRecord->SetCaption("Stop(&R)");
    MenuRecord->SetCaption("Stop &Recording");
    LabelRecording->SetVisible(true);
    FormProperties->ComboBoxStandard->SetEnabled(false);
    FormProperties->ComboBoxResolution->SetEnabled(false);
}

void TFormMain::StopRecord()
{
    // 1.
    RecordPrefix.clear();
    SpeedButtonRecord->SetCaption(kRecordCaption);
    MenuRecord->SetCaption("&Record");
    LabelRecording->SetVisible(false);
    FormProperties->ComboBoxStandard->SetEnabled(true);
    FormProperties->ComboBoxResolution->SetEnabled(true);
    // 2. Should the table refuse the recorded time, the recording is still
    // stopped and logged; the refusal is reported once that is done.
    std::exception_ptr tableError;
    if (LabelSchedule->Visible()) tableError = CloseScheduleRow();
    // 3.-5.
    if (FormQNControls->StopRecording(CurrentCameraIndex())) {
        RecordEntry.FinishDateTime = DateTimeToStr(Now());
        // A file whose folder was deleted under it is gone: no row names it.
        // One stopped before its first picture (a double click on Record)
        // is no recording: it is not kept, and the user is told why nothing
        // shows in the list. The mate learns of the stop either way.
        const std::string file = IncludeTrailingBackslash(RecordEntry.FilePath) + RecordEntry.FileName;
        if (!RecordFileLost && RecordedNoPicture(file)) {
            DeleteFile(file);
            ShowWarning(kRecordingWithoutPicture);
        } else if (!RecordFileLost) {
            AddLogEntry(RecordEntry);
        }
        if (MateWindow != nullptr) PostMessageA(MateWindow, WM_CAMWARD_RECORDSTOPPED, 0, 0);
    }
    EndRecordJournal();
    if (tableError) {
        try {
            std::rethrow_exception(tableError);
        } catch (const std::exception& e) {
            Application->HandleException(e);
        }
    }
}

std::exception_ptr TFormMain::CloseScheduleRow()
{
    std::exception_ptr tableError;
    TListItems* items = FormScheduleRec->ListViewSchedule->Items();
    for (int i = 0; i < items->Count(); ++i) {
        TListItem* item = items->Item(i);
        if (SubItem(item, siStatus) != TextRecording) continue;
        if (SubItem(item, siDaysofWeek) == "0") {
            item->SubItems()->SetString(siStatus, TextFinished);
            item->SubItems()->SetString(siState, std::to_string(schedule::kStateFinished));
        } else {
            item->SubItems()->SetString(siStatus, TextFine);
            item->SubItems()->SetString(siState, std::to_string(schedule::kStatePending));
        }
        // The time recorded becomes the row's length: its window ends now,
        // and a weekly row's next one lasts as long as this recording did.
        // The list is the working copy, so the window ends even when the
        // table refuses the update.
        const std::string recorded = RecordedTime(StrToTime(SubItem(item, siBeginTime)), Time());
        item->SubItems()->SetString(siRecordTime, recorded);
        try {
            TQuery* q = DataModuleMain->QuerySchedule;
            q->Close();
            q->SQL()->Clear();
            q->SQL()->Add("Update Schedule Set RecordTime = '" + recorded + "' Where ScheduleNo = " +
                          std::to_string(StrToInt(SubItem(item, siScheduleNo))));
            q->ExecSQL();
        } catch (const std::exception&) {
            tableError = std::current_exception();
        }
        break;
    }
    LabelSchedule->SetVisible(false);
    FormScheduleRec->RefreshStatus();
    return tableError;
}

void TFormMain::SpeedButtonCaptureClick(TObject*)
{
    if (!FormQNControls->CaptureStill(CurrentCameraIndex(), FormProperties->CaptureFormat)) return;
    CaptureEntry.FinishDateTime = DateTimeToStr(Now());
    AddLogEntry(CaptureEntry);
    LabelCapture->SetVisible(true);
}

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
