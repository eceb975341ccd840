/*
 * Holds the process-wide values; InitGlobals gives them starting values, then WinMain sets ExeDir
 * and ReadConfig replaces the camera count.
 */
#include "Globals.h"

#include <algorithm>

#include "vcl/inifiles.h"

std::string ExeDir;
int CameraAmount = 4;
std::vector<std::string> QualityNames;
std::vector<std::string> FormatNames;
std::vector<std::string> CameraNames;

TFormMain* FormMain = nullptr;

void InitGlobals()
{
    ExeDir.clear();
    CameraAmount = 4;
    QualityNames = {"High", "Medium", "Low"};
    FormatNames = {"MJPEG", "MPEG1", "MPEG2", "MPEG4"};
    CameraNames = {"Camera1", "Camera2", "Camera3", "Camera4", "AutoPolling"};
}

void FreeGlobals()
{
    ExeDir.clear();
    QualityNames.clear();
    FormatNames.clear();
    CameraNames.clear();
}

void ReadConfig()
{
    // ExeDir must already be set, with its trailing separator, because the file name is joined
    // straight on. A configured 7 becomes 4, and -1 becomes 0.
    TIniFile ini(ExeDir + "config.ini");
    // The camera list holds at most the four cameras CamWard can switch.
    CameraAmount = std::clamp(ini.ReadInteger("CameraAmount", "CameraAmount", 4), 0, 4);
}
