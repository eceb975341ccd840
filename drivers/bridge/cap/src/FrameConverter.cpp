#include "FrameConverter.h"

#include <algorithm>
#include <cstring>

#include "RgbKernels.h"

namespace {

ColourTerms MakeTerms()
{
    ColourTerms t{};
    for (LONG x = 0; x < 256; ++x) {
        // Truncated toward zero, as integer division does.
        t.L[x] = (x - 16) * 1164 * 256 / 1000;
        t.T1[x] = (x - 128) * 1596 * 256 / 1000;
        t.T2[x] = (x - 128) * 813 * 256 / 1000;
        t.T3[x] = (x - 128) * 391 * 256 / 1000;
        t.T4[x] = (x - 128) * 2018 * 256 / 1000;
    }
    // Three entries one smaller in magnitude than the exact product.
    t.L[141] = 37247;
    t.T2[3] = -26015;
    t.T2[253] = 26015;
    return t;
}

const ColourTerms g_terms = MakeTerms();

// The clamp tables with the bit placement folded in.
ULONG g_clamp8[3][2304];  // index + 1024; shifted by 0, 8, 16
ULONG g_clamp5[6][288];   // index + 128; shifted by 0, 5, 10, 16, 21, 26
bool g_clampsBuilt = false;

inline ULONG C8(int shift, LONG sum) { return g_clamp8[shift][(sum >> 8) + 1024]; }
inline ULONG C5(int shift, LONG sum) { return g_clamp5[shift][(sum >> 11) + 128]; }

}  // namespace

const ColourTerms& Terms() { return g_terms; }

VOID BuildClampTables()
{
    if (g_clampsBuilt) return;
    static constexpr int kShift8[3] = {0, 8, 16};
    static constexpr int kShift5[6] = {0, 5, 10, 16, 21, 26};
    for (LONG k = -1024; k < 1280; ++k) {
        const ULONG v = static_cast<ULONG>(std::clamp<LONG>(k, 0, 255));
        for (int s = 0; s < 3; ++s) g_clamp8[s][k + 1024] = v << kShift8[s];
    }
    for (LONG k = -128; k < 160; ++k) {
        const ULONG v = static_cast<ULONG>(std::clamp<LONG>(k, 0, 31));
        for (int s = 0; s < 6; ++s) g_clamp5[s][k + 128] = v << kShift5[s];
    }
    g_clampsBuilt = true;
}

ULONG Clamp8(LONG index) { return g_clamp8[0][std::clamp<LONG>(index, -1024, 1279) + 1024]; }
ULONG Clamp5(LONG index) { return g_clamp5[0][std::clamp<LONG>(index, -128, 159) + 128]; }

// ---- CFrameConverter ----

VOID CFrameConverter::SetupConverter(ULONG width, ULONG height, bool lineDoubling, UCHAR bandCode, ULONG variant)
{
    BuildClampTables();
    width_ = width;
    height_ = height;
    lineDoubling_ = lineDoubling;
    const SHORT rows = static_cast<SHORT>(bandCode & 0x0F);
    const SHORT key = bandCode < 16 ? bandCode : (bandCode >> 4) == 15 ? static_cast<SHORT>(height) : static_cast<SHORT>((bandCode >> 4) * 4);
    // A failed Init leaves the decoder empty; Decode then fails every frame
    // and the capture engine asks for recovery instead of converting.
    Init(static_cast<USHORT>(width), static_cast<USHORT>(height), 24, rows, key, static_cast<int>(variant));
}

VOID CFrameConverter::SelectConversion(LONG formatCode, Slot slot, ULONG outputWidth)
{
    if (formatCode < 0 || formatCode > 3) return;
    format_[slot] = formatCode;
    outputWidth_[slot] = outputWidth;
    selected_[slot] = true;
}

ULONG CFrameConverter::OutputRows() const { return lineDoubling_ ? 288 : height_; }

ULONG CFrameConverter::OutputBytes(Slot slot) const
{
    const ULONG w = std::min(outputWidth_[slot] != 0 ? outputWidth_[slot] : width_, width_);
    const ULONG pixels = w * OutputRows();
    switch (format_[slot]) {
    case 0:
        return pixels * 3;
    case 1:
    case 2:
        return pixels * 2;
    case 3:
        return pixels * 3 / 2;
    default:
        return 0;
    }
}

