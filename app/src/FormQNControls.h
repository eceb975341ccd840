// The capture-control host: a form that is never shown and holds the two
// controls of the program for its whole run, the capture control and the
// camera switch (QNIOControl, CamSwitch). The rest of CamWard reaches video
// only through the operations below; each returns at once, with the result
// given, while CaptureEnabled is false.
//
// The capture control is not hosted yet: the host then behaves as when the
// capture device cannot be found - the preview start reports "Failed in
// enumerating video device." and switches capture off for the run, and the
// stamp operations answer with a negative code.
//
// The operations are virtual so that the main window's tests can stand in
// for the host.
#pragma once

#include <string>

#include "qnio/QNIOControl.h"
#include "vcl/vcl.h"

class TFormQNControls : public TForm {
public:
    explicit TFormQNControls(TComponent* owner);
    ~TFormQNControls() override;

    TQNIOControl* CamSwitch;
    TComboBox* ComboBoxVideoDevice;
    TComboBox* ComboBoxAudioDevice;
    TComboBox* ComboBoxVideoEncoder;
    TComboBox* ComboBoxAudioEncoder;

    LONG Status = 0;
    HWND VideoWindow = nullptr;
    bool OverlayOnCapture = true;
    // The capture control may be called.
    bool CaptureEnabled = false;
    // The preview start has been done (or given up for good).
    bool Started = false;

    // Once per run: picks the devices, builds and shows the preview in
    // `videoWindow`.
    virtual void StartPreview(HWND videoWindow);
    // At exit: releases the capture control's graphs.
    virtual void ShutDownCapture();
    // Audio on (not muted) or off; false when the capture control refused.
    virtual bool SetAudioEnabled(bool muted);
    // Recording mix level 0.0 .. 1.0.
    virtual void SetVolume(double level);
    // A still of the current camera into ExeDir + CameraNames[index] + ".bmp".
    virtual void GrabThumbnail(int cameraIndex);
    // The video's size in the video window.
    virtual void SetDisplaySize(int width, int height);
    // A text stamp: its id, or a negative code.
    virtual int AddTextOverlay(const std::string& text, int x, int y, bool hidden);
    virtual int SetOverlayText(int id, const std::string& text);
    virtual int ShowOverlay(int id);
    virtual int HideOverlay(int id);
    // Shows or hides the three stamps; the date stamp gets today's date.
    virtual void ApplyOverlayVisibility(bool cameraNumber, bool time, bool date);
};
