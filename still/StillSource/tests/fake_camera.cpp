// The scripted camera library of the dialog's tests (see fake_camera.h).
#include "fake_camera.h"

using stillsource_test::FakeCameraScript;

namespace {

// Built on first use and kept as long as the library is loaded. The test, the create function and
// the camera objects all work on this one script.
FakeCameraScript& Script()
{
    static FakeCameraScript script;
    return script;
}

class ScriptedCamera final : public IKDDigitalCamera {
public:
    ScriptedCamera() { ++Script().made; }
    ~ScriptedCamera() override { ++Script().deleted; }

    HRESULT ClearFlash() override
    {
        Called("clear", -1);
        return Script().clearResult;
    }

    HRESULT GetPictureCount(int* count) override
    {
        Called("count", -1);
        // The call is already in the log here, so calls refused for a bad argument are recorded
        // too.
        if (count == nullptr) return E_POINTER;
        FakeCameraScript& s = Script();
        *count = SUCCEEDED(s.countResult) ? static_cast<int>(s.pictures.size()) : 0;
        return s.countResult;
    }

    HRESULT GetPictureParams(int index, PictureParams* params) override
    {
        Called("params", index);
        FakeCameraScript& s = Script();
        if (params == nullptr) return E_POINTER;
        // Indexes start at zero: with two pictures 0 and 1 pass, while 2 and -1 are refused.
        if (index < 0 || index >= static_cast<int>(s.pictures.size())) return E_INVALIDARG;
        const auto& p = s.pictures[static_cast<size_t>(index)];
        if (FAILED(p.paramsResult)) return p.paramsResult;
        *params = p.params;
        return S_OK;
    }

    HRESULT GetPicture(int index, BYTE* picture, int pictureSize, BYTE* sound, int soundSize) override
    {
        Called("picture", index);
        FakeCameraScript& s = Script();
        if (index < 0 || index >= static_cast<int>(s.pictures.size())) return E_INVALIDARG;
        const auto& p = s.pictures[static_cast<size_t>(index)];
        if (FAILED(p.pictureResult)) return p.pictureResult;
        // The real camera's rules for the buffers.
        if (picture == nullptr || pictureSize != static_cast<int>(p.params.bmiHeader.biSizeImage) ||
            pictureSize != static_cast<int>(p.pixels.size()))
            return E_INVALIDARG;
        // A null sound pointer asks for the picture alone, and soundSize is then not looked at.
        if (sound != nullptr && soundSize != p.params.audioBytes) return E_INVALIDARG;
        std::memcpy(picture, p.pixels.data(), p.pixels.size());
        if (sound != nullptr && !p.clip.empty()) std::memcpy(sound, p.clip.data(), p.clip.size());
        return S_OK;
    }

private:
    // Logs first, then runs the hook, so the hook finds its own call at the end of the list. The
    // callers read their results from the script afterwards, so what the hook changes there
    // already counts for the call in progress.
    static void Called(const std::string& call, int index)
    {
        FakeCameraScript& s = Script();
        s.calls.push_back(index < 0 ? call : call + " " + std::to_string(index));
        if (s.onCall) s.onCall(call, index);
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) FakeCameraScript* FakeCamera() { return &Script(); }

extern "C" __attribute__((visibility("default"))) HRESULT CreateDigitalCamera(IKDDigitalCamera** camera)
{
    if (camera == nullptr) return E_POINTER;
    *camera = nullptr;
    // The hook runs before createResult is read and may still set it. On failure the caller's
    // pointer stays null and no object is counted as made.
    if (Script().onCreate) Script().onCreate();
    if (FAILED(Script().createResult)) return Script().createResult;
    *camera = new ScriptedCamera;
    return S_OK;
}
