// The window table: classes, windows and their handles, geometry and window
// longs. Messages to windows go through message.cpp.
#include "win32/window.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>

#include "window_internal.h"
#include "win32/display.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/strings.h"
#include "win32/surface.h"

namespace win32 {

namespace {

// A handle: slot << 23 | reuse count << 16 | index. The slot is this
// process's slot on the machine root (1-255; 0 for the system's windows),
// so a later transport can tell from a handle which process owns it and
// route a post there (the slot's lock file, objects/windows/slot-N, is where
// that process can be found). Values stay below 2^31, positive in a signed
// 32-bit field.
constexpr std::uint32_t kIndexMask = 0xFFFF;
// Worked example: slot 1, reuse 0, index 1 gives 0x00800001. After that window is freed and its
// index is used again, the handle is 0x00810001, so the old value no longer matches.
constexpr int kReuseShift = 16;
constexpr std::uint32_t kReuseMask = 0x7F;
constexpr int kSlotShift = 23;
constexpr std::uint32_t kMaxSlot = 255;
// The highest index handed out. With slot 255 and reuse 127 it gives 0x7FFFFFFE, the largest
// handle that can be built, still positive in a signed field.
constexpr std::uint32_t kMaxIndex = 0xFFFE;

// The system's windows, the same in every process.
constexpr std::uint32_t kDesktop = 0x00010010;
// Both system values decode to slot 0 (0x00010020 >> 23 is 0), which no process holds. FindLocked
// therefore never returns a Window for them, and each function has to treat them through
// IsSystemId.
constexpr std::uint32_t kTaskbar = 0x00010020;
const char kTaskbarClass[] = "Shell_TrayWnd";
const char kDesktopClass[] = "#32769";

constexpr int kDefaultWidth = 640;  // CW_USEDEFAULT for a top-level window
constexpr int kDefaultHeight = 480;
// Register refuses a class that asks for more, which bounds the extra bytes CreateWindowExA
// allocates for a window.
constexpr int kMaxWindowExtra = 4096;

// Shared between the table and the windows made from it: a Window holds its own reference, so the
// class data stays readable through a window whatever happens to the table entry.
struct WindowClass {
    // The spelling given at registration. The table key is the folded form, so lookups ignore case
    // while GetClassNameA still reports the original.
    std::string name;
    ATOM atom = 0;
    WNDPROC proc = nullptr;
    UINT style = 0;
    int classExtra = 0;
    int windowExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    // Live windows of this class. CreateWindowExA raises it once a handle is allocated;
    // DestroyTree and DropWindowsOfQueue lower it. UnregisterClassA refuses while it is above
    // zero, so each path that frees a window must keep it in step.
    int windows = 0;
    bool system = false;
};

// State of one window, guarded by Lock(). The table's reference goes away in FreeLocked, but a
// caller with its own shared_ptr can still read the object afterwards; the handle is dead by then.
struct Window {
    std::uint32_t handle = 0;
    std::shared_ptr<WindowClass> windowClass;
    // The queue of the thread that created the window. It decides where messages go and, through
    // OnOwnThread, which thread may destroy the window.
    std::shared_ptr<detail::Queue> queue;
    // Copied from the class at creation, so replacing it with GWLP_WNDPROC affects this window
    // alone.
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
    // The menuOrId argument of a window created with WS_CHILD; 0 for others until GWLP_ID sets it.
    LONG_PTR controlId = 0;
    HINSTANCE instance = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    // May also be kDesktop, which has no Window object and so no list of windows below it; code
    // that follows this field has to check for that value.
    std::uint32_t parent = 0;  // the parent of a child, the owner of another window; 0 none
    // Made with HWND_MESSAGE as parent. Such a window has parent 0, is left out of broadcasts and
    // FindWindowA, and never counts as visible.
    bool messageOnly = false;
    // Handles rather than pointers, so parent and child do not keep each other alive, and a stale
    // entry simply fails in FindLocked.
    std::vector<std::uint32_t> below;  // children and owned windows, in creation order
    RECT rect{};                       // child: in the parent's client area; else on the screen
    RECT restore{};                    // the rectangle before maximising
    // Can be set together with maximized: minimising a maximised window keeps both, so that
    // restoring it brings back the maximised state first.
    bool minimized = false;
    bool maximized = false;
    std::string text;
    // The class's windowExtra bytes, zeroed at creation and reached through non-negative indexes
    // in GetLong and SetLong.
    std::vector<BYTE> extra;
    // Set once, under the lock, before WM_DESTROY is sent. It stops a second destruction started
    // from inside a handler and hides the window from FindWindowA.
    bool destroying = false;
};

// The reuse count belongs to the index, not to the window: it survives FreeLocked so that the next
// window there gets a different handle.
struct Entry {
    std::uint32_t reuse = 0;
    std::shared_ptr<Window> window;
};

// Everything here is guarded by Lock().
struct Table {
    std::vector<Entry> entries = std::vector<Entry>(1);  // index 0 unused
    // Taking the oldest first puts the longest possible gap between two uses of one index.
    std::deque<std::uint32_t> freeIndexes;               // reused oldest first
    std::map<std::string, std::shared_ptr<WindowClass>> classes;  // by folded name
    // Rises with each class and is not wound back on unregistering, so an old atom cannot come to
    // mean a newer class. Register stops at 0xFFFF.
    ATOM nextAtom = 0xC000;
    std::uint32_t foreground = 0;
    // 0 until SlotLocked has taken a slot, which happens with the first window or the first call
    // of ProcessSlot.
    std::uint32_t slot = 0;
    // Kept open on purpose: closing it would release the lock and let another process take the
    // same slot, and with it the same handle values.
    int slotFd = -1;
};

// Guards the table and each Window in it. The mutex is not recursive, and window procedures call
// back into these functions, so it must be released before SendMessageA or a public function that
// locks. Allocated and never deleted, it stays usable while static objects are destroyed at exit.
std::mutex& Lock()
{
    static std::mutex* mu = new std::mutex;
    return *mu;
}

// Gives the class the next atom and files it under its folded name. An existing class of that name
// would be replaced, so Register checks for duplicates first.
void AddClassLocked(Table& table, std::shared_ptr<WindowClass> windowClass)
{
    windowClass->atom = table.nextAtom++;
    // std::move is only a cast here; the key is computed from the name before the assignment
    // empties the pointer.
    table.classes[FoldCase(windowClass->name)] = std::move(windowClass);
}

Table& Windows()  // guarded by Lock()
{
    // Built on first use, with STATIC already in it, so the class exists before any lookup. It is
    // added directly because Register would take Lock(), which the caller already holds.
    static Table* table = [] {
        auto* t = new Table;
        auto staticClass = std::make_shared<WindowClass>();
        staticClass->name = "STATIC";
        staticClass->proc = DefWindowProcA;
        staticClass->system = true;
        AddClassLocked(*t, staticClass);
        return t;
    }();
    return *table;
}

std::uint32_t Id(HWND window) { return HandleToId(window); }
HWND Handle(std::uint32_t id) { return HandleFromId<HWND>(id); }

// The taskbar handle counts as a window only while there is a taskbar rectangle. No table state is
// read, so callers use this both with and without Lock().
bool IsSystemId(std::uint32_t id) { return id == kDesktop || (id == kTaskbar && TaskbarRect().has_value()); }

// Takes a free slot on the machine root for this process, kept for its
// life: the kernel frees the lock when the process ends, however it ends.
std::uint32_t SlotLocked(Table& table)
{
    if (table.slot != 0) return table.slot;
    std::filesystem::path dir = MachineRoot() / "objects" / "windows";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (std::uint32_t n = 1; n <= kMaxSlot; ++n) {
        std::string path = (dir / ("slot-" + std::to_string(n))).string();
        // O_CLOEXEC matters because a flock belongs to the open file, not to the process: a
        // program started by exec would otherwise inherit the descriptor and keep the slot taken
        // after this process has ended.
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        // A file that cannot be opened ends the search at once. The slot stays 0, so a later call
        // tries again from the start.
        if (fd < 0) return 0;
        // LOCK_NB makes a slot held by another process fail immediately instead of waiting, and
        // the loop moves on to the next number.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            table.slot = n;
            table.slotFd = fd;
            return n;
        }
        close(fd);
    }
    return 0;
}

// Turns a handle value into its window, or null when slot, index or reuse count does not fit. For
// 0x00810001 it expects slot 1, index 1 and reuse 1. An id of 0 also gives null, which the loops
// that climb through parents rely on to stop. The count has 7 bits, so a stale handle matches
// again after 128 reuses of its index.
std::shared_ptr<Window> FindLocked(std::uint32_t id)
{
    Table& table = Windows();
    // The test for slot 0 is needed before a slot is taken: otherwise the system's handles, whose
    // slot is also 0, would pass the comparison.
    if ((id >> kSlotShift) != table.slot || table.slot == 0) return nullptr;
    std::uint32_t index = id & kIndexMask;
    if (index == 0 || index >= table.entries.size()) return nullptr;
    Entry& entry = table.entries[index];
    if (entry.window == nullptr || entry.reuse != ((id >> kReuseShift) & kReuseMask)) return nullptr;
    return entry.window;
}

std::shared_ptr<Window> FindLocked(HWND window) { return FindLocked(Id(window)); }

// A handle for a new window, 0 when none is left.
std::uint32_t AllocateLocked(const std::shared_ptr<Window>& window)
{
    Table& table = Windows();
    std::uint32_t slot = SlotLocked(table);
    if (slot == 0) return 0;
    std::uint32_t index;
    // Fresh indexes are used up before freed ones are touched, so handles start to share an index
    // only after 65534 have been given out.
    if (table.entries.size() <= kMaxIndex) {
        index = static_cast<std::uint32_t>(table.entries.size());
        table.entries.emplace_back();
    } else if (!table.freeIndexes.empty()) {
        index = table.freeIndexes.front();
        table.freeIndexes.pop_front();
    } else {
        return 0;
    }
    // The reference is taken after the table has grown, because emplace_back may move the entries.
    Entry& entry = table.entries[index];
    entry.window = window;
    std::uint32_t id = (slot << kSlotShift) | (entry.reuse << kReuseShift) | index;
    window->handle = id;
    return id;
}

void FreeLocked(std::uint32_t id)
{
    // A handle that comes back for another window must not show the old
    // one's pictures.
    SetWindowSurface(HandleFromId<HWND>(id), nullptr);
    // The caller must pass the handle of a window that is still in the table; nothing is checked
    // here. Counters, parent lists and the foreground are the caller's to update.
    Table& table = Windows();
    std::uint32_t index = id & kIndexMask;
    Entry& entry = table.entries[index];
    entry.window = nullptr;
    // Old handles to this index stop matching from here on. The count wraps inside its 7 bits: 127
    // + 1 masked with 0x7F is 0.
    entry.reuse = (entry.reuse + 1) & kReuseMask;
    table.freeIndexes.push_back(index);
}

// WS_CHILD alone is not enough: a window with that style whose parent is the desktop, or which has
// none, is treated as top-level. A window with a parent but without WS_CHILD is an owned window.
bool IsChildWindow(const Window& w) { return (w.style & WS_CHILD) != 0 && w.parent != 0 && w.parent != kDesktop; }

bool IsTopLevel(const Window& w) { return !IsChildWindow(w); }

// Accepts a name or, as Windows does, an atom passed in place of the pointer: a value below
// 0x10000 is compared with the atoms and never read as a string.
std::shared_ptr<WindowClass> FindClassLocked(LPCSTR name)
{
    Table& table = Windows();
    auto value = reinterpret_cast<std::uintptr_t>(name);
    if (value != 0 && value < 0x10000) {  // an atom
        for (auto& [key, c] : table.classes)
            if (c->atom == value) return c;
        return nullptr;
    }
    if (name == nullptr) return nullptr;
    auto it = table.classes.find(FoldCase(name));
    return it == table.classes.end() ? nullptr : it->second;
}

// Screen position of a window's top-left corner.
POINT OriginLocked(const Window& w)
{
    // Adds up the corners of the parents: a child at (10,20) in a parent at (100,50) is at
    // (110,70) on the screen. An owned window is already in screen coordinates, so the loop does
    // not run for it.
    POINT p{w.rect.left, w.rect.top};
    const Window* current = &w;
    while (IsChildWindow(*current)) {
        std::shared_ptr<Window> parent = FindLocked(current->parent);
        if (parent == nullptr) break;
        p.x += parent->rect.left;
        p.y += parent->rect.top;
        // The raw pointer outlives the local shared_ptr; that works because the table keeps the
        // parent alive while the lock is held.
        current = parent.get();
    }
    return p;
}

template <typename T>
T Fail(DWORD error, T value)
{
    SetLastError(error);
    return value;
}

// Looks up a live window of this process, setting the error when there is
// none.
std::shared_ptr<Window> Get(HWND window)
{
    std::lock_guard<std::mutex> guard(Lock());
    std::shared_ptr<Window> w = FindLocked(window);
    if (w == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    // The pointer keeps the object alive after the lock is released, but the window may be changed
    // or destroyed by then. Fields that can change need the lock again.
    return w;
}

// Each window keeps the queue of its creating thread, so comparing queue pointers tells whether
// the caller runs on that thread.
bool OnOwnThread(const Window& w) { return w.queue != nullptr && detail::ExistingQueue() == w.queue.get(); }

RECT SystemWindowRect(std::uint32_t id)
{
    if (id == kTaskbar) {
        // If the taskbar went away after the caller checked for it, the screen rectangle below is
        // used instead.
        if (std::optional<RECT> bar = TaskbarRect()) return *bar;
    }
    SIZE screen = ScreenSize();
    return RECT{0, 0, screen.cx, screen.cy};
}

// Takes the window out of its parent's list but leaves w.parent as it is. Callers detach first,
// while the field still names the old parent, and then set the new one or free the window.
void DetachLocked(Window& w)
{
    if (w.parent == 0 || w.parent == kDesktop) return;
    if (std::shared_ptr<Window> parent = FindLocked(w.parent)) {
        auto& list = parent->below;
        list.erase(std::remove(list.begin(), list.end(), w.handle), list.end());
    }
}

// Tells a window what SetWindowPos changed; DefWindowProcA turns this into
// WM_MOVE and WM_SIZE.
void SendPosChanged(HWND window, HWND insertAfter, const RECT& rect, UINT flags)
{
    // WINDOWPOS carries a width and height, not corners. It lives on this stack frame, which is
    // enough because SendMessageA returns after the message is handled; a handler must not keep
    // the pointer.
    WINDOWPOS pos{window, insertAfter, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, flags};
    SendMessageA(window, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
}

void DestroyTree(HWND window);

}  // namespace

// ---- for message.cpp ----

namespace detail {

// Copies queue and procedure under the lock so the caller can use them after it is released;
// either output may be null. System windows succeed with a null queue and DefWindowProcA. A handle
// from another process's slot gives false.
bool WindowTarget(HWND window, std::shared_ptr<Queue>* queue, WNDPROC* procedure)
{
    std::lock_guard<std::mutex> guard(Lock());
    std::uint32_t id = Id(window);
    if (IsSystemId(id)) {
        if (queue != nullptr) *queue = nullptr;
        if (procedure != nullptr) *procedure = DefWindowProcA;
        return true;
    }
    std::shared_ptr<Window> w = FindLocked(id);
    if (w == nullptr) return false;
    if (queue != nullptr) *queue = w->queue;
    if (procedure != nullptr) *procedure = w->proc;
    return true;
}

// Returns a snapshot, so the messages can be sent without the lock. A window in the list may be
// gone by the time its turn comes.
std::vector<HWND> BroadcastTargets()
{
    std::lock_guard<std::mutex> guard(Lock());
    std::vector<HWND> out;
    for (const Entry& entry : Windows().entries)
        if (entry.window != nullptr && !entry.window->messageOnly && IsTopLevel(*entry.window))
            out.push_back(Handle(entry.window->handle));
    return out;
}

// Walks down the child lists with an explicit stack. The result includes the window itself, and is
// empty when the handle is not a live window of this process.
std::set<std::uint32_t> WindowAndDescendants(HWND window)
{
    std::lock_guard<std::mutex> guard(Lock());
    std::set<std::uint32_t> out;
    std::vector<std::uint32_t> todo{Id(window)};
    while (!todo.empty()) {
        std::uint32_t id = todo.back();
        todo.pop_back();
        std::shared_ptr<Window> w = FindLocked(id);
        // The insert doubles as the visited test, so a handle is expanded once at most.
        if (w == nullptr || !out.insert(id).second) continue;
        for (std::uint32_t child : w->below) {
            std::shared_ptr<Window> c = FindLocked(child);
            // The list also holds owned windows, which are not descendants and are passed over.
            if (c != nullptr && IsChildWindow(*c)) todo.push_back(child);
        }
    }
    return out;
}

// Removes the windows of a queue without sending them WM_DESTROY or WM_NCDESTROY, unlike
// DestroyTree. The bookkeeping is the same: parent list, class count, foreground, handle.
void DropWindowsOfQueue(const Queue* queue)
{
    std::vector<HWND> dropped;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Table& table = Windows();
        for (Entry& entry : table.entries) {
            // A copy, not a reference: FreeLocked clears the entry, and the window is still needed
            // until the end of this round.
            std::shared_ptr<Window> w = entry.window;
            if (w == nullptr || w->queue.get() != queue) continue;
            DetachLocked(*w);
            --w->windowClass->windows;
            if (table.foreground == w->handle) table.foreground = 0;
            dropped.push_back(Handle(w->handle));
            FreeLocked(w->handle);
        }
    }
    // Done from the collected handles once the table lock is released.
    for (HWND window : dropped) KillWindowTimers(window);
}

}  // namespace detail

// Takes a slot if this process has none yet; 0 means none could be had.
std::uint32_t ProcessSlot()
{
    std::lock_guard<std::mutex> guard(Lock());
    return SlotLocked(Windows());
}

// Pure arithmetic on the handle, so it needs no lock and works for other processes' windows too:
// 0x00810001 gives 1. It does not tell whether the window exists.
std::uint32_t WindowSlot(HWND window) { return Id(window) >> kSlotShift; }

namespace {

// Separate from Lock(), so the check can be set or fetched without touching the window table.
std::mutex& RemoteCheckLock()
{
    static std::mutex* mu = new std::mutex;
    return *mu;
}

std::function<bool(HWND)>& RemoteCheck()  // guarded by RemoteCheckLock()
{
    static auto* check = new std::function<bool(HWND)>;
    return *check;
}

}  // namespace

// Installs the function IsWindow asks about handles from other slots, replacing the one before.
// Until it is set, such handles are reported as not being windows.
void SetRemoteWindowCheck(std::function<bool(HWND)> check)
{
    std::lock_guard<std::mutex> guard(RemoteCheckLock());
    RemoteCheck() = std::move(check);
}

// Returns a copy, so the caller can run it with no lock held even if another thread replaces it
// meanwhile.
std::function<bool(HWND)> detail::RemoteWindowCheck()
{
    std::lock_guard<std::mutex> guard(RemoteCheckLock());
    return RemoteCheck();
}

namespace {

// Destroys a window and what is below it. The window gets WM_DESTROY first, then its children and
// owned windows are destroyed, then it gets WM_NCDESTROY, and last its handle is freed. The handle
// must stay valid until then, since the procedure is found through it. The lock is dropped around
// each message.
void DestroyTree(HWND window)
{
    std::shared_ptr<Window> w;
    {
        std::lock_guard<std::mutex> guard(Lock());
        w = FindLocked(window);
        // A handler that calls DestroyWindow on the same window again ends here, so the messages
        // are sent once and the handle is freed once.
        if (w == nullptr || w->destroying) return;
        w->destroying = true;
    }
    SendMessageA(window, WM_DESTROY, 0, 0);
    // Children and owned windows go next, each with its own messages; one
    // made while the parent was being destroyed goes too.
    for (;;) {
        std::uint32_t child = 0;
        {
            std::lock_guard<std::mutex> guard(Lock());
            // The list is searched from the start each round, because handlers may change it while
            // the lock is released. Windows already being destroyed are skipped, which lets the
            // loop end even if they are still listed.
            for (std::uint32_t id : w->below) {
                std::shared_ptr<Window> c = FindLocked(id);
                if (c != nullptr && !c->destroying) {
                    child = id;
                    break;
                }
            }
        }
        if (child == 0) break;
        DestroyTree(Handle(child));
    }
    SendMessageA(window, WM_NCDESTROY, 0, 0);
    detail::KillWindowTimers(window);
    {
        std::lock_guard<std::mutex> guard(Lock());
        Table& table = Windows();
        DetachLocked(*w);
        // Children that are still there (of other threads, being destroyed
        // elsewhere) become top-level rather than point at a dead parent.
        for (std::uint32_t id : w->below)
            if (std::shared_ptr<Window> c = FindLocked(id)) c->parent = 0;
        // The window is unlinked from both sides before its handle goes: its parent forgets it,
        // and what remains below no longer names it as parent.
        w->below.clear();
        --w->windowClass->windows;
        if (table.foreground == w->handle) table.foreground = 0;
        FreeLocked(w->handle);
    }
    // The local shared_ptr still holds the object and its queue here, although the handle has been
    // freed.
    if (w->queue != nullptr) detail::ForgetWindowMessages(*w->queue, window);
}

// Common end of both registration functions. It checks the fields, refuses a name that exists in
// another case, and copies what is kept; the menu name and the small icon are not stored.
ATOM Register(const WNDCLASSEXA& wc)
{
    if (wc.lpszClassName == nullptr || *wc.lpszClassName == '\0' || wc.lpfnWndProc == nullptr ||
        wc.cbWndExtra < 0 || wc.cbWndExtra > kMaxWindowExtra || wc.cbClsExtra < 0)
        return Fail<ATOM>(ERROR_INVALID_PARAMETER, 0);
    std::lock_guard<std::mutex> guard(Lock());
    Table& table = Windows();
    if (table.classes.count(FoldCase(wc.lpszClassName)) != 0) return Fail<ATOM>(ERROR_CLASS_ALREADY_EXISTS, 0);
    // The last usable atom is 0xFFFE; stopping here keeps the 16-bit counter from wrapping to 0,
    // which callers read as failure.
    if (table.nextAtom == 0xFFFF) return Fail<ATOM>(ERROR_NOT_ENOUGH_MEMORY, 0);
    auto c = std::make_shared<WindowClass>();
    c->name = wc.lpszClassName;
    c->proc = wc.lpfnWndProc;
    c->style = wc.style;
    // Kept so that GetClassInfoA can report it; no class memory is allocated for it.
    c->classExtra = wc.cbClsExtra;
    c->windowExtra = wc.cbWndExtra;
    c->instance = wc.hInstance;
    c->icon = wc.hIcon;
    c->cursor = wc.hCursor;
    c->background = wc.hbrBackground;
    AddClassLocked(table, c);
    return c->atom;
}

}  // namespace

}  // namespace win32

