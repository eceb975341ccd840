// The tray: icons kept by owner window and id, drawn by Qt's system tray
// where the desktop has one; clicks come back as the icon's posted callback
// message.
#include "vcl/shellapi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "win32/display.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/window.h"

namespace {

// One icon in the tray, identified by owner and id together; two windows may use the same id.
struct TrayEntry {
    HWND owner = nullptr;
    UINT id = 0;
    UINT callback = 0;
    HICON icon = nullptr;
    std::string tip;
    QSystemTrayIcon* shown = nullptr;  // on a real screen
};

// Everything here is guarded by Lock().
struct Tray {
    std::vector<TrayEntry> entries;
    // Pictures behind the HICON handles, by the number inside the handle. They are separate from
    // the entries, so losing the tray does not invalidate them.
    std::map<std::uint32_t, QImage> icons;
    // Counts up from 1, so the first handle does not carry number 0.
    std::uint32_t nextIcon = 1;
    // How many coming Shell_NotifyIconA calls are to fail, set by FailTrayCalls.
    int failures = 0;
};

std::mutex& Lock()
{
    // Allocated and never deleted, like the Tray below, so code that runs during program exit can
    // still use it. The mutex is not recursive: a function that takes it must not be called with
    // it held.
    static auto* mu = new std::mutex;
    return *mu;
}

Tray& TheTray()
{
    static auto* tray = new Tray;
    return *tray;
}

bool Offscreen() { return QGuiApplication::platformName() == "offscreen"; }

// Whether an icon can be shown now: on a display, while the desktop has a
// tray; offscreen (tests), while the machine has its task bar.
bool TrayThere()
{
    // Without a Qt application object there is no tray to ask about.
    if (QGuiApplication::instance() == nullptr) return false;
    return Offscreen() ? win32::TaskbarRect().has_value() : QSystemTrayIcon::isSystemTrayAvailable();
}

// The tray went (the desktop's panel ended): its icons went with it, as
// they go when the shell ends; their owners learn it from their next call.
void DropIcons(Tray& tray)  // Lock() held
{
    for (TrayEntry& e : tray.entries)
        if (e.shown != nullptr) {
            e.shown->hide();
            // Deletion is left to Qt's event loop, so an icon is not destroyed in the middle of
            // its own signal.
            e.shown->deleteLater();
        }
    tray.entries.clear();
}

void PostClick(HWND owner, UINT callback, UINT id, UINT mouseMessage)
{
    // The icon's id goes in wParam and the mouse message in lParam, as a Win32 tray callback
    // expects. A callback of 0 means the owner asked for no messages, or the entry is gone.
    if (callback != 0) PostMessageA(owner, callback, id, static_cast<LPARAM>(mouseMessage));
}

QIcon IconOf(HICON icon)  // Lock() held
{
    auto it = TheTray().icons.find(HandleToId(icon));
    // An unknown or destroyed handle gives an empty icon rather than an error.
    if (it == TheTray().icons.end() || it->second.isNull()) return QIcon();
    return QIcon(QPixmap::fromImage(it->second));
}

// The drawn icon follows the entry.
void Show(TrayEntry& e)  // Lock() held
{
    // Offscreen the entry exists only as data, and shown stays null.
    if (Offscreen()) return;
    if (e.shown == nullptr) {
        e.shown = new QSystemTrayIcon();
        // The handler keeps owner and id, not a reference to the entry, because entries move in
        // memory when the vector grows or shrinks. It looks the callback up at each click, so a
        // later NIM_MODIFY takes effect.
        const HWND owner = e.owner;
        const UINT id = e.id;
        QObject::connect(e.shown, &QSystemTrayIcon::activated, e.shown, [owner, id](QSystemTrayIcon::ActivationReason why) {
            UINT callback = 0;
            {
                // The lock covers only the lookup and is released before the messages are posted.
                std::lock_guard<std::mutex> guard(Lock());
                for (const TrayEntry& entry : TheTray().entries)
                    if (entry.owner == owner && entry.id == id) callback = entry.callback;
            }
            switch (why) {
            case QSystemTrayIcon::Trigger:
                // Qt reports a finished click once, while window code waits for a press and a
                // release, so both are posted.
                PostClick(owner, callback, id, WM_LBUTTONDOWN);
                PostClick(owner, callback, id, WM_LBUTTONUP);
                break;
            case QSystemTrayIcon::Context:
                PostClick(owner, callback, id, WM_RBUTTONDOWN);
                PostClick(owner, callback, id, WM_RBUTTONUP);
                break;
            case QSystemTrayIcon::DoubleClick:
                PostClick(owner, callback, id, WM_LBUTTONDBLCLK);
                break;
            case QSystemTrayIcon::MiddleClick:
                PostClick(owner, callback, id, WM_MBUTTONDOWN);
                PostClick(owner, callback, id, WM_MBUTTONUP);
                break;
            default:
                break;
            }
        });
    }
    e.shown->setIcon(IconOf(e.icon));
    e.shown->setToolTip(QString::fromStdString(e.tip));
    e.shown->show();
}

std::string TipOf(const NOTIFYICONDATAA& data)
{
    // The oldest structure has room for 64 characters, the later ones for the full szTip. One
    // place is kept for the terminator, so an old caller's tip is cut at 63.
    const size_t room = data.cbSize == NOTIFYICONDATAA_V1_SIZE ? 64 : sizeof data.szTip;
    return std::string(data.szTip, strnlen(data.szTip, room - 1));
}

}  // namespace

BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data)
{
    // Callers built against three generations of the structure are accepted, told apart by cbSize;
    // another size is refused before the rest is read.
    if (data == nullptr || (data->cbSize != sizeof(NOTIFYICONDATAA) && data->cbSize != NOTIFYICONDATAA_V1_SIZE &&
                            data->cbSize != NOTIFYICONDATAA_V2_SIZE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Asked before the lock: a window of another process is looked up there.
    const bool ownerExists = message != NIM_ADD || IsWindow(data->hWnd);
    std::lock_guard<std::mutex> guard(Lock());
    Tray& tray = TheTray();
    // Imitates a busy shell: after FailTrayCalls(2), the next two calls with a valid structure
    // time out and the third goes through.
    if (tray.failures > 0) {
        --tray.failures;
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    if (!TrayThere()) {
        // Dropping the entries means a later NIM_MODIFY fails even once the tray is back, which
        // tells the owner to add its icon again.
        DropIcons(tray);
        SetLastError(message == NIM_ADD ? ERROR_TIMEOUT : ERROR_INVALID_PARAMETER);  // no task bar (yet)
        return FALSE;
    }
    auto it = std::find_if(tray.entries.begin(), tray.entries.end(),
                           [&](const TrayEntry& e) { return e.owner == data->hWnd && e.id == data->uID; });
    switch (message) {
    case NIM_ADD: {
        // A second NIM_ADD for the same owner and id is refused; a change has to come as
        // NIM_MODIFY.
        if (it != tray.entries.end() || !ownerExists) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        TrayEntry e;
        e.owner = data->hWnd;
        e.id = data->uID;
        // Only fields named in uFlags are read; the others keep their empty defaults.
        if (data->uFlags & NIF_MESSAGE) e.callback = data->uCallbackMessage;
        if (data->uFlags & NIF_ICON) e.icon = data->hIcon;
        if (data->uFlags & NIF_TIP) e.tip = TipOf(*data);
        tray.entries.push_back(e);
        // Show gets the stored entry, not the local copy, because it saves the new QSystemTrayIcon
        // pointer in it.
        Show(tray.entries.back());
        return TRUE;
    }
    case NIM_MODIFY:
        if (it == tray.entries.end()) break;
        // Fields not flagged keep what the entry already had.
        if (data->uFlags & NIF_MESSAGE) it->callback = data->uCallbackMessage;
        if (data->uFlags & NIF_ICON) it->icon = data->hIcon;
        if (data->uFlags & NIF_TIP) it->tip = TipOf(*data);
        Show(*it);
        return TRUE;
    case NIM_DELETE:
        if (it == tray.entries.end()) break;
        if (it->shown != nullptr) {
            // Hidden at once, since the deletion itself waits for the event loop.
            it->shown->hide();
            it->shown->deleteLater();
        }
        tray.entries.erase(it);
        return TRUE;
    default:
        break;
    }
    // Reached by a change or removal of an icon that is not there, and by messages not handled
    // above.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL GetCursorPos(POINT* point)
{
    if (point == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without a Qt application the position is reported as 0, 0 and the call still succeeds.
    QPoint p = QGuiApplication::instance() != nullptr ? QCursor::pos() : QPoint(0, 0);
    point->x = p.x();
    point->y = p.y();
    return TRUE;
}

BOOL DestroyIcon(HICON icon)
{
    std::lock_guard<std::mutex> guard(Lock());
    // erase returns the number of pictures removed, so a second destroy of the same handle fails
    // here.
    if (TheTray().icons.erase(HandleToId(icon)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace vcl {

HICON IconFromPicture(const TPicture& picture)
{
    std::lock_guard<std::mutex> guard(Lock());
    Tray& tray = TheTray();
    const std::uint32_t id = tray.nextIcon++;
    QImage image = picture.Image();
    // An empty picture becomes a transparent 16 by 16 image, because IconOf would treat a null one
    // as missing. The picture stays stored until DestroyIcon is called with the handle.
    if (image.isNull()) {
        image = QImage(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
    }
    tray.icons[id] = image;
    return HandleFromId<HICON>(id);
}

std::vector<TrayIconInfo> TrayIcons()
{
    std::lock_guard<std::mutex> guard(Lock());
    std::vector<TrayIconInfo> out;
    // Copied under the lock, so the caller gets a snapshot that later tray calls do not change.
    for (const TrayEntry& e : TheTray().entries) out.push_back({e.owner, e.id, e.callback, e.tip, e.icon});
    return out;
}

bool ClickTrayIcon(HWND owner, UINT id, UINT mouseMessage)
{
    UINT callback = 0;
    {
        std::lock_guard<std::mutex> guard(Lock());
        auto& entries = TheTray().entries;
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const TrayEntry& e) { return e.owner == owner && e.id == id; });
        if (it == entries.end()) return false;
        callback = it->callback;
    }
    // Posted after the lock is released. Just the one message is sent, so a full click takes two
    // calls, one for the press and one for the release.
    PostClick(owner, callback, id, mouseMessage);
    return true;
}

void FailTrayCalls(int count)
{
    std::lock_guard<std::mutex> guard(Lock());
    // Replaces the count rather than adding to it, so 0 cancels failures still to come.
    TheTray().failures = count;
}

}  // namespace vcl
