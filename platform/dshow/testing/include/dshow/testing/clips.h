// Clips for playback tests, made by the ffmpeg command line (a program the
// project did not write) into the test's own machine root.
#pragma once

#include <filesystem>
#include <string>

namespace dshow::testing {

// Runs "ffmpeg <args> <C:\clips\name>"; the clip's host path, or an empty
// path when ffmpeg failed.
std::filesystem::path MakeClip(const std::string& ffmpegArgs, const std::string& name);

// The Windows path of a clip made by MakeClip ("C:\clips\<name>").
std::u16string ClipPath(const std::string& name);

// What ffprobe says of a file: "ffprobe -v error <args> <file>", its output.
std::string Ffprobe(const std::string& args, const std::filesystem::path& file);

}  // namespace dshow::testing
