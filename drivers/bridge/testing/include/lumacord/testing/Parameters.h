// Device parameter records for the bridge drivers' tests, laid out as the
// installer stores them: little-endian 32-bit fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumacord::testing {

inline void Put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A crossbar input: its connector type, then the front end's register write.
inline std::vector<std::uint8_t> Input(std::uint32_t type, const std::vector<std::uint8_t>& rest)
{
    std::vector<std::uint8_t> d(4 + rest.size());
    Put32(d, 0, type);
    for (std::size_t i = 0; i < rest.size(); ++i) d[4 + i] = rest[i];
    return d;
}

// An NTSC M tuner module at 0xC2 (standard mask 1): 55.25-801.25 MHz, IF
// 45.75 MHz, bands split at 160 and 454 MHz.
inline std::vector<std::uint8_t> NtscTunerSet()
{
    std::vector<std::uint8_t> d(35);
    d[0] = 0xC2;
    Put32(d, 1, 0x01);
    Put32(d, 5, 55250000);
    Put32(d, 9, 801250000);
    Put32(d, 13, 45750000);
    Put32(d, 17, 160000000);
    Put32(d, 21, 454000000);
    Put32(d, 25, 87500000);
    d[29] = 0xA0;
    d[30] = 0x90;
    d[31] = 0x30;
    d[32] = 0xA4;
    d[33] = 1;
    d[34] = 20;
    return d;
}

}  // namespace lumacord::testing
