/*
 * Builds flash images of pictures and sound clips from synthetic patterns, so the same seeds and
 * sizes give the same bytes. MakeFlashContent encodes each item as a compressed or plain picture
 * and hands it to FlashImageBuilder, which appends the data and notes its addresses. Build then
 * puts the fixed-size directory of records in front of that data. DemoFlashContent keeps one
 * ready-made set and returns copies of it.
 */
#include "devices/flash_image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>

namespace devices {

namespace {

constexpr int kBlockWidth = 24;

// The last block takes what is left. A row of 320 has 14 blocks: thirteen of 24 and a last one of
// 320 - 312 = 8. The block number must be below Blocks(rowLength).
int BlockWidth(int block, int rowLength)
{
    const int offset = kBlockWidth * block;
    return offset + kBlockWidth < rowLength ? kBlockWidth : rowLength - offset;
}

int Blocks(int rowLength) { return (rowLength + kBlockWidth - 1) / kBlockWidth; }

// Low byte first. Bits above the 24th are dropped, so an address must lie below 16 MiB.
void Put24(std::uint8_t* at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
}

// Four 2-bit codes to a byte, the first in the top bits.
void AppendCodes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& codes)
{
    for (std::size_t i = 0; i < codes.size(); i += 4) {
        std::uint8_t b = 0;
        // Missing codes at the end count as 0: the codes 1, 2, 3 give 01 10 11 00, or 0x6C.
        for (std::size_t k = 0; k < 4; ++k) b |= static_cast<std::uint8_t>((i + k < codes.size() ? codes[i + k] : 0) << (6 - 2 * k));
        out.push_back(b);
    }
}

// One DPCM block: the step covering the most deltas, a code per pixel, a
// literal (the delta itself) per pixel no code covers.
void AppendDpcmBlock(std::vector<std::uint8_t>& out, const std::uint8_t* row, int x, int width, int start)
{
    std::vector<int> deltas(static_cast<std::size_t>(width));
    int previous = start;
    for (int i = 0; i < width; ++i) {
        // The difference wraps modulo 256 and is read as signed: going from 250 to 4 is +10, so a
        // decoder has to add with the same wrap.
        deltas[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(static_cast<std::uint8_t>(row[x + i] - previous));
        previous = row[x + i];
    }
    int covered[24] = {};
    for (int d : deltas) {
        // Plus and minus the same amount count together, since one step serves both directions.
        if (std::abs(d) >= 1 && std::abs(d) <= 23) ++covered[std::abs(d)];
    }
    int step = 0;
    for (int s = 1; s < 24; ++s) {
        // On a tie the smaller step stays. covered[0] is never raised, so step 0 means that no
        // delta had a size from 1 to 23.
        if (covered[s] > covered[step]) step = s;
    }
    std::vector<std::uint8_t> codes;
    std::vector<std::uint8_t> literals;
    // Deltas 0, 3, -3, 40 with step 3 give the codes 1, 2, 0, 3 and the literal 40; the output is
    // then 3, 0x63, 40.
    for (int d : deltas) {
        if (d == 0) {
            codes.push_back(1);
        } else if (step != 0 && d == step) {
            codes.push_back(2);
        } else if (step != 0 && d == -step) {
            codes.push_back(0);
        } else {
            codes.push_back(3);
            literals.push_back(static_cast<std::uint8_t>(d));
        }
    }
    out.push_back(static_cast<std::uint8_t>(step));
    AppendCodes(out, codes);
    out.insert(out.end(), literals.begin(), literals.end());
}

// The modes and payloads of one row of one plane. `above` is null on a key
// row (no copy from above there, and DPCM starts from 0).
void EncodeRow(const std::uint8_t* row, const std::uint8_t* above, int rowLength, std::vector<std::uint8_t>& modes,
               std::vector<std::uint8_t>& payloads)
{
    int x = 0;
    for (int k = 0; k < Blocks(rowLength); ++k) {
        const int w = BlockWidth(k, rowLength);
        bool same = above != nullptr;
        for (int i = 0; same && i < w; ++i) same = row[x + i] == above[x + i];
        if (same) {
            // A copied block adds a mode and no payload, so a reader needs the modes to know which
            // blocks have payloads.
            modes.push_back(2);
        } else {
            modes.push_back(3);
            // Prediction starts from the pixel on the left even when its block was copied. The
            // first block of a row that is not a key row starts from the pixel above.
            const int start = x > 0 ? row[x - 1] : above == nullptr ? 0 : above[0];
            AppendDpcmBlock(payloads, row, x, w, start);
        }
        x += w;
    }
}

std::uint8_t Clamp(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The picture's value at (x, r) for one of three channels: ramps with the
// seed's slopes, a bright band on the top rows and a dark one at the left.
int Pattern(int channel, int x, int r, int seed)
{
    if (channel == 0) {
        if (r < 6) return 235;
        if (x < 8) return 16;
        return 16 + (x * (1 + seed % 3) + r * (1 + seed % 2) + 29 * seed) % 220;
    }
    const int base = channel == 1 ? 64 : 140;
    // The second chroma channel falls as x grows. Starting from 1000 keeps the sum from going
    // negative for widths up to 2000, where the remainder would be negative too.
    const int along = channel == 1 ? x / 2 : 1000 - x / 2;
    return base + (along + r / 3 + 17 * seed) % 60;
}

}  // namespace

FlashYuvPicture SyntheticYuvPicture(int width, int height, int seed)
{
    FlashYuvPicture p;
    p.width = width;
    p.height = height;
    p.y.resize(static_cast<std::size_t>(width) * height);
    // Half as wide as luma but with as many rows, because the two chroma channels take alternate
    // rows.
    p.c.resize(static_cast<std::size_t>(width / 2) * height);
    for (int r = 0; r < height; ++r) {
        for (int x = 0; x < width; ++x) p.Y(r)[x] = Clamp(Pattern(0, x, r, seed));
        // U on even rows, V on odd rows; a pair of rows shares one of each.
        for (int x = 0; x < width / 2; ++x) p.C(r)[x] = Clamp(Pattern(r % 2 == 0 ? 1 : 2, 2 * x, r & ~1, seed));
    }
    return p;
}

// Each pair of pixels becomes four bytes: luma, first chroma, luma, second chroma. The width must
// be even, since the loop writes both pixels of a pair.
std::vector<std::uint8_t> SyntheticYuy2Picture(int width, int height, int seed)
{
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(width) * 2 * height);
    for (int r = 0; r < height; ++r) {
        std::uint8_t* out = rows.data() + static_cast<std::size_t>(r) * width * 2;
        for (int x = 0; x < width; x += 2) {
            out[2 * x] = Clamp(Pattern(0, x, r, seed));
            out[2 * x + 1] = Clamp(Pattern(1, x, r, seed));
            out[2 * x + 2] = Clamp(Pattern(0, x + 1, r, seed));
            out[2 * x + 3] = Clamp(Pattern(2, x, r, seed));
        }
    }
    return rows;
}

std::array<std::uint8_t, kFlashPictureHeaderBytes> FlashPictureHeader(bool compressed, int formatCode,
                                                                      int storedWidth, int height)
{
    std::array<std::uint8_t, kFlashPictureHeaderBytes> h{};
    h[0] = 0x55;
    h[1] = 0xAA;
    h[2] = 0x0C;
    // Bit 0x40 marks a compressed picture and the low six bits hold the format code.
    h[6] = static_cast<std::uint8_t>((compressed ? 0x40 : 0) | (formatCode & 0x3F));
    // Sizes go low byte first: a width of 320 is stored as 0x40, 0x01.
    h[8] = static_cast<std::uint8_t>(storedWidth);
    h[9] = static_cast<std::uint8_t>(storedWidth >> 8);
    h[10] = static_cast<std::uint8_t>(height);
    h[11] = static_cast<std::uint8_t>(height >> 8);
    return h;
}

// Each row becomes its own band: mark and row number, luma modes, chroma modes, luma payloads,
// chroma payloads. Each part starts at an even offset. A row's prediction uses the source picture,
// which equals the decoded one because the coding is lossless.
std::vector<std::uint8_t> CompressFlashPicture(const FlashYuvPicture& picture, int formatCode)
{
    const int w = picture.width;
    const int cw = w / 2;
    const auto header = FlashPictureHeader(true, formatCode, w, picture.height);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    // Padding counts from the picture header, which is out[0].
    auto pad = [&out] {
        if (out.size() % 2 != 0) out.push_back(0);
    };
    for (int r = 0; r < picture.height; ++r) {
        const bool lumaKey = r % 4 == 0;
        // The first two rows of each four are chroma keys, one for each chroma channel.
        const bool chromaKey = r % 4 < 2;
        std::vector<std::uint8_t> lumaModes, chromaModes, lumaPayloads, chromaPayloads;
        EncodeRow(picture.Y(r), lumaKey ? nullptr : picture.Y(r - 1), w, lumaModes, lumaPayloads);
        // Two rows up is the nearest row of the same chroma channel. The key test comes first, so
        // rows before the start of the picture are never asked for.
        EncodeRow(picture.C(r), chromaKey ? nullptr : picture.C(r - 2), cw, chromaModes, chromaPayloads);
        // The band header: a mark, then the row number; never 0x00 first.
        out.insert(out.end(), {0x5A, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8)});
        pad();
        AppendCodes(out, lumaModes);
        pad();
        AppendCodes(out, chromaModes);
        pad();
        out.insert(out.end(), lumaPayloads.begin(), lumaPayloads.end());
        pad();
        out.insert(out.end(), chromaPayloads.begin(), chromaPayloads.end());
        pad();
    }
    return out;
}

