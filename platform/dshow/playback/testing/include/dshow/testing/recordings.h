// Files recorded by the suite's own recording filters, for playback tests:
// test sources through the installed compressors into "AVI Mux" and the
// File Writer, in a graph of their own (the dshow_avi and dshow_codecs
// servers must be registered).
#pragma once

#include <filesystem>
#include <string>

#include "win32/guid.h"
#include "win32/types.h"

namespace dshow::testing {

struct RecordingSpec {
    std::string name;                 // written as C:\clips\<name>
    LONGLONG frames = 50;             // at 25 per second
    LONG width = 176, height = 144;   // YUY2 in
    // The video compressor's codec (the ffdshow "codecId"); 0: the
    // pictures are stored as they come.
    DWORD codecId = 0;
    bool mp3 = false;                 // else the sound is stored as PCM
};

// Frame i of the video is flat at luma 40 + 2i (mid-grey chroma; 90 frames
// at most stay in range); the sound is a 440 Hz tone of amplitude 10000 in
// both channels, 44100 samples a second, as long as the video. The recorded
// file's path, empty when the recording did not complete.
std::filesystem::path RecordClip(const RecordingSpec& spec);

// The luma of frame i of a RecordClip video.
inline int RecordedLuma(LONGLONG frame) { return static_cast<int>(40 + 2 * frame); }

}  // namespace dshow::testing
