/*
 * Decides from text alone whether a folder and file name fit what the program writes, and reads a
 * volume's serial number. IsStoredFile joins the parts: a plain name, the extension of its type,
 * and a folder whose FolderKey equals that of a storage folder. IsRecordingName is the stricter
 * test of a name's inner form.
 */
#include "StoredFiles.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "win32/files.h"

namespace stored {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string Upper(std::string text)
{
    // toupper is undefined for negative values, which a plain char above 127 can have, hence the
    // unsigned step.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool EndsWithNoCase(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && Upper(text.substr(text.size() - end.size())) == Upper(end);
}

}  // namespace

// Works on the text without asking the disk: "c:/Rec/./x/../Day/" becomes "C:\REC\DAY".
std::string FolderKey(const std::string& folder)
{
    // The start that ".." never climbs over: a drive ("C:"), or the root
    // of a path that begins with a separator.
    std::string start;
    size_t at = 0;
    if (folder.size() >= 2 && folder[1] == ':') {
        start = folder.substr(0, 2);
        at = 2;
    }
    // Keeps "C:\Rec" apart from "C:Rec", which is relative to the drive's current folder.
    if (at < folder.size() && IsSeparator(folder[at])) start += '\\';
    std::vector<std::string> parts;
    std::string part;
    // Runs one step past the end, so the last part is stored even without a trailing separator.
    for (size_t i = at; i <= folder.size(); ++i) {
        if (i < folder.size() && !IsSeparator(folder[i])) {
            part += folder[i];
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    std::string key = start;
    for (size_t i = 0; i < parts.size(); ++i) key += (i == 0 ? "" : "\\") + parts[i];
    return Upper(key);
}

// An empty `a` matches nothing, so a blank storage folder never admits a file.
bool SameFolder(const std::string& a, const std::string& b) { return !a.empty() && FolderKey(a) == FolderKey(b); }

bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           std::none_of(name.begin(), name.end(), [](char c) { return IsSeparator(c) || c == ':'; });
}

bool HasExtensionOf(const std::string& name, int type)
{
    if (type == 3) return EndsWithNoCase(name, ".avi");
    if (type == 1) return EndsWithNoCase(name, ".bmp") || EndsWithNoCase(name, ".jpg");
    return false;
}

bool IsRecordingName(const std::string& name, const std::vector<std::string>& cameraNames)
{
    constexpr size_t kStamp = 14;
    const std::string extension = ".avi";
    // The shortest name is 20 characters: one for the head, '_', 14 digits and ".avi". This also
    // keeps `stampAt - 1` from going below zero.
    if (!IsPlainName(name) || name.size() < kStamp + extension.size() + 2 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    // For "Camera1_20240501130509.avi", 26 long, the stamp starts at 8 and the head is "Camera1".
    const size_t stampAt = name.size() - extension.size() - kStamp;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stampAt), name.end() - static_cast<std::ptrdiff_t>(extension.size()),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        name[stampAt - 1] != '_')
        return false;
    const std::string head = name.substr(0, stampAt - 1);
    for (const std::string& camera : cameraNames) {
        if (head == camera) return true;
        // "Gate_Camera1" passes, while "GateCamera1" lacks the underscore and "_Camera1" has an
        // empty prefix.
        if (head.size() > camera.size() + 1 && head.compare(head.size() - camera.size(), camera.size(), camera) == 0 &&
            head[head.size() - camera.size() - 1] == '_')
            return true;
    }
    return false;
}

bool IsStoredFile(const std::string& folder, const std::string& name, int type,
                  const std::vector<std::string>& storageFolders)
{
    if (!IsPlainName(name) || !HasExtensionOf(name, type)) return false;
    return std::any_of(storageFolders.begin(), storageFolders.end(),
                       [&](const std::string& storage) { return SameFolder(storage, folder); });
}

// Asks for the volume's mount point first, so a folder on a volume mounted inside another gets the
// right serial.
std::optional<DWORD> VolumeSerialOf(const std::string& folder)
{
    char volume[MAX_PATH + 1] = {};
    DWORD serial = 0;
    if (folder.empty() || !GetVolumePathNameA(folder.c_str(), volume, sizeof volume) ||
        !GetVolumeInformationA(volume, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return std::nullopt;
    return serial;
}

}  // namespace stored
