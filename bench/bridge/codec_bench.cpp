// Decode time per frame at 352 × 288 and 640 × 480 for three mode mixes
// (all copies; a realistic mix with escapes; all literals), next to a memcpy
// of the decoded planes (the luma plane and the half-width chroma rows,
// 1.5 bytes per pixel). The ratio decode / memcpy is the figure to watch.
// Also the flash pictures: decode plus conversion to BGR, and the
// interleaved conversion.
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridgecodec/FlashConvert.h"
#include "bridgecodec/SequenceRealCoDec.h"
#include "bridgecodec/testing/Encoder.h"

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

void BM_ConvertYuv420(benchmark::State& state)
{
    const Geometry g{640, 480, 1, 4};
    const auto frames = EncodeSequence(g, kMixes[2], Framing::Flash);
    CSequenceRealCoDec decoder;
    if (!decoder.Init(640, 480, 24, 1, 4, CodecFraming::Flash) ||
        decoder.Decode(frames[0].data(), static_cast<ULONG>(frames[0].size())) == 0) {
        state.SkipWithError("the picture failed");
        return;
    }
    std::vector<BYTE> out(640 * 480 * 3);
    for (auto _ : state) {
        ConvertYuv420ToRgb24(decoder.DecodedPicture(), out.data(), 640, 480, -640);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 640 * 480);
}
BENCHMARK(BM_ConvertYuv420);

void BM_ConvertYuy2(benchmark::State& state)
{
    std::vector<BYTE> yuy2(640 * 480 * 2);
    std::mt19937 rng(5);
    for (BYTE& b : yuy2) b = static_cast<BYTE>(rng());
    std::vector<BYTE> out(640 * 480 * 3);
    for (auto _ : state) {
        ConvertYuy2ToRgb24(yuy2.data(), out.data() + 640 * 3 * 479, 640 * 480 * 2, 640 * 2, -6 * 640);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 640 * 480);
}
BENCHMARK(BM_ConvertYuy2);

}  // namespace
