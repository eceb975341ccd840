// Decode time per frame at 352 × 288 and 640 × 480 for three mode mixes
// (all copies; a realistic mix with escapes; all literals), next to a memcpy
// of the decoded planes (the luma plane and the half-width chroma rows,
// 1.5 bytes per pixel). The ratio decode / memcpy is the figure to watch.
// Also the flash pictures: decode plus conversion to BGR, and both
// converters beside libyuv on the same samples in the same run:
//   ConvertYuv420 / Libyuv420   planes to bottom-up BGR; libyuv's
//                               I420ToRGB24 with a negative height
//   ConvertYuy2 / LibyuvYuy2    interleaved to bottom-up BGR; libyuv has no
//                               interleaved-to-RGB24 call, its YUY2ToARGB
//                               (4 bytes a pixel out) is the nearest
// The ratios Convert / Libyuv are the figures to watch (goal: at most 1.5).
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include "bridgecodec/FlashConvert.h"
#include "bridgecodec/SequenceRealCoDec.h"
#include "devices/lumacord_encoder.h"

namespace {

using codectest::Framing;
using codectest::Geometry;
using codectest::ModeMix;

const ModeMix kMixes[3] = {
    {{1, 0, 0, 0}, 0.0},      // all copies from the previous picture
    {{12, 4, 2, 2}, 0.05},    // mostly still, some deltas and DPCM, 5 % escapes
    {{0, 0, 0, 1}, 1.0},      // every pixel a literal
};
const char* const kMixNames[3] = {"copies", "realistic", "literals"};

constexpr int kSequence = 8;

// A sequence of pictures, each encoded against the one before.
std::vector<std::vector<std::uint8_t>> EncodeSequence(const Geometry& g, const ModeMix& mix, Framing framing)
{
    std::mt19937 rng(1234);
    codectest::Picture reference = codectest::Picture::Zero(g);
    std::vector<std::vector<std::uint8_t>> frames;
    codectest::EncodeOptions options;
    options.framing = framing;
    for (int i = 0; i < kSequence; ++i) {
        const codectest::ModePlan plan = codectest::RandomModes(g, mix, rng);
        const codectest::Picture target = codectest::MakePicture(g, reference, plan, mix, rng);
        frames.push_back(codectest::Encode(g, target, reference, plan, options).bytes);
        reference = target;
    }
    return frames;
}

CodecFraming DecoderFraming(Framing f)
{
    return f == Framing::Plain ? CodecFraming::Plain : f == Framing::Sync ? CodecFraming::Sync : CodecFraming::Flash;
}

void Decode(benchmark::State& state, Framing framing)
{
    const Geometry g{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1,
                     static_cast<int>(state.range(1))};
    const int mix = static_cast<int>(state.range(2));
    const auto frames = EncodeSequence(g, kMixes[mix], framing);
    CSequenceRealCoDec decoder;
    if (!decoder.Init(static_cast<USHORT>(g.width), static_cast<USHORT>(g.height), 24, 1,
                      static_cast<SHORT>(g.keyRowInterval), DecoderFraming(framing))) {
        state.SkipWithError("Init failed");
        return;
    }
    std::size_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& frame = frames[i++ % frames.size()];
        const LONG result = decoder.Decode(frame.data(), static_cast<ULONG>(frame.size()));
        benchmark::DoNotOptimize(result);
        if (result == 0) {
            state.SkipWithError("a frame failed to decode");
            break;
        }
    }
    state.SetLabel(kMixNames[mix]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * g.width * g.height * 3 / 2);
    state.counters["frame_bytes"] = static_cast<double>(bytes) / frames.size();
}

void BM_DecodePlain(benchmark::State& state) { Decode(state, Framing::Plain); }
void BM_DecodeSync(benchmark::State& state) { Decode(state, Framing::Sync); }

