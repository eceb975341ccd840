// Small registry helpers over the win32 registry (UTF-8 string values).
#pragma once

#include <string>

#include "win32/registry.h"

namespace com::detail {

// The REG_SZ (or REG_EXPAND_SZ) value `valueName` ("" = default) of
// root\path: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when the key or such a
// value is missing, else the registry's error (a damaged store, no memory).
LONG ReadStringValue(HKEY root, const std::string& path, const std::string& valueName, std::string* text);
// The same, true only when read: for lookups where a failure reads as absence.
bool ReadString(HKEY root, const std::string& path, const std::string& valueName, std::string* text);
// Creates the key as needed and sets the value; a registry error code.
LONG WriteString(HKEY root, const std::string& path, const std::string& valueName, const std::string& text);
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when the key or value is missing, or
// the registry's error.
LONG DeleteValue(HKEY root, const std::string& path, const std::string& valueName);
bool KeyExists(HKEY root, const std::string& path);
// Deletes the key when it has neither values nor subkeys: ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND when it is missing, ERROR_DIR_NOT_EMPTY, or the
// registry's error.
LONG DeleteKeyIfEmpty(HKEY root, const std::string& path);

}  // namespace com::detail
