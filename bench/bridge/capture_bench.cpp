// The capture engine's work on one 640 x 480 compressed frame, as its DPC
// does it for a capture pin: decode (the plain framing of the 2204, a
// realistic mix of modes) and the conversion into the pin's format (RGB24,
// RGB555, YUY2, I420), next to a memcpy of that format's output frame. The
// ratio engine / memcpy per format is the figure to watch.
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "FrameConverter.h"
#include "devices/lumacord_encoder.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Bytes per output frame by format code: RGB24, RGB555, YUY2, I420.
constexpr ULONG kOutputBytes[4] = {kWidth * kHeight * 3, kWidth * kHeight * 2, kWidth * kHeight * 2, kWidth * kHeight * 3 / 2};

// Eight pictures, each encoded against the one before (rows per band 1, key
// rows only at the top, as the 2204 sends 640-pixel frames).
std::vector<std::vector<std::uint8_t>> Frames()
{
    const codectest::Geometry g{kWidth, kHeight, 1, kHeight};
    const codectest::ModeMix mix{{12, 4, 2, 2}, 0.05};
    std::mt19937 rng(1234);
    codectest::Picture reference = codectest::Picture::Zero(g);
    codectest::EncodeOptions options;
    options.framing = codectest::Framing::Plain;
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 8; ++i) {
        const codectest::ModePlan plan = codectest::RandomModes(g, mix, rng);
        const codectest::Picture target = codectest::MakePicture(g, reference, plan, mix, rng);
        frames.push_back(codectest::Encode(g, target, reference, plan, options).bytes);
        reference = target;
    }
    return frames;
}

void BM_CaptureFrame(benchmark::State& state)
{
    const auto code = static_cast<LONG>(state.range(0));
    BuildClampTables();
    const auto frames = Frames();
    auto* converter = new CFrameConverter(kWidth, kHeight);
    if (converter == nullptr) {
        state.SkipWithError("no pool");
        return;
    }
    // Band code 0xF1: one row per band, key rows at the picture's height.
    converter->SetupConverter(kWidth, kHeight, false, 0xF1, 2);
    converter->SelectConversion(code, CFrameConverter::kCaptureSlot, kWidth);
    std::vector<UCHAR> out(kOutputBytes[code] + 4);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& frame = frames[i++ % frames.size()];
        ULONG written = 0;
        if (converter->Decode(frame.data(), static_cast<ULONG>(frame.size())) != 0) {
            written = converter->ConvertCapture(out.data(), static_cast<ULONG>(out.size()));
        }
        if (written != kOutputBytes[code]) {
            state.SkipWithError("the frame did not decode and convert whole");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    delete converter;
}
BENCHMARK(BM_CaptureFrame)->ArgName("format")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_MemcpyFrame(benchmark::State& state)
{
    const ULONG bytes = kOutputBytes[state.range(0)];
    std::vector<UCHAR> in(bytes, 0x5A);
    std::vector<UCHAR> out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyFrame)->ArgName("format")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
