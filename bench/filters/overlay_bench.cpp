// CaptionStamp's per-frame blending against libyuv's I420Blend over the
// same pixels, in the same run. Read "ns_per_px" (time per blended pixel)
// and compare each line with the Libyuv line of the same scene.
//
// Scenes on a 720 x 576 frame:
//   Stamps    the three text stamps CamWard shows (camera, time, date),
//             250 x 45 each, white text on black with the text key table
//             {1, 255, {0, white}}: text pixels opaque, the rest keeps the
//             frame (about a quarter of the pixels are text).
//   FullFrame eight items of the whole frame, key table {2, 128, {0, c1},
//             {255, c2}}: most pixels blended at 128, some copied, some kept.
//   Translucent the same with {64, c1} for {0, c1}: nothing copied, so no
//             pixel ends the same whatever the frame held; under the stack
//             most still take a few results only, which the overlay works
//             out beforehand.
// Overlay/<scene>/<format> runs what the filter does per frame: it applies
// the items' blend plans (made when an item's picture or key table arrived),
// items over the same columns in one pass; OneByOne/<scene>/<format> applies
// them one after another. Libyuv/<scene> runs I420Blend on the same item rectangles with
// the same per-pixel alphas, made beforehand too (libyuv has no RGB24 or
// YUY2 blend). Plan/<scene>/<format> makes the plans of every item: what a
// new picture or key table costs once, not per frame; Weave/<scene>/<format>
// what the overlay then works out once on the next frame.
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>

#include "EffectProcess.h"

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kW = 720, kH = 576;

enum class Format { Rgb24, Yuy2, I420 };
enum class Scene { Stamps, FullFrame, Translucent };

struct Item {
    DWORD x = 0, y = 0, w = 0, h = 0;
    Bytes bitmap;   // bottom-up RGB24
    Bytes key;      // RGB key table
    Bytes yuy2, yuy2Key, i420, i420Key;
    Bytes alpha;    // per pixel, top-down, for libyuv
    DWORD evenH = 0;
    effect::BlendPlan rgb24Plan, yuy2Plan, i420Plan;
};

Bytes TextBitmap(DWORD w, DWORD h, std::mt19937& rng)
{
    Bytes bmp(effect::RgbSize(w, h), 0);
    // Glyph-like strokes: vertical and horizontal bars in 10-pixel cells.
    for (DWORD row = 0; row < h; ++row) {
        for (DWORD c = 0; c < w; ++c) {
            DWORD cell = c / 10, inCell = c % 10, line = row % 15;
            bool stroke = row > 6 && row < h - 6 &&
                          ((inCell < 2 && (cell * 7 + row / 15) % 3 != 0) || (line < 2 && (cell * 5 + row) % 4 == 0));
            if (stroke) {
                BYTE* p = bmp.data() + row * effect::RgbStride(w) + 3 * c;
                p[0] = p[1] = p[2] = 255;
            }
        }
    }
    (void)rng;
    return bmp;
}

Bytes PictureBitmap(DWORD w, DWORD h, std::mt19937& rng, const BYTE (*palette)[3], int colours)
{
    Bytes bmp(effect::RgbSize(w, h), 0);
    for (DWORD row = 0; row < h; ++row)
        for (DWORD c = 0; c < w; ++c) {
            const BYTE* colour = palette[rng() % colours];
            BYTE* p = bmp.data() + row * effect::RgbStride(w) + 3 * c;
            p[0] = colour[0];
            p[1] = colour[1];
            p[2] = colour[2];
        }
    return bmp;
}

// The alpha of each pixel, as the filter's key matching gives it.
Bytes Alphas(const Item& item)
{
    Bytes alpha(item.w * item.h);
    BYTE n = item.key[0];
    for (DWORD r = 0; r < item.h; ++r)
        for (DWORD c = 0; c < item.w; ++c) {
            const BYTE* p = item.bitmap.data() + (item.h - 1 - r) * effect::RgbStride(item.w) + 3 * c;
            BYTE a = item.key[1];
            for (BYTE e = 0; e < n; ++e) {
                const BYTE* k = item.key.data() + 2 + 4 * e;
                if (p[0] == k[3] && p[1] == k[2] && p[2] == k[1]) {
                    a = k[0];
                    break;
                }
            }
            alpha[r * item.w + c] = a;
        }
    return alpha;
}

