// Decode on frames of any content and length. Each frame sits in a heap
// block of exactly its size, so a read past its end is caught, and the
// results must keep to what each framing can return.
//
// Build with the fuzz configuration (clang, -DCAMWARD_FUZZ=ON), then:
//   bridge_codec_fuzz_seeds seeds && bridge_codec_fuzz -max_len=65536 corpus seeds
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bridgecodec/SequenceRealCoDec.h"
#include "codec_fuzz_input.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

void DecodeOne(CSequenceRealCoDec& decoder, const std::uint8_t* data, std::size_t length, int framing, int bands)
{
    std::unique_ptr<BYTE[]> frame(new BYTE[length]);
    if (length != 0) std::memcpy(frame.get(), data, length);
    const LONG result = decoder.Decode(frame.get(), static_cast<ULONG>(length));
    Check(result >= 0);
    if (framing == 1) {
        Check(result <= 1 + bands);
    } else {
        Check(result <= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < codecfuzz::kParameterBytes) return 0;
    const codecfuzz::Parameters p = codecfuzz::ReadParameters(data);
    data += codecfuzz::kParameterBytes;
    size -= codecfuzz::kParameterBytes;
    const std::size_t first = p.firstFrameLength < size ? p.firstFrameLength : size;

    static constexpr CodecFraming kFramings[3] = {CodecFraming::Plain, CodecFraming::Sync, CodecFraming::Flash};
    CSequenceRealCoDec decoder;
    Check(decoder.Init(static_cast<USHORT>(p.width), static_cast<USHORT>(p.height), 24,
                       static_cast<SHORT>(p.rowsPerBand), static_cast<SHORT>(p.keyRowInterval),
                       kFramings[p.framing]) == TRUE);
    const int bands = p.height / p.rowsPerBand;
    DecodeOne(decoder, data, first, p.framing, bands);
    DecodeOne(decoder, data + first, size - first, p.framing, bands);
    return 0;
}
