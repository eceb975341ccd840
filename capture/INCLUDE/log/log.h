// The failure log C:\dslog.log: one line per message whose level is in the
// log mask, each line headed by the build date and time and the logging
// statement's source file and line ("%s %s %s %d \t"), the message itself
// written as it is (never read as a format), at most kMaxLogLine bytes with
// its line break. The file is emptied once it has grown past 1 MiB. One
// process-wide lock keeps lines whole when threads log at once. The log
// never reports its own failures: a file that cannot be opened is passed by.
#pragma once

#include "win32/types.h"

inline constexpr DWORD LOG_LEVEL_ERROR = 1;   // failures
inline constexpr DWORD LOG_LEVEL_DETAIL = 2;  // diagnostics (the chosen compressors' names)

inline constexpr const char* kLogFileName = "C:\\dslog.log";
inline constexpr size_t kMaxLogLine = 1023;     // bytes, the line break included
inline constexpr long kLogRollOver = 0x100000;  // emptied once past this

// The mask is 0 until a control is made, which sets it to LOG_LEVEL_ERROR.
void SetLogMask(DWORD mask);
DWORD GetLogMask();

void WriteLog(const char* logFile, DWORD level, const char* message, const char* sourceFile, int line);

// A wide text (a device's or compressor's friendly name) in the ANSI code
// page.
void WriteLogWideText(DWORD level, const WCHAR* message, const char* sourceFile, int line);

// Every line names the statement that logs it: the file and line are taken
// where the macro is written.
#define LOG_FAILURE(message) WriteLog(kLogFileName, LOG_LEVEL_ERROR, (message), __FILE__, __LINE__)
#define LOG_DETAIL(message) WriteLog(kLogFileName, LOG_LEVEL_DETAIL, (message), __FILE__, __LINE__)
#define LOG_WIDE_TEXT(level, message) WriteLogWideText((level), (message), __FILE__, __LINE__)
