// A control's window shows pictures given to its surface from other threads
// (as a video renderer's streaming thread does).
#include <array>
#include <cstdint>
#include <thread>

#include <QCoreApplication>
#include <QImage>

#include "vcl/vcl.h"
#include "vcl_fixture.h"
#include "win32/surface.h"

namespace {

using Surfaces = VclTest;

// Blue, green, red and an unused byte in memory order; the unused byte is
// left 0, as capture formats leave it, and must not make the picture clear.
constexpr std::uint32_t Bgrx(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return std::uint32_t{b} | std::uint32_t{g} << 8 | std::uint32_t{r} << 16;
}

QRgb At(TWinControl* control, int x, int y)
{
    return control->Widget()->grab().toImage().pixel(x, y);
}

void Deliver()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// From a thread that is not the UI thread, as the renderer calls.
void ShowFromThread(const std::shared_ptr<win32::Surface>& surface, RECT where, int w, int h,
                    const std::uint32_t* pixels)
{
    std::thread([&] { surface->ShowPicture(where, w, h, pixels); }).join();
}

struct Fixture {
    TForm form{nullptr};
    TPanel* panel = nullptr;
    Fixture()
    {
        form.SetBounds(0, 0, 200, 150);
        panel = new TPanel(&form);
        panel->SetParent(&form);
        panel->SetBounds(10, 10, 100, 80);
        panel->SetBevelOuter(bvNone);
        form.Show();
    }
};

// A 2x2 picture scaled into a rect of the panel: each quarter of the rect
// takes its pixel's colour, the rest of the panel keeps its own; a second
// picture replaces the first; hiding brings the panel back; a frame with
// nothing in it changes nothing.
TEST_F(Surfaces, PictureFromAnotherThreadIsScaledIntoItsRectAndHidden)
{
    Fixture f;
    auto surface = win32::WindowSurface(f.panel->Handle());
    ASSERT_NE(surface, nullptr) << "a panel's window has no surface";
    const QRgb panelColour = At(f.panel, 20, 20);

    const std::array<std::uint32_t, 4> quarters = {Bgrx(255, 0, 0), Bgrx(0, 255, 0), Bgrx(0, 0, 255),
                                                   Bgrx(255, 255, 0)};
    const RECT where{10, 10, 50, 50};
    ShowFromThread(surface, where, 2, 2, quarters.data());
    // Nothing is drawn from the calling thread; the UI thread shows it.
    Deliver();

    struct Case {
        int x, y;
        QRgb expected;
    };
    const Case cases[] = {
        {15, 15, qRgb(255, 0, 0)}, {45, 15, qRgb(0, 255, 0)}, {15, 45, qRgb(0, 0, 255)},
        {45, 45, qRgb(255, 255, 0)}, {5, 5, panelColour},     {70, 70, panelColour},
    };
    const QImage shown = f.panel->Widget()->grab().toImage();
    for (const Case& c : cases)
        EXPECT_EQ(shown.pixel(c.x, c.y) | 0xFF000000u, c.expected | 0xFF000000u) << "at " << c.x << "," << c.y;

    // The pixels were copied: changing the caller's buffer changes nothing.
    std::array<std::uint32_t, 1> grey = {Bgrx(128, 128, 128)};
    ShowFromThread(surface, RECT{0, 0, 100, 80}, 1, 1, grey.data());
    grey[0] = Bgrx(0, 0, 0);
    Deliver();
    EXPECT_EQ(At(f.panel, 70, 70) | 0xFF000000u, qRgb(128, 128, 128));

    // A frame with no pixels or no size is ignored, not shown or crashed on.
    ShowFromThread(surface, where, 0, 2, quarters.data());
    ShowFromThread(surface, where, 2, 2, nullptr);
    ShowFromThread(surface, where, -1, -1, quarters.data());
    Deliver();
    EXPECT_EQ(At(f.panel, 70, 70) | 0xFF000000u, qRgb(128, 128, 128));

    std::thread([&] { surface->HidePicture(); }).join();
    Deliver();
    EXPECT_EQ(At(f.panel, 70, 70), panelColour);
    EXPECT_EQ(At(f.panel, 15, 15), panelColour);
}

// Many frames between two turns of the UI loop: the last one is shown (the
// repaints are not queued one per frame).
TEST_F(Surfaces, LastOfManyFramesIsShown)
{
    Fixture f;
    auto surface = win32::WindowSurface(f.panel->Handle());
    ASSERT_NE(surface, nullptr);
    std::thread([&] {
        for (std::uint8_t i = 0; i < 200; ++i) {
            const std::uint32_t pixel = Bgrx(i, 0, 255 - i);
            surface->ShowPicture(RECT{0, 0, 100, 80}, 1, 1, &pixel);
        }
    }).join();
    Deliver();
    EXPECT_EQ(At(f.panel, 50, 40) | 0xFF000000u, qRgb(199, 0, 56));
}

// The renderer may hold the surface past the panel's life and call it from
// its thread after: the window no longer has it and the call reaches
// nothing that was freed.
TEST_F(Surfaces, SurfaceOutlivingItsPanelIsHarmless)
{
    std::shared_ptr<win32::Surface> surface;
    HWND window = nullptr;
    {
        Fixture f;
        window = f.panel->Handle();
        surface = win32::WindowSurface(window);
        ASSERT_NE(surface, nullptr);
        // A repaint is waiting in the queue when the panel goes.
        const std::uint32_t red = Bgrx(255, 0, 0);
        ShowFromThread(surface, RECT{0, 0, 10, 10}, 1, 1, &red);
    }
    EXPECT_EQ(win32::WindowSurface(window), nullptr);
    const std::uint32_t green = Bgrx(0, 255, 0);
    ShowFromThread(surface, RECT{0, 0, 10, 10}, 1, 1, &green);
    std::thread([&] { surface->HidePicture(); }).join();
    Deliver();  // the repaint posted before the panel went is not delivered
    surface.reset();
}

// Every windowed control gets a surface, not only panels; a form's own
// window too.
TEST_F(Surfaces, EveryWindowedControlHasOne)
{
    Fixture f;
    auto* box = new TGroupBox(&f.form);
    box->SetParent(&f.form);
    EXPECT_NE(win32::WindowSurface(f.form.Handle()), nullptr);
    EXPECT_NE(win32::WindowSurface(box->Handle()), nullptr);
    EXPECT_NE(win32::WindowSurface(f.form.Handle()), win32::WindowSurface(f.panel->Handle()));
}

}  // namespace
