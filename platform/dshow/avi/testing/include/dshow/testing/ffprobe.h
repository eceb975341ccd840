// What ffprobe, a reader the project did not write, makes of a media file:
// the fields of each stream and of the container, with every frame decoded
// and counted.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dshow::testing {

struct ProbeResult {
    bool ok = false;              // ffprobe ran and read the file
    std::string errors;           // what it complained about
    std::map<std::string, std::string> format;
    std::vector<std::map<std::string, std::string>> streams;

    // The first stream of that type ("video", "audio"), or null.
    const std::map<std::string, std::string>* Stream(const std::string& type) const;
    // A field as a number (NaN when missing or "N/A").
    static double Number(const std::map<std::string, std::string>& fields, const std::string& key);
};

// Runs ffprobe on the file; countFrames decodes every frame
// (nb_read_frames).
ProbeResult Probe(const std::filesystem::path& file, bool countFrames = true);

// The first video stream's packets that hold data, as ffprobe reads them.
struct PacketInfo {
    double time = 0;  // seconds
    long size = 0;
    bool key = false;
};
std::vector<PacketInfo> VideoPackets(const std::filesystem::path& file);
// Their times.
std::vector<double> VideoFrameTimes(const std::filesystem::path& file);

// Every picture of the first video stream, decoded by ffmpeg into raw
// frames of the given pixel format ("yuyv422", "yuv420p", ...), one after
// the other; empty when ffmpeg failed.
std::vector<unsigned char> DecodeRawVideo(const std::filesystem::path& file, const std::string& pixelFormat);

// The first audio stream decoded by ffmpeg into 16-bit samples (channels
// interleaved); empty when ffmpeg failed.
std::vector<short> DecodePcm(const std::filesystem::path& file);

}  // namespace dshow::testing
