// Size correction and resizing of the planes, the output formats, the flip.
#include <cstring>
#include <initializer_list>

#include "ipp/ippi.h"
#include "jpeg_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mjpg {
namespace {

struct Size {
    ULONG width;
    ULONG height;
};

// The sizes a pin may ask for.
constexpr Size kAcceptedSizes[] = {
    {1600, 1200}, {1440, 900}, {1280, 1024}, {1280, 960}, {1280, 800}, {1024, 768}, {800, 600}, {640, 480},
    {720, 576},   {720, 486},  {720, 487},   {352, 288},  {320, 240},  {176, 144},  {160, 120},
};

// The match is exact, with no rounding to a nearby size. JpegScaleOutput calls this before
// FitsPlanes, so the products there are formed only for sizes on the list.
bool Accepted(ULONG width, ULONG height)
{
    for (const Size& s : kAcceptedSizes)
        if (s.width == width && s.height == height) return true;
    return false;
}

// 1600 x 1200 is on the list but larger than the planes.
bool FitsPlanes(ULONG width, ULONG height)
{
    // Chroma is checked at half width but full height, because the planes stay 4:2:2 until the
    // output step.
    return width * height <= JPEG_LUMA_PLANE_BYTES && (width / 2) * height <= JPEG_CHROMA_PLANE_BYTES;
}

// The bridge delivers some sizes 8 rows short: cut into 8 groups, each gap
// between groups (and one half a group in) gets a row averaged from its
// neighbours. Built in the scratch plane, then copied back.
void InsertAveragedRows(BYTE* plane, BYTE* scratch, ULONG rowBytes, ULONG rows, ULONG group)
{
    BYTE* out = scratch;
    auto copyRows = [&](ULONG first, ULONG count) {
        std::memcpy(out, plane + first * rowBytes, count * rowBytes);
        out += count * rowBytes;
    };
    auto averageRow = [&](ULONG below) {
        const BYTE* a = plane + (below - 1) * rowBytes;
        const BYTE* b = plane + below * rowBytes;
        for (ULONG i = 0; i < rowBytes; ++i) out[i] = static_cast<BYTE>((a[i] + b[i]) >> 1);
        out += rowBytes;
    };
    // With 232 rows and a group of 29, 14 rows are copied, then seven times an averaged row and 29
    // source rows, then an eighth averaged row and the last 15: 240 rows. The first averaged row
    // lies between source rows 13 and 14.
    ULONG next = group / 2;
    copyRows(0, next);
    for (int g = 0; g < 7; ++g) {
        averageRow(next);
        copyRows(next, group);
        next += group;
    }
    averageRow(next);
    copyRows(next, rows - next);
    // By now `out` is rows + 8 rows into the scratch plane, so both the scratch and the plane need
    // room for the taller picture.
    std::memcpy(plane, scratch, static_cast<size_t>(out - scratch));
}

// Acts only on three exact sizes: 320 x 232, 640 x 472 and 640 x 488. Any other plane size passes
// through unchanged.
void CorrectBridgeSize(JpegDecoderState* s)
{
    const ULONG width = s->PlaneWidth;
    const ULONG height = s->PlaneHeight;
    ULONG group = 0;
    if (width == 320 && height == 232) group = 29;
    if (width == 640 && height == 472) group = 59;
    if (group != 0) {
        // The three calls can share one scratch plane because each copies its result back before
        // returning. Chroma rows are half as long but equal in number, so the same group fits all
        // three planes.
        InsertAveragedRows(s->LumaPlane, s->ScratchPlane, width, height, group);
        InsertAveragedRows(s->CbPlane, s->ScratchPlane, width / 2, height, group);
        InsertAveragedRows(s->CrPlane, s->ScratchPlane, width / 2, height, group);
        s->PlaneHeight = static_cast<USHORT>(height + 8);
    } else if (width == 640 && height == 488) {
        s->PlaneHeight = 480;  // the extra rows are the bottom ones
    }
}

// Rows are packed, so the row step equals the width on both sides. The result is built in the
// scratch plane and copied back only when IPP reports no error; on failure this plane keeps its
// old samples.
bool ResizePlane(BYTE* plane, BYTE* scratch, int fromWidth, int fromRows, int toWidth, int toRows, double xFactor,
                 double yFactor)
{
    const IppStatus status = ippiResize_8u_C1R(plane, {fromWidth, fromRows}, fromWidth, {0, 0, fromWidth, fromRows},
                                               scratch, toWidth, {toWidth, toRows}, xFactor, yFactor, IPPI_INTER_LINEAR);
    if (status != ippStsNoErr) return false;
    std::memcpy(plane, scratch, static_cast<size_t>(toWidth) * toRows);
    return true;
}

// Writes Y Cb Y Cr for each two pixels, both sharing one chroma sample.
void Yuy2Row(const BYTE* y, const BYTE* cb, const BYTE* cr, BYTE* out, ULONG width)
{
    ULONG x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= width; x += 16) {
        const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        const __m128i u = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2));
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2));
        // Interleaves eight Cb and eight Cr samples into Cb Cr pairs; unpacking the luma with
        // these gives 16 pixels in 32 bytes.
        const __m128i uv = _mm_unpacklo_epi8(u, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(luma, uv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(luma, uv));
    }
