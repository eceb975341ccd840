// Test frames in the wireless bridge's JPEG layout, made with libjpeg, and
// libjpeg's own decoding of them as the reference.
//
// The bridge's layout: SOI, one DQT with tables 0 then 1, SOF0 (4:2:2), one
// DHT with DC 0, DC 1, AC 0, AC 1, a comment that pads the header so that
// FF DA sits at bytes 626-627, SOS (12 bytes), the entropy-coded data from
// byte 640, EOI. Every byte stays a valid JPEG stream for libjpeg.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace bridge_frames {

using Bytes = std::vector<std::uint8_t>;

// An RGB picture, three bytes a pixel (R G B), top row first.
struct Picture {
    int width = 0;
    int height = 0;
    Bytes rgb;
};

enum class Pattern {
    Gradient,  // smooth ramps in all three channels
    Noise,     // random pixels: long codes, large categories
    Bars,      // colour bars with hard edges
    Lines,     // every row its own brightness, to follow rows through corrections
    Scene,     // smooth shapes, edges and some texture, like a camera picture
};

Picture MakePicture(int width, int height, Pattern pattern, unsigned seed = 1);

struct EncodeOptions {
    int quality = 75;  // used when no tables are given
    // Quantisation tables in natural order, taken as they are (both or none).
    const std::uint8_t* quantNatural[2] = {nullptr, nullptr};
    // Huffman tables with Annex K's code counts but the symbols shuffled: a
    // valid set that codes the same picture differently.
    bool shuffledHuffman = false;
    int components = 3;  // 1 for a grey picture
};

// libjpeg's own output: baseline, 4:2:2 (Y 2x1), Annex K counts, no restart markers.
Bytes EncodeJpeg(const Picture& picture, const EncodeOptions& options = {});
// The same of a YUY2 picture (Y0 U Y1 V, top row first) taken as it is: its
// samples are the planes, with no colour conversion (`components` unused).
Bytes EncodeYuy2Jpeg(const Bytes& yuy2, int width, int height, const EncodeOptions& options = {});

struct Segment {
    std::uint8_t marker = 0;
    Bytes body;  // without the length field
};

struct ParsedJpeg {
    std::vector<Segment> tables;  // every segment between SOI and SOS
    Segment scanHeader;           // SOS
    Bytes entropy;                // the bytes after SOS up to EOI
};

ParsedJpeg ParseJpeg(const Bytes& jpeg);

struct LayoutOptions {
    bool quantTables = true;    // the one DQT segment
    bool huffmanTables = true;  // the one DHT segment
    // Where FF DA goes (the bridge: 626); the comment pad makes up the difference.
    int startOfScanAt = 626;
    // Segments put after SOF0, before the pad (e.g. an extra DQT or DHT).
    std::vector<Segment> extra;
    // Replace the DHT segment's tables with these (class/id byte, counts, symbols each).
    const ParsedJpeg* huffmanFrom = nullptr;
};

// Reassembles a libjpeg stream in the bridge's layout.
Bytes BridgeLayout(const ParsedJpeg& jpeg, const LayoutOptions& options = {});

inline Bytes MakeBridgeFrame(const Picture& picture, const EncodeOptions& encode = {}, const LayoutOptions& layout = {})
{
    return BridgeLayout(ParseJpeg(EncodeJpeg(picture, encode)), layout);
}

// The segment bytes (marker, length, body) of one segment.
Bytes SegmentBytes(const Segment& segment);

// The merged DHT body (DC 0, DC 1, AC 0, AC 1) of a parsed stream.
Bytes HuffmanBody(const ParsedJpeg& jpeg);

// libjpeg's decoding with the fast integer transform.
struct Planes {
    int width = 0;
    int height = 0;
    Bytes y;   // width x height
    Bytes cb;  // width / 2 x height
    Bytes cr;
};
Planes ReferencePlanes(const Bytes& jpeg);  // raw component planes

// B G R, three bytes a pixel, top row first, no fancy upsampling.
Bytes ReferenceBgr(const Bytes& jpeg);

struct LibjpegError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace bridge_frames
