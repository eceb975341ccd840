// The change statistic on 720 x 576 RGB24 frame pairs (the whole frame, with
// an area mask, inside rectangles, and through the engine including the
// reference copy), side by side with a memcpy of one frame. The ratio
// statistic / memcpy is the figure to watch (goal: at most 3).
// Also the I420 conversion and loading a mask from a BMP file.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "BmpWriter.h"
#include "ChangeLevel.h"
#include "ColorConvert.h"
#include "Dib.h"
#include "motion/AlertRelay.h"

namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 576;
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 3;

// A picture with texture, and the next one with noise and a moving patch.
struct FramePair {
    std::vector<BYTE> reference = std::vector<BYTE>(kFrameBytes);
    std::vector<BYTE> current = std::vector<BYTE>(kFrameBytes);
    std::vector<BYTE> mask = std::vector<BYTE>(kFrameBytes);

    FramePair()
    {
        std::mt19937 random(42);
        for (std::size_t i = 0; i < kFrameBytes; ++i) {
            reference[i] = BYTE((i / 3 % kWidth) / 3 + random() % 16);
            current[i] = BYTE(reference[i] + random() % 5 - 2);
        }
        for (int y = 200; y < 300; ++y)
            for (int x = 300; x < 420; ++x) current[(std::size_t(y) * kWidth + x) * 3] ^= 0x5A;
        // The upper half of the picture watched.
        for (std::size_t i = 0; i < kFrameBytes; ++i) mask[i] = i >= kFrameBytes / 2 ? 255 : 0;
    }
};

const FramePair& Frames()
{
    static const FramePair frames;
    return frames;
}

ChangeLevelInput Input(const FramePair& f)
{
    ChangeLevelInput in;
    in.reference = f.reference.data();
    in.current = f.current.data();
    in.width = kWidth;
    in.height = kHeight;
    in.bytesPerPixel = 3;
    return in;
}

void BM_Memcpy(benchmark::State& state)
{
    const FramePair& f = Frames();
    std::vector<BYTE> target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), f.current.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_Memcpy);

void BM_ChangeLevelWholeFrame(benchmark::State& state)
{
    const ChangeLevelInput in = Input(Frames());
    for (auto _ : state) benchmark::DoNotOptimize(CalcChangeLevel(in));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_ChangeLevelWholeFrame);

void BM_ChangeLevelMask(benchmark::State& state)
{
    ChangeLevelInput in = Input(Frames());
    in.mask = Frames().mask.data();
    for (auto _ : state) benchmark::DoNotOptimize(CalcChangeLevel(in));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_ChangeLevelMask);

void BM_ChangeLevelRects(benchmark::State& state)
{
    ChangeLevelInput in = Input(Frames());
    const DetectRect rects[] = {{0, 0, kWidth, kHeight / 2}, {100, 300, 600, 500}};
    in.haveRects = true;
    in.rects = rects;
    in.rectCount = 2;
    for (auto _ : state) benchmark::DoNotOptimize(CalcChangeLevel(in));
}
BENCHMARK(BM_ChangeLevelRects);

// A whole frame through dn_OnSample: the statistic, the level callback and
// the copy of the frame into the reference.
void WINAPI Ignore(double, void*) {}

void BM_EngineOnSample(benchmark::State& state)
{
    void* engine = dn_Init();
    BITMAPINFOHEADER bih{};
    bih.biSize = 40;
    bih.biWidth = kWidth;
    bih.biHeight = kHeight;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biSizeImage = DWORD(kFrameBytes);
    const GUID rgb24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
    dn_OnConnected(engine, &bih, rgb24);
    dn_SetOnGetThresholdCallBack(engine, Ignore, nullptr);
    std::vector<BYTE> a = Frames().reference, b = Frames().current;
    bool flip = false;
    for (auto _ : state) {
        dn_OnSample(engine, (flip ? a : b).data(), &bih, 0, nullptr);
        flip = !flip;
    }
    dn_UnInit(engine);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_EngineOnSample);

void BM_I420ToRGB24(benchmark::State& state)
{
    std::vector<BYTE> i420(std::size_t(kWidth) * kHeight * 3 / 2);
    std::mt19937 random(3);
    for (auto& b : i420) b = BYTE(random());
    std::vector<BYTE> rgb(kFrameBytes);
    CColorConvert convert;
    for (auto _ : state) {
        convert.I420ToRGB24(i420.data(), rgb.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(rgb.data());
    }
}
BENCHMARK(BM_I420ToRGB24);

// Loading a 1920 x 1080 24-bit mask, and an RLE8 one of the same size.
void BM_DibReadFile(benchmark::State& state)
{
    bmptest::BmpSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    if (state.range(0) == 0) {
        spec.bits = 24;
        spec.pixels.assign(std::size_t(WidthBytes(1920, 24)) * 1080, 0x80);
    } else {
        spec.bits = 8;
        spec.compression = BI_RLE8;
        spec.palette = bmptest::GreyPalette(256);
        for (int y = 0; y < 1080; ++y) {
            for (int run = 0; run < 1920 / 240; ++run) spec.pixels.insert(spec.pixels.end(), {240, BYTE(run * 30)});
            spec.pixels.insert(spec.pixels.end(), {0, 0});
        }
        spec.pixels.insert(spec.pixels.end(), {0, 1});
    }
    std::vector<BYTE> file = bmptest::MakeBmp(spec);
    for (auto _ : state) {
        std::FILE* f = fmemopen(file.data(), file.size(), "rb");
        HGLOBAL dib = DibReadFile(f);
        std::fclose(f);
        if (!dib) state.SkipWithError("not read");
        GlobalFree(dib);
    }
}
BENCHMARK(BM_DibReadFile)->Arg(0)->Arg(1);

}  // namespace
