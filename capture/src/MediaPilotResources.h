// MediaPilot's resources: its strings and the property page's dialog.
#pragma once

#include <string>

#include "win32/types.h"

namespace mediapilot {

// String table.
inline constexpr UINT kIdsMediaPilot = 1;         // "MediaPilot Control", the control's type name
inline constexpr UINT kIdsMediaPilotPpg = 2;      // "MediaPilot Property Page", the page's type name
inline constexpr UINT kIdsPropPageCaption = 200;  // "General", the page's caption

// The text of a string resource; "" for an id the table lacks.
std::string LoadText(UINT id);

// The control's miscellaneous status: set-client-site-first, invisible at
// run time, activate when visible, inside-out, cannot link inside, recompose
// on resize.
inline constexpr DWORD kMiscStatus = 0x20591;
// The version the property exchange records: 1.0 (major in the high word).
inline constexpr LONG kControlVersion = 0x00010000;

// Dialog 200, the property page: no controls; 250 x 62 dialog units, in
// pixels at the dialog font's base units of 6 x 13.
inline constexpr UINT kIddPropPage = 200;
inline constexpr SIZE kPropPageDialogSize{250 * 6 / 4, (62 * 13 + 4) / 8};

}  // namespace mediapilot
