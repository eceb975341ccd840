// The record chain against the ffmpeg command line, in the same run.
//
// Record/Mpeg4: 60 s of 720 x 576 YUY2 at 25 frames a second (1500 frames)
// through what a recording runs per frame (record_chain.h). The source
// hands the
// frames over as fast as the chain takes them, so the run measures the
// chain's own cost. Then ffmpeg encodes the same 1500 pictures, piped in as
// raw YUY2, to MPEG-4 at the same bit rate and key-frame interval into an
// AVI file, with one thread as the compressor uses.
//
// Counters:
//   cpu_ms_per_frame         this process's CPU time (user + system) per frame
//   ffmpeg_cpu_ms_per_frame  ffmpeg's CPU time per frame
//   cpu_ratio                the first over the second (goal: at most 1.25)
//   real_ms_per_frame        wall time per frame (a live camera allows 40)
//   frames_dropped           frames given minus frames in the file (goal: 0)
//   peak_rss_mb              the process's peak resident memory
//   file_mb                  the recording's size
//   ffmpeg_file_mb           ffmpeg's file's size (the same bit rate)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "com/objbase.h"
#include "dshow/graph.h"
#include "dshow/testing/ffprobe.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "dshow/uuids.h"
#include "record_chain.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using namespace dshow::testing;
using namespace record_bench;

constexpr LONG kWidth = 720, kHeight = 576;
constexpr LONGLONG kFrames = 1500;  // 60 s at 25 a second
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 2;
constexpr int kPatterns = 25;  // distinct pictures, cycled (20 MB of the peak memory)

// A camera-like picture: smooth shading, a few moving blocks and some
// sensor noise, so the encoder has real work on every frame.
std::vector<std::vector<BYTE>> MakePatterns()
{
    std::vector<std::vector<BYTE>> frames(kPatterns, std::vector<BYTE>(kFrameBytes));
    unsigned noise = 12345;
    for (int f = 0; f < kPatterns; ++f) {
        BYTE* p = frames[f].data();
        for (LONG y = 0; y < kHeight; ++y) {
            for (LONG x = 0; x < kWidth; x += 2) {
                noise = noise * 1103515245u + 12345u;
                int n = static_cast<int>((noise >> 16) & 7) - 3;
                int base = 40 + (x + y) * 150 / (kWidth + kHeight);
                bool block = ((x + 6 * f) / 90 + y / 72) % 5 == 0;
                int luma = (block ? 200 : base) + n;
                BYTE* px = p + (static_cast<size_t>(y) * kWidth + x) * 2;
                px[0] = px[2] = static_cast<BYTE>(std::clamp(luma, 16, 235));
                px[1] = static_cast<BYTE>(block ? 90 : 128 + (y * 20 / kHeight));
                px[3] = static_cast<BYTE>(block ? 170 : 128 - (x * 20 / kWidth));
            }
        }
    }
    return frames;
}

