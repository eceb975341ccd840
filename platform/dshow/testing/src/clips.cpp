/*
 * Builds command lines for ffmpeg and ffprobe and runs them through the shell, with the clips kept
 * in one folder on the test's drive C.
 */
#include "dshow/testing/clips.h"

#include <cstdio>
#include <cstdlib>

#include "win32/paths.h"
#include "win32/strings.h"

namespace dshow::testing {

namespace {

std::filesystem::path ClipFolder()
{
    std::filesystem::path folder = win32::DriveFolder('c') / "clips";
    std::filesystem::create_directories(folder);
    return folder;
}

// The quotes keep the shell from splitting a path at spaces; the path itself must hold no single
// quote.
std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

std::filesystem::path MakeClip(const std::string& ffmpegArgs, const std::string& name)
{
    std::filesystem::path out = ClipFolder() / name;
    // -y replaces a clip of the same name, and -nostdin keeps ffmpeg from reading the test's
    // input.
    std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + ffmpegArgs + " " + Quoted(out);
    if (std::system(command.c_str()) != 0) return {};
    return out;
}

std::u16string ClipPath(const std::string& name) { return win32::ToUtf16("C:\\clips\\" + name); }

std::string Ffprobe(const std::string& args, const std::filesystem::path& file)
{
    std::string command = "ffprobe -v error " + args + " " + Quoted(file);
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

}  // namespace dshow::testing
