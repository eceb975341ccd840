// Writes seeds for filter_data_fuzz: the filter data of a few filters of
// different shapes, as the registration writes it.
//   filter_data_fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "dshow/filtermapper.h"

// Fills three filter descriptions, encodes each with EncodeFilterData and saves the bytes to a
// file of its own. They go from no pins, through an input and output pair with media types, to a
// single pin with flags and a connection but no types. The latter two start as copies of the
// first, so all three carry the same merit.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: filter_data_fuzz_seeds <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const GUID video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    const GUID yuy2 = {0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    dshow::RegFilterInfo none;
    none.merit = 0x200000;
    dshow::RegFilterInfo transform = none;
    dshow::RegFilterPin in;
    in.name = u"Input";
    in.mediaTypes = {{video, yuy2}, {video, GUID_NULL}};
    // Copied once the media types are set, so both pins list the same two; only name and direction
    // differ.
    dshow::RegFilterPin out = in;
    out.name = u"Output";
    out.output = true;
    transform.pins = {in, out};
    dshow::RegFilterInfo renderer = none;
    dshow::RegFilterPin rendered;
    rendered.name = u"In";
    rendered.rendered = true;
    rendered.zero = true;
    rendered.many = true;
    // Here the GUID merely fills the filter field with a non-zero value; it is not used as a media
    // type.
    rendered.connectsToFilter = yuy2;
    rendered.connectsToPin = u"Out";
    renderer.pins = {rendered};
    int n = 0;
    for (const dshow::RegFilterInfo* info : {&none, &transform, &renderer}) {
        const std::vector<BYTE> bytes = dshow::EncodeFilterData(*info);
        std::ofstream(folder / ("filter-" + std::to_string(++n) + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
