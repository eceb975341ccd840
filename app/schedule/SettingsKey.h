// Where CamWard keeps its settings (under HKEY_LOCAL_MACHINE): its own
// windows write them, and CamWardMate reads the compression choices its
// schedule editor offers from there too.
#pragma once

inline constexpr const char* kSettingsKey = "\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0";
