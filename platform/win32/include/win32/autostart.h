// What Windows starts at logon: the values of the Run keys
// (HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER
// "Software\Microsoft\Windows\CurrentVersion\Run"), each a command line.
// The registry calls keep one XDG autostart entry per value in the user's
// autostart folder, so the desktop session starts the program at logon on
// the same machine root. An entry's command line is the value split as
// Windows splits it, its program mapped like ShellExecute maps one ("X.exe"
// finds the program "X"), every argument quoted, run through `env` with
// CAMWARD_ROOT set; a path with blanks stays one argument and no shell ever
// reads it.
//
// Entries are files "camward-<root tag>-<machine|user>-<value>.desktop"; the
// tag keeps the entries of different machine roots apart. On a test machine
// (IsTestMachine) nothing is written unless the autostart folder lies inside
// the machine root: a test never touches the user's real autostart.
#pragma once

#include <filesystem>
#include <string_view>

#include "win32/types.h"

namespace win32 {

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path AutostartFolder();

// The entry of a Run value of HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER on this
// machine root, whether or not it exists.
std::filesystem::path AutostartEntryPath(HKEY hive, std::string_view valueName);

// Makes this root's entries match the Run keys. The registry calls do it
// after every change of a Run key; false when an entry could not be written
// or removed, or a value has a command that cannot be written as one.
bool SyncAutostart();

}  // namespace win32
