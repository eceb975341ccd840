// StillSource installed on the test's machine root as a TWAIN source: the
// manager in C:\WINDOWS, the source in C:\WINDOWS\twain_32\StillSource with
// its StillCam.ini, its registry identity, and a picture cache in C:\cache
// that the tests fill with BMP files themselves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_camera.h"
#include "twain/testing/application.h"
#include "twain/twain.h"
#include "win32/bitmap.h"

namespace stillsource_test {

// A field of a packed TWAIN structure as a value: the test macros take
// their arguments by reference, which a packed field cannot give.
template <typename T>
T Value(T field)
{
    return field;
}

inline constexpr const char* kDialogCaption = "Lumacord Digital Camera";
inline constexpr const char* kProductName = "Lumacord Still Camera";

// A 24-bit picture as a cached file holds it: bottom-up rows of blue,
// green, red, width x 3 bytes each (no padding).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<BYTE> bgr;
    BYTE At(int x, int yFromTop, int channel) const
    {
        return bgr[(static_cast<size_t>(height - 1 - yFromTop) * width + x) * 3 + channel];
    }
};

// A picture whose every pixel differs from its neighbours, told apart by
// `seed`.
Picture MakePicture(int width, int height, int seed);
std::vector<BYTE> BmpBytes(const Picture& picture);
void WriteBytes(const std::filesystem::path& file, const std::vector<BYTE>& bytes);
// ImageMagick's reading of a BMP file as bottom-up BGR rows; empty when it
// cannot read it.
Picture ReadWithImageMagick(const std::filesystem::path& file);

class StillSourceTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // [StillCam] of StillCam.ini.
    void WriteSettings(int device, int pending);
    // The registry values of the source's key; an empty driver name leaves
    // DrvName out.
    void WriteIdentity(const std::string& driverName);
    // A picture file in the cache folder.
    Picture PutPicture(const std::string& name, int width, int height, int seed);
    // The cache folder C:\cache empty, made (and marked) as the source makes
    // its own.
    void ResetCache();

    std::filesystem::path sourceFolder_;
    std::filesystem::path cache_;  // C:\cache
};

// C:\WINDOWS\system32\FlashCamLink.dll, where the camera dialog finds its
// camera library: a link to the built library `builtName` (the real
// "libFlashCamLink.so", or the tests' scripted "stillsource_fake_camera.so").
void InstallCameraLibrary(const std::string& builtName);

// The scripted camera library, installed and loaded by the test, with its
// script back at the start.
class FakeCameraLibrary {
public:
    FakeCameraLibrary();
    ~FakeCameraLibrary();
    FakeCameraLibrary(const FakeCameraLibrary&) = delete;
    FakeCameraLibrary& operator=(const FakeCameraLibrary&) = delete;

    FakeCameraScript& operator*() { return *script_; }
    FakeCameraScript* operator->() { return script_; }

private:
    HMODULE module_ = nullptr;
    FakeCameraScript* script_ = nullptr;
};

// The source loaded by the test itself, called at DS_Entry without the
// manager: every state can be reached and looked at.
class DirectSource {
public:
    DirectSource();
    ~DirectSource();
    DirectSource(const DirectSource&) = delete;
    DirectSource& operator=(const DirectSource&) = delete;

    TW_UINT16 Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 Condition();
    // 300 .. 700, told from which harmless triplets the source takes.
    int ObservedState();
    // From a fresh load to `state`; 600 and 700 need two pictures in the
    // cache.
    void GoTo(int state);
    // Back to 300 by disabling and closing.
    void Close();
    // Posts a command to the source's dialog and passes every waiting
    // message through MSG_PROCESSEVENT.
    void Press(int id);
    void Pump();
    HWND Dialog() const;
    TW_IDENTITY& Application() { return app_; }
    HWND Window() const { return window_; }

private:
    HMODULE module_ = nullptr;
    DSENTRYPROC entry_ = nullptr;
    TW_IDENTITY app_{};
    HWND window_ = nullptr;
};

}  // namespace stillsource_test
