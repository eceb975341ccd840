// The stand-in's description of the machine, in <root>/machine.ini: screen
// and task bar, Windows version, drive kinds and faked free space. Every
// process on the root reads the same file, so a test (or the user) sets a
// value once for the programs it starts. A missing file or key means the
// built-in default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace win32::detail {

std::optional<std::string> MachineSetting(std::string_view section, std::string_view key);
// The value as a number; `fallback` when missing or not a number.
std::int64_t MachineSettingInt(std::string_view section, std::string_view key, std::int64_t fallback);
// An empty optional removes the key. False when the file cannot be written.
bool SetMachineSetting(std::string_view section, std::string_view key, const std::optional<std::string>& value);

}  // namespace win32::detail
