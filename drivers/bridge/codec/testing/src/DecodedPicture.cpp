/*
 * Copies the decoder's current planes row by row into a Picture, merging U and V into one chroma
 * plane.
 */
#include "bridgecodec/testing/DecodedPicture.h"

#include <cstring>

namespace codectest {

Picture DecodedPicture(const CSequenceRealCoDec& decoder)
{
    Geometry g{decoder.Width(), decoder.Height()};
    Picture p = Picture::Zero(g);
    const CodecPlaneSet& planes = decoder.DecodedPicture();
    for (int r = 0; r < g.height; ++r) {
        std::memcpy(p.Y(r), planes.Y[r], g.width);
        // Even rows take U, odd rows V.
        std::memcpy(p.C(r), (r % 2 == 0 ? planes.U : planes.V)[r], g.width / 2);
    }
    return p;
}

}  // namespace codectest