std::vector<std::uint8_t> UncompressedFlashPicture(const std::vector<std::uint8_t>& rows, int width, int height,
                                                   int formatCode)
{
    const auto header = FlashPictureHeader(false, formatCode, width, height);
    std::vector<std::uint8_t> out(header.size() + rows.size());
    // The inner copy returns the position just past the header, where the rows begin.
    std::copy(rows.begin(), rows.end(), std::copy(header.begin(), header.end(), out.begin()));
    return out;
}

// Sample 1000 becomes 1132 with the bias. Its top bit is 0x400, so the exponent is 3 and the
// mantissa 1, and inverting 0x31 gives 0xCE. Sample 0 gives 0xFF.
std::uint8_t MuLawEncode(std::int16_t sample)
{
    constexpr int kBias = 0x84;
    constexpr int kClip = 32635;
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    // Clipped before the bias is added, so the sum stays at or below 32767 and the top segment can
    // hold it.
    if (s > kClip) s = kClip;
    // The bias makes sure bit 0x80 or a higher one is set, so even silence falls into a segment.
    s += kBias;
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::vector<std::uint8_t> MuLawTone(std::size_t samples, double hz, double amplitude)
{
    std::vector<std::uint8_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // The tone is sampled at 8000 per second. An amplitude of 1.0 reaches 32767; a larger one
        // would not fit the 16-bit sample.
        const double v = amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 8000.0);
        out[i] = MuLawEncode(static_cast<std::int16_t>(std::lround(v)));
    }
    return out;
}

