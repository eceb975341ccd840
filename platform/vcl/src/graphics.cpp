/*
 * Reads BMP and JPEG files into Qt images and writes them back, for the bitmap, JPEG and picture
 * classes. Loading goes from ReadAll to a decoder that returns an RGB888 image or throws
 * EInvalidGraphic, so a failed load leaves the previous image in place. Saving builds the whole
 * file in memory first and hands it to WriteAll in one piece. TPicture picks the decoder by file
 * extension and calls OnChange once its new image is stored.
 */
#include "vcl/graphics.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <turbojpeg.h>

#include "win32/errors.h"
#include "win32/files.h"
#include "win32/paths.h"

namespace {

std::vector<unsigned char> ReadAll(std::string_view fileName)
{
    std::filesystem::path path = vcl::HostPath(fileName);
    std::ifstream in(path, std::ios::binary);
    // The message quotes the caller's name, not the host path it was turned into.
    if (path.empty() || !in) throw EInvalidGraphic("Cannot open file \"" + std::string(fileName) + "\"");
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Made whole beside the name and put in its place, so a link left at the
// name is replaced rather than written through.
void WriteAll(std::string_view fileName, const void* data, size_t size)
{
    std::filesystem::path path = vcl::HostPath(fileName);
    if (!path.empty() && win32::WriteWholeFile(win32::UnmapPath(path), data, size)) return;
    // GetLastError is read before the message is built, since later calls could overwrite it. An
    // empty path was never tried for writing, so it gets a code of its own.
    const DWORD error = path.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
    const bool written = error == ERROR_DISK_FULL || error == ERROR_WRITE_FAULT;
    throw EInvalidGraphic(std::string(written ? "Cannot write file \"" : "Cannot create file \"") +
                          std::string(fileName) + "\"");
}

QImage DecodeBmp(std::string_view fileName)
{
    std::vector<unsigned char> bytes = ReadAll(fileName);
    // The length is tested first, so a file of 0 or 1 bytes is refused without reading past its
    // end.
    if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') throw EInvalidGraphic("Bitmap image is not valid");
    QImage image;
    if (!image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "BMP"))
        throw EInvalidGraphic("Bitmap image is not valid");
    return image.convertToFormat(QImage::Format_RGB888);
}

QImage DecodeJpeg(std::string_view fileName)
{
    std::vector<unsigned char> bytes = ReadAll(fileName);
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) throw EInvalidGraphic("JPEG error #1");
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    QImage image;
    if (tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                            &subsampling, &colorspace) == 0 &&
        width > 0 && height > 0) {
        image = QImage(width, height, QImage::Format_RGB888);
        // QImage pads its rows to 4 bytes, so the real row length is passed: 5 pixels take 16
        // bytes, not 15. A nonzero result drops the partly decoded image.
        if (tjDecompress2(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), image.bits(), width,
                          static_cast<int>(image.bytesPerLine()), height, TJPF_RGB, 0) != 0)
            image = QImage();
    }
    // Released before the check, so the throw and the return both leave no handle open.
    tjDestroy(tj);
    if (image.isNull()) throw EInvalidGraphic("JPEG error #53");
    return image;
}

}  // namespace

void TBitmap::LoadFromFile(std::string_view fileName) { image_ = DecodeBmp(fileName); }

void TBitmap::SaveToFile(std::string_view fileName) const
{
    if (image_.isNull()) throw EInvalidGraphic("Bitmap image is empty");
    QImage rgb = image_.convertToFormat(QImage::Format_RGB888);
    const int w = rgb.width(), h = rgb.height();
    // BMP rows are rounded up to a multiple of 4 bytes: 5 pixels give 15 + 3 = 18, cut to 16; 4
    // pixels give 12 + 3 = 15, cut to 12.
    const int stride = (w * 3 + 3) & ~3;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(stride) * static_cast<std::uint32_t>(h);
    // A file header of 14 bytes and an info header of 40 precede the pixels, hence 54. The zero
    // fill also supplies the row padding and the header fields not set below, such as compression
    // 0 for plain RGB.
    std::vector<unsigned char> file(54 + dataSize, 0);
    auto put16 = [&](size_t at, std::uint16_t v) { std::memcpy(&file[at], &v, 2); };
    auto put32 = [&](size_t at, std::uint32_t v) { std::memcpy(&file[at], &v, 4); };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, 54 + dataSize);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(w));
    put32(22, static_cast<std::uint32_t>(h));
    put16(26, 1);
    put16(28, 24);
    put32(34, dataSize);
    for (int y = 0; y < h; ++y) {
        const unsigned char* src = rgb.constScanLine(h - 1 - y);  // bottom-up
        unsigned char* dst = &file[54 + static_cast<size_t>(y) * static_cast<size_t>(stride)];
        for (int x = 0; x < w; ++x) {
            // BMP stores blue first and RGB888 red first, so bytes 0 and 2 change places.
            dst[x * 3 + 0] = src[x * 3 + 2];
            dst[x * 3 + 1] = src[x * 3 + 1];
            dst[x * 3 + 2] = src[x * 3 + 0];
        }
    }
    WriteAll(fileName, file.data(), file.size());
}

void TJPEGImage::LoadFromFile(std::string_view fileName) { image_ = DecodeJpeg(fileName); }

// Converted here because SaveToFile hands the pixels to the compressor as TJPF_RGB. An empty
// bitmap stays empty, and saving it then throws.
void TJPEGImage::Assign(const TBitmap& bitmap) { image_ = bitmap.Image().convertToFormat(QImage::Format_RGB888); }

void TJPEGImage::SaveToFile(std::string_view fileName) const
{
    if (image_.isNull()) throw EInvalidGraphic("JPEG image is empty");
    tjhandle tj = tjInitCompress();
    if (tj == nullptr) throw EInvalidGraphic("JPEG error #1");
    // Starting from null lets the library allocate the buffer, so every way out after compression
    // has to release it with tjFree.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj, image_.constBits(), image_.width(), static_cast<int>(image_.bytesPerLine()),
                         image_.height(), TJPF_RGB, &out, &size, TJSAMP_420, CompressionQuality, 0);
    tjDestroy(tj);
    if (rc != 0) {
        tjFree(out);
        throw EInvalidGraphic("JPEG error #52");
    }
    try {
        WriteAll(fileName, out, size);
    } catch (...) {
        tjFree(out);
        throw;
    }
    tjFree(out);
}

void TPicture::LoadFromFile(std::string_view fileName)
{
    // Upper-cased first, so photo.jpg and PHOTO.JPG take the same branch.
    std::string ext = UpperCase(ExtractFileExt(fileName));
    if (ext == ".BMP") {
        image_ = DecodeBmp(fileName);
    } else if (ext == ".JPG" || ext == ".JPEG") {
        image_ = DecodeJpeg(fileName);
    } else {
        throw EInvalidGraphic("Unknown picture file extension (" + ext + ")");
    }
    if (OnChange) OnChange();
}

void TPicture::Assign(const TBitmap& bitmap)
{
    image_ = bitmap.Image();
    if (OnChange) OnChange();
}

void TPicture::Assign(const TPicture& picture)
{
    image_ = picture.image_;
    if (OnChange) OnChange();
}

void TPicture::Clear()
{
    image_ = QImage();
    if (OnChange) OnChange();
}
