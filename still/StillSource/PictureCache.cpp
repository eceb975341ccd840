#include "PictureCache.h"

#include <cctype>

#include "win32/files.h"
#include "win32/strings.h"

std::string CachedPictureName(int n) { return std::to_string(n) + ".bmp"; }
std::string CachedSoundName(int n) { return std::to_string(n) + ".wav"; }

bool IsCacheFileName(const std::string& name)
{
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 10) return false;
    for (size_t i = 0; i < dot; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    if (name[0] == '0') return false;
    const std::string extension = name.substr(dot);
    return win32::EqualsNoCase(extension, ".bmp") || win32::EqualsNoCase(extension, ".wav");
}

int DeleteCachedFiles(const std::string& folder)
{
    // The folder is a setting and may be any folder: only the files the
    // cache itself writes go.
    int deleted = 0;
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((folder + "\\*.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        const std::string name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsCacheFileName(name)) continue;
        if (DeleteFileA((folder + "\\" + name).c_str())) ++deleted;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return deleted;
}
