// A camera library for the camera dialog's tests, installed in place of
// FlashCamLink: its CreateDigitalCamera makes camera objects that answer
// from a script the test writes, and it writes down what they were asked.
// The test loads the same library and reaches the script through the
// library's FakeCamera().
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FlashCamLink/KDDigitalCamera.h"

namespace stillsource_test {

struct FakePicture {
    PictureParams params{};
    std::vector<BYTE> pixels;  // biSizeImage bytes, bottom-up blue, green, red
    std::vector<BYTE> clip;    // audioBytes bytes
    HRESULT paramsResult = S_OK;
    HRESULT pictureResult = S_OK;
};

struct FakeCameraScript {
    HRESULT createResult = S_OK;
    HRESULT countResult = S_OK;
    std::vector<FakePicture> pictures;
    HRESULT clearResult = S_OK;
    // Runs at the start of every call of a camera object, with the call's
    // name ("count", "params", "picture", "clear") and its index (-1 for
    // none), before the call answers: a test does there what happens while
    // the camera works.
    std::function<void(const std::string& call, int index)> onCall;
    // Runs as CreateDigitalCamera starts (a library that fails its own way).
    std::function<void()> onCreate;

    // What happened: "count", "params 1", "picture 1", "clear", in order.
    std::vector<std::string> calls;
    int made = 0;
    int deleted = 0;

    // Back to a camera without pictures that answers everything.
    void Reset() { *this = FakeCameraScript{}; }
    int Live() const { return made - deleted; }
};

using FakeCameraProc = FakeCameraScript* (*)();

// A picture as the camera hands it out: `width` x `height`, every pixel
// told apart from its neighbours and from other seeds, with a mu-law clip of
// `clipBytes` (none for 0).
inline FakePicture MakeFakePicture(int width, int height, int seed, size_t clipBytes)
{
    FakePicture p;
    BITMAPINFOHEADER& h = p.params.bmiHeader;
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(width * height * 3);
    p.params.audioBytes = static_cast<LONG>(clipBytes);
    p.params.waveFormat = {kWaveFormatMuLaw, 1, 8000, 8000, 1, 8};
    p.pixels.resize(h.biSizeImage);
    for (size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = static_cast<BYTE>((i * 7 + i / (static_cast<size_t>(width) * 3) * 13 + seed * 71) & 0xFF);
    p.clip.resize(clipBytes);
    for (size_t i = 0; i < clipBytes; ++i) p.clip[i] = static_cast<BYTE>((i * 31 + seed) & 0xFF);
    return p;
}

}  // namespace stillsource_test