const std::vector<Item>& Items(Scene scene)
{
    static std::vector<Item> cache[3];
    std::vector<Item>& items = cache[static_cast<int>(scene)];
    if (!items.empty()) return items;
    std::mt19937 rng(42);
    if (scene == Scene::Stamps) {
        const DWORD where[3][2] = {{20, 20}, {450, 20}, {20, 510}};
        for (const auto& at : where) {
            Item item;
            item.x = at[0];
            item.y = at[1];
            item.w = 250;
            item.h = 45;
            item.bitmap = TextBitmap(250, 45, rng);
            item.key = {1, 255, 0, 255, 255, 255};
            items.push_back(std::move(item));
        }
    } else {
        static const BYTE palette[6][3] = {{0, 0, 255}, {255, 255, 255}, {16, 200, 30}, {90, 90, 90}, {200, 10, 10},
                                           {0, 0, 0}};
        for (int i = 0; i < 8; ++i) {
            Item item;
            item.x = item.y = 0;
            item.w = kW;
            item.h = kH;
            item.bitmap = PictureBitmap(kW, kH, rng, palette, 6);
            // {n 2, default 128, {0: red}, {255: black}} (entries are {alpha, R, G, B});
            // translucent: red at 64, nothing copied.
            item.key = {2, 128, static_cast<BYTE>(scene == Scene::Translucent ? 64 : 0), 255, 0, 0, 255, 0, 0, 0};
            items.push_back(std::move(item));
        }
    }
    for (Item& item : items) {
        BYTE* picture = nullptr;
        BYTE* key = nullptr;
        RGB24ToYUY2(&picture, item.w, item.h, item.bitmap.data(), item.w, item.h, &key, item.key.data());
        item.yuy2.assign(picture, picture + item.w * item.h * 2);
        item.yuy2Key.assign(key, key + effect::KeyTableSize(item.key[0]));
        std::free(picture);
        std::free(key);
        picture = key = nullptr;
        // I420 items have an even height (the filter rounds it down).
        item.evenH = item.h & ~1u;
        RGB24ToI420(&picture, item.w, item.evenH, item.bitmap.data(), item.w, item.h, &key, item.key.data());
        item.i420.assign(picture, picture + item.w * item.evenH * 3 / 2);
        item.i420Key.assign(key, key + effect::KeyTableSize(item.key[0]));
        std::free(picture);
        std::free(key);
        item.alpha = Alphas(item);
        item.rgb24Plan.MakeRgb24(item.bitmap.data(), item.w, item.h, item.key.data());
        item.yuy2Plan.MakeYuy2(item.yuy2.data(), item.w, item.h, item.yuy2Key.data());
        item.i420Plan.MakeI420(item.i420.data(), item.w, item.evenH, item.i420Key.data());
    }
    return items;
}

double Pixels(const std::vector<Item>& items, Format format)
{
    double n = 0;
    for (const Item& item : items) n += static_cast<double>(item.w) * (format == Format::I420 ? item.evenH : item.h);
    return n;
}

Bytes Frame(Format format)
{
    size_t size = format == Format::Rgb24 ? effect::RgbSize(kW, kH) : format == Format::Yuy2 ? kW * kH * 2 : kW * kH * 3 / 2;
    Bytes frame(size);
    std::mt19937 rng(1);
    for (BYTE& b : frame) b = static_cast<BYTE>(rng());
    return frame;
}

const effect::BlendPlan* PlanOf(const Item& item, Format format)
{
    return format == Format::Rgb24 ? &item.rgb24Plan : format == Format::Yuy2 ? &item.yuy2Plan : &item.i420Plan;
}

