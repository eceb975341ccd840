/*
 * Defines the shared settings, name tables, stamp ids, status texts and form pointers, with the
 * code that resets, empties and loads them. Order matters: InitGlobals clears ExeDir, so the
 * folder has to be set after it and before ReadConfig, which builds the ini path from it.
 * ReadConfig then overwrites only the device and recording settings; the tables and texts stay as
 * they were.
 */
#include "Globals.h"

#include <algorithm>

#include "vcl/inifiles.h"

std::string ExeDir;
std::string RecordPrefix;
std::vector<std::string> QualityNames;
std::vector<std::string> FormatNames;
std::vector<std::string> CameraNames;

bool AudioSupported = false;
int AudioChannels = 2;
int CameraAmount = 4;
int CameraVID = kDeviceVendorId;
int CameraPID = kDeviceProductId;
int IFrameInterval = 50;
int RecordFrameRate = 25;

int CamNoEffectId = -1;
int TimeEffectId = -1;
int DateEffectId = -1;

std::string TextDisabledCaption;
std::string TextFinished;
std::string TextDisabled;
std::string TextExpired;
std::string TextFrozen;
std::string TextRecording;
std::string TextFine;
std::string TextAttention;

// Neither InitGlobals nor FreeGlobals touches these pointers. The log code uses FormMain,
// DataModuleMain, FormProperties and RecordLog without a null test, so they must be set before
// rows are added, loaded or cleared.
TFormMain* FormMain = nullptr;
TFormQNControls* FormQNControls = nullptr;
TFormProperties* FormProperties = nullptr;
TDataModuleMain* DataModuleMain = nullptr;
TFormRecDir* FormRecDir = nullptr;
TFormScheduleRec* FormScheduleRec = nullptr;
TRecordLog* RecordLog = nullptr;
TFormCover* FormCover = nullptr;

void InitGlobals()
{
    ExeDir.clear();
    RecordPrefix.clear();
    QualityNames = {"High", "Medium", "Low"};
    FormatNames = {"MJPEG", "MPEG1", "MPEG2", "MPEG4"};
    // Journal recovery checks recording names against this table: after a name is changed here, a
    // file named with the old one no longer passes IsRecordingName.
    CameraNames = {"Camera1", "Camera2", "Camera3", "Camera4", "AutoPolling"};
    AudioSupported = false;
    AudioChannels = 2;
    CameraAmount = 4;
    CameraVID = kDeviceVendorId;
    CameraPID = kDeviceProductId;
    IFrameInterval = 50;
    RecordFrameRate = 25;
    CamNoEffectId = TimeEffectId = DateEffectId = -1;
    for (std::string* text : {&TextDisabledCaption, &TextFinished, &TextDisabled, &TextExpired, &TextFrozen,
                              &TextRecording, &TextFine, &TextAttention})
        text->clear();
}

void FreeGlobals()
{
    QualityNames.clear();
    FormatNames.clear();
    CameraNames.clear();
    for (std::string* text : {&ExeDir, &RecordPrefix, &TextDisabledCaption, &TextFinished, &TextDisabled,
                              &TextExpired, &TextFrozen, &TextRecording, &TextFine, &TextAttention})
        text->clear();
}

void ReadConfig()
{
    TIniFile ini(ExeDir + "config.ini");
    // Exactly 1 turns audio on; 0, 2 or a missing key leaves it off.
    AudioSupported = ini.ReadInteger("AudioDevice", "supported", 0) == 1;
    AudioChannels = ini.ReadInteger("AudioMode", "Channels", 2);
    // The camera tables hold four cameras: a count beyond them would index
    // past their ends, a negative one means no camera at all.
    CameraAmount = std::clamp(ini.ReadInteger("CameraAmount", "CameraAmount", 4), 0, 4);
    CameraVID = ini.ReadInteger("VIDPID", "VID", kDeviceVendorId);
    CameraPID = ini.ReadInteger("VIDPID", "PID", kDeviceProductId);
    IFrameInterval = ini.ReadInteger("IFrameInterval", "Interval", 50);
    RecordFrameRate = ini.ReadInteger("RecordFrameRate", "Interval", 25);
}
