// CamWard started as the run command starts it, on a root whose wireless
// camera is usbqn740_w on its simulated bridge: under Xvfb its first pane
// shows the simulated camera 1's picture, and the picture moves on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "camward/command.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

// The picture as ImageMagick reads it.
Image Read(const fs::path& file)
{
    Image image;
    std::string ppm;
    if (camward_testing::RunCommand("convert '" + file.string() + "' -depth 8 ppm:-", &ppm) != 0) return image;
    std::istringstream in(ppm);
    std::string magic;
    int max = 0;
    in >> magic >> image.width >> image.height >> max;
    in.get();
    if (magic != "P6" || max != 255) return {};
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    return image;
}

// The box of the pixels of camera 1's background (as the simulated camera
// paints it): left, top, right, bottom; and how many there are.
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1, count = 0;
};
Box CameraOneBackground(const Image& image)
{
    Box box;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const unsigned char* p = &image.rgb[(static_cast<size_t>(y) * image.width + x) * 3];
            if (std::abs(p[0] - 16) > 6 || std::abs(p[1] - 48) > 6 || std::abs(p[2] - 160) > 6) continue;
            ++box.count;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y);
        }
    return box;
}

TEST(CamWardOnTheDriver, ThePaneShowsLiveVideoFromTheWirelessDriver)
{
    const fs::path build = std::getenv("CAMWARD_BUILD_DIR");
    const fs::path root = win32::MachineRoot();
    const fs::path first = root / "first.png", second = root / "second.png";
    std::string log;
    ASSERT_EQ(camward_testing::RunCommand("'" CAMWARD_ON_DRIVER_SCRIPT "' '" + build.string() + "' '" + first.string() +
                                              "' '" + second.string() + "' 2>&1",
                                          &log),
              0)
        << log;
    // Only the driver's wireless camera is listed in that root (the
    // DirectShow-level one gave way), so what the pane shows came through it.
    const std::string listed = camward_testing::CommandOutput(
        "sqlite3 '" + (root / "registry.db").string() +
        "' \"select k.name from keys k join keys p on k.parent = p.id join keys c on p.parent = c.id "
        "where c.name = '{860BB310-5D01-11D0-BD3B-00A0C911CE86}' order by k.name\"");
    EXPECT_NE(listed.find("usb#vid_3274&pid_0740#0000"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("{7C1E5A30-4B2D-4E88-9F61-2A3B7D50C101}"), std::string::npos) << listed;

    const Image a = Read(first), b = Read(second);
    ASSERT_GT(a.width, 0);
    ASSERT_EQ(a.width, b.width);
    const Box box = CameraOneBackground(a);
    // Camera 1's pane: a picture of about 290 x 215 mostly in its colour.
    EXPECT_GT(box.count, 20000) << log;
    EXPECT_GT(box.right - box.left, 200);
    EXPECT_GT(box.bottom - box.top, 150);
    // Live: the picture in that box moved on (its bar, its time stamp).
    int changed = 0;
    for (int y = std::max(box.top, 0); y <= box.bottom; ++y)
        for (int x = std::max(box.left, 0); x <= box.right; ++x) {
            const size_t at = (static_cast<size_t>(y) * a.width + x) * 3;
            if (a.rgb[at] != b.rgb[at] || a.rgb[at + 1] != b.rgb[at + 1] || a.rgb[at + 2] != b.rgb[at + 2]) ++changed;
        }
    EXPECT_GT(changed, 200);
}

}  // namespace
