// The journal of the recording under way: a small ini file in the program
// folder, written when a recording starts, touched each engine tick and
// removed once the recording is logged. A program that dies while recording
// (killed, power lost) never reaches its stop; the next start finds the
// journal, logs the file it names with the length it reached, and gives a
// once row the recording had marked finished back to the schedule.
#include <exception>
#include <string>

#include "DataModuleMain.h"
#include "FormMain.h"
#include "FormProperties.h"
#include "FormScheduleRec.h"
#include "Globals.h"
#include "RecordLog.h"
#include "ScheduleRules.h"
#include "StoredFiles.h"
#include "vcl/inifiles.h"

namespace {

constexpr const char* kSection = "Recording";

std::string JournalFile() { return ExeDir + "Recording.ini"; }

// The journal only guards against a death: a journal that cannot be written
// must not stop or disturb the recording it describes.
template <typename Write>
void Journal(Write write)
{
    try {
        TIniFile ini(JournalFile());
        write(ini);
    } catch (const std::exception&) {
    }
}

}  // namespace

void TFormMain::BeginRecordJournal()
{
    Journal([this](TIniFile& ini) {
        ini.EraseSection(kSection);
        ini.WriteString(kSection, "FileName", RecordEntry.FileName);
        ini.WriteString(kSection, "FilePath", RecordEntry.FilePath);
        ini.WriteString(kSection, "Description", RecordEntry.Description);
        ini.WriteString(kSection, "BeginDateTime", RecordEntry.BeginDateTime);
        ini.WriteInteger(kSection, "ResolutionIndex", RecordEntry.ResolutionIndex);
        ini.WriteString(kSection, "LastSeen", DateTimeToStr(Now()));
    });
}

void TFormMain::NoteRecordJournalRow(int scheduleNo)
{
    Journal([scheduleNo](TIniFile& ini) { ini.WriteInteger(kSection, "FinishedScheduleNo", scheduleNo); });
}

void TFormMain::TouchRecordJournal()
{
    Journal([](TIniFile& ini) { ini.WriteString(kSection, "LastSeen", DateTimeToStr(Now())); });
}

void TFormMain::EndRecordJournal()
{
    if (FileExists(JournalFile())) DeleteFile(JournalFile());
}

void TFormMain::RecoverInterruptedRecording()
{
    if (!FileExists(JournalFile())) return;
    TRecordLogEntry entry;
    int scheduleNo = 0;
    {
        TIniFile ini(JournalFile());
        entry.FileName = ini.ReadString(kSection, "FileName", "");
        entry.FilePath = ini.ReadString(kSection, "FilePath", "");
        entry.Description = ini.ReadString(kSection, "Description", "");
        entry.BeginDateTime = ini.ReadString(kSection, "BeginDateTime", "");
        entry.ResolutionIndex = ini.ReadInteger(kSection, "ResolutionIndex", 0);
        entry.FinishDateTime = ini.ReadString(kSection, "LastSeen", "");
        scheduleNo = ini.ReadInteger(kSection, "FinishedScheduleNo", 0);
    }
    entry.Type = entry.State = 3;

    // The file as far as it got, ending when the program was last seen
    // recording; a file that never reached the disk has no row. The journal
    // is a file anyone may have written: what it names is taken only when
    // it is a recording as this program names them, in a storage folder,
    // since a logged file is one the storage rules delete.
    long long begin = 0, finish = 0;
    const bool beginOk = ParseLogDateTime(entry.BeginDateTime, begin);
    if (!ParseLogDateTime(entry.FinishDateTime, finish) || (beginOk && finish < begin))
        entry.FinishDateTime = entry.BeginDateTime;
    const std::string path = entry.FilePath + "\\" + entry.FileName;
    const bool recording = stored::IsRecordingName(entry.FileName, CameraNames) &&
                           FormProperties->IsStoredFile(entry.FilePath, entry.FileName, 3);
    if (!entry.FileName.empty() && !recording)
        ShowWarning("The recording journal names " + path + ", which is no recording of the storage folders; it "
                    "was dropped.");
    else if (!entry.FileName.empty() && beginOk && FileExists(path))
        AddLogEntry(entry);

    // A once row is marked finished as its recording starts; cut short, it
    // waits again, and starts anew if its window is still open.
    if (scheduleNo > 0) {
        TQuery* q = DataModuleMain->QuerySchedule;
        q->Close();
        q->SQL()->Clear();
        q->SQL()->Add("Update Schedule Set State = " + std::to_string(schedule::kStatePending) +
                      " Where ScheduleNo = " + std::to_string(scheduleNo) +
                      " And State = " + std::to_string(schedule::kStateFinished));
        q->ExecSQL();
        FormScheduleRec->LoadSchedule();
    }
    EndRecordJournal();
}