#endif
    // Takes the pixels left after the blocks of 16, or the whole row without SSE2. A width of 24
    // leaves four turns here.
    for (; x + 1 < width; x += 2) {
        out[2 * x + 0] = y[x];
        out[2 * x + 1] = cb[x / 2];
        out[2 * x + 2] = y[x + 1];
        out[2 * x + 3] = cr[x / 2];
    }
}

// Goes through the scratch plane so that no row is overwritten before it has been read.
void FlipPlane(BYTE* plane, BYTE* scratch, ULONG rowBytes, ULONG rows)
{
    for (ULONG i = 0; i < rows; ++i)
        std::memcpy(scratch + (rows - 1 - i) * rowBytes, plane + i * rowBytes, rowBytes);
    std::memcpy(plane, scratch, rowBytes * rows);
}

}  // namespace

void JpegToI420(JpegDecoderState* s)
{
    const ULONG width = s->PlaneWidth, height = s->PlaneHeight;
    const ULONG chromaWidth = width / 2;
    BYTE* out = s->Output;
    std::memcpy(out, s->LumaPlane, width * height);
    out += width * height;
    // 4:2:2 to 4:2:0 keeps the even chroma rows.
    for (const BYTE* plane : {s->CbPlane, s->CrPlane}) {
        // Source rows 0, 2, 4 and so on are copied and the odd ones dropped. Rounding height / 2
        // down matches the byte count in JpegConvertOutput, which checks the buffer before calling
        // this.
        for (ULONG row = 0; row < height / 2; ++row) {
            std::memcpy(out, plane + 2 * row * chromaWidth, chromaWidth);
            out += chromaWidth;
        }
    }
}

void JpegToYuy2(JpegDecoderState* s)
{
    const ULONG width = s->PlaneWidth, height = s->PlaneHeight;
    for (ULONG row = 0; row < height; ++row)
        Yuy2Row(s->LumaPlane + row * width, s->CbPlane + row * (width / 2), s->CrPlane + row * (width / 2),
                s->Output + row * width * 2, width);
}

// Rows go out top first and with no padding between them; JpegConvertRgb24BottomUp gives the
// reverse order.
void JpegToRgb24(JpegDecoderState* s)
{
    const ULONG width = s->PlaneWidth, height = s->PlaneHeight;
    for (ULONG row = 0; row < height; ++row)
        JpegRgb24Row(s->LumaPlane + row * width, s->CbPlane + row * (width / 2), s->CrPlane + row * (width / 2),
                     s->Output + row * width * 3, width);
}

}  // namespace mjpg

using namespace mjpg;

