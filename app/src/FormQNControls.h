// The capture-control host: a form that is never shown and holds the two
// controls of the program for its whole run, the capture control
// (MediaPilot, MediaPilotMain) and the camera switch (QNIOControl,
// CamSwitch). The rest of CamWard reaches video only through the
// operations below; the guarded ones return at once, with the result
// given, while CaptureEnabled is false. Every failure the capture control
// reports becomes a message on the main window's warning line.
//
// The operations are virtual so that the main window's tests can stand in
// for the host.
#pragma once

#include <functional>
#include <string>

#include "RecordLogEntry.h"
#include "qnio/QNIOControl.h"
#include "vcl/vcl.h"

// The capture control on a form: made by class id when the form is made
// (the calling thread must have COM initialised), active in place in its
// own window once that exists, called through its dispatch interface, its
// five events delivered to the handlers below. EOleSysError when it cannot
// be made or a call fails at the COM level; the control's own failures come
// back in the status arguments.
class TMediaPilot : public TOleControl {
public:
    explicit TMediaPilot(TComponent* owner);
    ~TMediaPilot() override;

    void initDShow(LONG window, LONG index, LONG& status);
    void enumVideoDevice(LONG& status);
    void enumAudioDevice(LONG& status);
    void enumVideoEncoder(LONG& status);
    void enumAudioEncoder(LONG& status);
    // The class id is not read by the control: none is passed.
    void setVideoDevice(const std::string& name);
    void setAudioDevice(const std::string& name);
    void setVideoEncoder(const std::string& name);
    void setAudioEncoder(const std::string& name);
    void setCapVideoFormat(LONG width, LONG height, LONG mediaType);
    void setCapAudioFormat(LONG sampleRate, LONG channels);
    void initPrvFilter(bool recordOverlayText, LONG& status);
    void showVideoWND(LONG window, LONG& status);
    void setVideoIFrameInterval(LONG interval);
    void setRecFrameRate(LONG rate, LONG& status);
    void ReleaseDS();
    void putCompressQuality(LONG kbps, LONG& status);
    void putRecShowSize(LONG width, LONG height, LONG& status);
    void setCompressionFormat(LONG format, LONG& status);
    void initDsRec(const std::string& fileName, LONG& status);
    void setVideoQuality(LONG property, LONG value, LONG& status);
    void getVideoQualityRange(LONG property, LONG& min, LONG& max, LONG& step, LONG& def, LONG& status);
    void getVideoQuality(LONG property, LONG& value, LONG& status);
    void putAudioEnable(bool enable, LONG& status);
    void putRecMixLevel(double level, LONG& status);
    void stillTapToDisk(const std::string& fileName, LONG& status);
    void putDisplayVideoSize(LONG width, LONG height, LONG& status);
    void AddEffect(bool capture, LONG& id);
    void AttachText(bool capture, LONG id, const std::string& text, LONG color, LONG font, LONG& status);
    void SetPosition(bool capture, LONG id, LONG x, LONG y, LONG& status);
    void ShowEffect(bool capture, LONG id, LONG& status);
    void HideEffect(bool capture, LONG id, LONG& status);

    // Events: the reported name (device, compressor, or the lost device).
    std::function<void(TObject* sender, const std::string& name)> OnEnumVideoDevice;
    std::function<void(TObject* sender, const std::string& name)> OnEnumAudioDevice;
    std::function<void(TObject* sender, const std::string& name)> OnEnumVideoEncoder;
    std::function<void(TObject* sender, const std::string& name)> OnEnumAudioEncoder;
    std::function<void(TObject* sender, const std::string& device)> OnVideoCaptureError;

    IDispatch* ControlInterface() const { return dispatch_; }

private:
    void Call(DISPID id, std::initializer_list<com::Arg> args, const char* what);

    IDispatch* dispatch_ = nullptr;  // the control's, held by TOleControl
    IDispatch* sink_ = nullptr;
    DWORD cookie_ = 0;
};

class TFormQNControls : public TForm {
public:
    explicit TFormQNControls(TComponent* owner);
    ~TFormQNControls() override;

    TMediaPilot* MediaPilotMain;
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
    // The YUY2 picture the preview asks the camera for: the wireless
    // camera's PAL frame. A camera without that size (the Lumacord bridge
    // tops out below it) is asked for one it has.
    LONG CaptureWidth = 720;
    LONG CaptureHeight = 576;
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

    // The capture control's events.
    void MediaPilotMainEnumVideoDevice(TObject* Sender, const std::string& name);
    void MediaPilotMainEnumAudioDevice(TObject* Sender, const std::string& name);
    void MediaPilotMainEnumVideoEncoder(TObject* Sender, const std::string& name);
    void MediaPilotMainEnumAudioEncoder(TObject* Sender, const std::string& name);
    void MediaPilotMainVideoCaptureError(TObject* Sender, const std::string& device);

protected:
    // A message on the main window's warning line.
    virtual void Warn(const std::string& text);

private:
    // The preview again after a recording, with the stamps the rebuild
    // removed; false when it could not be built.
    bool RestorePreview(int cameraIndex);
    // Picks the first entry of `combo` equal to `name` (case counts); false
    // when there is none.
    static bool SelectName(TComboBox* combo, const std::string& name);
    void ApplyPictureSettings();
    void ApplyMuteState();

    // The capture control was lost while a recording ran: the main window's
    // stop still closes that recording's log entry.
    bool recordingCut_ = false;
};