ULONG CFrameConverter::SourceRow(ULONG o, bool bottomUp) const
{
    if (!lineDoubling_) return bottomUp ? height_ - 1 - o : o;
    // 240 rows as 288: every fifth row twice. Top-down the repeated rows are
    // 4, 9, ..., 239; bottom-up (from 239) 235, 230, ..., 0.
    const ULONG group = o / 6;
    const ULONG within = o % 6;
    if (!bottomUp) return group * 5 + std::min<ULONG>(within, 4);
    return 239 - (group * 5 + std::min<ULONG>(within, 4));
}

ULONG CFrameConverter::Convert(Slot slot, PUCHAR out, ULONG capacity)
{
    if (!selected_[slot] || !IsInitialised()) return 0;
    const ULONG w = std::min(outputWidth_[slot] != 0 ? outputWidth_[slot] : width_, width_);
    // The stretch is for 352 x 240 pictures; the 2206 decodes them 384 wide
    // and the pin takes its 352.
    if (lineDoubling_ && (w != 352 || height_ != 240)) return 0;
    const ULONG bytes = OutputBytes(slot);
    if (bytes == 0 || bytes > capacity) return 0;
    switch (format_[slot]) {
    case 0:
        return ConvertRgb(out, false, w);
    case 1:
        return ConvertRgb(out, true, w);
    case 2:
        return ConvertYuy2(out, w);
    case 3:
        return ConvertI420(out, w);
    default:
        return 0;
    }
}

namespace {

// Columns [from, width) of one row, a term-table lookup per sample and a
// clamp-table lookup per component.
void ScalarRgb24(const UCHAR* y, const UCHAR* cb, const UCHAR* cr, PUCHAR line, ULONG from, ULONG width)
{
    const ColourTerms& t = g_terms;
    for (ULONG x = from; x < width; ++x) {
        const LONG l = t.L[y[x]];
        const UCHAR u = cb[x / 2];
        const UCHAR v = cr[x / 2];
        line[3 * x] = static_cast<UCHAR>(C8(0, l + t.T4[u]));
        line[3 * x + 1] = static_cast<UCHAR>(C8(0, l - t.T2[v] - t.T3[u]));
        line[3 * x + 2] = static_cast<UCHAR>(C8(0, l + t.T1[v]));
    }
}

// Two pixels a 32-bit word; an odd width's last pixel is not written.
void ScalarRgb555(const UCHAR* y, const UCHAR* cb, const UCHAR* cr, PUCHAR line, ULONG from, ULONG width)
{
    const ColourTerms& t = g_terms;
    for (ULONG x = from; x + 1 < width; x += 2) {
        const LONG bTerm = t.T4[cb[x / 2]];
        const LONG gTerm = -t.T2[cr[x / 2]] - t.T3[cb[x / 2]];
        const LONG rTerm = t.T1[cr[x / 2]];
        const LONG l0 = t.L[y[x]];
        const LONG l1 = t.L[y[x + 1]];
        const ULONG pair = C5(0, l0 + bTerm) | C5(1, l0 + gTerm) | C5(2, l0 + rTerm) | C5(3, l1 + bTerm) |
                           C5(4, l1 + gTerm) | C5(5, l1 + rTerm);
        // The rows of an odd width do not start on a word.
        std::memcpy(line + 2 * x, &pair, sizeof pair);
    }
}

// One row, or two (y1 and out1 not null) that share their chroma rows: the
// vector kernel in use takes the first columns, the tables the rest.
void RgbRows(bool rgb555, const UCHAR* y0, const UCHAR* y1, const UCHAR* cb, const UCHAR* cr, PUCHAR out0,
             PUCHAR out1, ULONG width)
{
    const ULONG done = RgbKernelRows(rgb555, y0, y1, cb, cr, out0, out1, width);
    auto rest = rgb555 ? ScalarRgb555 : ScalarRgb24;
    rest(y0, cb, cr, out0, done, width);
    if (y1 != nullptr) rest(y1, cb, cr, out1, done, width);
}

}  // namespace

ULONG CFrameConverter::ConvertRgb(PUCHAR out, bool rgb555, ULONG outWidth) const
{
    const CodecPlaneSet& p = DecodedPicture();
    const ULONG rows = OutputRows();
    const ULONG stride = outWidth * (rgb555 ? 2 : 3);
    for (ULONG o = 0; o < rows;) {
        const ULONG r = SourceRow(o, true);
        const UCHAR* cb = p.U[r & ~1u];
        const UCHAR* cr = p.V[r | 1u];
        PUCHAR line = out + static_cast<std::size_t>(o) * stride;
        // The next output row takes the same chroma rows but for a stretched
        // picture's seams: convert the two together.
        const ULONG next = o + 1 < rows ? SourceRow(o + 1, true) : r;
        if (o + 1 < rows && next / 2 == r / 2) {
            RgbRows(rgb555, p.Y[r], p.Y[next], cb, cr, line, line + stride, outWidth);
            o += 2;
        } else {
            RgbRows(rgb555, p.Y[r], nullptr, cb, cr, line, nullptr, outWidth);
            o += 1;
        }
    }
    return rows * stride;
}

