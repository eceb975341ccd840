// The preview graph: the engine's defaults, building the graph, attaching
// the video window.
#include "AuxFunc.h"
#include "win32/window.h"

void ResetEngineDefaults(HWND ownerWindow, LONG* lRetCode)
{
    EngineState& e = g_Engine;
    e.hOwnerWnd = ownerWindow;
    e.lCapWidth = 352;
    e.lCapHeight = 288;
    e.lMediaType = 1;
    e.lRecShowWidth = 352;
    e.lRecShowHeight = 288;
    e.lIFrameInterval = 300;
    e.lCompressQuality = 2000;
    e.lRecFrameRate = 25;
    e.lSampleRate = 44100;
    e.lChannels = 2;
    e.lAudioBitRate = 128;
    e.fDropExtraAudio = 1;
    e.fRecOverlayText = 1;
    e.fAudioEnabled = 1;
    e.lVolume = 0;
    e.fOsdEnabled = 1;
    e.fPlayMode = 0;
    e.rcOsd[0] = {0.65f, 0.01f, 0.98f, 0.18f};
    e.rcOsd[1] = {0.02f, 0.01f, 0.2f, 0.18f};
    StoreVideoDeviceName(u"Default USB Camera");
    StoreAudioDeviceName(u"Default USB Microphone");
    StoreVideoEncoderName(u"");
    StoreAudioEncoderName(u"");
    e.hNotifyWnd = nullptr;
    *lRetCode = 1;
}

void InitPreview(LONG* lRetCode)
{
    // Not built yet: no preview graph is made, which answers failure.
    *lRetCode = -1;
}

void AttachVideoWindow(HWND window, LONG* lRetCode)
{
    *lRetCode = 1;
    if (window == nullptr) {
        *lRetCode = -1;
        return;
    }
    EngineState& e = g_Engine;
    e.hOwnerWnd = window;
    RECT client{};
    GetClientRect(window, &client);
    if (e.pMediaEvent != nullptr) e.pMediaEvent->SetNotifyWindow(0, 0, 0);
    // Not built yet: placing a playback or capture video window and running
    // the graph answer failure, as a missing graph does.
    *lRetCode = -1;
}
