// FlowTune's identity, for the hosts that find it by its friendly name or
// create it by class id.
#pragma once

#include "com/unknown.h"

inline constexpr const char16_t* kFlowTuneName = u"Quentar Flow Tune Filter";

DEFINE_GUID(CLSID_FlowTune, 0xFE39E797, 0x6E25, 0x4633, 0x93, 0x5C, 0x17, 0x1A, 0x88, 0x41, 0xF4, 0xEF);
DEFINE_GUID(IID_IFlowTune, 0x4A9D95B6, 0xE4BB, 0x464B, 0xA8, 0x6B, 0x13, 0x7B, 0xA4, 0x7F, 0xDC, 0xC5);

// No methods of its own.
struct IFlowTune : IUnknown {
protected:
    ~IFlowTune() = default;
};
