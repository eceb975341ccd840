// What the storage rules may touch. The rows of the log, the journal of a
// recording and the folder list come from files anyone with the machine's
// files can edit, so a file is deleted (or taken into the log) only when it
// is one the program could have written: a plain name with the program's
// extension for its kind, right in one of the storage folders. The space
// safeguard also asks which file system a folder lies on, since only a
// deletion there gives it room.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

namespace stored {

// A folder's text as compared: separators alike, "." and ".." taken out
// (never above the drive or the root), no trailing separator, upper case.
std::string FolderKey(const std::string& folder);

// Whether two folder texts name the same folder by the rule above.
bool SameFolder(const std::string& a, const std::string& b);

// A name with no folder in it: not empty, no separator or drive colon, not
// "." or "..".
bool IsPlainName(const std::string& name);

// The extensions the program gives its files: ".avi" for a recording (type
// 3), ".bmp" or ".jpg" for a picture (type 1).
bool HasExtensionOf(const std::string& name, int type);

// A recording's name as the program makes it: [prefix_]camera_stamp.avi,
// the camera one of `cameraNames` and the stamp 14 digits.
bool IsRecordingName(const std::string& name, const std::vector<std::string>& cameraNames);

// Whether `name` in `folder` is a file of `type` the program could have
// written in one of `storageFolders`.
bool IsStoredFile(const std::string& folder, const std::string& name, int type,
                  const std::vector<std::string>& storageFolders);

// The serial number of the file system holding an existing folder; nothing
// when it cannot be told.
std::optional<DWORD> VolumeSerialOf(const std::string& folder);

}  // namespace stored
