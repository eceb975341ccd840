/*
 * Draws synthetic RGB pictures, compresses them with libjpeg, rearranges the streams into a fixed
 * segment order and decodes streams to planes or BGR bytes for comparison. A frame passes through
 * MakePicture, EncodeJpeg, ParseJpeg and BridgeLayout in turn; the parsed form keeps header
 * segments apart from entropy bytes, so the header can change around coded data that is copied as
 * it stands. Both encoders share Compress and differ in the callback that feeds it samples. The
 * libjpeg calls that can fail run inside Guarded, and the codec object is destroyed before a
 * LibjpegError is thrown.
 */
#include "bridge_frames.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <jpeglib.h>

namespace bridge_frames {
namespace {

// libjpeg reports errors through a callback that must not return; it jumps
// back to the call that started the work, which throws from C++ code.
struct ErrorManager {
    // Must stay the first member: libjpeg holds a pointer to this part alone, and OnError casts it
    // back to the whole ErrorManager.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Formats the text into a buffer that outlives the jump, so the caller can still quote it after
// destroying the codec object.
void OnError(j_common_ptr info)
{
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    // Valid only while Guarded's frame is live, so a libjpeg call that may fail has to sit inside
    // `work`.
    std::longjmp(manager->jump, 1);
}

// Runs `work` with the jump point of `err` set here; false when libjpeg
// jumped back. The jump point sits in this frame alone, which keeps no
// variable of its own that the jump could leave stale, and `work` keeps
// everything with a destructor outside itself: a jump skips no destructor.
template <typename Work>
[[gnu::noinline]] bool Guarded(ErrorManager& err, Work& work)
{
    // setjmp gives 0 on the direct call, and `work` runs; after the longjmp it gives 1 here.
    if (setjmp(err.jump)) return false;
    work();
    return true;
}

// Rounds before limiting, so 199.75 gives 200 and -3.2 gives 0. Patterns do overshoot a byte, and
// the cast alone would wrap.
std::uint8_t Clamp(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// Computes each pixel from its position and a generator started from `seed`, which affects only
// Noise and Scene.
Picture MakePicture(int width, int height, Pattern pattern, unsigned seed)
{
    Picture p{width, height, Bytes(static_cast<std::size_t>(width) * height * 3)};
    std::mt19937 rng(seed);
    auto put = [&](int x, int y, double r, double g, double b) {
        std::uint8_t* px = &p.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        px[0] = Clamp(r);
        px[1] = Clamp(g);
        px[2] = Clamp(b);
    };
    static const double kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                       {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    std::uniform_real_distribution<double> jitter(-12, 12);
    // The disc's centre takes one of seven columns by seed: at width 640, seed 1 gives 640 * (0.3
    // + 0.4 / 7), about 228.6.
    const double cx = width * (0.3 + 0.4 * (seed % 7) / 7.0), cy = height * 0.45;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            switch (pattern) {
            case Pattern::Gradient:
                // The last column and row reach exactly 255; max keeps a picture one pixel wide or
                // high from dividing by zero.
                put(x, y, 255.0 * x / std::max(1, width - 1), 255.0 * y / std::max(1, height - 1),
                    127.5 + 127.5 * std::sin((x + y) * 0.02));
                break;
            case Pattern::Noise:
                put(x, y, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF);
                break;
            case Pattern::Bars: {
                const double* c = kBars[std::min(7, x * 8 / width)];
                // Integer division makes four flat bands with shades 0, 0.15, 0.30 and 0.45. At
                // height 480, row 130 falls in band 1 and turns 235 into 199.75.
                const double shade = (y * 4 / height) * 0.15;
                put(x, y, c[0] * (1 - shade), c[1] * (1 - shade), c[2] * (1 - shade));
                break;
            }
            case Pattern::Lines: {
                // 53 and 220 share no factor, so 220 successive rows get 220 different values
                // within 18..237: row 0 gives 18, row 1 gives 71, row 5 gives 63.
                const double v = (y * 53) % 220 + 18;
                put(x, y, v, 255 - v, (v + x) / 2);
                break;
            }
            case Pattern::Scene: {
                const double dx = x - cx, dy = y - cy;
                const double inDisc = dx * dx + dy * dy < (height * 0.25) * (height * 0.25) ? 1.0 : 0.0;
                const double sky = 200.0 - 120.0 * y / height;
                // A wave of at most 10 plus noise of at most 6 either way, added equally to all
                // three channels.
                const double texture = 10.0 * std::sin(x * 0.37) * std::cos(y * 0.23) + jitter(rng) * 0.5;
                const double floor = y > height * 0.7 ? 1.0 : 0.0;
                put(x, y, sky * (1 - floor) + floor * (90 + 30 * ((x / 16 + y / 16) % 2)) + inDisc * 40 + texture,
                    sky * 0.9 * (1 - floor) + floor * 70 + inDisc * -60 + texture,
                    255 - 0.5 * sky * (1 - floor) + floor * 40 + inDisc * -80 + texture);
                break;
            }
            }
        }
    }
    return p;
}

namespace {

// libjpeg's baseline 4:2:2 (or grey) stream of a picture `width` x `height`
// whose samples come in `space`: `write` hands them over once the
// compressor has started.
template <typename Write>
Bytes Compress(int width, int height, J_COLOR_SPACE space, const EncodeOptions& options, Write& write)
{
    // Zeroed so that jpeg_destroy_compress finds no memory manager to release if
    // jpeg_create_compress itself fails.
    jpeg_compress_struct c{};
    ErrorManager err{};
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    // Given a null pointer and size 0, jpeg_mem_dest allocates with malloc and grows the buffer as
    // needed; destroying the compressor does not release it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    auto work = [&] {
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, &buffer, &size);
        c.image_width = static_cast<JDIMENSION>(width);
        c.image_height = static_cast<JDIMENSION>(height);
        c.input_components = space == JCS_GRAYSCALE ? 1 : 3;
        c.in_color_space = space;
        // Needs the input colour space set first, and must precede the settings below, which it
        // would otherwise overwrite.
        jpeg_set_defaults(&c);
        c.write_JFIF_header = FALSE;
        // Optimised coding would make libjpeg build its own Huffman tables and discard the
        // shuffled ones.
        c.optimize_coding = FALSE;
        c.restart_interval = 0;
        c.dct_method = JDCT_ISLOW;
        if (space != JCS_GRAYSCALE) {
            // One MCU thus covers 16x8 pixels: two luma blocks side by side, then one block each
            // of Cb and Cr.
            c.comp_info[0].h_samp_factor = 2;
            c.comp_info[0].v_samp_factor = 1;
            for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        }
        if (options.quantNatural[0] != nullptr) {
            for (int slot = 0; slot < 2; ++slot) {
                unsigned int table[64];
                for (int i = 0; i < 64; ++i) table[i] = options.quantNatural[slot][i];
                // Scale 100 keeps the values, except that libjpeg raises a zero to 1; TRUE holds
                // them to the 8 bits baseline allows.
                jpeg_add_quant_table(&c, slot, table, 100, TRUE);
            }
        } else {
            jpeg_set_quality(&c, options.quality, TRUE);
        }
        if (options.shuffledHuffman) {
            // Same counts, other symbols at each code: DC categories reversed, AC
            // symbols rotated by a third of the table.
            JHUFF_TBL* dc[2] = {c.dc_huff_tbl_ptrs[0], c.dc_huff_tbl_ptrs[1]};
            JHUFF_TBL* ac[2] = {c.ac_huff_tbl_ptrs[0], c.ac_huff_tbl_ptrs[1]};
            // Only symbols move; the counts per code length stay, so the codes remain a valid
            // prefix set. The DC code that stood for category 0 now stands for 11.
            for (JHUFF_TBL* t : dc) std::reverse(t->huffval, t->huffval + 12);
            for (JHUFF_TBL* t : ac) std::rotate(t->huffval, t->huffval + 54, t->huffval + 162);
        }
        // The callback calls jpeg_start_compress itself, because raw input has to be switched on
        // before that call.
        write(c);
        jpeg_finish_compress(&c);
    };
    const bool done = Guarded(err, work);
    jpeg_destroy_compress(&c);
    Bytes out;
    if (done) out.assign(buffer, buffer + size);
    std::free(buffer);
    if (!done) throw LibjpegError(std::string("libjpeg compress: ") + err.message);
    return out;
}

}  // namespace

Bytes EncodeJpeg(const Picture& picture, const EncodeOptions& options)
{
    Bytes grey;
    if (options.components == 1) {
        grey.resize(static_cast<std::size_t>(picture.width) * picture.height);
        // The weights add up to 256, so the shift restores the range: white stays 255, and pure
        // red gives 255 * 77 >> 8 = 76.
        for (std::size_t i = 0; i < grey.size(); ++i)
            grey[i] = static_cast<std::uint8_t>(
                (picture.rgb[3 * i] * 77 + picture.rgb[3 * i + 1] * 150 + picture.rgb[3 * i + 2] * 29) >> 8);
    }
    auto write = [&](jpeg_compress_struct& c) {
        jpeg_start_compress(&c, TRUE);
        const int stride = picture.width * (options.components == 1 ? 1 : 3);
        // jpeg_write_scanlines advances next_scanline, which both picks the row and ends the loop.
        while (c.next_scanline < c.image_height) {
            const std::uint8_t* row = (options.components == 1 ? grey.data() : picture.rgb.data()) +
                                      static_cast<std::size_t>(c.next_scanline) * stride;
            JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
            jpeg_write_scanlines(&c, rows, 1);
        }
    };
    return Compress(picture.width, picture.height, options.components == 1 ? JCS_GRAYSCALE : JCS_RGB, options,
                    write);
}

// Splits the packed samples into planes and hands those to libjpeg as raw data, which bypasses its
// colour conversion and downsampling. Bytes beyond the picture's size are ignored.
Bytes EncodeYuy2Jpeg(const Bytes& yuy2, int width, int height, const EncodeOptions& options)
{
    if (width <= 0 || height <= 0 || width % 2 != 0 || yuy2.size() < static_cast<std::size_t>(width) * height * 2)
        throw std::invalid_argument("not a YUY2 picture of that size");
    // The planes, each row padded to whole blocks and whole rows of blocks
    // (the last sample repeated), as raw data wants them.
    const std::size_t lumaWidth = (static_cast<std::size_t>(width) + 15) / 16 * 16;
    // A width of 328 gives 336 luma and 168 chroma columns, 21 whole MCUs.
    const std::size_t chromaWidth = lumaWidth / 2;
    // Chroma is not halved vertically, so all planes share this row count; height 236 gives 240.
    const std::size_t rows = (static_cast<std::size_t>(height) + 7) / 8 * 8;
    Bytes planes[3] = {Bytes(lumaWidth * rows), Bytes(chromaWidth * rows), Bytes(chromaWidth * rows)};
    const std::size_t widths[3] = {lumaWidth, chromaWidth, chromaWidth};
    const std::size_t pairs = static_cast<std::size_t>(width) / 2;
    for (std::size_t y = 0; y < rows; ++y) {
        // Rows past the picture read the last real row again; pairs * 4 is the source row's length
        // in bytes.
        const std::uint8_t* in = yuy2.data() + std::min<std::size_t>(y, static_cast<std::size_t>(height) - 1) * pairs * 4;
        std::uint8_t* luma = planes[0].data() + y * lumaWidth;
        std::uint8_t* cb = planes[1].data() + y * chromaWidth;
        std::uint8_t* cr = planes[2].data() + y * chromaWidth;
        for (std::size_t i = 0; i < pairs; ++i, in += 4) {
            luma[2 * i] = in[0];
            cb[i] = in[1];
            luma[2 * i + 1] = in[2];
            cr[i] = in[3];
        }
        // The padding repeats the edge sample to avoid a false edge inside the last block. When
        // the width is a multiple of 16, these fills are empty.
        std::fill(luma + 2 * pairs, luma + lumaWidth, luma[2 * pairs - 1]);
        std::fill(cb + pairs, cb + chromaWidth, cb[pairs - 1]);
        std::fill(cr + pairs, cr + chromaWidth, cr[pairs - 1]);
    }
    auto write = [&](jpeg_compress_struct& c) {
        c.raw_data_in = TRUE;
        jpeg_start_compress(&c, TRUE);
        JSAMPROW rowsOf[3][8];
        JSAMPARRAY groups[3] = {rowsOf[0], rowsOf[1], rowsOf[2]};
        while (c.next_scanline < c.image_height) {
            // Each pass supplies one row of MCUs. The same row offset serves all planes, since
            // each has a vertical factor of 1; at height 236 the last pass uses rows 232 to 239,
            // within the padding.
            for (int plane = 0; plane < 3; ++plane)
                for (std::size_t i = 0; i < 8; ++i)
                    rowsOf[plane][i] = planes[plane].data() + (c.next_scanline + i) * widths[plane];
            jpeg_write_raw_data(&c, groups, 8);
        }
    };
    return Compress(width, height, JCS_YCbCr, options, write);
}

// Walks the segments by their length fields up to the first SOS. Throws std::invalid_argument when
// SOI, a marker's 0xFF, SOS or the final EOI is not where it is expected.
ParsedJpeg ParseJpeg(const Bytes& jpeg)
{
    ParsedJpeg parsed;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) throw std::invalid_argument("not a JPEG stream");
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) throw std::invalid_argument("expected a marker");
        const std::uint8_t marker = jpeg[at + 1];
        // The big-endian length counts its own two bytes but not the marker: 67 means a 65-byte
        // body and a step of 69.
        const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        Segment segment{marker, Bytes(jpeg.begin() + static_cast<long>(at + 4),
                                      jpeg.begin() + static_cast<long>(at + 2 + length))};
        at += 2 + length;
        if (marker == 0xDA) {
            parsed.scanHeader = std::move(segment);
            // The entropy-coded data runs to the EOI marker at the end.
            if (jpeg.size() < at + 2 || jpeg[jpeg.size() - 2] != 0xFF || jpeg[jpeg.size() - 1] != 0xD9)
                throw std::invalid_argument("no EOI at the end");
            // Stuffed zero bytes are kept, so BridgeLayout can append this data without recoding
            // it.
            parsed.entropy.assign(jpeg.begin() + static_cast<long>(at), jpeg.end() - 2);
            return parsed;
        }
        parsed.tables.push_back(std::move(segment));
    }
    throw std::invalid_argument("no SOS");
}

