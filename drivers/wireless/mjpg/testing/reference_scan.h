// The MJPG decoder's scan written the plain way, kept as the reference that
// the decoder's own scan must match byte for byte: the entropy-coded bytes
// taken out of the frame first (a stuffed 0x00 dropped, stopping at a marker
// or at the input's end), each code found by walking its table's code tree
// one bit at a time from the root, each block dequantised and transformed by
// the portable transform. Slow, and simple enough to read beside the rules.
#pragma once

#include "mjpg/jpeg_decoder.h"

namespace mjpg_reference {

// Decodes the scan of `state.Input` with the tables and geometry the state
// holds now (after its header), into planes laid out as the decoder's: luma
// rows of Width bytes, Cb and Cr rows of Width / 2, whole MCU rows. What a
// damaged frame leaves undecoded is left as it was. 1, or 0 for damaged
// data (a code no table holds, a magnitude category above 11, data that
// ends before the last block), as JpegDecodeScan answers.
int DecodeScan(const JpegDecoderState& state, BYTE* luma, BYTE* cb, BYTE* cr);

}  // namespace mjpg_reference
