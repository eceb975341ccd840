/*
 * Runs the ffprobe and ffmpeg programs as child processes and turns what they print into values
 * tests can compare. Every query of a file ends up in Run, which collects both output streams and
 * judges success by the exit code; the callers differ in their arguments and in how they read the
 * text or raw bytes. Nothing is kept between calls, so each query starts a new process and reads
 * the file afresh.
 */
#include "dshow/testing/ffprobe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/select.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <tuple>
#include <vector>

extern char** environ;

namespace dshow::testing {

namespace {

// Runs a program and gives what it wrote to stdout and stderr.
bool Run(std::vector<std::string> args, std::string* out, std::string* err)
{
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) return false;
    if (pipe(errPipe) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    std::vector<char*> argv;
    // The pointers lead into args itself, taken by value because posix_spawnp wants writable
    // strings; args must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends before reading: while one stays open, read never reports
    // end of file and the loop below would not end.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return false;
    }
    // Both pipes drained together, so a chatty stderr cannot block stdout.
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    bool outOpen = true, errOpen = true;
    char buffer[4096];
    while (outOpen || errOpen) {
        fd_set fds;
        FD_ZERO(&fds);
        if (outOpen) FD_SET(outPipe[0], &fds);
        if (errOpen) FD_SET(errPipe[0], &fds);
        if (select(std::max(outPipe[0], errPipe[0]) + 1, &fds, nullptr, nullptr, nullptr) < 0) break;
        // Each tuple carries a pointer to its pipe's open flag, so a read of 0 bytes, the end of
        // file, takes just that pipe out of the next select.
        for (auto [fd, open, text] : {std::tuple{outPipe[0], &outOpen, out}, std::tuple{errPipe[0], &errOpen, err}}) {
            if (!*open || !FD_ISSET(fd, &fds)) continue;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                text->append(buffer, static_cast<size_t>(n));
            else
                *open = false;
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal counts as failed, just like a nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

const std::map<std::string, std::string>* ProbeResult::Stream(const std::string& type) const
{
    // The pointer returned leads into this result's streams, so it is valid only as long as the
    // ProbeResult is.
    for (const auto& s : streams) {
        auto it = s.find("codec_type");
        if (it != s.end() && it->second == type) return &s;
    }
    return nullptr;
}

double ProbeResult::Number(const std::map<std::string, std::string>& fields, const std::string& key)
{
    auto it = fields.find(key);
    // NaN makes a test's >= or <= comparison false, so a missing field cannot pass as a number.
    if (it == fields.end() || it->second.empty() || it->second == "N/A") return std::nan("");
    const std::string& v = it->second;
    auto slash = v.find('/');
    char* end = nullptr;
    // Rates come as fractions: "25/1" gives 25, while "0/0" gives NaN.
    if (slash != std::string::npos) {
        double num = std::strtod(v.substr(0, slash).c_str(), nullptr);
        double den = std::strtod(v.substr(slash + 1).c_str(), nullptr);
        return den != 0 ? num / den : std::nan("");
    }
    double d = std::strtod(v.c_str(), &end);
    return end != v.c_str() ? d : std::nan("");
}

ProbeResult Probe(const std::filesystem::path& file, bool countFrames)
{
    ProbeResult result;
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    if (countFrames) args.push_back("-count_frames");
    // The wrappers stay on because the loop below tells the sections apart by their [STREAM] and
    // [FORMAT] lines.
    args.insert(args.end(), {"-show_streams", "-show_format", "-of", "default=noprint_wrappers=0", file.string()});
    std::string out;
    result.ok = Run(args, &out, &result.errors);
    std::istringstream lines(out);
    std::string line;
    std::map<std::string, std::string>* current = nullptr;
    while (std::getline(lines, line)) {
        if (line == "[STREAM]") {
            result.streams.emplace_back();
            // Adding a stream may move the earlier ones, so current is taken anew after each
            // emplace_back.
            current = &result.streams.back();
        } else if (line == "[FORMAT]") {
            current = &result.format;
        } else if (line.starts_with("[/")) {
            current = nullptr;
        } else if (current != nullptr) {
            auto eq = line.find('=');
            // Only the first '=' splits, so "TAG:title=a=b" keeps "a=b" as its value.
            if (eq != std::string::npos) (*current)[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // A clean exit is not enough: a file without streams is not ok either.
    if (result.streams.empty()) result.ok = false;
    return result;
}

std::vector<PacketInfo> VideoPackets(const std::filesystem::path& file)
{
    std::string out, err;
    std::vector<PacketInfo> packets;
    if (!Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,dts_time,size,flags",
              "-of", "csv=p=0", file.string()},
             &out, &err))
        return packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // pts_time,dts_time,size,flags; a parsed stream may give its
        // packets decoding times only.
        std::istringstream fields(line);
        std::string time, dts, size, flags;
        // Lines with fewer than three fields are skipped; missing flags merely leave key false.
        if (!std::getline(fields, time, ',') || !std::getline(fields, dts, ',') || !std::getline(fields, size, ','))
            continue;
        std::getline(fields, flags, ',');
        if (time == "N/A") time = dts;
        PacketInfo p{std::strtod(time.c_str(), nullptr), std::strtol(size.c_str(), nullptr, 10),
                     flags.find('K') != std::string::npos};
        // Empty packets hold a place in the time line but no picture, so they are left out.
        if (p.size > 0) packets.push_back(p);
    }
    return packets;
}

std::vector<double> VideoFrameTimes(const std::filesystem::path& file)
{
    std::vector<double> times;
    for (const PacketInfo& p : VideoPackets(file)) times.push_back(p.time);
    return times;
}

std::vector<unsigned char> DecodeRawVideo(const std::filesystem::path& file, const std::string& pixelFormat)
{
    std::string out, err;
    // With passthrough ffmpeg neither repeats nor drops frames to even out the rate, so gaps add
    // no pictures.
    if (!Run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode", "passthrough",
              "-f", "rawvideo", "-pix_fmt", pixelFormat, "-"},
             &out, &err))
        return {};
    // Nothing separates the frames; the caller cuts them by size. At 32x16 in yuyv422 a frame is
    // 1024 bytes, so frame 17 starts at byte 17408.
    return std::vector<unsigned char>(out.begin(), out.end());
}

std::vector<short> DecodePcm(const std::filesystem::path& file)
{
    std::string out, err;
    if (!Run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "s16le", "-"}, &out,
             &err))
        return {};
    // Rounds down to whole samples: 5 bytes would give 2.
    std::vector<short> samples(out.size() / 2);
    std::memcpy(samples.data(), out.data(), samples.size() * 2);
    return samples;
}

}  // namespace dshow::testing
