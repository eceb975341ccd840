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
//   "/host/path"   -> kept when it lies inside the machine root or the
//                     running program's own folder (a program run from its
//                     build folder keeps its files there); any other gives
//                     nothing;
//   "dir\file"     -> kept relative, under the same condition for where it
//                     lands from the current folder;
// every '\' becomes '/'. UNC and device paths ("\\server\share", "\\?\...")
// and empty text give nothing: the stand-in has no network. So a name read
// from an ini file, the database or the registry never reaches the rest of
// the host, whatever it says.
std::optional<std::filesystem::path> MapPath(std::string_view windowsPath);

// Whether a host path (absolute, or relative to the current folder) lies,
// by its text with "." and ".." taken out, inside the machine root or the
// running program's folder: what MapPath lets through.
bool IsOwnHostPath(const std::filesystem::path& hostPath);

// The reverse for a host path under a drive folder ("C:\dir\file"); any
// other path is returned as it is.
std::string UnmapPath(const std::filesystem::path& hostPath);

}  // namespace win32
