// Media types for tests: video with a VideoInfo(2) block, PCM audio.
#pragma once

#include <cstring>

#include "dshow/mediatype.h"

namespace dshow::testing {

// A video type with a VIDEOINFOHEADER (or VIDEOINFOHEADER2) block; the
// image size follows the subtype's bits per pixel.
inline CMediaType VideoType(const GUID& subtype, LONG width, LONG height, WORD bits, bool info2 = false)
{
    // biSize, biPlanes and biBitCount are set by hand because the block starts zeroed; the fields
    // left at 0 are read as not given.
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    BITMAPINFOHEADER bih{};
    bih.biSize = sizeof bih;
    bih.biWidth = width;
    bih.biHeight = height;
    bih.biPlanes = 1;
    bih.biBitCount = bits;
    // For a subtype made from a FOURCC, Data1 is that FOURCC, which is what biCompression holds
    // for such formats.
    bih.biCompression = subtype == MEDIASUBTYPE_RGB24 ? BI_RGB : subtype.Data1;
    // A negative height marks a top-down image; the size needs the plain row count.
    DWORD rows = static_cast<DWORD>(height < 0 ? -height : height);
    // Other subtypes count as packed. Multiplying before dividing keeps 12-bit formats exact: 16 x
    // 8 at 12 bits is 1536 / 8 = 192 bytes.
    bih.biSizeImage = subtype == MEDIASUBTYPE_RGB24 ? static_cast<DWORD>(DibImageBytes(static_cast<DWORD>(width), rows, bits))
                                                    : static_cast<DWORD>(width) * rows * bits / 8;
    if (info2) {
        VIDEOINFOHEADER2 vih{};
        // In units of 100 ns: 40 ms a frame, 25 frames per second.
        vih.AvgTimePerFrame = 400000;
        vih.bmiHeader = bih;
        mt.SetFormatType(&FORMAT_VideoInfo2);
        mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
    } else {
        VIDEOINFOHEADER vih{};
        vih.AvgTimePerFrame = 400000;
        vih.bmiHeader = bih;
        mt.SetFormatType(&FORMAT_VideoInfo);
        mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
    }
    mt.SetSampleSize(bih.biSizeImage);
    return mt;
}

// The defaults give blocks of 2 * 16 / 8 = 4 bytes and 44100 * 4 = 176400 bytes per second.
inline CMediaType PcmType(WORD channels = 2, DWORD rate = 44100, WORD bits = 16)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = rate;
    wfx.wBitsPerSample = bits;
    wfx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof wfx);
    // A tenth of a second, 17640 bytes with the defaults; a CTestSource without a bufferSize of
    // its own asks for buffers at least this large.
    mt.SetSampleSize(wfx.nAvgBytesPerSec / 10);
    return mt;
}

}  // namespace dshow::testing
