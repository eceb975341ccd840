#include <turbojpeg.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "vcl/graphics.h"
#include "vcl_fixture.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> Bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QImage Pattern(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixelColor(x, y, QColor(x * 10 % 256, y * 20 % 256, 200));
    return image;
}

using Graphics = VclTest;

// A saved bitmap is a 24-bit BMP with rows bottom-up and padded to 4 bytes,
// and reads back the same.
TEST_F(Graphics, BitmapFilesAreTwentyFourBitBmp)
{
    fs::path file = win32::MachineRoot() / "t.bmp";
    TBitmap bitmap;
    bitmap.SetImage(Pattern(5, 3));
    bitmap.SaveToFile(file.string());
    std::vector<unsigned char> b = Bytes(file);
    ASSERT_EQ(b.size(), 54u + 3 * 16);
    auto u16 = [&](size_t at) { return b[at] | b[at + 1] << 8; };
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(u16(28), 24);
    EXPECT_EQ(u16(18), 5);
    // The first row in the file is the picture's bottom row (y = 2): blue
    // 200, green 40, red 0 for x = 0.
    EXPECT_EQ((std::vector<int>{b[54], b[55], b[56]}), (std::vector<int>{200, 40, 0}));
    TBitmap again;
    again.LoadFromFile(file.string());
    EXPECT_EQ(again.Image(), bitmap.Image());
}

// The JPEG written is read by libjpeg-turbo itself, at the picture's size.
TEST_F(Graphics, JpegFromBitmapReadsBackWithTheReferenceDecoder)
{
    fs::path file = win32::MachineRoot() / "t.jpg";
    TBitmap bitmap;
    bitmap.SetImage(Pattern(16, 8));
    TJPEGImage jpeg;
    jpeg.Assign(bitmap);
    jpeg.SaveToFile(file.string());
    std::vector<unsigned char> b = Bytes(file);
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, b.data(), b.size(), &w, &h, &ss, &cs), 0);
    tjDestroy(tj);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
}

TEST_F(Graphics, PictureLoadsByExtension)
{
    fs::path dir = win32::MachineRoot() / "Logo";
    fs::create_directories(dir);
    TBitmap bitmap;
    bitmap.SetImage(Pattern(4, 4));
    bitmap.SaveToFile((dir / "DefaultLogo.bmp").string());
    TJPEGImage jpeg;
    jpeg.Assign(bitmap);
    jpeg.SaveToFile((dir / "DefaultLogo.Jpg").string());

    TPicture picture;
    int changes = 0;
    picture.OnChange = [&] { ++changes; };
    picture.LoadFromFile((dir / "defaultlogo.JPG").string());
    EXPECT_EQ(picture.Width(), 4);
    picture.LoadFromFile((dir / "DefaultLogo.bmp").string());
    EXPECT_EQ(changes, 2);
    std::ofstream(dir / "broken.bmp") << "BMnot a bitmap";
    EXPECT_THROW(picture.LoadFromFile((dir / "broken.bmp").string()), EInvalidGraphic);
    EXPECT_THROW(picture.LoadFromFile((dir / "DefaultLogo.gif").string()), EInvalidGraphic);
    EXPECT_THROW(picture.LoadFromFile((dir / "missing.jpg").string()), EInvalidGraphic);
}

// An image control that shows another's picture takes the graphic itself
// (a copy: clearing the holder leaves it) and repaints (OnChange).
TEST_F(Graphics, PictureTakesAnotherPicturesGraphic)
{
    TBitmap bitmap;
    bitmap.SetImage(Pattern(6, 3));
    TPicture holder, shown;
    holder.Assign(bitmap);
    int changes = 0;
    shown.OnChange = [&] { ++changes; };
    shown.Assign(holder);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(shown.Image(), holder.Image());
    holder.Clear();
    EXPECT_EQ(shown.Width(), 6);
    shown.Assign(holder);
    EXPECT_TRUE(shown.Empty());
    EXPECT_EQ(changes, 2);
}

}  // namespace