using win32::Window;

// Widens the older structure to the extended one, with the size filled in and no small icon, so
// that both forms share the checks in Register.
ATOM RegisterClassA(const WNDCLASSA* wc)
{
    if (wc == nullptr) return win32::Fail<ATOM>(ERROR_INVALID_PARAMETER, 0);
    WNDCLASSEXA ex{sizeof(WNDCLASSEXA), wc->style,   wc->lpfnWndProc,   wc->cbClsExtra,
                   wc->cbWndExtra,      wc->hInstance, wc->hIcon,       wc->hCursor,
                   wc->hbrBackground,   wc->lpszMenuName, wc->lpszClassName, nullptr};
    return win32::Register(ex);
}

ATOM RegisterClassExA(const WNDCLASSEXA* wc)
{
    if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXA)) return win32::Fail<ATOM>(ERROR_INVALID_PARAMETER, 0);
    return win32::Register(*wc);
}

// The instance is ignored: classes are looked up by name or atom alone, across the process.
BOOL UnregisterClassA(LPCSTR className, HINSTANCE)
{
    std::lock_guard<std::mutex> guard(win32::Lock());
    std::shared_ptr<win32::WindowClass> c = win32::FindClassLocked(className);
    if (c == nullptr) return win32::Fail<BOOL>(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    if (c->system) return win32::Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    if (c->windows > 0) return win32::Fail<BOOL>(ERROR_CLASS_HAS_WINDOWS, FALSE);
    // Erased by the stored name, since className may have been an atom.
    win32::Windows().classes.erase(win32::FoldCase(c->name));
    return TRUE;
}

BOOL GetClassInfoA(HINSTANCE, LPCSTR className, WNDCLASSA* wc)
{
    std::lock_guard<std::mutex> guard(win32::Lock());
    std::shared_ptr<win32::WindowClass> c = win32::FindClassLocked(className);
    if (c == nullptr) return win32::Fail<BOOL>(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    // A null wc just asks whether the class exists. The returned name points into the class
    // object, so it must not be used once the class is gone.
    if (wc != nullptr)
        *wc = WNDCLASSA{c->style,  c->proc,   c->classExtra, c->windowExtra, c->instance,
                        c->icon,   c->cursor, c->background, nullptr,        c->name.c_str()};
    return TRUE;
}

// Copies the name under the lock and writes to the caller's buffer after releasing it. System
// windows have no Window object, so their names come from constants.
int GetClassNameA(HWND window, LPSTR name, int size)
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(win32::Lock());
        std::uint32_t id = win32::Id(window);
        if (id == win32::kDesktop) {
            text = win32::kDesktopClass;
        } else if (win32::IsSystemId(id)) {
            text = win32::kTaskbarClass;
        } else if (std::shared_ptr<Window> w = win32::FindLocked(id)) {
            text = w->windowClass->name;
        } else {
            return win32::Fail<int>(ERROR_INVALID_WINDOW_HANDLE, 0);
        }
    }
    if (name == nullptr || size <= 0) return win32::Fail<int>(ERROR_INSUFFICIENT_BUFFER, 0);
    // One byte is kept for the terminator: with size 4, "STATIC" becomes "STA" and 3 is returned.
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
    return static_cast<int>(n);
}

