// The decoder's current picture in the layout the bridge's encoder writes
// (devices/lumacord_encoder.h), for the tests that hold the one to the
// other.
#pragma once

#include "bridgecodec/SequenceRealCoDec.h"
#include "devices/lumacord_encoder.h"

namespace codectest {

Picture DecodedPicture(const CSequenceRealCoDec& decoder);

}  // namespace codectest
