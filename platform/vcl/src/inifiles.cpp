/*
 * Gives typed access to one INI file whose path is settled once, in the constructor. No contents
 * are kept between calls: each read loads the file again, and each change goes through Update,
 * which throws when it cannot be written. The integer and boolean methods are built on ReadString
 * and WriteString. With no usable path, reads give their defaults and writes throw.
 */
#include "vcl/inifiles.h"

#include <optional>

#include "vcl/sysutils.h"
#include "win32/ini.h"

namespace fs = std::filesystem;

TIniFile::TIniFile(std::string_view fileName) : fileName_(fileName)
{
    std::optional<fs::path> path = win32::ProfilePath(fileName_.c_str());
    if (path) {
        // Found as Windows finds it: whatever the letter case of its name.
        fs::path found = vcl::HostPath(path->string());
        // When HostPath finds nothing, the profile path itself is kept, so path_ is not left empty
        // and a write still has a target.
        path_ = found.empty() ? *path : found;
    }
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    if (path_.empty()) return std::string(defaultValue);
    std::optional<std::string> value = win32::IniFile::Load(path_).Get(section, key);
    // A key that is present but empty gives an empty string here, not the default.
    return value ? *value : std::string(defaultValue);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const
{
    std::string text = ReadString(section, key, "");
    // A missing key and an empty value both end here with the default; text that is not a number
    // gets it from StrToIntDef below.
    if (text.empty()) return defaultValue;
    return StrToIntDef(text, defaultValue);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const
{
    // Any nonzero number counts as true, so 2 and -1 do as well as 1.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(std::string_view section) const
{
    return !path_.empty() && win32::IniFile::Load(path_).HasSection(section);
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const
{
    return !path_.empty() && win32::IniFile::Load(path_).Get(section, key).has_value();
}

void TIniFile::ReadSection(std::string_view section, TStrings& keys) const
{
    keys.BeginUpdate();
    // Cleared even without a path, so the caller never keeps names from an earlier read.
    keys.Clear();
    if (!path_.empty())
        for (const std::string& key : win32::IniFile::Load(path_).KeyNames(section)) keys.Add(key);
    keys.EndUpdate();
}

namespace {

void Update(const fs::path& path, const std::string& fileName, const std::function<void(win32::IniFile&)>& change)
{
    std::string error;
    if (path.empty() || !win32::IniFile::Update(path, change, &error))
        throw Exception("Unable to write to " + fileName + (error.empty() ? "" : ": " + error));
}

bool ValidName(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    // A line break would write keys of its own into the file.
    if (!ValidName(section) || !ValidName(key) || !ValidName(value) || key.find('=') != std::string_view::npos ||
        section.find(']') != std::string_view::npos)
        throw Exception("Unable to write to " + fileName_ + ": invalid name or value");
    Update(path_, fileName_, [&](win32::IniFile& ini) { ini.Set(section, key, value); });
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int value)
{
    WriteString(section, key, IntToStr(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value)
{
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key)
{
    Update(path_, fileName_, [&](win32::IniFile& ini) { ini.DeleteKey(section, key); });
}

void TIniFile::EraseSection(std::string_view section)
{
    Update(path_, fileName_, [&](win32::IniFile& ini) { ini.DeleteSection(section); });
}