struct Machine {
    fs::path root;
    Machine()
    {
        char pattern[] = "/tmp/record-bench-XXXXXX";
        root = mkdtemp(pattern);
        setenv("CAMWARD_ROOT", root.c_str(), 1);
        setenv("CAMWARD_BUILD_DIR", CAMWARD_BUILD_DIR_PATH, 0);
        CoInitialize(nullptr);
        ok = RegisterServers({"dshow_tee", "dshow_renderers", "dshow_avi", "dshow_codecs", "PictureTune", "CaptionStamp"});
    }
    ~Machine()
    {
        CoUninitialize();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    bool ok = false;
};

struct RecordResult {
    bool ok = false;
    double cpuSeconds = 0;
    double realSeconds = 0;
    long framesInFile = 0;
    double fileMb = 0;
};

RecordResult RecordChain(const Machine& machine, const std::vector<std::vector<BYTE>>& patterns)
{
    RecordResult result;
    const fs::path file = machine.root / "record.avi";
    auto graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    if (!graph) return result;

    TestSourceConfig config;
    config.mediaType = VideoType(MEDIASUBTYPE_YUY2, kWidth, kHeight, 16);
    config.frameCount = kFrames;
    config.fill = [&patterns](LONGLONG index, BYTE* data, LONG size) {
        const auto& p = patterns[static_cast<size_t>(index % kPatterns)];
        std::copy_n(p.data(), std::min<size_t>(p.size(), static_cast<size_t>(size)), data);
    };
    auto source = CTestSource::Create(config);
    graph->AddFilter(source->Filter(), u"Video Campture");
    if (!BuildRecordChain(graph.Get(), source->Filter(), kWidth, kHeight, file)) return result;
    ComPtr<IMediaControl> control;
    graph.As(IID_IMediaControl, &control);
    ComPtr<IMediaEvent> events;
    graph.As(IID_IMediaEvent, &events);
    if (!control || !events) return result;

    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    if (FAILED(control->Run())) return result;
    LONG code = 0;
    events->WaitForCompletion(600000, &code);
    control->Stop();
    result.cpuSeconds = CpuSeconds(RUSAGE_SELF) - cpu0;
    result.realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    result.framesInFile = static_cast<long>(VideoPackets(file).size());
    result.fileMb = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
    result.ok = true;
    return result;
}

// ffmpeg's CPU time for the same pictures; negative when it failed.
double FfmpegCpuSeconds(const Machine& machine, const std::vector<std::vector<BYTE>>& patterns, double* fileMb)
{
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const std::string out = (machine.root / "ffmpeg.avi").string();
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                                     "yuyv422", "-s", size, "-r", "25", "-i", "pipe:0", "-threads", "1", "-c:v",
                                     "mpeg4", "-b:v", std::to_string(kBitRate) + "k", "-g",
                                     std::to_string(kKeyFrames), "-pix_fmt", "yuv420p", "-f", "avi", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[0]);
    if (spawned != 0) {
        close(pipeFds[1]);
        return -1;
    }
    bool written = true;
    for (LONGLONG n = 0; n < kFrames && written; ++n) {
        const auto& p = patterns[static_cast<size_t>(n % kPatterns)];
        for (size_t at = 0; at < p.size();) {
            ssize_t w = write(pipeFds[1], p.data() + at, p.size() - at);
            if (w <= 0) {
                written = false;
                break;
            }
            at += static_cast<size_t>(w);
        }
    }
    close(pipeFds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    *fileMb = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
    return CpuSeconds(RUSAGE_CHILDREN) - before;
}

void Record_Mpeg4(benchmark::State& state)
{
    Machine machine;
    if (!machine.ok) {
        state.SkipWithError("the servers could not be registered");
        return;
    }
    const auto patterns = MakePatterns();
    RecordResult ours;
    double theirs = -1, theirFileMb = 0;
    for (auto _ : state) {
        ours = RecordChain(machine, patterns);
        theirs = FfmpegCpuSeconds(machine, patterns, &theirFileMb);
    }
    if (!ours.ok) {
        state.SkipWithError("the record chain did not run");
        return;
    }
    if (theirs <= 0) {
        state.SkipWithError("ffmpeg did not run");
        return;
    }
    const double frames = static_cast<double>(kFrames);
    state.counters["cpu_ms_per_frame"] = ours.cpuSeconds * 1000 / frames;
    state.counters["ffmpeg_cpu_ms_per_frame"] = theirs * 1000 / frames;
    state.counters["cpu_ratio"] = ours.cpuSeconds / theirs;
    state.counters["real_ms_per_frame"] = ours.realSeconds * 1000 / frames;
    state.counters["frames_dropped"] = frames - static_cast<double>(ours.framesInFile);
    state.counters["peak_rss_mb"] = PeakRssMb();
    state.counters["file_mb"] = ours.fileMb;
    state.counters["ffmpeg_file_mb"] = theirFileMb;
}
BENCHMARK(Record_Mpeg4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
