// Small registry helpers over the win32 registry (UTF-8 string values).
#pragma once

#include <string>

#include "win32/registry.h"

namespace com::detail {

// The REG_SZ (or REG_EXPAND_SZ) value `valueName` ("" = default) of root\path.
bool ReadString(HKEY root, const std::string& path, const std::string& valueName, std::string* text);
// Creates the key as needed and sets the value; a registry error code.
LONG WriteString(HKEY root, const std::string& path, const std::string& valueName, const std::string& text);
// ERROR_SUCCESS, or ERROR_FILE_NOT_FOUND when the key or value is missing.
LONG DeleteValue(HKEY root, const std::string& path, const std::string& valueName);
bool KeyExists(HKEY root, const std::string& path);
// Deletes the key when it has neither values nor subkeys.
LONG DeleteKeyIfEmpty(HKEY root, const std::string& path);

}  // namespace com::detail
