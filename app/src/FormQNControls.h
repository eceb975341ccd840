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

#include "RecordLogEntry.h"
#include "qnio/QNIOControl.h"
#include "vcl/vcl.h"

class TMediaPilot;

class TFormQNControls : public TForm {
public:
    explicit TFormQNControls(TComponent* owner);
    ~TFormQNControls() override;

    // The capture control; none while it is not hosted.
    TMediaPilot* MediaPilotMain = nullptr;
    TQNIOControl* CamSwitch;
    TComboBox* ComboBoxVideoDevice;
    TComboBox* ComboBoxAudioDevice;
    TComboBox* ComboBoxVideoEncoder;
    TComboBox* ComboBoxAudioEncoder;

    LONG Status = 0;
    HWND VideoWindow = nullptr;
    // The names to pick among the capture control's enumerations.
    std::string VideoDeviceName;
    std::string AudioDeviceName;
    std::string VideoEncoderName;
    std::string AudioEncoderName;
    // Colour (0x00BBGGRR) and font of the stamp texts.
    TColor OverlayColor = 0x00FF00;
    HFONT OverlayFont = nullptr;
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
    // Starts recording the current camera into a new AVI file in the
    // storage folder; false (with a warning) when it could not start. True
    // while capture is off.
    virtual bool StartRecording(int cameraIndex, const std::string& prefix, int bitrate, int format, int resolution);
    // Back to preview, the stamps made again; false when capture is off or
    // the preview could not be rebuilt.
    virtual bool StopRecording(int cameraIndex);
    // One still picture (0 BMP, 1 JPEG) into the storage folder, described
    // in the main window's CaptureEntry; false when capture is off or the
    // folder is missing.
    virtual bool CaptureStill(int cameraIndex, int pictureFormat);
    // Range and current value of a picture property (0 brightness,
    // 1 contrast, 2 hue, 3 saturation).
    virtual bool GetVideoQuality(int property, LONG& min, LONG& max, LONG& step, LONG& value);
    virtual bool SetVideoQuality(int property, LONG value);
    // The file name (no extension) for a recording or still of a camera
    // started at `time` on `date` (texts in the program's formats), and the
    // log entry's description, folder, begin time and resolution.
    virtual std::string MakeFileName(const std::string& prefix, int cameraIndex, std::string& name,
                                     TRecordLogEntry& entry, const std::string& time, const std::string& date);
    // The system's version code: -3 unknown or too old, -2/-1 Windows 2000
    // (SP4 and later / earlier), 0/1 Windows XP (before SP2 / SP2 and
    // later), 2 version 5.2, 4 later versions.
    virtual int CheckOSVersion();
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
