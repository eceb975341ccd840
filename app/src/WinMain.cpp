/*
 * Runs one instance of the program from start-up to the end of its message loop. WinMain shows the
 * cover form first, then sets formats, reads the configuration and makes the other forms, so a
 * failure in any of these steps reaches the same handler. DestroyForms is a separate call; WinMain
 * returns with the forms still standing.
 */
#include "WinMain.h"

#include "FormCover.h"
#include "SystemCalls.h"

void SetFixedFormats()
{
    FormatSettings.DateSeparator = '-';
    FormatSettings.ShortDateFormat = "YYYY-MM-DD";
    FormatSettings.TimeSeparator = ':';
    FormatSettings.LongTimeFormat = "HH:mm:ss";
    FormatSettings.ShortTimeFormat = "HH:mm:ss";
    SetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_STIMEFORMAT, "HH:mm:ss");
    // Windows date pictures are case-sensitive: MM is the month, mm would be minutes.
    SetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SSHORTDATE, "yyyy-MM-dd");
}

void DestroyForms()
{
    vcl::ResetApplication();
    FormMain = nullptr;
    FormQNControls = nullptr;
    FormProperties = nullptr;
    DataModuleMain = nullptr;
    FormRecDir = nullptr;
    FormScheduleRec = nullptr;
    RecordLog = nullptr;
    // Made with a null owner, so it needs its own delete; harmless when null.
    delete FormCover;
    FormCover = nullptr;
}

int WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // 1. The formats set below stay for the whole run.
    Application->UpdateFormatSettings = false;
    Application->Initialize();

    // 2. A second copy ends here, silently.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, kInstanceMutexName);
    // An existing mutex still yields a valid handle, so the error code decides; read it before
    // another call changes it.
    const bool created = mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    if (created) {
        try {
            // 3.
            FormCover = vcl::MakeForm<TFormCover>(nullptr);
            FormCover->Show();
            FormCover->BringToFront();
            // Paints now, as the message loop starts only at Run.
            FormCover->Update();
            // 4.
            SetFixedFormats();
            // 5.
            ExeDir = ExtractFilePath(Application->ExeName());
            // 6.
            ReadConfig();
            // 7.
            CreateForms();
            // 8.
            Application->Run();
        } catch (const std::exception& e) {
            // 9.
            Application->ShowException(e);
        }
    }
    // 10.
    if (mutex != nullptr) {
        // Only the creating instance owns the mutex; a second one just closes its handle.
        if (created) ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    return 0;
}
