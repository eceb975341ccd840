/*
 * Runs a single instance of the program, holding the mutex from before the configuration is read
 * until the message loop has ended.
 */
#include "WinMain.h"

#include "vcl/forms.h"
#include "win32/errors.h"
#include "win32/sync.h"
#include "win32/system.h"

void SetFixedFormats()
{
    FormatSettings.DateSeparator = '-';
    FormatSettings.ShortDateFormat = "YYYY-MM-DD";
    FormatSettings.TimeSeparator = ':';
    // Minutes follow hours: the same text as "HH:mm:ss".
    FormatSettings.LongTimeFormat = "HH:MM:SS";
    SetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_STIMEFORMAT, "HH:mm:ss");
    SetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SSHORTDATE, "yyyy-MM-dd");
}

void DestroyForms()
{
    // FormMain is cleared after the reset, which would otherwise leave it pointing at a deleted
    // window.
    vcl::ResetApplication();
    FormMain = nullptr;
}

int WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // 1.
    Application->Initialize();
    // 2. A second copy ends here, silently.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, kInstanceMutexName);
    if (mutex == nullptr) return 0;
    // An existing mutex still yields a valid handle, so only the error code, read before another
    // call can change it, reveals a second copy.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return 0;
    }
    try {
        // 3.
        SetFixedFormats();
        // 4.
        ExeDir = ExtractFilePath(Application->ExeName());
        ReadConfig();
        // 5.
        Application->Title = "Lantern Surveillance Mate";
        Application->CreateForm(FormMain);
        Application->Run();
    } catch (const std::exception& e) {
        // A failure is shown, then falls through to the mutex release and returns 0.
        Application->ShowException(e);
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}