// The yardstick: copying the decoded planes once.
void BM_MemcpyPlanes(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * state.range(1) * 3 / 2;
    std::vector<std::uint8_t> from(size, 0x5A);
    std::vector<std::uint8_t> to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void CodecSizes(benchmark::internal::Benchmark* b)
{
    for (auto [w, h] : {std::pair{352, 288}, std::pair{640, 480}}) {
        for (int mix = 0; mix < 3; ++mix) b->Args({w, h, mix});
    }
}

BENCHMARK(BM_DecodePlain)->Apply(CodecSizes);
BENCHMARK(BM_DecodeSync)->Args({352, 288, 0})->Args({352, 288, 1});
BENCHMARK(BM_MemcpyPlanes)->Args({352, 288})->Args({640, 480});

// A stored 640 × 480 picture as the camera reader handles it: a fresh
// decoder, decode, convert to bottom-up BGR.
void BM_FlashPicture(benchmark::State& state)
{
    const Geometry g{640, 480, 1, 4};
    const auto frames = EncodeSequence(g, kMixes[1], Framing::Flash);
    std::vector<BYTE> out(640 * 480 * 3);
    for (auto _ : state) {
        CSequenceRealCoDec decoder;
        if (!decoder.Init(640, 480, 24, 1, 4, CodecFraming::Flash) ||
            decoder.Decode(frames[0].data(), static_cast<ULONG>(frames[0].size())) == 0) {
            state.SkipWithError("the picture failed");
            break;
        }
        ConvertYuv420ToRgb24(decoder.DecodedPicture(), out.data(), 640, 480, -640);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FlashPicture);

// A 640 x 480 decoded picture of noise, as planes and as the decoder's row
// tables, and the same samples interleaved.
struct FlashSamples {
    std::vector<BYTE> y = std::vector<BYTE>(640 * 480), u = std::vector<BYTE>(320 * 240),
                      v = std::vector<BYTE>(320 * 240), yuy2 = std::vector<BYTE>(640 * 480 * 2);
    std::vector<BYTE*> yRows, uRows, vRows;

    FlashSamples()
    {
        std::mt19937 rng(5);
        for (auto* plane : {&y, &u, &v})
            for (BYTE& b : *plane) b = static_cast<BYTE>(rng());
        for (int r = 0; r < 480; ++r) {
            yRows.push_back(&y[r * 640]);
            // U from the even row of a pair, V from the odd one.
            uRows.push_back(&u[(r / 2) * 320]);
            vRows.push_back(&v[(r / 2) * 320]);
            for (int x = 0; x < 640; x += 2) {
                BYTE* p = &yuy2[r * 1280 + 2 * x];
                p[0] = y[r * 640 + x];
                p[1] = u[(r / 2) * 320 + x / 2];
                p[2] = y[r * 640 + x + 1];
                p[3] = v[(r / 2) * 320 + x / 2];
            }
        }
    }
    CodecPlaneSet Set() { return {yRows.data(), uRows.data(), vRows.data()}; }
};

FlashSamples& Samples()
{
    static FlashSamples samples;
    return samples;
}

void BM_ConvertYuv420(benchmark::State& state, int kernel)
{
    if (kernel >= 0 && !UseFlashKernel(static_cast<FlashKernel>(kernel))) {
        state.SkipWithError("the processor lacks this kernel");
        return;
    }
    FlashSamples& s = Samples();
    const CodecPlaneSet planes = s.Set();
    std::vector<BYTE> out(640 * 480 * 3);
    for (auto _ : state) {
        ConvertYuv420ToRgb24(planes, out.data(), 640, 480, -640);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 640 * 480);
    state.SetLabel(FlashKernelName());
    UseFlashKernel(BestFlashKernel());
}
// The kernel in use (the widest the processor has), then SSE2 and the scalar loops.
BENCHMARK_CAPTURE(BM_ConvertYuv420, in_use, -1);
BENCHMARK_CAPTURE(BM_ConvertYuv420, sse2, int(FlashKernel::Sse2));
BENCHMARK_CAPTURE(BM_ConvertYuv420, scalar, int(FlashKernel::Scalar));

void BM_Libyuv420(benchmark::State& state)
{
    FlashSamples& s = Samples();
    std::vector<BYTE> out(640 * 480 * 3);
    for (auto _ : state) {
        libyuv::I420ToRGB24(s.y.data(), 640, s.u.data(), 320, s.v.data(), 320, out.data(), 640 * 3, 640, -480);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 640 * 480);
}
BENCHMARK(BM_Libyuv420);

void BM_ConvertYuy2(benchmark::State& state, int kernel)
{
    if (kernel >= 0 && !UseFlashKernel(static_cast<FlashKernel>(kernel))) {
        state.SkipWithError("the processor lacks this kernel");
        return;
    }
    const std::vector<BYTE>& yuy2 = Samples().yuy2;
    std::vector<BYTE> out(640 * 480 * 3);
    for (auto _ : state) {
        ConvertYuy2ToRgb24(yuy2.data(), out.data() + 640 * 3 * 479, 640 * 480 * 2, 640 * 2, -6 * 640);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 640 * 480);
    state.SetLabel(FlashKernelName());
    UseFlashKernel(BestFlashKernel());
}
// The kernel in use (the widest the processor has), then SSE2 and the scalar loops.
BENCHMARK_CAPTURE(BM_ConvertYuy2, in_use, -1);
BENCHMARK_CAPTURE(BM_ConvertYuy2, sse2, int(FlashKernel::Sse2));
BENCHMARK_CAPTURE(BM_ConvertYuy2, scalar, int(FlashKernel::Scalar));

void BM_LibyuvYuy2(benchmark::State& state)
{
    const std::vector<BYTE>& yuy2 = Samples().yuy2;
    std::vector<BYTE> out(640 * 480 * 4);
    for (auto _ : state) {
        libyuv::YUY2ToARGB(yuy2.data(), 640 * 2, out.data(), 640 * 4, 640, -480);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 640 * 480);
}
BENCHMARK(BM_LibyuvYuy2);

}  // namespace
