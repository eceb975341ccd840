// Database aliases: a name that stands for one database file. The machine's
// aliases are kept in "<machine root>/database/aliases.ini", a section per
// alias with the key Path (a Windows path through the drive letters, or a
// host path). The set-up step defines them; programs only look them up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bde {

std::filesystem::path AliasesFile();

// Defines or redefines an alias; false when the file cannot be written.
bool DefineAlias(std::string_view name, std::string_view path, std::string* error = nullptr);
bool DeleteAlias(std::string_view name);
// The alias's database file as a host path; nothing when it is not defined,
// and then `why` names the alias file and says what is wrong with it
// (missing, unreadable, without that alias).
std::optional<std::filesystem::path> AliasPath(std::string_view name, std::string* why = nullptr);
std::vector<std::string> AliasNames();

}  // namespace bde
