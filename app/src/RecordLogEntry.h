// One row of the RecordLog table as the program fills it: a recording or a
// still picture.
#pragma once

#include <string>

struct TRecordLogEntry {
    std::string FileName;  // with extension, no folder
    std::string Description;
    std::string FilePath;  // no trailing separator
    std::string FinishDateTime;
    std::string BeginDateTime;
    int State = 0;  // 3 video present, 2 deleted; 1 picture present, 0 deleted
    int Type = 0;   // 3 video, 1 picture
    int ResolutionIndex = 0;
};
