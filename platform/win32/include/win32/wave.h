// The wave format record (18 bytes, packed), shared by media types in user
// mode and audio formats in kernel streaming.
#pragma once

#include "win32/types.h"

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
inline constexpr WORD WAVE_FORMAT_PCM = 1;
