// The transfers of one 640 x 480 picture: in memory strips of 1920 and
// 76,800 bytes, and as a native transfer's DIB; the yardsticks do the same
// work with libyuv (the swap of red and blue, turned upside down) and with
// a memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Capabilities.h"
#include "PictureRows.h"
#include "StillSource.h"
#include "libyuv/planar_functions.h"
#include "win32/memory.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Puts the source into the same starting point for each benchmark: negotiation reset, picture
// loaded, state ready for a transfer. The i >> 9 term shifts the pattern by one every 512 bytes,
// so that rows differ: byte 0 is 0 and byte 512 is 1.
void LoadPicture()
{
    ResetNegotiation();
    StillSourceState& s = Source();
    s.width = kWidth;
    s.height = kHeight;
    for (size_t i = 0; i < kPictureBufferBytes; ++i) s.picture[i] = static_cast<BYTE>(i * 13 + (i >> 9));
    s.pictureLoaded = 1;
    s.state = 600;
}

// One iteration is one whole picture, fetched strip by strip into the same buffer. A row is 640 x
// 3 = 1920 bytes, so the smaller size holds one row and the larger one 40.
void BM_MemoryTransfer(benchmark::State& state)
{
    LoadPicture();
    const TW_UINT32 size = static_cast<TW_UINT32>(state.range(0));
    std::vector<BYTE> buffer(size);
    for (auto _ : state) {
        // Set again for each picture, so that every iteration begins where LoadPicture left the
        // source.
        Source().state = 600;
        TW_UINT16 rc;
        do {
            TW_IMAGEMEMXFER strip{};
            strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, size, buffer.data()};
            rc = OnImageMemXfer(MSG_GET, &strip);
            // TWRC_SUCCESS means that more strips follow, and TWRC_XFERDONE comes with the last;
            // another code ends the loop and is reported.
            benchmark::DoNotOptimize(buffer.data());
        } while (rc == TWRC_SUCCESS);
        if (rc != TWRC_XFERDONE) state.SkipWithError("the transfer failed");
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 3);
}
BENCHMARK(BM_MemoryTransfer)->Arg(1920)->Arg(76800);

// The same with the SSE2 swap, which a processor without SSSE3 runs.
void BM_MemoryTransferSse2(benchmark::State& state)
{
    UseSse2Swap(true);
    BM_MemoryTransfer(state);
    // The switch outlives this benchmark, so it is turned back for those that run later.
    UseSse2Swap(false);
}
BENCHMARK(BM_MemoryTransferSse2)->Arg(76800);

void BM_LibyuvSwapAndFlip(benchmark::State& state)
{
    LoadPicture();
    std::vector<BYTE> out(kPictureBufferBytes);
    for (auto _ : state) {
        // A negative height makes libyuv write the rows bottom-up, as a DIB has them.
        libyuv::RAWToRGB24(Source().picture.data(), kWidth * 3, out.data(), kWidth * 3, kWidth, -kHeight);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 3);
}
BENCHMARK(BM_LibyuvSwapAndFlip);

void BM_NativeTransfer(benchmark::State& state)
{
    LoadPicture();
    for (auto _ : state) {
        Source().state = 600;
        TW_UINT32 handle = 0;
        if (OnImageNativeXfer(MSG_GET, &handle) != TWRC_XFERDONE) state.SkipWithError("the transfer failed");
        // The caller owns the DIB it is handed. It is freed inside the loop, so the time includes
        // the release and memory does not pile up.
        GlobalFree(HandleFromId<HGLOBAL>(handle));
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 3);
}
BENCHMARK(BM_NativeTransfer);

void BM_Memcpy(benchmark::State& state)
{
    LoadPicture();
    std::vector<BYTE> out(kPictureBufferBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), Source().picture.data(), kPictureBufferBytes);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 3);
}
BENCHMARK(BM_Memcpy);

}  // namespace