// Fills in and links the window under one hold of the lock, then releases it and sends the
// creation messages. From that point the handle is live, so handlers can already look the window
// up, change it or destroy it.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menuOrId, HINSTANCE instance, LPVOID param)
{
    std::shared_ptr<win32::detail::Queue> queue = win32::detail::CurrentQueue();
    auto w = std::make_shared<Window>();
    bool child = (style & WS_CHILD) != 0;
    {
        std::lock_guard<std::mutex> guard(win32::Lock());
        std::shared_ptr<win32::WindowClass> c = win32::FindClassLocked(className);
        if (c == nullptr) return win32::Fail<HWND>(ERROR_CANNOT_FIND_WND_CLASS, nullptr);
        std::uint32_t parentId = 0;
        if (parent == HWND_MESSAGE) {
            w->messageOnly = true;
        } else if (parent != nullptr) {
            parentId = win32::Id(parent);
            // The parent must be the desktop or a window of this process; the taskbar is refused
            // as well.
            if (parentId != win32::kDesktop && win32::FindLocked(parentId) == nullptr)
                return win32::Fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
        } else if (child) {
            return win32::Fail<HWND>(ERROR_TLW_WITH_WSCHILD, nullptr);
        }
        if (child && parentId == 0 && !w->messageOnly) return win32::Fail<HWND>(ERROR_TLW_WITH_WSCHILD, nullptr);
        w->windowClass = c;
        w->queue = queue;
        w->proc = c->proc;
        w->instance = instance;
        w->style = style;
        w->exStyle = exStyle;
        w->parent = parentId;
        // The argument is a control id only for WS_CHILD; otherwise it is not stored and only
        // passed on in CREATESTRUCTA.
        w->controlId = child ? static_cast<LONG_PTR>(reinterpret_cast<std::uintptr_t>(menuOrId)) : 0;
        w->text = windowName != nullptr ? windowName : "";
        w->extra.assign(static_cast<size_t>(c->windowExtra), 0);
        bool topLevel = !child || parentId == win32::kDesktop || w->messageOnly;
        // A default x discards the y given as well; both become 0.
        if (x == CW_USEDEFAULT) x = y = 0;
        // A default width replaces the height too: a top-level window asked for at CW_USEDEFAULT
        // by 100 becomes 640 by 480, a child 0 by 0.
        if (width == CW_USEDEFAULT) {
            width = topLevel ? win32::kDefaultWidth : 0;
            height = topLevel ? win32::kDefaultHeight : 0;
        }
        width = std::max(width, 0);
        height = std::max(height, 0);
        w->rect = RECT{x, y, x + width, y + height};
        // The last step that can fail. The class count and the parent's list are touched after it,
        // so a failure leaves nothing to undo.
        if (win32::AllocateLocked(w) == 0) return win32::Fail<HWND>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        ++c->windows;
        // The parent was found under this same hold of the lock, so the second lookup cannot
        // return null.
        if (parentId != 0 && parentId != win32::kDesktop) win32::FindLocked(parentId)->below.push_back(w->handle);
    }
    HWND window = win32::Handle(w->handle);

    // Holds the caller's own string pointers and the adjusted position and size. It is valid
    // during the two messages below and no longer.
    CREATESTRUCTA cs{param,  instance, menuOrId,   parent, height, width, y,
                     x,      static_cast<LONG>(style), windowName, w->windowClass->name.c_str(), exStyle};
    // WM_NCCREATE refuses with 0, WM_CREATE with -1. After a refused WM_NCCREATE, WM_CREATE is not
    // sent.
    if (SendMessageA(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0 ||
        SendMessageA(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        // Does nothing if the handler has already destroyed the window, because the handle is no
        // longer found.
        win32::DestroyTree(window);
        return win32::Fail<HWND>(ERROR_INVALID_PARAMETER, nullptr);  // the window refused to be made
    }
    if (!IsWindow(window)) return nullptr;  // destroyed itself while being made
    if (style & WS_VISIBLE) SendMessageA(window, WM_SHOWWINDOW, TRUE, 0);
    SendMessageA(window, WM_SIZE, SIZE_RESTORED,
                 MAKELPARAM(static_cast<WORD>(width), static_cast<WORD>(height)));
    SendMessageA(window, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)));
    SetLastError(ERROR_SUCCESS);
    return window;
}

