// The machine root and drive letters. Everything a Windows machine keeps
// system-wide lives under one folder, `$CAMWARD_ROOT` (default
// ~/.local/share/camward-suite); drive X: is the folder `<root>/drive_x`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace win32 {

// The machine root, created on first use.
std::filesystem::path MachineRoot();

// Whether the machine root was made for tests: CAMWARD_TEST_ROOT is set
// (every test's main sets it) or the root carries the mark "test-machine"
// (the test main leaves it there, so a program a test starts with another
// environment still knows). Destructive services (power) stay fakes on it.
bool IsTestMachine();

// The stand-in's description of the machine (screen, task bar, Windows
// version, drives): `<root>/machine.ini`.
std::filesystem::path MachineSettingsPath();

// `<root>/drive_<letter>` in lower case (not created).
std::filesystem::path DriveFolder(char letter);

// A Windows path as a host path:
//   "C:\dir\file"  -> <root>/drive_c/dir/file ("." dropped, ".." never climbs
//                     above the drive, as on Windows);
//   "\dir\file"    -> the same on drive C: (the current drive);
//   "/host/path"   -> kept: it is already a host path (the programs' own
//                     folder is one);
//   "dir\file"     -> kept relative;
// every '\' becomes '/'. UNC and device paths ("\\server\share", "\\?\...")
// and empty text give nothing: the stand-in has no network.
std::optional<std::filesystem::path> MapPath(std::string_view windowsPath);

// The reverse for a host path under a drive folder ("C:\dir\file"); any
// other path is returned as it is.
std::string UnmapPath(const std::filesystem::path& hostPath);

}  // namespace win32
