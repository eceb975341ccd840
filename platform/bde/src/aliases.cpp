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
    fs::create_directories(AliasesFile().parent_path(), ec);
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

std::optional<fs::path> AliasPath(std::string_view name)
{
    std::optional<std::string> path = win32::IniFile::Load(AliasesFile()).Get(name, "Path");
    if (!path || path->empty()) return std::nullopt;
    return win32::MapPath(*path);
}

std::vector<std::string> AliasNames() { return win32::IniFile::Load(AliasesFile()).SectionNames(); }

}  // namespace bde
