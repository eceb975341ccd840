// CamWard's process-wide values: the program's folder, the settings of
// config.ini, the fixed name tables, the stamp ids and the status texts,
// and the one instance of each form. All on the UI thread.
#pragma once

#include <array>
#include <string>
#include <vector>

class TFormMain;
class TFormQNControls;
class TFormProperties;
class TDataModuleMain;
class TFormRecDir;
class TFormScheduleRec;
class TRecordLog;
class TFormCover;

struct TResolution {
    int Width;
    int Height;
};

// The capture device's USB ids: the defaults of config.ini [VIDPID].
inline constexpr int kDeviceVendorId = 0x3274;
inline constexpr int kDeviceProductId = 0x0740;

inline constexpr std::array<TResolution, 5> ResolutionTable = {{{720, 576}, {640, 480}, {352, 288}, {320, 240}, {176, 144}}};

extern std::string ExeDir;        // with its trailing separator
extern std::string RecordPrefix;  // HeadLabel of the schedule row being recorded
extern std::vector<std::string> QualityNames;
extern std::vector<std::string> FormatNames;
extern std::vector<std::string> CameraNames;

extern bool AudioSupported;
extern int AudioChannels;
extern int CameraAmount;
extern int CameraVID;
extern int CameraPID;
extern int IFrameInterval;
extern int RecordFrameRate;

extern int CamNoEffectId;
extern int TimeEffectId;
extern int DateEffectId;

extern std::string TextDisabledCaption;
extern std::string TextFinished;
extern std::string TextDisabled;
extern std::string TextExpired;
extern std::string TextFrozen;
extern std::string TextRecording;
extern std::string TextFine;
extern std::string TextAttention;

extern TFormMain* FormMain;
extern TFormQNControls* FormQNControls;
extern TFormProperties* FormProperties;
extern TDataModuleMain* DataModuleMain;
extern TFormRecDir* FormRecDir;
extern TFormScheduleRec* FormScheduleRec;
extern TRecordLog* RecordLog;
extern TFormCover* FormCover;

// Before WinMain: the values at their starting state.
void InitGlobals();
// After WinMain.
void FreeGlobals();

// Reads ExeDir + "config.ini" into the values above (a missing file, key or
// number gives each key's default).
void ReadConfig();