FlashImageBuilder::FlashImageBuilder(int leadingFill) : leadingFill_(leadingFill) {}

// Addresses count from the start of the finished image, so the directory size is added to each
// data offset. The audio address is set even without a clip and then marks the end of the picture;
// next keeps its default in that case. An empty clip gives equal audio and next addresses.
FlashRecord FlashImageBuilder::Add(const std::vector<std::uint8_t>& picture, const std::vector<std::uint8_t>* clip)
{
    FlashRecord record;
    record.image = kFlashDirectoryBytes + static_cast<std::uint32_t>(data_.size());
    data_.insert(data_.end(), picture.begin(), picture.end());
    if (picture.size() < kFlashMinPictureBytes) data_.resize(data_.size() + kFlashMinPictureBytes - picture.size(), 0);
    record.audio = kFlashDirectoryBytes + static_cast<std::uint32_t>(data_.size());
    if (clip != nullptr) {
        data_.insert(data_.end(), clip->begin(), clip->end());
        record.next = kFlashDirectoryBytes + static_cast<std::uint32_t>(data_.size());
    }
    records_.push_back(record);
    return record;
}

// Leaves 0xFF bytes between items, which moves the addresses of whatever is added later.
void FlashImageBuilder::Skip(std::size_t bytes) { data_.resize(data_.size() + bytes, 0xFF); }

