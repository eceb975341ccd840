#include "win32/surface.h"

#include <gtest/gtest.h>

#include "window_fixture.h"

namespace {

using win32_test::MakeWindow;
using win32_test::Recorder;

struct CountingSurface : win32::Surface {
    int shown = 0;
    int hidden = 0;
    void ShowPicture(const RECT&, int, int, const std::uint32_t*) override { ++shown; }
    void HidePicture() override { ++hidden; }
};

// A surface belongs to its window only: a destroyed window's surface is
// gone, so a handle given again to a new window never shows the old
// window's pictures.
TEST(Surface, BelongsToItsWindowUntilTheWindowGoes)
{
    Recorder recorder;
    HWND window = MakeWindow(recorder);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(win32::WindowSurface(window), nullptr);

    auto surface = std::make_shared<CountingSurface>();
    win32::SetWindowSurface(window, surface);
    EXPECT_EQ(win32::WindowSurface(window), surface);

    win32::SetWindowSurface(window, nullptr);
    EXPECT_EQ(win32::WindowSurface(window), nullptr);

    win32::SetWindowSurface(window, surface);
    DestroyWindow(window);
    EXPECT_EQ(win32::WindowSurface(window), nullptr);
    EXPECT_EQ(surface.use_count(), 1) << "the table let go of it";
}

}  // namespace