void Overlay(benchmark::State& state, Scene scene, Format format)
{
    const std::vector<Item>& items = Items(scene);
    Bytes frame = Frame(format);
    std::vector<effect::PlacedPlan> placed;
    for (const Item& item : items) placed.push_back({PlanOf(item, format), item.x, item.y});
    // The overlay weaves the plans on its first frame, once per change of
    // the items, as it does in the filter: not a per-frame cost.
    effect::Overlay overlay;
    overlay.Apply(placed.data(), placed.size(), frame.data(), kW, kH);
    for (auto _ : state) {
        overlay.Apply(placed.data(), placed.size(), frame.data(), kW, kH);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_px"] = benchmark::Counter(
        Pixels(items, format), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(effect::KernelName());
}

// The items' plans applied one after another, each in a pass of its own:
// what a frame cost before items over the same columns shared a pass.
void OneByOne(benchmark::State& state, Scene scene, Format format)
{
    const std::vector<Item>& items = Items(scene);
    Bytes frame = Frame(format);
    for (auto _ : state) {
        for (const Item& item : items) {
            switch (format) {
            case Format::Rgb24:
                item.rgb24Plan.Apply(item.x, item.y, frame.data(), kW, kH);
                break;
            case Format::Yuy2:
                item.yuy2Plan.Apply(item.x, item.y, frame.data(), kW, kH);
                break;
            case Format::I420:
                item.i420Plan.Apply(item.x, item.y, frame.data(), kW, kH);
                break;
            }
        }
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_px"] = benchmark::Counter(
        Pixels(items, format), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(effect::KernelName());
}

void Plan(benchmark::State& state, Scene scene, Format format)
{
    const std::vector<Item>& items = Items(scene);
    effect::BlendPlan plan;
    for (auto _ : state) {
        for (const Item& item : items) {
            switch (format) {
            case Format::Rgb24:
                plan.MakeRgb24(item.bitmap.data(), item.w, item.h, item.key.data());
                break;
            case Format::Yuy2:
                plan.MakeYuy2(item.yuy2.data(), item.w, item.h, item.yuy2Key.data());
                break;
            case Format::I420:
                plan.MakeI420(item.i420.data(), item.w, item.evenH, item.i420Key.data());
                break;
            }
            benchmark::DoNotOptimize(plan);
        }
    }
    state.counters["ns_per_px"] = benchmark::Counter(
        Pixels(items, format), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(effect::KernelName());
}

// What a change of the items costs the overlay once: working out the
// staircases of its rows (or its woven I420 stream) on the first frame after
// the change, that frame included.
void Weave(benchmark::State& state, Scene scene, Format format)
{
    const std::vector<Item>& items = Items(scene);
    Bytes frame = Frame(format);
    std::vector<effect::PlacedPlan> placed;
    for (const Item& item : items) placed.push_back({PlanOf(item, format), item.x, item.y});
    for (auto _ : state) {
        effect::Overlay overlay;
        overlay.Apply(placed.data(), placed.size(), frame.data(), kW, kH);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_px"] = benchmark::Counter(
        Pixels(items, format), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(effect::KernelName());
}

void Libyuv(benchmark::State& state, Scene scene)
{
    const std::vector<Item>& items = Items(scene);
    Bytes frame = Frame(Format::I420);
    BYTE* y = frame.data();
    BYTE* u = y + kW * kH;
    BYTE* v = u + kW * kH / 4;
    for (auto _ : state) {
        for (const Item& item : items) {
            const BYTE* iy = item.i420.data();
            const BYTE* iu = iy + item.w * item.evenH;
            const BYTE* iv = iu + item.w * item.evenH / 4;
            BYTE* fy = y + item.y * kW + item.x;
            BYTE* fu = u + item.y / 2 * (kW / 2) + item.x / 2;
            BYTE* fv = v + item.y / 2 * (kW / 2) + item.x / 2;
            libyuv::I420Blend(fy, kW, fu, kW / 2, fv, kW / 2, iy, static_cast<int>(item.w), iu,
                              static_cast<int>(item.w / 2), iv, static_cast<int>(item.w / 2), item.alpha.data(),
                              static_cast<int>(item.w), fy, kW, fu, kW / 2, fv, kW / 2, static_cast<int>(item.w),
                              static_cast<int>(item.evenH));
        }
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_px"] = benchmark::Counter(
        Pixels(items, Format::I420), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(Overlay, Stamps/RGB24, Scene::Stamps, Format::Rgb24);
BENCHMARK_CAPTURE(Overlay, Stamps/YUY2, Scene::Stamps, Format::Yuy2);
BENCHMARK_CAPTURE(Overlay, Stamps/I420, Scene::Stamps, Format::I420);
BENCHMARK_CAPTURE(Libyuv, Stamps, Scene::Stamps);
BENCHMARK_CAPTURE(Overlay, FullFrame/RGB24, Scene::FullFrame, Format::Rgb24);
BENCHMARK_CAPTURE(Overlay, FullFrame/YUY2, Scene::FullFrame, Format::Yuy2);
BENCHMARK_CAPTURE(Overlay, FullFrame/I420, Scene::FullFrame, Format::I420);
BENCHMARK_CAPTURE(Libyuv, FullFrame, Scene::FullFrame);
BENCHMARK_CAPTURE(OneByOne, FullFrame/RGB24, Scene::FullFrame, Format::Rgb24);
BENCHMARK_CAPTURE(OneByOne, FullFrame/YUY2, Scene::FullFrame, Format::Yuy2);
BENCHMARK_CAPTURE(OneByOne, FullFrame/I420, Scene::FullFrame, Format::I420);
BENCHMARK_CAPTURE(Overlay, Translucent/RGB24, Scene::Translucent, Format::Rgb24);
BENCHMARK_CAPTURE(Overlay, Translucent/YUY2, Scene::Translucent, Format::Yuy2);
BENCHMARK_CAPTURE(Overlay, Translucent/I420, Scene::Translucent, Format::I420);
BENCHMARK_CAPTURE(Libyuv, Translucent, Scene::Translucent);
BENCHMARK_CAPTURE(OneByOne, Translucent/RGB24, Scene::Translucent, Format::Rgb24);
BENCHMARK_CAPTURE(OneByOne, Translucent/YUY2, Scene::Translucent, Format::Yuy2);
BENCHMARK_CAPTURE(OneByOne, Translucent/I420, Scene::Translucent, Format::I420);
BENCHMARK_CAPTURE(Weave, FullFrame/RGB24, Scene::FullFrame, Format::Rgb24);
BENCHMARK_CAPTURE(Weave, FullFrame/YUY2, Scene::FullFrame, Format::Yuy2);
BENCHMARK_CAPTURE(Weave, FullFrame/I420, Scene::FullFrame, Format::I420);
BENCHMARK_CAPTURE(Weave, Translucent/RGB24, Scene::Translucent, Format::Rgb24);
BENCHMARK_CAPTURE(Weave, Translucent/YUY2, Scene::Translucent, Format::Yuy2);
BENCHMARK_CAPTURE(Weave, Translucent/I420, Scene::Translucent, Format::I420);
BENCHMARK_CAPTURE(Plan, Stamps/RGB24, Scene::Stamps, Format::Rgb24);
BENCHMARK_CAPTURE(Plan, Stamps/YUY2, Scene::Stamps, Format::Yuy2);
BENCHMARK_CAPTURE(Plan, Stamps/I420, Scene::Stamps, Format::I420);
BENCHMARK_CAPTURE(Plan, FullFrame/RGB24, Scene::FullFrame, Format::Rgb24);
BENCHMARK_CAPTURE(Plan, FullFrame/YUY2, Scene::FullFrame, Format::Yuy2);
BENCHMARK_CAPTURE(Plan, FullFrame/I420, Scene::FullFrame, Format::I420);

}  // namespace