// Lists a record as given, without adding data or checking its addresses.
void FlashImageBuilder::AddRecord(const FlashRecord& record) { records_.push_back(record); }

std::vector<std::uint8_t> FlashImageBuilder::Build() const
{
    const std::size_t directoryUsed = static_cast<std::size_t>(leadingFill_) + records_.size() * kFlashRecordBytes;
    // Checked before anything is written, because the loop below stores into the directory without
    // bounds checks.
    if (directoryUsed > kFlashDirectoryBytes) throw std::length_error("the records do not fit the flash directory");
    std::vector<std::uint8_t> image(kFlashDirectoryBytes, 0xFF);
    std::size_t at = static_cast<std::size_t>(leadingFill_);
    for (const FlashRecord& r : records_) {
        // A record is its marker followed by three 24-bit addresses at offsets 1, 4 and 7.
        image[at] = r.marker;
        Put24(&image[at + 1], r.image);
        Put24(&image[at + 4], r.audio);
        Put24(&image[at + 7], r.next);
        at += kFlashRecordBytes;
    }
    image.insert(image.end(), data_.begin(), data_.end());
    return image;
}

FlashContent MakeFlashContent(std::vector<FlashSourceItem> items, int leadingFill)
{
    FlashImageBuilder builder(leadingFill);
    for (const FlashSourceItem& item : items) {
        const std::vector<std::uint8_t> picture =
            item.compressed ? CompressFlashPicture(item.yuv, item.formatCode)
                            : UncompressedFlashPicture(item.yuy2, item.storedWidth, item.height, item.formatCode);
        // An item marked as having a clip passes a pointer even when the clip is empty, so its
        // next address is still set.
        builder.Add(picture, item.hasClip ? &item.clip : nullptr);
    }
    FlashContent content;
    content.image = builder.Build();
    content.records = builder.Records();
    // Moved last, since the loop above reads the items by reference.
    content.items = std::move(items);
    return content;
}

namespace {

FlashContent MakeDemoContent()
{
    auto compressed = [](int width, int height, int seed) {
        FlashSourceItem item;
        item.compressed = true;
        item.formatCode = kFlashFormatCompressed;
        item.storedWidth = width;
        item.height = height;
        item.yuv = SyntheticYuvPicture(width, height, seed);
        return item;
    };
    auto yuy2 = [](int width, int height, int seed) {
        FlashSourceItem item;
        item.formatCode = kFlashFormatYuy2;
        item.storedWidth = width;
        item.height = height;
        item.yuy2 = SyntheticYuy2Picture(width, height, seed);
        return item;
    };
    auto withClip = [](FlashSourceItem item, std::size_t samples, double hz) {
        item.hasClip = true;
        item.clip = MuLawTone(samples, hz);
        return item;
    };
    std::vector<FlashSourceItem> items;
    items.push_back(withClip(compressed(320, 240, 1), 8000, 440.0));
    // A width of 336 is fourteen full blocks, whereas 320 ends in a block of 8, so the set covers
    // both row endings.
    items.push_back(compressed(336, 240, 2));
    items.push_back(withClip(yuy2(320, 240, 3), 4000, 660.0));
    items.push_back(withClip(compressed(640, 480, 4), 12000, 330.0));
    // A clip of no samples gives a record whose audio address equals its next address.
    items.push_back(withClip(compressed(672, 480, 5), 0, 0.0));
    items.push_back(yuy2(640, 480, 6));
    return MakeFlashContent(std::move(items));
}

}  // namespace

FlashContent DemoFlashContent()
{
    // Made once: every camera reset loads it.
    static const FlashContent demo = MakeDemoContent();
    return demo;
}

}  // namespace devices