// Brings the planes to the requested size in place and returns 1, or 0 when the size is refused or
// a resize fails. A request for the current size returns at once, before the bridge correction, so
// 320 x 232 asked for as such stays uncorrected.
int JpegScaleOutput(JpegDecoderState* state, ULONG width, ULONG height)
{
    if (width == state->PlaneWidth && height == state->PlaneHeight) return 1;
    if (!Accepted(width, height) || !FitsPlanes(width, height)) return 0;

    CorrectBridgeSize(state);
    // The correction alone may be enough: 320 x 232 asked for as 320 x 240 ends here without
    // resampling.
    if (width == state->PlaneWidth && height == state->PlaneHeight) return 1;

    const int fromWidth = state->PlaneWidth, fromHeight = state->PlaneHeight;
    const int toWidth = static_cast<int>(width), toHeight = static_cast<int>(height);
    // The factors use the corrected height, so a 472-row picture scaled to 240 rows gets 240 / 480
    // = 0.5.
    const double xFactor = static_cast<double>(toWidth) / fromWidth;
    const double yFactor = static_cast<double>(toHeight) / fromHeight;
    if (!ResizePlane(state->LumaPlane, state->ScratchPlane, fromWidth, fromHeight, toWidth, toHeight, xFactor,
                     yFactor))
        return 0;
    // Each chroma plane as rows of two chroma rows side by side.
    for (BYTE* plane : {state->CbPlane, state->CrPlane}) {
        // Pairing the rows lets chroma use the luma widths and factors. From 640 x 480 to 320 x
        // 240, a 320 x 480 chroma plane is treated as 640 x 240 and becomes 320 x 120, which reads
        // back as 160 x 240.
        if (!ResizePlane(plane, state->ScratchPlane, fromWidth, fromHeight / 2, toWidth, toHeight / 2, xFactor,
                         yFactor))
            return 0;
        // An odd height leaves the last chroma row outside the pairs: repeat the one above.
        if (toHeight % 2 != 0)
            std::memcpy(plane + (toHeight - 1) * (width / 2), plane + (toHeight - 2) * (width / 2), width / 2);
    }
    // Set only after all three planes are resized, since the converters and the flip take their
    // row lengths from these fields.
    state->PlaneWidth = static_cast<USHORT>(width);
    state->PlaneHeight = static_cast<USHORT>(height);
    return 1;
}

// Returns 0 with nothing written for an unknown subtype, a null output or a short buffer.
int JpegConvertOutput(JpegDecoderState* state, DWORD subtype)
{
    // The cast keeps the product unsigned; two USHORT values would otherwise multiply as int.
    const ULONG pixels = static_cast<ULONG>(state->PlaneWidth) * state->PlaneHeight;
    ULONG needed;
    void (*convert)(JpegDecoderState*);
    switch (subtype) {
    case JPEG_SUBTYPE_I420:
        // Each half is rounded down separately, as JpegToI420 does. For 640 x 480 this is 307200 +
        // 2 * 320 * 240 = 460800 bytes.
        needed = pixels + 2 * (state->PlaneWidth / 2u) * (state->PlaneHeight / 2u);
        convert = JpegToI420;
        break;
    case JPEG_SUBTYPE_YUY2:
        needed = pixels * 2;
        convert = JpegToYuy2;
        break;
    case JPEG_SUBTYPE_RGB24:
        needed = pixels * 3;
        convert = JpegToRgb24;
        break;
    default:
        return 0;
    }
    // A buffer shorter than the picture would be written past its end.
    if (state->Output == nullptr || state->OutputLength < needed) return 0;
    convert(state);
    return 1;
}

// Reverses the rows while writing and leaves the planes as they were. After JpegFlipPlanes the two
// reversals cancel out.
int JpegConvertRgb24BottomUp(JpegDecoderState* state)
{
    const ULONG width = state->PlaneWidth, height = state->PlaneHeight;
    if (state->Output == nullptr || state->OutputLength < width * height * 3) return 0;
    for (ULONG row = 0; row < height; ++row)
        JpegRgb24Row(state->LumaPlane + row * width, state->CbPlane + row * (width / 2),
                     state->CrPlane + row * (width / 2), state->Output + (height - 1 - row) * width * 3, width);
    return 1;
}

// Turns the planes themselves upside down, so every later conversion sees the flipped picture.
// Scaling has to come first where the bridge correction applies, because that drops the bottom
// rows of a 488-row plane, which after a flip hold the top of the picture.
int JpegFlipPlanes(JpegDecoderState* state)
{
    if (state->LumaPlane == nullptr) return 0;
    const ULONG width = state->PlaneWidth, height = state->PlaneHeight;
    FlipPlane(state->LumaPlane, state->ScratchPlane, width, height);
    FlipPlane(state->CbPlane, state->ScratchPlane, width / 2, height);
    FlipPlane(state->CrPlane, state->ScratchPlane, width / 2, height);
    return 1;
}