ULONG CFrameConverter::ConvertYuy2(PUCHAR out, ULONG outWidth) const
{
    const CodecPlaneSet& p = DecodedPicture();
    const ULONG rows = OutputRows();
    const ULONG stride = outWidth * 2;
    for (ULONG o = 0; o < rows; ++o) {
        const ULONG r = SourceRow(o, false);
        const UCHAR* y = p.Y[r];
        const UCHAR* cb = p.U[r & ~1u];
        const UCHAR* cr = p.V[r | 1u];
        PUCHAR line = out + static_cast<std::size_t>(o) * stride;
        for (ULONG x = 0; x + 1 < outWidth; x += 2) {
            line[2 * x] = y[x];
            line[2 * x + 1] = cb[x / 2];
            line[2 * x + 2] = y[x + 1];
            line[2 * x + 3] = cr[x / 2];
        }
    }
    return rows * stride;
}

ULONG CFrameConverter::ConvertI420(PUCHAR out, ULONG outWidth) const
{
    const CodecPlaneSet& p = DecodedPicture();
    const ULONG rows = OutputRows();
    PUCHAR at = out;
    for (ULONG o = 0; o < rows; ++o, at += outWidth) std::memcpy(at, p.Y[SourceRow(o, false)], outWidth);
    const ULONG chromaRows = rows / 2;
    const ULONG half = outWidth / 2;
    auto chromaSource = [&](ULONG i) {
        // The chroma row i serves picture rows 2i and 2i + 1; stretched, the
        // chroma rows repeat as the picture rows do.
        return lineDoubling_ ? (i / 6) * 5 + std::min<ULONG>(i % 6, 4) : i;
    };
    for (ULONG i = 0; i < chromaRows; ++i, at += half) std::memcpy(at, p.U[2 * chromaSource(i)], half);
    for (ULONG i = 0; i < chromaRows; ++i, at += half) std::memcpy(at, p.V[2 * chromaSource(i) + 1], half);
    return static_cast<ULONG>(at - out);
}

// ---- CRgb24Converter ----

CRgb24Converter::CRgb24Converter(ULONG targetWidth, ULONG height, ULONG blockUnit)
    : targetWidth_(targetWidth), height_(height), blockUnit_(blockUnit)
{
    BuildClampTables();
    const std::size_t bytes = static_cast<std::size_t>(targetWidth) * height * 5 / 2;
    if (targetWidth == 0 || height == 0 || targetWidth > 1024 || height > 1152) return;
    work_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kConverterPoolTag));
    scratch_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, 2048, kConverterPoolTag));
    if (scratch_ == nullptr && work_ != nullptr) {
        ExFreePoolWithTag(work_, kConverterPoolTag);
        work_ = nullptr;
    }
}

CRgb24Converter::~CRgb24Converter()
{
    if (work_ != nullptr) ExFreePoolWithTag(work_, kConverterPoolTag);
    if (scratch_ != nullptr) ExFreePoolWithTag(scratch_, kConverterPoolTag);
}

VOID CRgb24Converter::Widen(const UCHAR* in, ULONG inWidth, PUCHAR out, ULONG outWidth) const
{
    // Source sample i lands at i * outWidth / inWidth; the outputs between
    // two placed samples step linearly; after the last one they repeat it.
    ULONG previousAt = 0;
    for (ULONG i = 0; i < inWidth; ++i) {
        const ULONG at = i * outWidth / inWidth;
        out[at] = in[i];
        if (i > 0 && at > previousAt + 1) {
            const LONG from = in[i - 1];
            const LONG to = in[i];
            const LONG span = static_cast<LONG>(at - previousAt);
            for (ULONG k = previousAt + 1; k < at; ++k) {
                out[k] = static_cast<UCHAR>(from + (to - from) * static_cast<LONG>(k - previousAt) / span);
            }
        }
        previousAt = at;
    }
    for (ULONG k = previousAt + 1; k < outWidth; ++k) out[k] = in[inWidth - 1];
}

