/*
 * Keeps at most one shared surface per window in a process-wide table under a lock; storing null
 * removes the entry.
 */
#include "win32/surface.h"

#include <map>
#include <mutex>

namespace win32 {

namespace {

struct Surfaces {
    std::mutex lock;
    std::map<HWND, std::shared_ptr<Surface>> byWindow;  // guarded by lock
};

Surfaces& Table()
{
    static Surfaces table;
    return table;
}

}  // namespace

void SetWindowSurface(HWND window, std::shared_ptr<Surface> surface)
{
    Surfaces& t = Table();
    std::lock_guard hold(t.lock);
    if (surface)
        t.byWindow[window] = std::move(surface);
    else
        t.byWindow.erase(window);
}

std::shared_ptr<Surface> WindowSurface(HWND window)
{
    Surfaces& t = Table();
    std::lock_guard hold(t.lock);
    auto it = t.byWindow.find(window);
    // The caller gets shared ownership, so replacing the entry cannot destroy a surface in use.
    return it != t.byWindow.end() ? it->second : nullptr;
}

}  // namespace win32
