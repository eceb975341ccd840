// The change statistic on RGB24 frame pairs of 720 x 576 and 1440 x 1152
// (the whole frame, with an area mask, inside rectangles, and through the
// engine including the reference copy), side by side with a memcpy of one
// frame of the same size. The ratio statistic / memcpy is the figure to
// watch (goal: at most 2 with the mask).
// Also the I420 to RGB24 conversion beside libyuv's I420ToRGB24 on the same
// frame (bottom-up output for both), and loading a mask from a BMP file.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include "BmpWriter.h"
#include "ChangeLevel.h"
#include "ColorConvert.h"
#include "Dib.h"
#include "motion/AlertRelay.h"

namespace {

// A picture with texture, and the next one with noise and a moving patch.
struct FramePair {
    int width, height;
    std::size_t bytes;
    std::vector<BYTE> reference, current, mask;

    FramePair(int w, int h) : width(w), height(h), bytes(std::size_t(w) * h * 3), reference(bytes), current(bytes), mask(bytes)
    {
        std::mt19937 random(42);
        for (std::size_t i = 0; i < bytes; ++i) {
            reference[i] = BYTE((i / 3 % std::size_t(w)) / 3 + random() % 16);
            current[i] = BYTE(reference[i] + random() % 5 - 2);
        }
        for (int y = h / 3; y < h / 2; ++y)
            for (int x = w * 5 / 12; x < w * 7 / 12; ++x) current[(std::size_t(y) * w + x) * 3] ^= 0x5A;
        // The upper half of the picture watched.
        for (std::size_t i = 0; i < bytes; ++i) mask[i] = i >= bytes / 2 ? 255 : 0;
    }
};

const FramePair& Frames(const benchmark::State& state)
{
    static const FramePair pal(720, 576), large(1440, 1152);
    return state.range(0) == 720 ? pal : large;
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(720)->Arg(1440); }

ChangeLevelInput Input(const FramePair& f)
{
    ChangeLevelInput in;
    in.reference = f.reference.data();
    in.current = f.current.data();
    in.width = f.width;
    in.height = f.height;
    in.bytesPerPixel = 3;
    return in;
}

void BM_Memcpy(benchmark::State& state)
{
    const FramePair& f = Frames(state);
    std::vector<BYTE> target(f.bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), f.current.data(), f.bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(f.bytes));
}
BENCHMARK(BM_Memcpy)->Apply(Sizes);

void BM_ChangeLevelWholeFrame(benchmark::State& state)
{
    const ChangeLevelInput in = Input(Frames(state));
    for (auto _ : state) benchmark::DoNotOptimize(CalcChangeLevel(in));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Frames(state).bytes));
}
BENCHMARK(BM_ChangeLevelWholeFrame)->Apply(Sizes);

// The mask as the engine holds it: also packed, once, when it is loaded.
void BM_ChangeLevelMask(benchmark::State& state)
{
    const FramePair& f = Frames(state);
    const std::vector<BYTE> packed = PackWholeFrameMask(f.mask.data(), f.width, f.height, 3);
    ChangeLevelInput in = Input(f);
    in.mask = f.mask.data();
    in.packedMask = packed.data();
    for (auto _ : state) benchmark::DoNotOptimize(CalcChangeLevel(in));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Frames(state).bytes));
    state.SetLabel(ChangeLevelKernelName());
}
BENCHMARK(BM_ChangeLevelMask)->Apply(Sizes);

void BM_ChangeLevelRects(benchmark::State& state)
{
    const FramePair& f = Frames(state);
    ChangeLevelInput in = Input(f);
    const DetectRect rects[] = {{0, 0, f.width, f.height / 2}, {f.width / 7, f.height / 2, f.width * 5 / 6, f.height * 7 / 8}};
    in.haveRects = true;
    in.rects = rects;
    in.rectCount = 2;
    for (auto _ : state) benchmark::DoNotOptimize(CalcChangeLevel(in));
}
BENCHMARK(BM_ChangeLevelRects)->Apply(Sizes);

// A whole frame through dn_OnSample: the statistic, the level callback and
// the copy of the frame into the reference.
void WINAPI Ignore(double, void*) {}

void BM_EngineOnSample(benchmark::State& state)
{
    const FramePair& f = Frames(state);
    void* engine = dn_Init();
    BITMAPINFOHEADER bih{};
    bih.biSize = 40;
    bih.biWidth = f.width;
    bih.biHeight = f.height;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biSizeImage = DWORD(f.bytes);
    const GUID rgb24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
    dn_OnConnected(engine, &bih, rgb24);
    dn_SetOnGetThresholdCallBack(engine, Ignore, nullptr);
    std::vector<BYTE> a = f.reference, b = f.current;
    bool flip = false;
    for (auto _ : state) {
        dn_OnSample(engine, (flip ? a : b).data(), &bih, 0, nullptr);
        flip = !flip;
    }
    dn_UnInit(engine);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(f.bytes));
}
BENCHMARK(BM_EngineOnSample)->Arg(720);

// The engine's I420 conversion and libyuv's on the same noise frame, both
// writing bottom-up RGB24 (B, G, R bytes): the ratio Convert / Libyuv is
// the figure to watch (goal: at most 1.2).
std::vector<BYTE> NoiseI420(int w, int h)
{
    std::vector<BYTE> i420(std::size_t(w) * h * 3 / 2);
    std::mt19937 random(3);
    for (auto& b : i420) b = BYTE(random());
    return i420;
}

void BM_I420ToRGB24Convert(benchmark::State& state)
{
    const int w = int(state.range(0)), h = w * 4 / 5;
    const std::vector<BYTE> i420 = NoiseI420(w, h);
    std::vector<BYTE> rgb(std::size_t(w) * h * 3);
    CColorConvert convert;
    for (auto _ : state) {
        convert.I420ToRGB24(i420.data(), rgb.data(), w, h);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * w * h);
    state.SetLabel(CColorConvert::KernelName());
}
BENCHMARK(BM_I420ToRGB24Convert)->Apply(Sizes);

void BM_I420ToRGB24Libyuv(benchmark::State& state)
{
    const int w = int(state.range(0)), h = w * 4 / 5;
    const std::vector<BYTE> i420 = NoiseI420(w, h);
    std::vector<BYTE> rgb(std::size_t(w) * h * 3);
    const BYTE* y = i420.data();
    const BYTE* u = y + w * h;
    const BYTE* v = u + w * h / 4;
    for (auto _ : state) {
        // A negative height writes bottom-up.
        libyuv::I420ToRGB24(y, w, u, w / 2, v, w / 2, rgb.data(), 3 * w, w, -h);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * w * h);
}
BENCHMARK(BM_I420ToRGB24Libyuv)->Apply(Sizes);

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
