/*
 * Answers Win32 screen questions from stored settings: the Display and Taskbar sections of the
 * machine settings describe the screen and taskbar, and the screen saver flag sits in the registry
 * under HKEY_CURRENT_USER. WorkArea is worked out from ScreenSize and TaskbarRect, and
 * GetSystemMetrics and SystemParametersInfoA pass these results to Win32 callers. Nothing is
 * cached in this code, so each query reads the settings again.
 */
#include "win32/display.h"

#include <string>

#include "machine.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/system.h"

namespace win32 {

namespace {

constexpr int kDefaultWidth = 1024;
constexpr int kDefaultHeight = 768;
constexpr int kDefaultTaskbarHeight = 30;

const char kDesktopKey[] = "Control Panel\\Desktop";

// Counts as on unless a REG_SZ value reads exactly "0". A missing key or value, another type, or
// text too long for the buffer all answer true.
bool ScreenSaverActive()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kDesktopKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
    char text[16] = {};
    // One byte is held back so the zeroed last byte ends the text, since a registry string may be
    // stored without its terminator.
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, "ScreenSaveActive", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return true;  // the Windows default
    return std::string(text) != "0";
}

bool SetScreenSaverActive(bool active)
{
    HKEY key;
    LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, kDesktopKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return false;
    const char* text = active ? "1" : "0";
    // The size 2 is the digit plus its terminating NUL, which REG_SZ data includes.
    rc = RegSetValueExA(key, "ScreenSaveActive", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 2);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

}  // namespace

SIZE ScreenSize()
{
    // Read as 64 bits so that the range is checked before narrowing to LONG. Each dimension falls
    // back on its own: width 0 with height 900 gives 1024 by 900.
    std::int64_t w = detail::MachineSettingInt("Display", "Width", kDefaultWidth);
    std::int64_t h = detail::MachineSettingInt("Display", "Height", kDefaultHeight);
    if (w <= 0 || w > 65535) w = kDefaultWidth;
    if (h <= 0 || h > 65535) h = kDefaultHeight;
    return SIZE{static_cast<LONG>(w), static_cast<LONG>(h)};
}

// An empty result means there is no taskbar; with no Present setting there is one. The four edges
// count only together: if one is missing, the bar is a strip along the bottom, {0, 738, 1024, 768}
// on a 1024 by 768 screen.
std::optional<RECT> TaskbarRect()
{
    if (detail::MachineSettingInt("Taskbar", "Present", 1) == 0) return std::nullopt;
    SIZE screen = ScreenSize();
    RECT fallback{0, screen.cy - kDefaultTaskbarHeight, screen.cx, screen.cy};
    // Marks an absent edge with a value no real edge has, so 0 and negative coordinates stay
    // usable.
    constexpr std::int64_t kMissing = INT64_MIN;
    std::int64_t l = detail::MachineSettingInt("Taskbar", "Left", kMissing);
    std::int64_t t = detail::MachineSettingInt("Taskbar", "Top", kMissing);
    std::int64_t r = detail::MachineSettingInt("Taskbar", "Right", kMissing);
    std::int64_t b = detail::MachineSettingInt("Taskbar", "Bottom", kMissing);
    if (l == kMissing || t == kMissing || r == kMissing || b == kMissing) return fallback;
    return RECT{static_cast<LONG>(l), static_cast<LONG>(t), static_cast<LONG>(r), static_cast<LONG>(b)};
}

// Finds the docked edge from the bar's shape: as wide as the screen means top or bottom, narrower
// means left or right. On 1024 by 768, a bar {0, 0, 60, 768} leaves {60, 0, 1024, 768}.
RECT WorkArea()
{
    SIZE screen = ScreenSize();
    RECT area{0, 0, screen.cx, screen.cy};
    std::optional<RECT> bar = TaskbarRect();
    if (!bar) return area;
    LONG width = bar->right - bar->left;
    if (width >= screen.cx) {
        if (bar->top > 0)
            area.bottom = bar->top;  // at the bottom
        else
            area.top = bar->bottom;  // at the top
    } else if (bar->left <= 0) {
        area.left = bar->right;  // at the left
    } else {
        area.right = bar->left;  // at the right
    }
    return area;
}

bool SetScreenSize(int width, int height)
{
    if (width <= 0 || height <= 0) return false;
    return detail::SetMachineSetting("Display", "Width", std::to_string(width)) &&
           detail::SetMachineSetting("Display", "Height", std::to_string(height));
}

bool SetTaskbarRect(std::optional<RECT> rect)
{
    // The stored edges stay as they are; TaskbarRect does not read them while Present is 0.
    if (!rect) return detail::SetMachineSetting("Taskbar", "Present", std::string("0"));
    return detail::SetMachineSetting("Taskbar", "Present", std::string("1")) &&
           detail::SetMachineSetting("Taskbar", "Left", std::to_string(rect->left)) &&
           detail::SetMachineSetting("Taskbar", "Top", std::to_string(rect->top)) &&
           detail::SetMachineSetting("Taskbar", "Right", std::to_string(rect->right)) &&
           detail::SetMachineSetting("Taskbar", "Bottom", std::to_string(rect->bottom));
}

}  // namespace win32

int GetSystemMetrics(int index)
{
    switch (index) {
    case SM_CXSCREEN:
    // With one monitor reported, the virtual screen is the screen itself and its origin is 0, 0.
    case SM_CXVIRTUALSCREEN:
        return win32::ScreenSize().cx;
    case SM_CYSCREEN:
    case SM_CYVIRTUALSCREEN:
        return win32::ScreenSize().cy;
    // Full-screen sizes leave out the taskbar: the default settings give 1024 by 738.
    case SM_CXFULLSCREEN: {
        RECT area = win32::WorkArea();
        return area.right - area.left;
    }
    case SM_CYFULLSCREEN: {
        RECT area = win32::WorkArea();
        return area.bottom - area.top;
    }
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN:
        return 0;
    case SM_CMONITORS:
        return 1;
    default:
        return 0;
    }
}

// A null pvParam on a query leaves the switch and ends in the same ERROR_INVALID_PARAMETER as an
// unknown action. The last parameter is ignored.
BOOL SystemParametersInfoA(UINT action, UINT uiParam, void* pvParam, UINT)
{
    switch (action) {
    case SPI_GETSCREENSAVEACTIVE:
        if (pvParam == nullptr) break;
        *static_cast<BOOL*>(pvParam) = win32::ScreenSaverActive() ? TRUE : FALSE;
        return TRUE;
    case SPI_SETSCREENSAVEACTIVE:
        // Recorded before the registry is written, so a set that fails is recorded too.
        win32::RecordCall("SystemParametersInfo", {"SPI_SETSCREENSAVEACTIVE", std::to_string(uiParam)});
        if (!win32::SetScreenSaverActive(uiParam != 0)) {
            SetLastError(ERROR_CANTWRITE);
            return FALSE;
        }
        return TRUE;
    case SPI_GETWORKAREA:
        if (pvParam == nullptr) break;
        *static_cast<RECT*>(pvParam) = win32::WorkArea();
        return TRUE;
    default:
        break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
