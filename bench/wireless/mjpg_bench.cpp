// The MJPG decoder against TurboJPEG on the same frames, in the same run.
//
// Frames: the bridge's layout, 4:2:2, at 640 x 480 and 1280 x 1024, coded
// with the bridge's own default tables (what the camera sends) and at
// libjpeg quality 75. Each pair of lines is one frame and one format:
//   Mjpg/<size>/<tables>/<format>   header + scan + conversion, tables cached
//   Turbo/<size>/<tables>/<format>  TurboJPEG with its fast integer transform
// RGB24: TurboJPEG decodes to BGR without fancy upsampling (the same work).
// I420 and YUY2: TurboJPEG has neither; it decodes to its planar 4:2:2 YUV
// (tjDecompressToYUVPlanes) and libyuv makes the output format from those
// planes (I422ToI420, I422ToYUY2): the whole work of those outputs.
// The ratio Mjpg / Turbo of each pair is the figure to watch (goal: at most
// 1.1 for every format).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <turbojpeg.h>

#include "bridge_frames.h"
#include "jpeg_internal.h"
#include "mjpg/jpeg_decoder.h"

namespace {

using bridge_frames::Bytes;

enum class Tables { Bridge, Quality75 };
enum class Format { I420, Yuy2, Rgb24 };

const Bytes& Frame(int width, int height, Tables tables)
{
    // Each slot holds at most one frame, and an empty slot means it has not been made yet. The
    // benchmark library can call a benchmark function several times while it settles on an
    // iteration count, so the cache keeps the encoding to one per combination. Both decoders get
    // the same bytes from it.
    static std::vector<std::unique_ptr<Bytes>> cache[2][2];
    // The size index asks only whether the width is 640, so every other width shares slot 1. A
    // third size would need its own index here, or it would be handed the frame of whichever size
    // came first.
    auto& slot = cache[width == 640 ? 0 : 1][tables == Tables::Bridge ? 0 : 1];
    if (slot.empty()) {
        bridge_frames::EncodeOptions options;
        // Declared outside the branch, so what options is given below is still alive when
        // MakeBridgeFrame runs after the branch has closed.
        std::uint8_t luma[64], chroma[64];
        if (tables == Tables::Bridge) {
            for (int k = 0; k < 64; ++k) {
                // The default tables are listed in zigzag order and the encoder options take
                // natural (row by row) order. Zigzag position 2, for example, is row 1, column 0,
                // and so lands at index 8.
                luma[mjpg::kNaturalOrder[k]] = mjpg::kDefaultQuantZigZag[0][k];
                chroma[mjpg::kNaturalOrder[k]] = mjpg::kDefaultQuantZigZag[1][k];
            }
            options.quantNatural[0] = luma;
            options.quantNatural[1] = chroma;
        } else {
            options.quality = 75;
        }
        const auto picture = bridge_frames::MakePicture(width, height, bridge_frames::Pattern::Scene);
        slot.push_back(std::make_unique<Bytes>(bridge_frames::MakeBridgeFrame(picture, options)));
    }
    return *slot.front();
}

// Rows are counted without padding. At 640 x 480 there are 307200 pixels, which gives 460800 bytes
// for I420, 614400 for YUY2 and 921600 for RGB24.
std::size_t OutputBytes(int width, int height, Format format)
{
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    return format == Format::I420 ? pixels * 3 / 2 : format == Format::Yuy2 ? pixels * 2 : pixels * 3;
}

void Mjpg(benchmark::State& st, int width, int height, Tables tables, Format format)
{
    const Bytes& frame = Frame(width, height, tables);
    auto state = std::make_unique<JpegDecoderState>();
    if (JpegCreateDecoder(state.get()) != 1) {
        st.SkipWithError("decoder creation failed");
        return;
    }
    std::vector<BYTE> out(OutputBytes(width, height, format));
    const DWORD subtype = format == Format::I420 ? JPEG_SUBTYPE_I420
                          : format == Format::Yuy2 ? JPEG_SUBTYPE_YUY2
                                                   : JPEG_SUBTYPE_RGB24;
    // Only the loop body is timed; the frame, the decoder and the output buffer are made before
    // it. The input and output fields are set again on each pass, so no pass depends on what the
    // last one left in them.
    for (auto _ : st) {
        state->Input = frame.data();
        state->InputLength = static_cast<ULONG>(frame.size());
        state->Output = out.data();
        state->OutputLength = static_cast<ULONG>(out.size());
        // The four steps run in this order and each must return 1; the first that does not keeps
        // the later ones from running.
        if (JpegDecodeFrame(state.get()) != 1 || JpegDecodeScan(state.get()) != 1 ||
            JpegScaleOutput(state.get(), static_cast<ULONG>(width), static_cast<ULONG>(height)) != 1 ||
            JpegConvertOutput(state.get(), subtype) != 1) {
            st.SkipWithError("decode failed");
            break;
        }
        // Makes the output count as used, so the compiler cannot drop the writes being measured.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // A rate counter is divided by the measured time: 500 passes in 2 seconds show as 250.
    st.counters["fps"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    JpegFreeDecoder(state.get());
}

void Turbo(benchmark::State& st, int width, int height, Tables tables, Format format)
{
    const Bytes& frame = Frame(width, height, tables);
    tjhandle handle = tjInitDecompress();
    // Sized for RGB24, the largest of the three formats, so one buffer serves them all.
    std::vector<unsigned char> out(OutputBytes(width, height, Format::Rgb24));
    // Planar 4:2:2 is a full luma plane and two chroma planes of half width and full height, two
    // bytes per pixel in all. At 640 x 480 the planes start at 0, 307200 and 460800 and end at
    // 614400.
    std::vector<unsigned char> planar(static_cast<std::size_t>(width) * height * 2);
    unsigned char* planes[3] = {planar.data(), planar.data() + width * height,
                                planar.data() + width * height + (width / 2) * height};
    int strides[3] = {width, width / 2, width / 2};
    unsigned char* outY = out.data();
    // The I420 layout inside out: chroma is halved in both directions, so at 640 x 480 U starts at
    // 307200, V at 384000, and the end is 460800.
    unsigned char* outU = outY + width * height;
    unsigned char* outV = outU + (width / 2) * (height / 2);
    for (auto _ : st) {
        int result;
        if (format == Format::Rgb24) {
            result = tjDecompress2(handle, frame.data(), static_cast<unsigned long>(frame.size()), out.data(), width,
                                   width * 3, height, TJPF_BGR, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
        } else {
            // The planes come out with the frame's own chroma subsampling, so their sizes and
            // strides hold only for 4:2:2 input.
            result = tjDecompressToYUVPlanes(handle, frame.data(), static_cast<unsigned long>(frame.size()), planes,
                                             width, strides, height, TJFLAG_FASTDCT);
            // The conversion stays inside the timed loop and runs only after a good decode. I420
            // also has to halve the chroma rows; YUY2 only interleaves the planes.
            if (result == 0 && format == Format::I420)
                libyuv::I422ToI420(planes[0], width, planes[1], width / 2, planes[2], width / 2, outY, width, outU,
                                   width / 2, outV, width / 2, width, height);
            else if (result == 0)
                libyuv::I422ToYUY2(planes[0], width, planes[1], width / 2, planes[2], width / 2, out.data(), width * 2,
                                   width, height);
        }
        if (result != 0) {
            st.SkipWithError(tjGetErrorStr2(handle));
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.counters["fps"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    tjDestroy(handle);
}

// Two sizes, two table sets and three formats make 12 pairs. Each Mjpg entry is registered just
// before its Turbo partner, so the two stand together in the report.
void RegisterAll()
{
    struct Size {
        int width, height;
        const char* name;
    };
    for (Size size : {Size{640, 480, "640x480"}, Size{1280, 1024, "1280x1024"}})
        for (auto [tables, tablesName] : {std::pair{Tables::Bridge, "bridge-tables"}, std::pair{Tables::Quality75, "q75"}})
            for (auto [format, formatName] :
                 {std::pair{Format::I420, "I420"}, std::pair{Format::Yuy2, "YUY2"}, std::pair{Format::Rgb24, "RGB24"}}) {
                const std::string suffix = std::string("/") + size.name + "/" + tablesName + "/" + formatName;
                benchmark::RegisterBenchmark(("Mjpg" + suffix).c_str(), Mjpg, size.width, size.height, tables, format)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("Turbo" + suffix).c_str(), Turbo, size.width, size.height, tables, format)
                    ->Unit(benchmark::kMillisecond);
            }
}

// The initializer exists for its side effect: it registers the benchmarks during static
// initialization, before main starts. The comma expression gives the constant its value.
const bool kRegistered = (RegisterAll(), true);

}  // namespace
