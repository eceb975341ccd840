/*
 * Keeps aliases as sections of one INI file: changes go through IniFile::Update, and lookups read
 * the file afresh on each call, so nothing is cached here between a definition and its use.
 */
#include "bde/aliases.h"

#include <system_error>

#include "win32/ini.h"
#include "win32/paths.h"

namespace fs = std::filesystem;

namespace bde {

fs::path AliasesFile() { return win32::MachineRoot() / "database" / "aliases.ini"; }

bool DefineAlias(std::string_view name, std::string_view path, std::string* error)
{
    std::error_code ec;
    // The error code keeps a failure here from throwing; the caller's result comes from the update
    // below.
    fs::create_directories(AliasesFile().parent_path(), ec);
    // A bracket or line break would spoil the section header or the Path line, so "a]b" is refused
    // before the file is touched.
    if (name.empty() || name.find_first_of("[]\r\n") != std::string_view::npos ||
        path.find_first_of("\r\n") != std::string_view::npos) {
        if (error) *error = "invalid alias name or path";
        return false;
    }
    return win32::IniFile::Update(AliasesFile(), [&](win32::IniFile& ini) { ini.Set(name, "Path", path); }, error);
}

bool DeleteAlias(std::string_view name)
{
    return win32::IniFile::Update(AliasesFile(), [&](win32::IniFile& ini) { ini.DeleteSection(name); });
}

std::optional<fs::path> AliasPath(std::string_view name, std::string* why)
{
    bool exists = false;
    std::string error;
    std::optional<win32::IniFile> aliases = win32::IniFile::Read(AliasesFile(), &exists, &error);
    std::optional<std::string> path = aliases ? aliases->Get(name, "Path") : std::nullopt;
    std::optional<fs::path> mapped;
    // An empty Path counts as unusable and is never mapped.
    if (path && !path->empty()) mapped = win32::MapPath(*path);
    if (!mapped && why != nullptr) {
        // The order matters: a missing file also yields no path, so existence is tested before the
        // alias is called undefined.
        if (!aliases)
            *why = "the alias file " + error;
        else if (!exists)
            *why = "the alias file " + AliasesFile().string() + " does not exist";
        else if (!path)
            *why = "the alias file " + AliasesFile().string() + " does not define it (the file may be damaged)";
        else
            *why = "the alias file " + AliasesFile().string() + " gives it no usable path";
    }
    return mapped;
}

std::vector<std::string> AliasNames() { return win32::IniFile::Load(AliasesFile()).SectionNames(); }

}  // namespace bde