ULONG CRgb24Converter::ConvertStill(ULONG clipWidth, const UCHAR* frame, ULONG frameBytes, PUCHAR out, ULONG capacity,
                                    int field)
{
    if (work_ == nullptr || frameBytes < 12 || clipWidth == 0 || clipWidth > targetWidth_) return 0;
    const ULONG fieldHeight = fieldHeight_;
    if (frame[0] != 0x55 || frame[1] != 0xAA || frame[6] != 20) return 0;
    if (static_cast<ULONG>(frame[8] | frame[9] << 8) != clipWidth || static_cast<ULONG>(frame[10] | frame[11] << 8) != fieldHeight) return 0;
    const ULONG rows = field == 0 ? fieldHeight : 2 * fieldHeight;
    if (fieldHeight == 0 || fieldHeight > height_ || rows > 1152) return 0;
    const ULONG outBytes = rows * targetWidth_ * 3;
    if (outBytes > capacity) return 0;
    // The blocks behind the header: 2U luma bytes then U chroma bytes each.
    const ULONG lumaBytes = clipWidth * fieldHeight;
    const ULONG chromaBytes = clipWidth * (fieldHeight / 2);
    const ULONG unit = blockUnit_;
    if (12 + (lumaBytes + chromaBytes) > frameBytes || lumaBytes % (2 * unit) != 0) return 0;
    PUCHAR luma = work_;
    PUCHAR cr = work_ + static_cast<std::size_t>(targetWidth_) * fieldHeight;
    PUCHAR cb = cr + static_cast<std::size_t>(targetWidth_ / 2) * (fieldHeight / 2);
    const UCHAR* block = frame + 12;
    ULONG lumaAt = 0;
    ULONG chromaAt = 0;
    // Joined: the luma of the blocks is the picture's rows, the chroma the
    // rows of Cr then Cb halves.
    for (; lumaAt < lumaBytes; block += 3 * unit) {
        for (ULONG i = 0; i < 2 * unit && lumaAt < lumaBytes; ++i, ++lumaAt) {
            const ULONG row = lumaAt / clipWidth;
            const ULONG col = lumaAt % clipWidth;
            luma[row * targetWidth_ + col] = block[i];
        }
        for (ULONG i = 0; i < unit && chromaAt < chromaBytes; ++i, ++chromaAt) {
            const ULONG row = chromaAt / clipWidth;
            const ULONG col = chromaAt % clipWidth;
            const ULONG half = clipWidth / 2;
            if (col < half) {
                cr[row * (targetWidth_ / 2) + col] = block[2 * unit + i];
            } else {
                cb[row * (targetWidth_ / 2) + col - half] = block[2 * unit + i];
            }
        }
    }
    if (clipWidth != targetWidth_) {
        for (ULONG r = 0; r < fieldHeight; ++r) {
            std::memcpy(scratch_, luma + r * targetWidth_, clipWidth);
            Widen(scratch_, clipWidth, luma + r * targetWidth_, targetWidth_);
        }
        for (ULONG r = 0; r < fieldHeight / 2; ++r) {
            for (PUCHAR plane : {cr, cb}) {
                std::memcpy(scratch_, plane + r * (targetWidth_ / 2), clipWidth / 2);
                Widen(scratch_, clipWidth / 2, plane + r * (targetWidth_ / 2), targetWidth_ / 2);
            }
        }
    }
    const ULONG stride = targetWidth_ * 3;
    for (ULONG r = 0; r < fieldHeight; ++r) {
        // Field 0: the first picture row is the last output row; field 1
        // every other row from the last; field 2 from the one before it.
        ULONG o = 0;
        if (field == 0) {
            o = rows - 1 - r;
        } else {
            o = rows - 1 - 2 * r - (field == 2 ? 1 : 0);
        }
        PUCHAR line = out + static_cast<std::size_t>(o) * stride;
        const UCHAR* y = luma + r * targetWidth_;
        const UCHAR* u = cb + (r / 2) * (targetWidth_ / 2);
        const UCHAR* v = cr + (r / 2) * (targetWidth_ / 2);
        for (ULONG x = 0; x < targetWidth_; ++x) {
            const LONG y1 = 1192 * y[x] - 19072;
            const LONG cbv = u[x / 2] - 128;
            const LONG crv = v[x / 2] - 128;
            line[3 * x] = static_cast<UCHAR>(std::clamp<LONG>((y1 + 2066 * cbv) >> 10, 0, 255));
            line[3 * x + 1] = static_cast<UCHAR>(std::clamp<LONG>((y1 - 400 * cbv - 833 * crv) >> 10, 0, 255));
            line[3 * x + 2] = static_cast<UCHAR>(std::clamp<LONG>((y1 + 1634 * crv) >> 10, 0, 255));
        }
    }
    return outBytes;
}