BOOL DestroyWindow(HWND window)
{
    std::shared_ptr<Window> w = win32::Get(window);
    if (w == nullptr) {
        // Get has already set the invalid-handle error; for a system window, which does exist, it
        // is replaced by access denied.
        if (win32::IsSystemId(win32::Id(window))) SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Only the creating thread may destroy a window; the destruction messages then run on that
    // thread.
    if (!win32::OnOwnThread(*w)) return win32::Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    win32::DestroyTree(window);
    return TRUE;
}

HWND GetDesktopWindow() { return win32::Handle(win32::kDesktop); }

BOOL IsWindow(HWND window)
{
    std::uint32_t id = win32::Id(window);
    std::uint32_t slot;
    {
        std::lock_guard<std::mutex> guard(win32::Lock());
        if (win32::IsSystemId(id) || win32::FindLocked(id) != nullptr) return TRUE;
        slot = id >> win32::kSlotShift;
        // For this process's own slot the table has the final word, and slot 0 holds nothing
        // beyond the system windows tested above. Other slots go on to the remote check.
        if (slot == 0 || slot == win32::Windows().slot) return FALSE;
    }
    // Another process's window: its owner knows (asked with no lock held).
    std::function<bool(HWND)> check = win32::detail::RemoteWindowCheck();
    // With no check installed the answer is FALSE.
    return check && check(window) ? TRUE : FALSE;
}

// Returns the parent of a child or the owner of an owned window. A system window gives null
// without an error being set.
HWND GetParent(HWND window)
{
    std::lock_guard<std::mutex> guard(win32::Lock());
    std::shared_ptr<Window> w = win32::FindLocked(window);
    if (w == nullptr) {
        if (!win32::IsSystemId(win32::Id(window))) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // The desktop is reported as parent only to windows with WS_CHILD; others set on it count as
    // having no parent.
    if (w->parent == win32::kDesktop && !(w->style & WS_CHILD)) return nullptr;
    return w->parent == 0 ? nullptr : win32::Handle(w->parent);
}

// Moves a window below another one, to the desktop (also for a null parent) or among the
// message-only windows. The style is left alone, so without WS_CHILD the new parent acts as an
// owner.
HWND SetParent(HWND childWindow, HWND parent)
{
    std::lock_guard<std::mutex> guard(win32::Lock());
    std::shared_ptr<Window> w = win32::FindLocked(childWindow);
    if (w == nullptr) return win32::Fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
    std::uint32_t newParent = 0;
    bool messageOnly = false;
    if (parent == HWND_MESSAGE) {
        messageOnly = true;
    } else if (parent != nullptr && win32::Id(parent) != win32::kDesktop) {
        std::shared_ptr<Window> p = win32::FindLocked(parent);
        if (p == nullptr) return win32::Fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
        // A window cannot go below itself.
        for (std::shared_ptr<Window> a = p; a != nullptr; a = win32::FindLocked(a->parent))
            if (a == w) return win32::Fail<HWND>(ERROR_INVALID_PARAMETER, nullptr);
        newParent = p->handle;
    } else {
        newParent = win32::kDesktop;
    }
    // No parent is reported as the desktop, so that a null result means failure.
    std::uint32_t previous = w->parent == 0 ? win32::kDesktop : w->parent;
    // Has to come before the parent field changes, since DetachLocked uses it to find the old
    // list.
    win32::DetachLocked(*w);
    w->parent = newParent;
    w->messageOnly = messageOnly;
    if (newParent != 0 && newParent != win32::kDesktop) win32::FindLocked(newParent)->below.push_back(w->handle);
    SetLastError(ERROR_SUCCESS);
    return win32::Handle(previous);
}

// Climbs from the window through its parents. Ownership does not count, and a window is not its
// own child.
BOOL IsChild(HWND parent, HWND window)
{
    std::lock_guard<std::mutex> guard(win32::Lock());
    std::shared_ptr<Window> w = win32::FindLocked(window);
    std::uint32_t target = win32::Id(parent);
    while (w != nullptr && win32::IsChildWindow(*w)) {
        if (w->parent == target) return TRUE;
        w = win32::FindLocked(w->parent);
    }
    return FALSE;
}

int GetDlgCtrlID(HWND window)
{
    std::shared_ptr<Window> w = win32::Get(window);
    return w == nullptr ? 0 : static_cast<int>(w->controlId);
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId)
{
    std::shared_ptr<Window> w = win32::Get(window);
    if (w == nullptr || w->queue == nullptr) return 0;
    // Get finds only windows of this process, so its own pid is the answer. On failure the output
    // is left untouched.
    if (processId != nullptr) *processId = static_cast<DWORD>(getpid());
    return w->queue->threadId;
}

// Windows have no frame here, so the client area is the full size moved to the origin:
// {10,20,110,70} gives {0,0,100,50}.
BOOL GetClientRect(HWND window, RECT* rect)
{
    if (rect == nullptr) return win32::Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> guard(win32::Lock());
    RECT r;
    std::uint32_t id = win32::Id(window);
    if (win32::IsSystemId(id)) {
        r = win32::SystemWindowRect(id);
    } else if (std::shared_ptr<Window> w = win32::FindLocked(id)) {
        r = w->rect;
    } else {
        return win32::Fail<BOOL>(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    }
    *rect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
    return TRUE;
}

BOOL GetWindowRect(HWND window, RECT* rect)
{
    if (rect == nullptr) return win32::Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> guard(win32::Lock());
    std::uint32_t id = win32::Id(window);
    if (win32::IsSystemId(id)) {
        *rect = win32::SystemWindowRect(id);
        return TRUE;
    }
    std::shared_ptr<Window> w = win32::FindLocked(id);
    if (w == nullptr) return win32::Fail<BOOL>(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    // A child's rectangle is relative to its parent, so the screen corner comes from OriginLocked
    // and just the size from the stored rectangle.
    POINT origin = win32::OriginLocked(*w);
    *rect = RECT{origin.x, origin.y, origin.x + (w->rect.right - w->rect.left),
                 origin.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL)
{
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Updates the stored state under the lock and then reports it with WM_WINDOWPOSCHANGED. "flags"
// stays what the caller asked for, while "sent" is trimmed to what really changed. A call that
// changes nothing succeeds without a message.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    RECT rect;
    UINT sent = flags;
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(win32::Lock());
        std::shared_ptr<Window> w = win32::FindLocked(window);
        if (w == nullptr) {
            return win32::Fail<BOOL>(win32::IsSystemId(win32::Id(window)) ? ERROR_ACCESS_DENIED
                                                                            : ERROR_INVALID_WINDOW_HANDLE,
                                     FALSE);
        }
        rect = w->rect;
        if (!(flags & SWP_NOMOVE)) {
            // Right and bottom are shifted first, because they need the old left and top. Moving
            // {10,20,110,70} to (0,0) gives {0,0,100,50}, the same size.
            rect.right += x - rect.left;
            rect.bottom += y - rect.top;
            rect.left = x;
            rect.top = y;
        }
        if (!(flags & SWP_NOSIZE)) {
            // Measured from the corner after a move, so a call that moves and sizes gets both
            // right.
            rect.right = rect.left + std::max(cx, 0);
            rect.bottom = rect.top + std::max(cy, 0);
        }
        // What did not change is not reported as changed.
        if (rect.left == w->rect.left && rect.top == w->rect.top) sent |= SWP_NOMOVE;
        if (rect.right - rect.left == w->rect.right - w->rect.left &&
            rect.bottom - rect.top == w->rect.bottom - w->rect.top)
            sent |= SWP_NOSIZE;
        // Position or size counts as changed unless both bits ended up set.
        changed = (sent & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE);
        w->rect = rect;
        // No stacking order is stored, just the topmost style bit. HWND_TOP and HWND_BOTTOM are
        // still reported, although nothing in the table changes for them.
        if (!(flags & SWP_NOZORDER) && win32::IsTopLevel(*w)) {
            DWORD before = w->exStyle;
            if (insertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
            if (insertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
            changed = changed || before != w->exStyle || insertAfter == HWND_TOP || insertAfter == HWND_BOTTOM;
        } else {
            sent |= SWP_NOZORDER;
        }
        if ((flags & SWP_SHOWWINDOW) && !(w->style & WS_VISIBLE)) {
            w->style |= WS_VISIBLE;
            changed = true;
        } else if ((flags & SWP_HIDEWINDOW) && (w->style & WS_VISIBLE)) {
            w->style &= ~WS_VISIBLE;
            changed = true;
        } else {
            // Visibility stayed as it was, so neither bit is passed on.
            sent &= ~(SWP_SHOWWINDOW | SWP_HIDEWINDOW);
        }
    }
    // Sent with the lock released, since the handler may well call SetWindowPos or GetWindowRect
    // itself.
    if (changed) win32::SendPosChanged(window, insertAfter, rect, sent);
    return TRUE;
}

// Updates flags, rectangle and style bits together under the lock, then sends the messages.
// Returns whether the window was visible before, not whether the call worked.
BOOL ShowWindow(HWND window, int command)
{
    bool wasVisible;
    bool nowVisible;
    bool sizeChanged = false;
    RECT rect;
    {
        std::lock_guard<std::mutex> guard(win32::Lock());
        std::shared_ptr<Window> w = win32::FindLocked(window);
        if (w == nullptr) return win32::Fail<BOOL>(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        wasVisible = (w->style & WS_VISIBLE) != 0;
        nowVisible = command != SW_HIDE;
        switch (command) {
        case SW_HIDE:
            break;
        case SW_SHOWMINIMIZED:
        case SW_MINIMIZE:
        case SW_SHOWMINNOACTIVE:
            // The rectangle is left alone; DefWindowProcA reports the size of a minimized window
            // as 0.
            sizeChanged = !w->minimized;
            w->minimized = true;
            break;
        case SW_SHOWMAXIMIZED:
            if (!w->maximized && win32::IsTopLevel(*w)) {
                // Saved only on the way into the maximised state, so maximising twice does not
                // overwrite the original rectangle with the work area.
                w->restore = w->rect;
                w->rect = win32::WorkArea();
                sizeChanged = true;
            }
            sizeChanged = sizeChanged || w->minimized;
            w->maximized = true;
            w->minimized = false;
            break;
        case SW_SHOWNORMAL:
        case SW_RESTORE:
            if (w->minimized) {
                w->minimized = false;  // back to what it was before, maximised or not
                sizeChanged = true;
            } else if (w->maximized) {
                w->maximized = false;
                w->rect = w->restore;
                sizeChanged = true;
            }
            break;
        default:  // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE, SW_SHOWDEFAULT
            break;
        }
        if (nowVisible)
            w->style |= WS_VISIBLE;
        else
            w->style &= ~WS_VISIBLE;
        if (w->minimized)
            w->style |= WS_MINIMIZE;
        else
            w->style &= ~WS_MINIMIZE;
        // While minimized, a maximised window shows just WS_MINIMIZE; the maximized field
        // remembers the rest for SW_RESTORE.
        if (w->maximized && !w->minimized)
            w->style |= WS_MAXIMIZE;
        else
            w->style &= ~WS_MAXIMIZE;
        rect = w->rect;
    }
    if (wasVisible != nowVisible) SendMessageA(window, WM_SHOWWINDOW, nowVisible ? TRUE : FALSE, 0);
    if (wasVisible != nowVisible || sizeChanged) {
        UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
        // A mere show or hide is marked as neither moved nor sized, so DefWindowProcA sends no
        // WM_MOVE or WM_SIZE for it.
        if (!sizeChanged) flags |= SWP_NOMOVE | SWP_NOSIZE;
        if (wasVisible != nowVisible) flags |= nowVisible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW;
        win32::SendPosChanged(window, nullptr, rect, flags);
    }
    return wasVisible ? TRUE : FALSE;
}

// A child is visible only if its parents up to the top-level window are too; whether an owner is
// visible plays no part.
BOOL IsWindowVisible(HWND window)
{
    std::lock_guard<std::mutex> guard(win32::Lock());
    std::uint32_t id = win32::Id(window);
    if (win32::IsSystemId(id)) return TRUE;
    std::shared_ptr<Window> w = win32::FindLocked(id);
    while (w != nullptr) {
        if (!(w->style & WS_VISIBLE) || w->messageOnly) return FALSE;
        if (!win32::IsChildWindow(*w)) return TRUE;
        w = win32::FindLocked(w->parent);
    }
    return FALSE;
}

BOOL EnableWindow(HWND window, BOOL enable)
{
    LONG style = GetWindowLongA(window, GWL_STYLE);
    if (GetLastError() != ERROR_SUCCESS && style == 0) return FALSE;
    const BOOL wasDisabled = (style & WS_DISABLED) ? TRUE : FALSE;
    // Already in the wanted state: the answer is the same, but no WM_ENABLE is sent.
    if (wasDisabled == (enable ? FALSE : TRUE)) return wasDisabled;
    SetWindowLongA(window, GWL_STYLE, enable ? (style & ~static_cast<LONG>(WS_DISABLED)) : (style | static_cast<LONG>(WS_DISABLED)));
    SendMessageA(window, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND window)
{
    if (!IsWindow(window)) return FALSE;
    return (GetWindowLongA(window, GWL_STYLE) & WS_DISABLED) ? FALSE : TRUE;
}

BOOL IsIconic(HWND window)
{
    // Get takes and releases the lock itself, so it has to be called before the guard below; the
    // other way round would deadlock.
    std::shared_ptr<Window> w = win32::Get(window);
    std::lock_guard<std::mutex> guard(win32::Lock());
    return w != nullptr && w->minimized ? TRUE : FALSE;
}

BOOL IsZoomed(HWND window)
{
    std::shared_ptr<Window> w = win32::Get(window);
    std::lock_guard<std::mutex> guard(win32::Lock());
    // A maximised window that is minimized does not count as zoomed, matching the WS_MAXIMIZE bit
    // in ShowWindow.
    return w != nullptr && w->maximized && !w->minimized ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND window) { return IsWindow(window) ? TRUE : win32::Fail<BOOL>(ERROR_INVALID_WINDOW_HANDLE, FALSE); }

// Records the handle and sends no activation messages. Windows of other processes are not found
// and so are refused.
BOOL SetForegroundWindow(HWND window)
{
    std::lock_guard<std::mutex> guard(win32::Lock());
    std::shared_ptr<Window> w = win32::FindLocked(window);
    if (w == nullptr) return win32::Fail<BOOL>(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    win32::Windows().foreground = w->handle;
    return TRUE;
}

HWND GetForegroundWindow()
{
    std::lock_guard<std::mutex> guard(win32::Lock());
    std::uint32_t id = win32::Windows().foreground;
    // Looked up again, so a handle whose window is gone is never returned.
    return id != 0 && win32::FindLocked(id) != nullptr ? win32::Handle(id) : nullptr;
}

// The text goes through WM_SETTEXT, so a window procedure can handle it in its own way;
// DefWindowProcA stores it in the window.
BOOL SetWindowTextA(HWND window, LPCSTR text)
{
    if (!IsWindow(window)) return win32::Fail<BOOL>(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    return SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : "")) != 0 ? TRUE
                                                                                                          : FALSE;
}

int GetWindowTextA(HWND window, LPSTR text, int size)
{
    if (text == nullptr || size <= 0) return 0;
    // Emptied first, so the caller has a valid string even when the window does not exist.
    text[0] = '\0';
    if (!IsWindow(window)) return win32::Fail<int>(ERROR_INVALID_WINDOW_HANDLE, 0);
    return static_cast<int>(SendMessageA(window, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthA(HWND window)
{
    if (!IsWindow(window)) return win32::Fail<int>(ERROR_INVALID_WINDOW_HANDLE, 0);
    return static_cast<int>(SendMessageA(window, WM_GETTEXTLENGTH, 0, 0));
}

namespace win32 {
namespace {

enum class Width { Long, LongPtr };

// A non-negative index reads the window's extra bytes, a negative one names a field. 0 can be a
// real value; failures set the last error, but success leaves it as it was.
LONG_PTR GetLong(HWND window, int index, Width width)
{
    std::lock_guard<std::mutex> guard(Lock());
    std::shared_ptr<Window> w = FindLocked(window);
    if (w == nullptr) return Fail<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
    if (index >= 0) {
        size_t bytes = width == Width::Long ? sizeof(LONG) : sizeof(LONG_PTR);
        // The whole value must fit: with 8 extra bytes, a 4-byte LONG at index 4 is accepted (4 +
        // 4 = 8) and one at index 5 is not.
        if (static_cast<size_t>(index) + bytes > w->extra.size()) return Fail<LONG_PTR>(ERROR_INVALID_INDEX, 0);
        if (width == Width::Long) {
            LONG v;
            // Copied bytewise because the index need not be aligned for the type.
            std::memcpy(&v, w->extra.data() + index, sizeof v);
            return v;
        }
        LONG_PTR v;
        std::memcpy(&v, w->extra.data() + index, sizeof v);
        return v;
    }
    // Pointer-sized longs do not fit the 32-bit call.
    bool pointer = index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT;
    if (pointer && width == Width::Long) return Fail<LONG_PTR>(ERROR_INVALID_INDEX, 0);
    switch (index) {
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
        // An owner of kDesktop reads as none, as it does in GetParent.
        return w->parent == kDesktop ? 0 : static_cast<LONG_PTR>(w->parent);
    case GWLP_ID:
        return w->controlId;
    case GWL_STYLE:
        return static_cast<LONG>(w->style);
    case GWL_EXSTYLE:
        return static_cast<LONG>(w->exStyle);
    case GWLP_USERDATA:
        return width == Width::Long ? static_cast<LONG>(w->userData) : w->userData;
    default:
        return Fail<LONG_PTR>(ERROR_INVALID_INDEX, 0);
    }
}

// Mirrors GetLong and returns the value from before. The fields are changed without sending the
// window a message.
LONG_PTR SetLong(HWND window, int index, LONG_PTR value, Width width)
{
    std::lock_guard<std::mutex> guard(Lock());
    std::shared_ptr<Window> w = FindLocked(window);
    if (w == nullptr) return Fail<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
    LONG_PTR previous = 0;
    if (index >= 0) {
        size_t bytes = width == Width::Long ? sizeof(LONG) : sizeof(LONG_PTR);
        if (static_cast<size_t>(index) + bytes > w->extra.size()) return Fail<LONG_PTR>(ERROR_INVALID_INDEX, 0);
        if (width == Width::Long) {
            LONG old;
            LONG v = static_cast<LONG>(value);
            std::memcpy(&old, w->extra.data() + index, sizeof old);
            std::memcpy(w->extra.data() + index, &v, sizeof v);
            previous = old;
        } else {
            std::memcpy(&previous, w->extra.data() + index, sizeof previous);
            std::memcpy(w->extra.data() + index, &value, sizeof value);
        }
        SetLastError(ERROR_SUCCESS);
        return previous;
    }
    bool pointer = index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT;
    if (pointer && width == Width::Long) return Fail<LONG_PTR>(ERROR_INVALID_INDEX, 0);
    switch (index) {
    case GWLP_WNDPROC:
        // WindowTarget hands this pointer out to be called, so null must not get in.
        if (value == 0) return Fail<LONG_PTR>(ERROR_INVALID_PARAMETER, 0);
        previous = reinterpret_cast<LONG_PTR>(w->proc);
        w->proc = reinterpret_cast<WNDPROC>(value);
        break;
    case GWLP_HINSTANCE:
        previous = reinterpret_cast<LONG_PTR>(w->instance);
        w->instance = reinterpret_cast<HINSTANCE>(value);
        break;
    case GWLP_HWNDPARENT: {
        // Changes the owner of a window that is not a child.
        if (IsChildWindow(*w)) return Fail<LONG_PTR>(ERROR_INVALID_PARAMETER, 0);
        std::uint32_t owner = static_cast<std::uint32_t>(value);
        std::shared_ptr<Window> o = owner == 0 ? nullptr : FindLocked(owner);
        if (owner != 0 && o == nullptr) return Fail<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
        // Climbs from the new owner; meeting the window itself would close a loop and make such
        // walks endless.
        for (std::shared_ptr<Window> a = o; a != nullptr; a = FindLocked(a->parent))
            if (a == w) return Fail<LONG_PTR>(ERROR_INVALID_PARAMETER, 0);
        previous = w->parent == kDesktop ? 0 : static_cast<LONG_PTR>(w->parent);
        // Old link out first, then the new field and the new list entry, so that the window is
        // never listed in two places.
        DetachLocked(*w);
        w->parent = owner;
        if (o != nullptr) o->below.push_back(w->handle);
        break;
    }
    case GWLP_ID:
        previous = w->controlId;
        w->controlId = value;
        break;
    case GWL_STYLE:
        previous = static_cast<LONG>(w->style);
        // Takes effect at once for code that reads the style: changing WS_CHILD can turn an owned
        // window into a child and alter how its rectangle is read.
        w->style = static_cast<DWORD>(value);
        break;
    case GWL_EXSTYLE:
        previous = static_cast<LONG>(w->exStyle);
        w->exStyle = static_cast<DWORD>(value);
        break;
    case GWLP_USERDATA:
        previous = w->userData;
        w->userData = width == Width::Long ? static_cast<LONG>(value) : value;
        break;
    default:
        return Fail<LONG_PTR>(ERROR_INVALID_INDEX, 0);
    }
    // A previous value of 0 is told from a failure by the last error.
    SetLastError(ERROR_SUCCESS);
    return previous;
}

}  // namespace
}  // namespace win32

LONG_PTR GetWindowLongPtrA(HWND window, int index) { return win32::GetLong(window, index, win32::Width::LongPtr); }

LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value)
{
    return win32::SetLong(window, index, value, win32::Width::LongPtr);
}

LONG GetWindowLongA(HWND window, int index)
{
    // A control id wider than 32 bits is cut here, as GetLong returns it whole.
    return static_cast<LONG>(win32::GetLong(window, index, win32::Width::Long));
}

LONG SetWindowLongA(HWND window, int index, LONG value)
{
    return static_cast<LONG>(win32::SetLong(window, index, value, win32::Width::Long));
}

LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (procedure == nullptr) return 0;
    return procedure(window, message, wParam, lParam);
}

// The default behaviour behind window procedures. It holds the stored text, turns
// WM_WINDOWPOSCHANGED into WM_MOVE and WM_SIZE, and maps close and system commands to the public
// functions. Those take the lock themselves, so it is never held when they are called.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_NCCREATE:
        // CreateWindowExA takes 0 as a refusal. WM_CREATE needs no case, since the default 0 lets
        // creation go on.
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_SYSCOMMAND:
        // The low four bits are not part of the command: 0xF012 is handled as 0xF010.
        switch (wParam & 0xFFF0) {
        case SC_MINIMIZE:
            ShowWindow(window, SW_MINIMIZE);
            break;
        case SC_MAXIMIZE:
            ShowWindow(window, SW_MAXIMIZE);
            break;
        case SC_RESTORE:
            ShowWindow(window, SW_RESTORE);
            break;
        case SC_CLOSE:
            // Sent as WM_CLOSE rather than destroyed directly, so the window's own procedure can
            // still decline.
            SendMessageA(window, WM_CLOSE, 0, 0);
            break;
        default:
            break;
        }
        return 0;
    case WM_SETTEXT: {
        std::lock_guard<std::mutex> guard(win32::Lock());
        std::shared_ptr<Window> w = win32::FindLocked(window);
        if (w == nullptr) return FALSE;
        const char* text = reinterpret_cast<const char*>(lParam);
        w->text = text != nullptr ? text : "";
        return TRUE;
    }
    case WM_GETTEXT: {
        char* buffer = reinterpret_cast<char*>(lParam);
        if (buffer == nullptr || wParam == 0) return 0;
        std::lock_guard<std::mutex> guard(win32::Lock());
        std::shared_ptr<Window> w = win32::FindLocked(window);
        if (w == nullptr) return 0;
        // wParam counts the terminator: with 4, "Hello" becomes "Hel" and the result is 3.
        size_t n = std::min(w->text.size(), static_cast<size_t>(wParam - 1));
        std::memcpy(buffer, w->text.data(), n);
        buffer[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::mutex> guard(win32::Lock());
        std::shared_ptr<Window> w = win32::FindLocked(window);
        return w == nullptr ? 0 : static_cast<LRESULT>(w->text.size());
    }
    case WM_WINDOWPOSCHANGED: {
        const WINDOWPOS* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        if (pos == nullptr) return 0;
        // The state is read under the lock and the lock released before the messages go out. It
        // stays SIZE_RESTORED if the window is no longer found.
        WPARAM kind = SIZE_RESTORED;
        {
            std::lock_guard<std::mutex> guard(win32::Lock());
            if (std::shared_ptr<Window> w = win32::FindLocked(window))
                kind = w->minimized ? SIZE_MINIMIZED : w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED;
        }
        if (!(pos->flags & SWP_NOMOVE))
            SendMessageA(window, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(pos->x), static_cast<WORD>(pos->y)));
        if (!(pos->flags & SWP_NOSIZE)) {
            LPARAM size = kind == SIZE_MINIMIZED ? 0 : MAKELPARAM(static_cast<WORD>(pos->cx), static_cast<WORD>(pos->cy));
            SendMessageA(window, WM_SIZE, kind, size);
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Finds the first match in index order, not in stacking order. A null class or title matches
// everything, and comparisons ignore case.
HWND FindWindowA(LPCSTR className, LPCSTR windowName)
{
    if (className != nullptr && win32::EqualsNoCase(className, win32::kTaskbarClass) &&
        (windowName == nullptr || *windowName == '\0') && win32::TaskbarRect().has_value())
        return win32::Handle(win32::kTaskbar);
    std::lock_guard<std::mutex> guard(win32::Lock());
    for (const win32::Entry& entry : win32::Windows().entries) {
        const std::shared_ptr<Window>& w = entry.window;
        if (w == nullptr || w->messageOnly || !win32::IsTopLevel(*w) || w->destroying) continue;
        if (className != nullptr && !win32::EqualsNoCase(className, w->windowClass->name)) continue;
        // Compared with the stored text instead of asking through WM_GETTEXT, which could not be
        // sent while the lock is held.
        if (windowName != nullptr && !win32::EqualsNoCase(windowName, w->text)) continue;
        return win32::Handle(w->handle);
    }
    return nullptr;
}
