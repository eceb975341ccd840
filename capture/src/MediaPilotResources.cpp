/*
 * Maps string ids to fixed text with a switch; an unknown id gives an empty string.
 */
#include "MediaPilotResources.h"

namespace mediapilot {

std::string LoadText(UINT id)
{
    switch (id) {
    case kIdsMediaPilot: return "MediaPilot Control";
    case kIdsMediaPilotPpg: return "MediaPilot Property Page";
    case kIdsPropPageCaption: return "General";
    default: return {};
    }
}

}  // namespace mediapilot
