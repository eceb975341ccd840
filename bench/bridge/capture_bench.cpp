// The capture engine's work on one 640 x 480 compressed frame, as its DPC
// does it for a capture pin: decode (the plain framing of the 2204, a
// realistic mix of modes) and the conversion into the pin's format (RGB24,
// RGB555, YUY2, I420), next to a memcpy of that format's output frame. The
// ratio engine / memcpy per format is the figure to watch.
//
// The conversion step alone (BM_ConvertStep, a decoded frame converted
// again and again) for RGB24 and RGB555, next to libyuv's nearest
// equivalents on I420 planes of the same size, turned bottom-up as a DIB
// is: I420ToRGB24 and I420ToARGB1555 (goal: at most 1.5).
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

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

void BM_ConvertStep(benchmark::State& state)
{
    const auto code = static_cast<LONG>(state.range(0));
    BuildClampTables();
    const auto frames = Frames();
    auto* converter = new CFrameConverter(kWidth, kHeight);
    if (converter == nullptr) {
        state.SkipWithError("no pool");
        return;
    }
    converter->SetupConverter(kWidth, kHeight, false, 0xF1, 2);
    converter->SelectConversion(code, CFrameConverter::kCaptureSlot, kWidth);
    std::vector<UCHAR> out(kOutputBytes[code] + 4);
    if (converter->Decode(frames[0].data(), static_cast<ULONG>(frames[0].size())) == 0) {
        state.SkipWithError("the frame did not decode");
        delete converter;
        return;
    }
    for (auto _ : state) {
        if (converter->ConvertCapture(out.data(), static_cast<ULONG>(out.size())) != kOutputBytes[code]) {
            state.SkipWithError("the frame did not convert whole");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    delete converter;
}
BENCHMARK(BM_ConvertStep)->ArgName("format")->Arg(0)->Arg(1);

// libyuv from I420 planes to the same output, bottom-up: RGB24 for format 0,
// ARGB1555 (RGB555 with the top bit set) for format 1.
void BM_LibyuvConvert(benchmark::State& state)
{
    const auto code = state.range(0);
    std::mt19937 rng(99);
    std::vector<std::uint8_t> planes(kWidth * kHeight * 3 / 2);
    for (auto& b : planes) b = static_cast<std::uint8_t>(rng());
    const std::uint8_t* y = planes.data();
    const std::uint8_t* u = y + kWidth * kHeight;
    const std::uint8_t* v = u + kWidth * kHeight / 4;
    std::vector<std::uint8_t> out(kOutputBytes[code]);
    for (auto _ : state) {
        if (code == 0)
            libyuv::I420ToRGB24(y, kWidth, u, kWidth / 2, v, kWidth / 2, out.data(), kWidth * 3, kWidth, -kHeight);
        else
            libyuv::I420ToARGB1555(y, kWidth, u, kWidth / 2, v, kWidth / 2, out.data(), kWidth * 2, kWidth, -kHeight);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LibyuvConvert)->ArgName("format")->Arg(0)->Arg(1);

}  // namespace
