/*
 * Appends messages that pass a process-wide level mask to a text file. WriteLog tests the mask
 * first, then holds one mutex while it builds the line, appends it and checks the file's size. The
 * file is opened and closed for each line, so no handle stays open between calls. Wide text is
 * converted first and then takes the same path.
 */
#include "log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "win32/clock.h"
#include "win32/paths.h"
#include "win32/strings.h"
#include "win32/sync.h"

namespace {

std::atomic<DWORD> g_dwLogMask{0};

// Made on first use and kept for the process.
HANDLE LogMutex()
{
    static std::once_flag once;
    static HANDLE mutex = nullptr;
    std::call_once(once, [] { mutex = CreateMutexA(nullptr, FALSE, nullptr); });
    return mutex;
}

// Cuts UTF-8 text to at most `bytes` bytes without splitting a character.
void CutText(std::string& text, size_t bytes)
{
    if (text.size() <= bytes) return;
    // text[end] is the first byte to be dropped; while it is a continuation byte, the cut moves
    // back to the start of that character.
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

}  // namespace

void SetLogMask(DWORD mask) { g_dwLogMask = mask; }
DWORD GetLogMask() { return g_dwLogMask; }

void WriteLog(const char* logFile, DWORD level, const char* message, const char* sourceFile, int line)
{
    if ((level & g_dwLogMask) == 0) return;
    HANDLE mutex = LogMutex();
    if (mutex != nullptr) WaitForSingleObject(mutex, INFINITE);

    char head[512];
    std::snprintf(head, sizeof head, "%s %s %s %d \t", __DATE__, __TIME__, sourceFile != nullptr ? sourceFile : "",
                  line);
    std::string text = head;
    if (message != nullptr) text += message;
    // Leaves one byte for the line break: 1022 + 1 = 1023.
    CutText(text, kMaxLogLine - 1);
    text += '\n';

    std::optional<std::filesystem::path> path = logFile != nullptr ? win32::MapPath(logFile) : std::nullopt;
    if (path) {
        if (FILE* file = std::fopen(path->c_str(), "a+")) {
            std::fwrite(text.data(), 1, text.size(), file);
            // After an append the position is the file's size; a failed ftell gives -1 and empties
            // nothing.
            long position = std::ftell(file);
            std::fclose(file);
            if (position > kLogRollOver) {
                if (FILE* empty = std::fopen(path->c_str(), "w")) std::fclose(empty);
            }
        }
    }
    if (mutex != nullptr) ReleaseMutex(mutex);
}

void WriteLogWideText(DWORD level, const WCHAR* message, const char* sourceFile, int line)
{
    std::string ansi = message != nullptr ? win32::ToUtf8(message) : std::string();
    WriteLog(kLogFileName, level, ansi.c_str(), sourceFile, line);
}
