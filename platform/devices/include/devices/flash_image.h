// The flash memory of a still camera on the Lumacord bridge, as the camera
// writes it: a directory in the first 1024 bytes, then each item's picture
// (a 12-byte picture header and the picture data) followed by its sound
// clip. All values are little-endian.
//
// Directory: 0xFF bytes may come first; then one 10-byte record per item
// {marker (never 0xFF), image offset, audio offset, next image offset, each
// 24 bits}; the first record whose marker is 0xFF ends the list (the rest of
// the directory is 0xFF). An item's picture runs from its image offset to
// its audio offset, its clip from the audio offset to the next image offset;
// a next image offset of 0x3FFFFF means the item has no clip.
//
// Picture header: bytes 0-2 the bridge's frame mark 0x55 0xAA 0x0C, byte 6
// the compressed flag (0x40) and the format code (bits 0-5), bytes 8-9 the
// stored width, bytes 10-11 the height. Compressed pictures are in the block
// codec's flash framing (one band per picture row, even padding counted from
// the header); format 3 is uncompressed YUY2 (Y0 U Y1 V), rows of 2 x width
// bytes top row first. Clips are 8-bit mu-law, mono, 8000 Hz.
//
// This is written for the simulated camera and for tests that need flash
// contents whose pictures are known; nothing here reads a flash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace devices {

inline constexpr std::uint32_t kFlashChipBytes = 0x200000;
inline constexpr std::uint32_t kFlashDirectoryBytes = 1024;
inline constexpr std::uint32_t kFlashRecordBytes = 10;
inline constexpr std::uint32_t kFlashNoClip = 0x3FFFFF;
inline constexpr std::size_t kFlashPictureHeaderBytes = 12;
// A picture is always more than 1000 bytes long: the directory's own check.
inline constexpr std::uint32_t kFlashMinPictureBytes = 1001;

inline constexpr int kFlashFormatYuy2 = 3;          // uncompressed, interleaved 4:2:2
inline constexpr int kFlashFormatUnsupported = 20;  // uncompressed, a layout no reader takes
inline constexpr int kFlashFormatCompressed = 32;   // what the bridge calls its compressed frames

// A picture as the camera compresses it: luma rows `width` wide, and one
// chroma row of width / 2 samples per picture row: U on even rows, V on odd
// rows (4:2:0, each kind on every other row).
struct FlashYuvPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y;  // width x height
    std::vector<std::uint8_t> c;  // width / 2 x height

    std::uint8_t* Y(int row) { return y.data() + static_cast<std::size_t>(row) * width; }
    const std::uint8_t* Y(int row) const { return y.data() + static_cast<std::size_t>(row) * width; }
    std::uint8_t* C(int row) { return c.data() + static_cast<std::size_t>(row) * (width / 2); }
    const std::uint8_t* C(int row) const { return c.data() + static_cast<std::size_t>(row) * (width / 2); }
};

// Pictures that tell themselves apart: smooth ramps that differ with the
// seed, a bright band along the top rows and a dark one down the left
// columns, so that a picture turned over, mirrored or shifted does not
// compare equal. Width a multiple of 16, height even.
FlashYuvPicture SyntheticYuvPicture(int width, int height, int seed);
// The same kind of picture as YUY2 rows (2 x width bytes each).
std::vector<std::uint8_t> SyntheticYuy2Picture(int width, int height, int seed);

// The 12-byte picture header.
std::array<std::uint8_t, kFlashPictureHeaderBytes> FlashPictureHeader(bool compressed, int formatCode,
                                                                      int storedWidth, int height);

// A picture compressed as the camera does it (the header with the given
// format code, then the flash framing): DPCM along each row with the step
// that suits the block best, and a literal where no step fits, so the
// decoded planes are exactly the picture's. Rows equal to the row above go
// as copies.
std::vector<std::uint8_t> CompressFlashPicture(const FlashYuvPicture& picture,
                                               int formatCode = kFlashFormatCompressed);
// An uncompressed picture: the header (flag clear) and the rows as given.
std::vector<std::uint8_t> UncompressedFlashPicture(const std::vector<std::uint8_t>& rows, int width, int height,
                                                   int formatCode = kFlashFormatYuy2);

// `samples` bytes of a mu-law tone at `hz`, amplitude 0..1 of full scale.
std::vector<std::uint8_t> MuLawTone(std::size_t samples, double hz, double amplitude = 0.5);
// G.711 mu-law of one 16-bit sample.
std::uint8_t MuLawEncode(std::int16_t sample);

// One directory record.
struct FlashRecord {
    std::uint8_t marker = 0x01;
    std::uint32_t image = 0;
    std::uint32_t audio = 0;
    std::uint32_t next = kFlashNoClip;
};

// Lays out a flash: the directory, then the items one after the other from
// offset 1024 (or where Skip leaves it).
class FlashImageBuilder {
public:
    // `leadingFill` 0xFF bytes before the first record.
    explicit FlashImageBuilder(int leadingFill = 0);

    // Appends a picture (from its header on; a picture shorter than 1001
    // bytes is padded with zeros to that length) and its clip. Without a
    // clip the record's next offset is 0x3FFFFF; with one (even an empty
    // one) it is where the clip ends. Returns the item's record.
    FlashRecord Add(const std::vector<std::uint8_t>& picture, const std::vector<std::uint8_t>* clip);
    // Leaves `bytes` of 0xFF before the next item (an odd count puts the
    // next picture at an odd offset).
    void Skip(std::size_t bytes);
    // A record written as given, with no data behind it (directories that a
    // sound camera does not write).
    void AddRecord(const FlashRecord& record);

    const std::vector<FlashRecord>& Records() const { return records_; }
    // The flash from offset 0 to the end of the last item (at least the
    // directory). The records must fit the directory.
    std::vector<std::uint8_t> Build() const;

private:
    int leadingFill_;
    std::vector<FlashRecord> records_;
    std::vector<std::uint8_t> data_;  // from offset 1024
};

// What a stored item holds, for comparing what a reader makes of it.
struct FlashSourceItem {
    bool compressed = false;
    int formatCode = 0;
    int storedWidth = 0;
    int height = 0;
    FlashYuvPicture yuv;             // compressed pictures: the planes
    std::vector<std::uint8_t> yuy2;  // uncompressed pictures: the rows
    bool hasClip = false;
    std::vector<std::uint8_t> clip;
};

struct FlashContent {
    std::vector<std::uint8_t> image;
    std::vector<FlashRecord> records;
    std::vector<FlashSourceItem> items;
};

// Lays out the items (compressing the compressed ones) after `leadingFill`
// 0xFF bytes.
FlashContent MakeFlashContent(std::vector<FlashSourceItem> items, int leadingFill = 0);

// The simulated camera's pictures: every kind it stores - compressed at
// 320 x 240, 336 x 240, 640 x 480 and 672 x 480, uncompressed YUY2 at
// 320 x 240 and 640 x 480 - with clips of tones, one empty clip, and items
// without a clip.
FlashContent DemoFlashContent();

}  // namespace devices
