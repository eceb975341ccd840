#include "StoredFiles.h"

#include <algorithm>
#include <cctype>

namespace stored {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string Upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool EndsWithNoCase(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && Upper(text.substr(text.size() - end.size())) == Upper(end);
}

}  // namespace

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
    if (at < folder.size() && IsSeparator(folder[at])) start += '\\';
    std::vector<std::string> parts;
    std::string part;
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

bool IsStoredFile(const std::string& folder, const std::string& name, int type,
                  const std::vector<std::string>& storageFolders)
{
    if (!IsPlainName(name) || !HasExtensionOf(name, type)) return false;
    return std::any_of(storageFolders.begin(), storageFolders.end(),
                       [&](const std::string& storage) { return SameFolder(storage, folder); });
}

}  // namespace stored
