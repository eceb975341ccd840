// The capture engine's work on one 640 x 480 compressed frame, as its DPC
// does it for a capture pin: decode (the plain framing of the 2204, a
// realistic mix of modes) and the conversion into the pin's format (RGB24,
// RGB555, YUY2, I420), next to a memcpy of that format's output frame. The
// ratio engine / memcpy per format is the figure to watch.
//
// And the conversion step alone, on one decoded 640 x 480 picture of noise
// (the converter's own planes), beside libyuv's nearest call reading the
// same planes, both bottom-up:
//   BM_ConvertRgb/in_use/format:0  RGB24  / BM_LibyuvRgb/format:0  I420ToRGB24
//                                  (the same three bytes a pixel, blue first)
//   BM_ConvertRgb/in_use/format:1  RGB555 / BM_LibyuvRgb/format:1  I420ToARGB1555
//                                  (the same 5-5-5 layout, blue in the low
//                                  bits; it sets the top bit where ours is
//                                  clear, where RGB565 would move green and red)
// (`in_use` is the widest kernel the processor has; `avx2`, `sse2` and
// `scalar` the others.) The ratios Convert / Libyuv are the figures to watch (goal:
// at most 1.5).
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include "FrameConverter.h"
#include "RgbKernels.h"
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

// A converter holding a decoded picture of noise, set up as for a 640 x 480
// capture in the given format.
struct DecodedNoise {
    CFrameConverter* converter = new CFrameConverter(kWidth, kHeight);

    explicit DecodedNoise(LONG code)
    {
        BuildClampTables();
        if (converter == nullptr) return;
        converter->SetupConverter(kWidth, kHeight, false, 0xF1, 2);
        converter->SelectConversion(code, CFrameConverter::kCaptureSlot, kWidth);
        const CodecPlaneSet& p = converter->DecodedPicture();
        std::mt19937 rng(5);
        for (int r = 0; r < kHeight; ++r) {
            for (BYTE* row : {p.Y[r], p.U[r], p.V[r]}) {
                for (int x = 0; x < kWidth; ++x) row[x] = static_cast<BYTE>(rng());
            }
        }
    }
    ~DecodedNoise() { delete converter; }
    DecodedNoise(const DecodedNoise&) = delete;
    DecodedNoise& operator=(const DecodedNoise&) = delete;
};

void BM_ConvertRgb(benchmark::State& state, int kernel)
{
    if (kernel >= 0 && !UseRgbKernel(static_cast<RgbKernel>(kernel))) {
        state.SkipWithError("the processor lacks this kernel");
        return;
    }
    const auto code = static_cast<LONG>(state.range(0));
    DecodedNoise picture(code);
    if (picture.converter == nullptr || !picture.converter->IsInitialised()) {
        state.SkipWithError("no converter");
        return;
    }
    std::vector<UCHAR> out(kOutputBytes[code]);
    for (auto _ : state) {
        if (picture.converter->ConvertCapture(out.data(), static_cast<ULONG>(out.size())) != kOutputBytes[code]) {
            state.SkipWithError("the picture did not convert whole");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
    state.SetLabel(RgbKernelName());
    UseRgbKernel(BestRgbKernel());
}
// The kernel in use (the widest the processor has), then AVX2, SSE2 and the tables alone.
BENCHMARK_CAPTURE(BM_ConvertRgb, in_use, -1)->ArgName("format")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_ConvertRgb, avx2, int(RgbKernel::Avx2))->ArgName("format")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_ConvertRgb, sse2, int(RgbKernel::Sse2))->ArgName("format")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_ConvertRgb, scalar, int(RgbKernel::Scalar))->ArgName("format")->Arg(0)->Arg(1);

void BM_LibyuvRgb(benchmark::State& state)
{
    const auto code = static_cast<LONG>(state.range(0));
    DecodedNoise picture(code);
    if (picture.converter == nullptr || !picture.converter->IsInitialised()) {
        state.SkipWithError("no converter");
        return;
    }
    // The decoder's rows lie one after another: Y rows kWidth apart, the U
    // plane's even rows and the V plane's odd rows 2 x kWidth apart.
    const CodecPlaneSet& p = picture.converter->DecodedPicture();
    std::vector<UCHAR> out(kOutputBytes[code]);
    for (auto _ : state) {
        if (code == 0) {
            libyuv::I420ToRGB24(p.Y[0], kWidth, p.U[0], 2 * kWidth, p.V[1], 2 * kWidth, out.data(), kWidth * 3, kWidth,
                                -kHeight);
        } else {
            libyuv::I420ToARGB1555(p.Y[0], kWidth, p.U[0], 2 * kWidth, p.V[1], 2 * kWidth, out.data(), kWidth * 2,
                                   kWidth, -kHeight);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_LibyuvRgb)->ArgName("format")->Arg(0)->Arg(1);

}  // namespace
