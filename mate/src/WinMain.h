// CamWardMate's entry.
#pragma once

#include "FormMain.h"
#include "Globals.h"
#include "win32/types.h"

// The single-instance mutex.
inline constexpr const char* kInstanceMutexName = "CamWardMate";

int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);

// The process's date and time forms (2024-05-01, 13:05:09), also written
// to the user's regional settings, as CamWard does.
void SetFixedFormats();

// Deletes the main window with the application (the end of the process).
void DestroyForms();
