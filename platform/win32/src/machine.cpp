/*
 * Reads and writes single values in the machine's ini file. No value is kept here between calls:
 * each read goes through IniFile::Load again, and a write goes through IniFile::Update.
 */
#include "machine.h"

#include <charconv>

#include "win32/ini.h"
#include "win32/paths.h"

namespace win32::detail {

std::optional<std::string> MachineSetting(std::string_view section, std::string_view key)
{
    return IniFile::Load(MachineSettingsPath()).Get(section, key);
}

std::int64_t MachineSettingInt(std::string_view section, std::string_view key, std::int64_t fallback)
{
    std::optional<std::string> text = MachineSetting(section, key);
    if (!text || text->empty()) return fallback;
    std::int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // The whole text must be a number: "12" gives 12, while "12px", " 12", "+12" or one too big
    // for 64 bits gives the fallback.
    if (ec != std::errc() || ptr != end) return fallback;
    return value;
}

bool SetMachineSetting(std::string_view section, std::string_view key, const std::optional<std::string>& value)
{
    return IniFile::Update(MachineSettingsPath(), [&](IniFile& ini) {
        if (value)
            ini.Set(section, key, *value);
        else
            ini.DeleteKey(section, key);
    });
}

}  // namespace win32::detail