// Puts back the marker and length that ParseJpeg strips. The body may hold at most 65533 bytes, or
// the 16-bit length field would lose its upper part.
Bytes SegmentBytes(const Segment& segment)
{
    const std::size_t length = segment.body.size() + 2;
    Bytes out(length + 2);
    out[0] = 0xFF;
    out[1] = segment.marker;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    std::copy(segment.body.begin(), segment.body.end(), out.begin() + 4);
    return out;
}

// A later definition of a table replaces an earlier one, and a table that is absent adds nothing
// to the result.
Bytes HuffmanBody(const ParsedJpeg& jpeg)
{
    // Collect the tables of every DHT segment by class and id.
    Bytes byId[4];
    for (const Segment& s : jpeg.tables) {
        if (s.marker != 0xC4) continue;
        std::size_t at = 0;
        while (at < s.body.size()) {
            const std::uint8_t id = s.body[at];
            int symbols = 0;
            for (int i = 0; i < 16; ++i) symbols += s.body[at + 1 + static_cast<std::size_t>(i)];
            // One class/id byte and 16 counts come before the symbols, whose number is the sum of
            // the counts.
            const std::size_t size = 17 + static_cast<std::size_t>(symbols);
            // Class is the high nibble: ids 0x00, 0x01, 0x10 and 0x11 go to slots 0 to 3, which
            // puts DC before AC.
            const int slot = (id >> 4) * 2 + (id & 1);
            byId[slot].assign(s.body.begin() + static_cast<long>(at), s.body.begin() + static_cast<long>(at + size));
            at += size;
        }
    }
    Bytes body;
    for (int slot : {0, 1, 2, 3}) body.insert(body.end(), byId[slot].begin(), byId[slot].end());
    return body;
}

