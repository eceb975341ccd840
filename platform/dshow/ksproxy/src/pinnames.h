// A stream's pin name, as the proxy's pins and the device's registration
// give it.
#pragma once

#include <string>

#include "kernel/ks.h"
#include "kernel/stream_class.h"

namespace dshow::ks {

inline std::u16string PinName(const HW_STREAM_INFORMATION& info, ULONG stream)
{
    if (info.Name != nullptr) {
        if (*info.Name == PINNAME_VIDEO_CAPTURE) return u"Capture";
        if (*info.Name == PINNAME_VIDEO_PREVIEW) return u"Preview";
        if (*info.Name == PINNAME_VIDEO_STILL) return u"Still";
    }
    std::u16string name = u"Pin ";
    for (char c : std::to_string(stream)) name += static_cast<char16_t>(c);
    return name;
}

}  // namespace dshow::ks
