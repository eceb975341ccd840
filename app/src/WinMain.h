// CamWard's entry and the making of its forms.
#pragma once

#include "DataModuleMain.h"
#include "FormMain.h"
#include "FormProperties.h"
#include "FormQNControls.h"
#include "FormRecDir.h"
#include "FormScheduleRec.h"
#include "Globals.h"
#include "RecordLog.h"
#include "win32/types.h"

// The single-instance mutex.
inline constexpr const char* kInstanceMutexName = "Lantern Surveillance - Quentar Corporation";

int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);

// The process's date and time forms (2024-05-01, 13:05:09), also written
// to the user's regional settings.
void SetFixedFormats();

// The seven forms, in the order each may use those made before it; the
// first is the main window. `Host` is the capture-control host's class.
template <typename Host = TFormQNControls>
void CreateForms()
{
    Application->CreateForm(FormMain);
    Host* host = nullptr;
    Application->CreateForm(host);
    FormQNControls = host;
    Application->CreateForm(FormProperties);
    Application->CreateForm(DataModuleMain);
    Application->CreateForm(FormRecDir);
    Application->CreateForm(FormScheduleRec);
    Application->CreateForm(RecordLog);
}

// Deletes the forms with the application (the end of the process).
void DestroyForms();