// Keeps only the DQT, SOF0 and DHT segments of the parsed header and drops others. Tables from
// huffmanFrom replace the header's alone; the entropy data stays coded with its old ones.
Bytes BridgeLayout(const ParsedJpeg& jpeg, const LayoutOptions& options)
{
    Bytes out = {0xFF, 0xD8};
    auto append = [&out](const Segment& s) {
        const Bytes b = SegmentBytes(s);
        out.insert(out.end(), b.begin(), b.end());
    };
    if (options.quantTables) {
        Segment dqt{0xDB, {}};
        Bytes byId[2];
        for (const Segment& s : jpeg.tables) {
            if (s.marker != 0xDB) continue;
            // Each entry is an id byte and 64 one-byte values, and one segment may carry several.
            for (std::size_t at = 0; at + 65 <= s.body.size(); at += 65)
                byId[s.body[at] & 1].assign(s.body.begin() + static_cast<long>(at),
                                            s.body.begin() + static_cast<long>(at + 65));
        }
        for (const Bytes& t : byId) dqt.body.insert(dqt.body.end(), t.begin(), t.end());
        append(dqt);
    }
    for (const Segment& s : jpeg.tables)
        if (s.marker == 0xC0) append(s);
    if (options.huffmanTables) append({0xC4, HuffmanBody(options.huffmanFrom ? *options.huffmanFrom : jpeg)});
    for (const Segment& s : options.extra) append(s);

    // With standard-sized tables, SOI, DQT, SOF0 and DHT take 2 + 134 + 19 + 420 = 575 bytes,
    // leaving a gap of 51: 4 bytes of marker and length and 47 of filler. A gap of 1 to 3 cannot
    // hold a segment, and a negative one means the header is already too long.
    const int gap = options.startOfScanAt - static_cast<int>(out.size());
    if (gap != 0) {
        if (gap < 4) throw std::invalid_argument("the header is too long for the start of scan's place");
        Segment pad{0xFE, Bytes(static_cast<std::size_t>(gap - 4), 'b')};
        append(pad);
    }
    append(jpeg.scanHeader);
    out.insert(out.end(), jpeg.entropy.begin(), jpeg.entropy.end());
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

Planes ReferencePlanes(const Bytes& jpeg)
{
    jpeg_decompress_struct d{};
    ErrorManager err{};
    // Everything with a destructor lives outside the guarded work, so a
    // libjpeg error that jumps back skips none.
    Planes p;
    std::vector<Bytes> full;
    std::vector<int> widths;
    std::vector<JSAMPROW> rows;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    auto work = [&] {
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&d, TRUE);
        // Set after jpeg_read_header, which installs defaults, and before jpeg_start_decompress,
        // which fixes the pipeline. Raw output skips upsampling and colour conversion.
        d.raw_data_out = TRUE;
        d.dct_method = JDCT_IFAST;
        jpeg_start_decompress(&d);

        p.width = static_cast<int>(d.image_width);
        p.height = static_cast<int>(d.image_height);
        const int components = d.num_components;
        // Whole MCU rows of each component, cropped afterwards.
        const int rowsPerPass = d.max_v_samp_factor * DCTSIZE;
        const int paddedHeight = (p.height + rowsPerPass - 1) / rowsPerPass * rowsPerPass;
        full.resize(static_cast<std::size_t>(components));
        widths.resize(static_cast<std::size_t>(components));
        for (std::size_t c = 0; c < full.size(); ++c) {
            // The decoder writes whole blocks, so rows need block-rounded widths: at image width
            // 328, 4:2:2 chroma has 21 blocks, 168 samples, of which crop keeps 164.
            widths[c] = static_cast<int>(d.comp_info[c].width_in_blocks) * DCTSIZE;
            full[c].resize(static_cast<std::size_t>(widths[c]) * static_cast<std::size_t>(paddedHeight));
        }
        rows.resize(static_cast<std::size_t>(components * rowsPerPass));
        JSAMPARRAY arrays[3];
        while (d.output_scanline < d.output_height) {
            const int first = static_cast<int>(d.output_scanline);
            for (int c = 0; c < components; ++c) {
                const std::size_t ci = static_cast<std::size_t>(c);
                const int compRows = d.comp_info[c].v_samp_factor * DCTSIZE;
                // Converts the output row to this component's own rows; in 4:2:2 the two are
                // equal.
                const int firstRow = first / d.max_v_samp_factor * d.comp_info[c].v_samp_factor;
                for (int r = 0; r < compRows; ++r)
                    rows[static_cast<std::size_t>(c * rowsPerPass + r)] =
                        full[ci].data() + static_cast<std::size_t>(firstRow + r) * static_cast<std::size_t>(widths[ci]);
                arrays[c] = &rows[static_cast<std::size_t>(c * rowsPerPass)];
            }
            jpeg_read_raw_data(&d, arrays, static_cast<JDIMENSION>(rowsPerPass));
        }
        jpeg_finish_decompress(&d);
    };
    const bool done = Guarded(err, work);
    jpeg_destroy_decompress(&d);
    if (!done) throw LibjpegError(std::string("libjpeg raw decode: ") + err.message);

    // Drops the block padding on the right and below. Chroma keeps the full picture height, which
    // holds for 4:2:2.
    auto crop = [&](std::size_t c, int w) {
        Bytes out(static_cast<std::size_t>(w) * static_cast<std::size_t>(p.height));
        for (int y = 0; y < p.height; ++y)
            std::memcpy(&out[static_cast<std::size_t>(y) * static_cast<std::size_t>(w)],
                        &full[c][static_cast<std::size_t>(y) * static_cast<std::size_t>(widths[c])],
                        static_cast<std::size_t>(w));
        return out;
    };
    p.y = crop(0, p.width);
    // A grey stream leaves cb and cr empty.
    if (full.size() == 3) {
        p.cb = crop(1, p.width / 2);
        p.cr = crop(2, p.width / 2);
    }
    return p;
}

Bytes ReferenceBgr(const Bytes& jpeg)
{
    jpeg_decompress_struct d{};
    ErrorManager err{};
    Bytes out;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    auto work = [&] {
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&d, TRUE);
        // A libjpeg-turbo extension that writes B G R directly, so no channel swap is needed.
        d.out_color_space = JCS_EXT_BGR;
        d.dct_method = JDCT_IFAST;
        // Each chroma sample is repeated over its two pixels instead of being interpolated with
        // its neighbours.
        d.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&d);
        const std::size_t stride = static_cast<std::size_t>(d.output_width) * 3;
        // The output dimensions are settled by jpeg_start_decompress, so the buffer is sized after
        // it.
        out.resize(stride * d.output_height);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = out.data() + d.output_scanline * stride;
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
    };
    const bool done = Guarded(err, work);
    jpeg_destroy_decompress(&d);
    if (!done) throw LibjpegError(std::string("libjpeg decode: ") + err.message);
    return out;
}

}  // namespace bridge_frames
