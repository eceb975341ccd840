// CamWardMate's process-wide values: its folder, the camera count of
// config.ini, the name tables it shares with CamWard, and its main window.
#pragma once

#include <array>
#include <string>
#include <vector>

class TFormMain;

struct TResolution {
    int Width;
    int Height;
};

inline constexpr std::array<TResolution, 5> ResolutionTable = {{{720, 576}, {640, 480}, {352, 288}, {320, 240}, {176, 144}}};

extern std::string ExeDir;  // with its trailing separator
extern int CameraAmount;
extern std::vector<std::string> QualityNames;
extern std::vector<std::string> FormatNames;
extern std::vector<std::string> CameraNames;

extern TFormMain* FormMain;

// Before WinMain: the values at their starting state.
void InitGlobals();
// After WinMain.
void FreeGlobals();

// CameraAmount from ExeDir + "config.ini" (section and key CameraAmount,
// default 4); no other value of the file is read.
void ReadConfig();
