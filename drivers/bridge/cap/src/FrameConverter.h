// The frame converters of the capture engine.
//
// CFrameConverter decodes the bridge's compressed frames with the block
// codec (it is the codec's decoder object) and writes the decoded picture in
// the pins' formats: RGB24, RGB555, YUY2, I420, each also "fixed" for a
// 240-line picture stretched to 288 lines. CRgb24Converter unpacks one
// uncompressed 4:2:0 block frame, or two fields, for the still pin, widens
// it when needed and converts it to RGB24.
//
// The decoded planes: Y, and the codec's two chroma planes, the even-row
// plane (U) holding Cb and the odd-row plane (V) holding Cr. Every output
// puts them where the published layouts want Cb and Cr: YUY2 is Y0 Cb Y1 Cr,
// I420 is Y then Cb then Cr, RGB24 is blue, green, red in memory and RGB555
// blue in its low bits.
//
// Every conversion is told the bytes its output buffer holds and writes
// nothing (returns 0) when the picture does not fit.
#pragma once

#include "bridgecodec/SequenceRealCoDec.h"
#include "kernel/kernel.h"

inline constexpr ULONG kConverterPoolTag = MAKE_POOL_TAG('L', 'c', 'C', 'v');

// The term tables (256 entries, 8 fractional bits) the conversions look up.
struct ColourTerms {
    LONG L[256];   // (x - 16) * 1.164
    LONG T1[256];  // (x - 128) * 1.596
    LONG T2[256];  // (x - 128) * 0.813
    LONG T3[256];  // (x - 128) * 0.391
    LONG T4[256];  // (x - 128) * 2.018
};
const ColourTerms& Terms();
// Built once when the driver loads.
VOID BuildClampTables();
// clamp(value) of the 8-bit table (index -1024..1279) and the 5-bit one
// (index -128..159), unshifted.
ULONG Clamp8(LONG index);
ULONG Clamp5(LONG index);

class CFrameConverter : public CSequenceRealCoDec {
public:
    enum Slot { kPreviewSlot = 0, kCaptureSlot = 1 };

    static void* operator new(std::size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPool, size, kConverterPoolTag); }
    static void operator delete(void* block) noexcept
    {
        if (block != nullptr) ExFreePoolWithTag(block, kConverterPoolTag);
    }

    CFrameConverter(ULONG width, ULONG height) : width_(width), height_(height) {}

    // Decoding size (the frame buffer's), line doubling, the band code
    // (rows per band, key-row interval) and the chip's compression variant.
    VOID SetupConverter(ULONG width, ULONG height, bool lineDoubling, UCHAR bandCode, ULONG variant);
    // The routine of `formatCode` for the slot; code 4 (compressed) leaves
    // the slot as it is. `outputWidth` is the pin's width (the decoded
    // picture may be wider).
    VOID SelectConversion(LONG formatCode, Slot slot, ULONG outputWidth);
    LONG Decode(const UCHAR* frame, ULONG length) { return CSequenceRealCoDec::Decode(frame, length); }
    ULONG ConvertPreview(PUCHAR out, ULONG capacity) { return Convert(kPreviewSlot, out, capacity); }
    ULONG ConvertCapture(PUCHAR out, ULONG capacity) { return Convert(kCaptureSlot, out, capacity); }
    bool LineDoubling() const { return lineDoubling_; }
    LONG SlotFormat(Slot slot) const { return format_[slot]; }
    // The bytes a conversion of the slot writes.
    ULONG OutputBytes(Slot slot) const;

private:
    ULONG Convert(Slot slot, PUCHAR out, ULONG capacity);
    ULONG ConvertRgb(PUCHAR out, bool rgb555, ULONG outWidth) const;
    ULONG ConvertYuy2(PUCHAR out, ULONG outWidth) const;
    ULONG ConvertI420(PUCHAR out, ULONG outWidth) const;
    // The picture row that output row `o` shows (top-down numbering of the
    // output), doubling every fifth row when the converter stretches.
    ULONG SourceRow(ULONG o, bool bottomUp) const;
    ULONG OutputRows() const;

    ULONG width_;
    ULONG height_;
    bool lineDoubling_ = false;
    LONG format_[2] = {2, 3};
    ULONG outputWidth_[2] = {0, 0};
    bool selected_[2] = {false, false};
};

class CRgb24Converter {
public:
    static void* operator new(std::size_t size) noexcept { return ExAllocatePoolWithTag(PagedPool, size, kConverterPoolTag); }
    static void operator delete(void* block) noexcept
    {
        if (block != nullptr) ExFreePoolWithTag(block, kConverterPoolTag);
    }

    CRgb24Converter(ULONG targetWidth, ULONG height, ULONG blockUnit);
    ~CRgb24Converter();
    CRgb24Converter(const CRgb24Converter&) = delete;
    CRgb24Converter& operator=(const CRgb24Converter&) = delete;

    bool Usable() const { return work_ != nullptr; }
    VOID SetFieldHeight(ULONG height) { fieldHeight_ = height; }
    ULONG TargetWidth() const { return targetWidth_; }
    // Converts one frame of `frameBytes` bytes: field 0 a whole frame, 1 the
    // first field, 2 the second. The bytes written (the whole interlaced
    // frame's size for a field), 0 when the frame is not the expected one.
    ULONG ConvertStill(ULONG clipWidth, const UCHAR* frame, ULONG frameBytes, PUCHAR out, ULONG capacity, int field);

private:
    VOID Widen(const UCHAR* in, ULONG inWidth, PUCHAR out, ULONG outWidth) const;

    ULONG targetWidth_;
    ULONG height_;
    ULONG blockUnit_;
    ULONG fieldHeight_ = 0;
    PUCHAR work_ = nullptr;  // Y rows, then Cr rows, then Cb rows, each at the target width
    PUCHAR scratch_ = nullptr;
};
