/*
 * Decodes a frame's scan into three planes, block by block. Bits first copies out the unstuffed
 * data; DecodeScan then visits the MCUs in order, and each Block call draws codes and magnitudes
 * from that one shared reader. As a block's start is known only from the end of the one before,
 * the first failure ends the scan.
 */
#include "reference_scan.h"

#include <cstring>
#include <vector>

#include "jpeg_internal.h"

namespace mjpg_reference {
namespace {

class Bits {
public:
    explicit Bits(const JpegDecoderState& s)
    {
        if (s.Input == nullptr) return;
        const ULONG n = s.InputLength;
        // Input shorter than the header starts the loop at its end, leaving no data.
        for (ULONG i = n < JPEG_SCAN_DATA_OFFSET ? n : JPEG_SCAN_DATA_OFFSET; i < n;) {
            if (s.Input[i] != 0xFF) {
                data_.push_back(s.Input[i++]);
            } else if (i + 1 < n && s.Input[i + 1] == 0x00) {
                data_.push_back(0xFF);
                i += 2;
            } else {
                break;  // a marker, or 0xFF as the last byte
            }
        }
    }

    // Past the data come zero bits.
    int Next() const
    {
        // Bits go from the highest down: position 10 is byte 1, shifted right by 5.
        const std::size_t byte = position_ / 8;
        return byte < data_.size() ? (data_[byte] >> (7 - position_ % 8)) & 1 : 0;
    }
    void Skip() { ++position_; }
    ULONG Read(int n)
    {
        ULONG v = 0;
        for (int i = 0; i < n; ++i, ++position_) v = v << 1 | static_cast<ULONG>(Next());
        return v;
    }
    // Taking exactly the last bit is still fine; only bits passed with Skip or Read count, not
    // those Next merely looked at.
    bool UsedPadding() const { return position_ > data_.size() * 8; }

private:
    std::vector<BYTE> data_;
    std::size_t position_ = 0;
};

// Down the tree while the next bit has a child; that bit is not taken. -1
// where no code ends.
int Symbol(Bits& bits, const JpegHuffmanTable& table)
{
    ULONG node = 0;
    for (int used = 0; used < 16; ++used) {
        // 0 can mean "no child" because node 0 is the root, where the walk starts.
        const USHORT child = table.Tree[node].Child[bits.Next()];
        if (child == 0) break;
        bits.Skip();
        node = child;
    }
    return table.Tree[node].Symbol;
}

// Maps n magnitude bits to a signed value: for n = 3, 4..7 stay and 0..3 become -7..-4. n must be
// at least 1.
LONG Extend(ULONG v, int n) { return v < (1UL << (n - 1)) ? static_cast<LONG>(v) - (1L << n) + 1 : static_cast<LONG>(v); }

bool Block(Bits& bits, const JpegHuffmanTable& dc, const JpegHuffmanTable& ac, LONG& predictor, const USHORT quant[64],
           BYTE* out, ULONG stride)
{
    SHORT coefficients[64] = {};
    const int category = Symbol(bits, dc);
    if (category < 0 || category > 11) return false;
    if (category != 0) predictor += Extend(bits.Read(category), category);
    coefficients[0] = static_cast<SHORT>(predictor);
    for (int k = 1; k < 64;) {
        const int symbol = Symbol(bits, ac);
        if (symbol < 0) return false;
        if (symbol == 0x00) break;
        if (symbol == 0xF0) {
            // Sixteen zero coefficients, with no magnitude bits to read.
            k += 16;
            continue;
        }
        const int size = symbol & 15;
        if (size > 11) return false;
        // The high nibble is the zero run: 0x23 skips two coefficients, then reads three bits. A
        // run past 63 ends the block without failing it.
        k += symbol >> 4;
        if (k > 63) break;
        if (size != 0) coefficients[mjpg::kNaturalOrder[k]] = static_cast<SHORT>(Extend(bits.Read(size), size));
        ++k;
    }
    // Checked before the transform, so a block that needed padding bits writes no samples.
    if (bits.UsedPadding()) return false;
    mjpg::JpegIdct8x8Portable(coefficients, quant, out, stride);
    return true;
}

}  // namespace

int DecodeScan(const JpegDecoderState& s, BYTE* luma, BYTE* cb, BYTE* cr)
{
    Bits bits(s);
    const ULONG width = s.Width, chromaWidth = width / 2;
    const bool colour = s.Components == 3;
    // Neutral chroma is written before any block is read, so it is in place even if the scan
    // fails.
    if (!colour) {
        std::memset(cb, 0x80, chromaWidth * s.McuRows * 8);
        std::memset(cr, 0x80, chromaWidth * s.McuRows * 8);
    }
    // Cb and Cr share tables but need separate predictors, which carry on across MCU rows.
    LONG predictor[3] = {};
    for (ULONG row = 0; row < s.McuRows; ++row) {
        for (ULONG mcu = 0; mcu < s.McusPerRow; ++mcu) {
            // At Width 320, row 1 and mcu 2 give luma offset 2592 and chroma offset 1296.
            BYTE* y = luma + row * 8 * width + mcu * 16;
            const ULONG chroma = row * 8 * chromaWidth + mcu * 8;
            if (!Block(bits, s.DcTable[0], s.AcTable[0], predictor[0], s.QuantTable[0], y, width) ||
                !Block(bits, s.DcTable[0], s.AcTable[0], predictor[0], s.QuantTable[0], y + 8, width))
                return 0;
            if (colour && (!Block(bits, s.DcTable[1], s.AcTable[1], predictor[1], s.QuantTable[1], cb + chroma,
                                  chromaWidth) ||
                           !Block(bits, s.DcTable[1], s.AcTable[1], predictor[2], s.QuantTable[1], cr + chroma,
                                  chromaWidth)))
                return 0;
        }
    }
    return 1;
}

}  // namespace mjpg_reference
