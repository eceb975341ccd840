// SoundTune's identity, for the hosts that create it by class id.
#pragma once

#include "com/unknown.h"

// "Quentar Sound Tune Filter"
DEFINE_GUID(CLSID_SoundTune, 0xFCF7A11C, 0x152D, 0x4102, 0xBD, 0x5D, 0x65, 0x9E, 0xBA, 0xAD, 0x3A, 0x1A);
DEFINE_GUID(IID_ISoundTune, 0x7B5317F9, 0xF231, 0x4F65, 0xAF, 0xA3, 0x1A, 0xE0, 0x6D, 0x01, 0x1E, 0x8F);

// No methods of its own.
struct ISoundTune : IUnknown {
protected:
    ~ISoundTune() = default;
};
