/*
 * Keeps dialog templates, strings and accelerator tables in process-wide maps keyed by id, filled
 * by the AfxAdd functions. One mutex guards the three maps, and lookups give out copies, or a
 * handle made from the id, so callers hold nothing inside them. The mutex is not recursive, so no
 * message may be sent while it is held.
 */
#include <cstring>
#include <map>
#include <mutex>

#include "mfc/afxwin.h"
#include "mfc_internal.h"

namespace {

struct Resources {
    std::mutex lock;
    std::map<UINT, DialogTemplate> dialogs;        // guarded by lock
    std::map<UINT, std::string> strings;           // guarded by lock
    std::map<UINT, std::vector<ACCEL>> accelerators;  // guarded by lock
};

Resources& Table()
{
    // Made on first use and never deleted, so constructors and destructors of static objects can
    // use it.
    static Resources* resources = new Resources;
    return *resources;
}

UINT IdOf(LPCSTR name) { return static_cast<UINT>(reinterpret_cast<UINT_PTR>(name)); }

}  // namespace

void AfxAddDialogTemplate(UINT id, DialogTemplate dialog)
{
    Resources& r = Table();
    std::lock_guard hold(r.lock);
    r.dialogs[id] = std::move(dialog);
}

void AfxAddString(UINT id, std::string text)
{
    Resources& r = Table();
    std::lock_guard hold(r.lock);
    r.strings[id] = std::move(text);
}

void AfxAddAccelerators(UINT id, std::vector<ACCEL> table)
{
    Resources& r = Table();
    std::lock_guard hold(r.lock);
    r.accelerators[id] = std::move(table);
}

std::string AfxLoadString(UINT id)
{
    Resources& r = Table();
    std::lock_guard hold(r.lock);
    auto it = r.strings.find(id);
    return it == r.strings.end() ? std::string() : it->second;
}

int LoadStringA(HINSTANCE, UINT id, LPSTR buffer, int size)
{
    if (buffer == nullptr || size <= 0) return 0;
    const std::string text = AfxLoadString(id);
    // One byte is kept for the terminator: a 5-character string in a buffer of 4 gives 3
    // characters and returns 3.
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

HACCEL LoadAcceleratorsA(HINSTANCE, LPCSTR name)
{
    Resources& r = Table();
    std::lock_guard hold(r.lock);
    const UINT id = IdOf(name);
    // The handle is the table's id, kept one above so that id 0 is no null.
    return r.accelerators.count(id) ? HandleFromId<HACCEL>(id + 1) : nullptr;
}

int TranslateAcceleratorA(HWND window, HACCEL table, MSG* msg)
{
    if (table == nullptr || msg == nullptr || msg->message != WM_KEYDOWN) return 0;
    WORD command = 0;
    {
        // The lock ends with this block, before SendMessageA: a handler that loads a string would
        // otherwise lock the mutex twice.
        Resources& r = Table();
        std::lock_guard hold(r.lock);
        // Undoes the one added by LoadAcceleratorsA: table 5 has handle 6. Looking it up afresh
        // lets a replaced table work with old handles.
        auto it = r.accelerators.find(HandleToId(table) - 1);
        if (it == r.accelerators.end()) return 0;
        // The last matching entry wins, and a command of 0 counts as no match.
        for (const ACCEL& a : it->second)
            if ((a.fVirt & FVIRTKEY) && a.key == msg->wParam) command = a.cmd;
    }
    if (command == 0) return 0;
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(command, 1), 0);
    return 1;
}

namespace mfc::detail {

std::optional<DialogTemplate> FindDialogTemplate(UINT id)
{
    Resources& r = Table();
    std::lock_guard hold(r.lock);
    auto it = r.dialogs.find(id);
    if (it == r.dialogs.end()) return std::nullopt;
    return it->second;
}

}  // namespace mfc::detail
