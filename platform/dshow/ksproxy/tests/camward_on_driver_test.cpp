// CamWard started as the run command starts it, on a root whose wireless
// camera is usbqn740_w on its simulated bridge: under Xvfb its first pane
// shows the simulated camera 1's picture, and the picture is live, moving
// on at several pictures a second.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

// The middle of the simulated camera's moving bar (a white column over the
// whole picture) inside the box, or nothing where it is not to be seen (at
// the picture's edge).
std::optional<double> BarMiddle(const Image& image, const Box& box)
{
    const int height = box.bottom - box.top + 1;
    double sum = 0;
    int columns = 0;
    for (int x = box.left + 2; x <= box.right - 2; ++x) {
        int white = 0;
        for (int y = box.top; y <= box.bottom; ++y) {
            const unsigned char* p = &image.rgb[(static_cast<size_t>(y) * image.width + x) * 3];
            if (p[0] > 220 && p[1] > 220 && p[2] > 220) ++white;
        }
        if (white * 10 >= height * 6) {
            sum += x;
            ++columns;
        }
    }
    if (columns == 0) return std::nullopt;
    return sum / columns;
}

TEST(CamWardOnTheDriver, ThePaneShowsLiveVideoFromTheWirelessDriver)
{
    const fs::path build = std::getenv("CAMWARD_BUILD_DIR");
    const fs::path root = win32::MachineRoot();
    const fs::path first = root / "first.png", burst = root / "burst";
    std::string log;
    ASSERT_EQ(camward_testing::RunCommand("'" CAMWARD_ON_DRIVER_SCRIPT "' '" + build.string() + "' '" + first.string() +
                                              "' '" + burst.string() + "' 2>&1",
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

    const Image a = Read(first);
    ASSERT_GT(a.width, 0);
    const Box box = CameraOneBackground(a);
    // Camera 1's pane: a picture of about 290 x 215 mostly in its colour.
    EXPECT_GT(box.count, 20000) << log;
    ASSERT_GT(box.right - box.left, 200);
    ASSERT_GT(box.bottom - box.top, 150);

    // Live: the bar moves 4 of the camera's 720 columns a picture and comes
    // round every 180 pictures. Between screenshots it moved on as many
    // pictures as came through meanwhile: the camera's 25 a second (a
    // checked build on a loaded machine gets a few), far more than the
    // picture a second of raw fields over the bus. Most screenshots show a
    // new picture.
    const double width = box.right - box.left + 1;
    const double perPicture = 4.0 * width / 720.0;
    std::ifstream times(burst / "times");
    struct Shot {
        double at;
        std::optional<double> bar;
    };
    std::vector<Shot> shots;
    double at = 0;
    std::string name;
    while (times >> at >> name) {
        const Image shot = Read(burst / name);
        ASSERT_EQ(shot.width, a.width) << name;
        shots.push_back({at, BarMiddle(shot, box)});
    }
    ASSERT_GE(shots.size(), 10u);
    double pictures = 0, seconds = 0;
    int pairs = 0, moved = 0;
    for (size_t i = 1; i < shots.size(); ++i) {
        if (!shots[i].bar || !shots[i - 1].bar) continue;
        double step = std::fmod(*shots[i].bar - *shots[i - 1].bar + 1.5 * width, width) - width / 2;
        ++pairs;
        if (std::abs(step) >= perPicture / 2) ++moved;
        pictures += step / perPicture;
        seconds += shots[i].at - shots[i - 1].at;
    }
    ASSERT_GE(pairs, 8) << log;
    EXPECT_GE(2 * moved, pairs) << moved << " of " << pairs << " screenshots moved on";
    ASSERT_GT(seconds, 0);
    EXPECT_GE(pictures / seconds, 2.5) << pictures << " pictures in " << seconds << " s";
    EXPECT_LE(pictures / seconds, 30.0) << pictures << " pictures in " << seconds << " s";
}

}  // namespace
