// The filter data read back from the registry (a filter's merit, pins and
// media types) on blobs of any content: decoding never reads outside the
// blob, and what it accepts encodes back to data that decodes the same.
//
// Seeds: the blobs the suite's filters register, written by
//   filter_data_fuzz_seeds seeds      (or any REG_BINARY "FilterData" value)
//   filter_data_fuzz -max_len=4096 corpus seeds
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dshow/filtermapper.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

bool Same(const dshow::RegFilterInfo& a, const dshow::RegFilterInfo& b)
{
    if (a.merit != b.merit || a.pins.size() != b.pins.size()) return false;
    for (size_t i = 0; i < a.pins.size(); ++i) {
        const dshow::RegFilterPin& p = a.pins[i];
        const dshow::RegFilterPin& q = b.pins[i];
        if (p.name != q.name || p.rendered != q.rendered || p.output != q.output || p.zero != q.zero ||
            p.many != q.many || p.connectsToFilter != q.connectsToFilter || p.connectsToPin != q.connectsToPin ||
            p.mediaTypes.size() != q.mediaTypes.size())
            return false;
        for (size_t t = 0; t < p.mediaTypes.size(); ++t)
            if (p.mediaTypes[t].majorType != q.mediaTypes[t].majorType ||
                p.mediaTypes[t].minorType != q.mediaTypes[t].minorType)
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the blob's size, so a read past it is caught.
    const std::vector<BYTE> blob(data, data + size);
    dshow::RegFilterInfo info;
    if (!dshow::DecodeFilterData(blob.data(), blob.size(), &info)) return 0;
    const std::vector<BYTE> again = dshow::EncodeFilterData(info);
    dshow::RegFilterInfo decoded;
    Check(dshow::DecodeFilterData(again.data(), again.size(), &decoded));
    Check(Same(info, decoded));
    return 0;
}
