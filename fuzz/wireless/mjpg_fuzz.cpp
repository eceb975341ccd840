// The wireless camera's MJPG decoder on frames of any content and length,
// called as the frame pipeline calls it: header, scan, scaling, conversion
// into a buffer of exactly the format's size (or one byte less, which must
// be refused). Frame and output each sit in a heap block of exactly their
// size, so a read or write past either is caught.
//
// Build with the fuzz configuration (clang, -DCAMWARD_FUZZ=ON), then:
//   wireless_mjpg_fuzz_seeds seeds && wireless_mjpg_fuzz -max_len=65536 corpus seeds
#include <cstring>
#include <memory>
#include <vector>

#include "jpeg_internal.h"
#include "mjpg/jpeg_decoder.h"
#include "mjpg_fuzz_input.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& out, unsigned v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// A header in the bridge's layout: SOI, optional DQT and DHT with the
// default tables, SOF0, a comment up to FF DA at 626, SOS; scan data at 640.
Bytes BridgeHeader(unsigned width, unsigned height, bool tables)
{
    Bytes h = {0xFF, 0xD8};
    if (tables) {
        h.insert(h.end(), {0xFF, 0xDB, 0x00, 0x84, 0x00});
        h.insert(h.end(), mjpg::kDefaultQuantZigZag[0], mjpg::kDefaultQuantZigZag[0] + 64);
        h.push_back(0x01);
        h.insert(h.end(), mjpg::kDefaultQuantZigZag[1], mjpg::kDefaultQuantZigZag[1] + 64);
        h.insert(h.end(), {0xFF, 0xC4});
        h.insert(h.end(), mjpg::kDefaultDhtSegment, mjpg::kDefaultDhtSegment + 0x01A2);
    }
    h.insert(h.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
    Put16(h, height);
    Put16(h, width);
    h.insert(h.end(), {0x03, 0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
    const std::size_t pad = 626 - h.size();
    h.insert(h.end(), {0xFF, 0xFE});
    Put16(h, static_cast<unsigned>(pad - 2));
    h.insert(h.end(), pad - 4, 'p');
    h.insert(h.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
    return h;
}

JpegDecoderState* Decoder()
{
    static JpegDecoderState* state = [] {
        auto* s = new JpegDecoderState;
        if (JpegCreateDecoder(s) != 1) __builtin_trap();
        return s;
    }();
    return state;
}

// The default tables and a fixed geometry before every input, so that one
// input's result does not depend on the ones before it.
void Reset(JpegDecoderState* s)
{
    static const Bytes reset = [] {
        Bytes b = BridgeHeader(320, 240, true);
        b.insert(b.end(), {0xFF, 0xD9});
        return b;
    }();
    s->HuffmanCached = FALSE;
    s->Input = reset.data();
    s->InputLength = static_cast<ULONG>(reset.size());
    if (JpegDecodeFrame(s) != 1) __builtin_trap();
    s->HuffmanCached = FALSE;
}

void RunFrame(JpegDecoderState* s, const std::uint8_t* frame, std::size_t length, const mjpgfuzz::Parameters& p)
{
    // The raw buffer may be longer than the frame: the decoder gets exactly
    // `length` bytes in their own allocation, so any read past them shows.
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(input.get(), frame, length);
    s->Input = input.get();
    s->InputLength = static_cast<ULONG>(length);
    if (JpegDecodeFrame(s) != 1) return;
    s->ErrorFlag = FALSE;
    if (JpegDecodeScan(s) != 1) return;

    DWORD subtype = JPEG_SUBTYPE_RGB24;
    if (p.output != mjpgfuzz::kStill) {
        if (JpegScaleOutput(s, p.size.width, p.size.height) != 1) return;
        subtype = p.output == mjpgfuzz::kI420 ? JPEG_SUBTYPE_I420
                  : p.output == mjpgfuzz::kYuy2 ? JPEG_SUBTYPE_YUY2
                                               : JPEG_SUBTYPE_RGB24;
    }
    if (p.flip) JpegFlipPlanes(s);
    const std::size_t w = s->PlaneWidth, h = s->PlaneHeight;
    std::size_t bytes = subtype == JPEG_SUBTYPE_I420 ? w * h + 2 * (w / 2) * (h / 2)
                        : subtype == JPEG_SUBTYPE_YUY2 ? w * h * 2
                                                       : w * h * 3;
    if (p.shortOutput && bytes > 0) --bytes;
    std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[bytes == 0 ? 1 : bytes]);
    s->Output = output.get();
    s->OutputLength = static_cast<ULONG>(bytes);
    const int converted = JpegConvertOutput(s, subtype);
    if (p.shortOutput && converted != 0) __builtin_trap();  // a short buffer must be refused
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < mjpgfuzz::kParameterBytes) return 0;
    const mjpgfuzz::Parameters p = mjpgfuzz::ReadParameters(data);
    data += mjpgfuzz::kParameterBytes;
    size -= mjpgfuzz::kParameterBytes;

    JpegDecoderState* s = Decoder();
    Reset(s);
    if (!p.clearCache) s->HuffmanCached = TRUE;

    if (p.spliced) {
        Bytes frame = BridgeHeader(p.width, p.height, false);
        frame.insert(frame.end(), data, data + size);
        RunFrame(s, frame.data(), frame.size(), p);
    } else if (p.twoFrames) {
        const std::size_t first = p.firstFrameLength < size ? p.firstFrameLength : size;
        RunFrame(s, data, first, p);
        RunFrame(s, data + first, size - first, p);
    } else {
        RunFrame(s, data, size, p);
    }
    return 0;
}
