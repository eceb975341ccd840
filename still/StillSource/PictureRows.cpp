#include "PictureRows.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <atomic>

namespace {

// Both kernels take five pixels (15 bytes) from a 16-byte load and store 16
// bytes, the last of which is the next pixel's first byte, still unswapped:
// the next step (or the tail) writes it again. A step may load and store only
// while six pixels are left, so that neither runs past the row.
constexpr size_t kStepPixels = 5;
constexpr size_t kStepMin = 6;

void SwapTail(BYTE* out, const BYTE* in, size_t pixels)
{
    for (size_t p = 0; p < pixels; ++p) {
        const BYTE b = in[3 * p], g = in[3 * p + 1], r = in[3 * p + 2];
        out[3 * p] = r;
        out[3 * p + 1] = g;
        out[3 * p + 2] = b;
    }
}

// SSE2: a byte's new value is its own (green), the one two bytes on (the
// first byte of a pixel takes its last) or the one two bytes back.
void SwapSse2(BYTE* out, const BYTE* in, size_t pixels)
{
    const __m128i first = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
    const __m128i middle = _mm_slli_si128(first, 1);
    const __m128i last = _mm_slli_si128(first, 2);
    size_t p = 0;
    for (; p + kStepMin <= pixels; p += kStepPixels) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * p));
        const __m128i swapped = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_si128(v, 2), first),
                                                          _mm_and_si128(v, middle)),
                                             _mm_and_si128(_mm_slli_si128(v, 2), last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * p), swapped);
    }
    SwapTail(out + 3 * p, in + 3 * p, pixels - p);
}

__attribute__((target("ssse3"))) void SwapSsse3(BYTE* out, const BYTE* in, size_t pixels)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    size_t p = 0;
    // Four steps at a time while they fit: the loads do not wait on the
    // stores of the steps before.
    for (; p + 3 * kStepPixels + kStepMin <= pixels; p += 4 * kStepPixels) {
        const BYTE* from = in + 3 * p;
        BYTE* to = out + 3 * p;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 15));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 30));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 45));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(a, order));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 15), _mm_shuffle_epi8(b, order));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 30), _mm_shuffle_epi8(c, order));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 45), _mm_shuffle_epi8(d, order));
    }
    for (; p + kStepMin <= pixels; p += kStepPixels) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * p), _mm_shuffle_epi8(v, order));
    }
    SwapTail(out + 3 * p, in + 3 * p, pixels - p);
}

struct Kernel {
    void (*swap)(BYTE* out, const BYTE* in, size_t pixels);
    const char* name;
};

constexpr Kernel kSse2{SwapSse2, "sse2"};
constexpr Kernel kSsse3{SwapSsse3, "ssse3"};

const Kernel* Best() { return __builtin_cpu_supports("ssse3") ? &kSsse3 : &kSse2; }

std::atomic<const Kernel*> g_kernel{Best()};

}  // namespace

void SwapRedBlue(BYTE* out, const BYTE* in, size_t pixels)
{
    g_kernel.load(std::memory_order_relaxed)->swap(out, in, pixels);
}

void CopyRowsTopDownSwapped(BYTE* out, const BYTE* picture, size_t width, size_t height, size_t first, size_t rows)
{
    const Kernel* kernel = g_kernel.load(std::memory_order_relaxed);
    const size_t rowBytes = width * 3;
    for (size_t k = 0; k < rows; ++k)
        kernel->swap(out + k * rowBytes, picture + (height - 1 - (first + k)) * rowBytes, width);
}

const char* SwapKernelName() { return g_kernel.load(std::memory_order_relaxed)->name; }

void UseSse2Swap(bool sse2) { g_kernel.store(sse2 ? &kSse2 : Best(), std::memory_order_relaxed); }
