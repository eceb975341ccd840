// Drawing surfaces: how code that holds only a window handle shows a
// picture inside that window. Nothing here draws; whoever puts a window on
// the screen (the form library, for each control's window) gives that
// window a surface, and a video renderer shows its frames through the
// surface of the window it was given as its owner.
#pragma once

#include <cstdint>
#include <memory>

#include "win32/types.h"

namespace win32 {

class Surface {
public:
    virtual ~Surface() = default;
    // Shows a picture of width x height pixels, rows top-down, each pixel
    // 32 bits: blue, green, red and an unused byte in memory order, scaled
    // into `where` (client coordinates of the window), in place of the
    // picture shown before. Called from any thread; the pixels are copied
    // before it returns.
    virtual void ShowPicture(const RECT& where, int width, int height, const std::uint32_t* pixels) = 0;
    // Takes the picture away.
    virtual void HidePicture() = 0;
};

// Gives the window a surface (null takes it away). Destroying the window
// takes it away too; a surface must not call window functions when it is
// deleted.
void SetWindowSurface(HWND window, std::shared_ptr<Surface> surface);
// The window's surface, or null when it has none.
std::shared_ptr<Surface> WindowSurface(HWND window);

}  // namespace win32
