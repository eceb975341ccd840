/*
 * Names the cache's files and decides which folder may be cleared of them. A folder gets its mark
 * in MakeCacheFolder when newly created, or in AdoptCacheFolder when it already exists.
 * DeleteCachedFiles relies on that mark and tests each name before deleting. Nothing is kept in
 * memory between calls: the folder's state is read from the disk each time.
 */
#include "PictureCache.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "BmpFiles.h"
#include "win32/files.h"
#include "win32/strings.h"

namespace {

constexpr const char* kMarkText = "Picture cache of the still camera source: its <n>.bmp and <n>.wav files are "
                                  "replaced at each download.\r\n";

bool IsFolder(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string MarkPath(const std::string& folder) { return folder + "\\" + kCacheMarkName; }

// Only the mark's presence counts, not its text; a folder of that name is no mark.
bool HasMark(const std::string& folder)
{
    const DWORD attributes = GetFileAttributesA(MarkPath(folder).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool WriteMark(const std::string& folder)
{
    std::FILE* mark = OpenWindowsFile(MarkPath(folder), "wb");
    if (mark == nullptr) return false;
    const size_t length = std::strlen(kMarkText);
    const bool whole = std::fwrite(kMarkText, 1, length, mark) == length;
    // fclose comes first so that the file is closed even after a short write; it also reports
    // buffered bytes that could not be written.
    return std::fclose(mark) == 0 && whole;
}

}  // namespace

std::string CachedPictureName(int n) { return std::to_string(n) + ".bmp"; }
std::string CachedSoundName(int n) { return std::to_string(n) + ".wav"; }

bool IsCacheFileName(const std::string& name)
{
    // The number ends at the first dot and has at most ten digits, enough for the largest 32-bit
    // int. "12.bmp" passes; "012.bmp" fails, and so does "1.bmp.bak", whose extension is taken as
    // ".bmp.bak".
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 10) return false;
    for (size_t i = 0; i < dot; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    if (name[0] == '0') return false;
    const std::string extension = name.substr(dot);
    return win32::EqualsNoCase(extension, ".bmp") || win32::EqualsNoCase(extension, ".wav");
}

bool IsDriveFolder(const std::string& folder)
{
    if (folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':')
        return folder[2] == '\\' || folder[2] == '/';
    // "C:pics", relative to the drive's current folder, gets here and fails; "\\server\share"
    // fails by its second backslash.
    return !folder.empty() && folder[0] == '\\' && (folder.size() == 1 || folder[1] != '\\');
}

bool MakeCacheFolder(const std::string& folder)
{
    if (!IsDriveFolder(folder)) return false;
    if (GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Marked as it is made: only a folder made here is ever cleared.
        if (CreateDirectoryA(folder.c_str(), nullptr)) WriteMark(folder);
    }
    // True doesn't promise a mark: a folder that was there before is left as it was.
    return IsFolder(folder);
}

bool AdoptCacheFolder(const std::string& folder)
{
    if (!IsDriveFolder(folder) || !IsFolder(folder)) return false;
    return HasMark(folder) || WriteMark(folder);
}

bool IsOwnCacheFolder(const std::string& folder)
{
    return IsDriveFolder(folder) && IsFolder(folder) && HasMark(folder);
}

int DeleteCachedFiles(const std::string& folder)
{
    // A folder the source did not make may hold anyone's files of these
    // names; even in its own, only the files the cache itself writes go.
    if (!IsOwnCacheFolder(folder)) return 0;
    int deleted = 0;
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((folder + "\\*.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        const std::string name = found.cFileName;
        // In a do-while, continue goes to the condition, so the search still moves on.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsCacheFileName(name)) continue;
        if (DeleteFileA((folder + "\\" + name).c_str())) ++deleted;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return deleted;
}
