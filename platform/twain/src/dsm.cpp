// The data source manager: the library "TWAIN_32.DLL" whose DSM_Entry every
// application calls and every source calls back.
//
// Sources are the "*.ds" files under C:\WINDOWS\twain_32 (any depth). The
// manager loads a source's file when an application opens it, hands it the
// identity with the Id the manager gave it, routes the application's
// triplets to its DS_Entry and frees the file when it is closed. A source's
// messages to its application (DG_CONTROL / DAT_NULL: MSG_XFERREADY,
// MSG_CLOSEDSREQ, MSG_CLOSEDSOK, MSG_DEVICEEVENT) wait in the manager: it
// posts WM_NULL to the window the application gave at MSG_OPENDSM, so that
// the application's message loop runs, and hands the message over as the
// TW_EVENT's TWMessage of the application's next MSG_PROCESSEVENT for that
// source (return code TWRC_DSEVENT) when the source itself had nothing to
// say. A message that is already waiting is not queued twice.
//
// One manager per process; the application's thread calls it. Nothing is
// held locked while a source runs, since a source calls back into the
// manager from inside its own DS_Entry.
#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "twain/twain.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/strings.h"

namespace fs = std::filesystem;

namespace {

struct Source {
    fs::path file;
    TW_IDENTITY identity{};
    HMODULE module = nullptr;   // while open
    DSENTRYPROC entry = nullptr;
    TW_UINT32 openedBy = 0;     // application Id, 0 while closed
    std::deque<TW_UINT16> waiting;  // messages for the application
};

struct Application {
    TW_IDENTITY identity{};
    HWND window = nullptr;
    TW_UINT16 condition = TWCC_SUCCESS;
    size_t cursor = 0;  // MSG_GETNEXT position
};

struct Manager {
    std::recursive_mutex lock;
    std::vector<std::unique_ptr<Source>> sources;  // guarded by lock; found once
    bool scanned = false;                           // guarded by lock
    std::vector<std::unique_ptr<Application>> applications;  // guarded by lock
    TW_UINT32 nextId = 1;                           // guarded by lock
};

// Goes with the library: an application frees the manager when it is done.
Manager& Dsm()
{
    static Manager manager;
    return manager;
}

std::string Text(const TW_STR32 s) { return std::string(s, strnlen(s, sizeof(TW_STR32))); }

bool IsSourceFile(const fs::path& path)
{
    return win32::EqualsNoCase(path.extension().string(), ".ds");
}

// Asks a source file for its identity without opening it.
bool ReadIdentity(const fs::path& file, TW_IDENTITY& identity)
{
    HMODULE module = LoadLibraryA(file.c_str());
    if (module == nullptr) return false;
    auto entry = reinterpret_cast<DSENTRYPROC>(GetProcAddress(module, "DS_Entry"));
    bool ok = false;
    if (entry) {
        TW_IDENTITY asker{};
        ok = entry(&asker, DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity) == TWRC_SUCCESS;
    }
    FreeLibrary(module);
    return ok;
}

void ScanLocked(Manager& m)
{
    if (m.scanned) return;
    m.scanned = true;
    const fs::path folder = win32::DriveFolder('c') / "WINDOWS" / "twain_32";
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (IsSourceFile(it->path()) && it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        auto source = std::make_unique<Source>();
        source->file = file;
        if (!ReadIdentity(file, source->identity)) continue;
        source->identity.Id = m.nextId++;
        m.sources.push_back(std::move(source));
    }
}

Application* FindApplication(Manager& m, const TW_IDENTITY* who)
{
    if (who == nullptr || who->Id == 0) return nullptr;
    for (auto& a : m.applications)
        if (a->identity.Id == who->Id) return a.get();
    return nullptr;
}

Source* FindSource(Manager& m, TW_UINT32 id)
{
    for (auto& s : m.sources)
        if (s->identity.Id == id) return s.get();
    return nullptr;
}

TW_UINT16 Fail(Application* app, TW_UINT16 condition)
{
    if (app) app->condition = condition;
    return TWRC_FAILURE;
}

// The source an application names for MSG_OPENDS: by product name, or the
// first one when the name is empty.
Source* ChooseSource(Manager& m, const TW_IDENTITY& wanted)
{
    const std::string name = Text(wanted.ProductName);
    for (auto& s : m.sources)
        if (name.empty() || win32::EqualsNoCase(Text(s->identity.ProductName), name)) return s.get();
    return nullptr;
}

TW_UINT16 OpenSource(Manager& m, Application& app, TW_IDENTITY* wanted)
{
    Source* source = nullptr;
    {
        std::lock_guard hold(m.lock);
        ScanLocked(m);
        source = wanted ? ChooseSource(m, *wanted) : nullptr;
        if (source == nullptr) return Fail(&app, TWCC_NODS);
        if (source->openedBy != 0) return Fail(&app, TWCC_MAXCONNECTIONS);
        source->module = LoadLibraryA(source->file.c_str());
        if (source->module) source->entry = reinterpret_cast<DSENTRYPROC>(GetProcAddress(source->module, "DS_Entry"));
        if (source->entry == nullptr) {
            if (source->module) FreeLibrary(source->module);
            source->module = nullptr;
            return Fail(&app, TWCC_NODS);
        }
        source->openedBy = app.identity.Id;
    }
    TW_IDENTITY identity = source->identity;
    TW_UINT16 rc = source->entry(&app.identity, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &identity);
    std::lock_guard hold(m.lock);
    if (rc != TWRC_SUCCESS) {
        // The application asks the manager why: keep the source's reason.
        TW_STATUS status{};
        source->entry(&app.identity, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
        FreeLibrary(source->module);
        source->module = nullptr;
        source->entry = nullptr;
        source->openedBy = 0;
        return Fail(&app, status.ConditionCode ? status.ConditionCode : TWCC_BUMMER);
    }
    // The source keeps the Id the manager gave it.
    identity.Id = source->identity.Id;
    source->identity = identity;
    *wanted = identity;
    app.condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

TW_UINT16 CloseSource(Manager& m, Application& app, TW_IDENTITY* which)
{
    Source* source = nullptr;
    {
        std::lock_guard hold(m.lock);
        source = which ? FindSource(m, which->Id) : nullptr;
        if (source == nullptr || source->openedBy != app.identity.Id) return Fail(&app, TWCC_BADDEST);
    }
    TW_UINT16 rc = source->entry(&app.identity, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr);
    if (rc != TWRC_SUCCESS) return rc;
    std::lock_guard hold(m.lock);
    FreeLibrary(source->module);
    source->module = nullptr;
    source->entry = nullptr;
    source->openedBy = 0;
    source->waiting.clear();
    return TWRC_SUCCESS;
}

TW_UINT16 ListSources(Manager& m, Application& app, TW_UINT16 msg, TW_IDENTITY* out)
{
    std::lock_guard hold(m.lock);
    ScanLocked(m);
    if (out == nullptr) return Fail(&app, TWCC_BADVALUE);
    if (msg == MSG_GETFIRST) app.cursor = 0;
    if (msg == MSG_GETDEFAULT || msg == MSG_USERSELECT) {
        if (m.sources.empty()) return Fail(&app, TWCC_NODS);
        *out = m.sources.front()->identity;
        return TWRC_SUCCESS;
    }
    if (app.cursor >= m.sources.size()) return TWRC_ENDOFLIST;
    *out = m.sources[app.cursor++]->identity;
    return TWRC_SUCCESS;
}

// Triplets for the manager itself.
TW_UINT16 ManagerTriplet(Manager& m, TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    Application* app = nullptr;
    {
        std::lock_guard hold(m.lock);
        app = FindApplication(m, origin);
        if (dg == DG_CONTROL && dat == DAT_PARENT && msg == MSG_OPENDSM) {
            if (app) return Fail(app, TWCC_SEQERROR);
            auto added = std::make_unique<Application>();
            origin->Id = m.nextId++;
            added->identity = *origin;
            added->window = data ? *static_cast<HWND*>(data) : nullptr;
            m.applications.push_back(std::move(added));
            return TWRC_SUCCESS;
        }
        if (app == nullptr) return Fail(nullptr, TWCC_SEQERROR);
    }
    if (dg != DG_CONTROL) return Fail(app, TWCC_BADPROTOCOL);
    switch (dat) {
    case DAT_PARENT:
        if (msg != MSG_CLOSEDSM) return Fail(app, TWCC_BADPROTOCOL);
        {
            std::lock_guard hold(m.lock);
            for (auto& s : m.sources)
                if (s->openedBy == app->identity.Id) return Fail(app, TWCC_SEQERROR);
            const TW_UINT32 id = app->identity.Id;
            std::erase_if(m.applications, [id](const auto& a) { return a->identity.Id == id; });
        }
        return TWRC_SUCCESS;
    case DAT_IDENTITY: {
        auto* identity = static_cast<TW_IDENTITY*>(data);
        switch (msg) {
        case MSG_OPENDS:
            return OpenSource(m, *app, identity);
        case MSG_CLOSEDS:
            return CloseSource(m, *app, identity);
        case MSG_GETFIRST:
        case MSG_GETNEXT:
        case MSG_GETDEFAULT:
        case MSG_USERSELECT:
            return ListSources(m, *app, msg, identity);
        default:
            return Fail(app, TWCC_BADPROTOCOL);
        }
    }
    case DAT_STATUS: {
        if (msg != MSG_GET || data == nullptr) return Fail(app, TWCC_BADPROTOCOL);
        auto* status = static_cast<TW_STATUS*>(data);
        std::lock_guard hold(m.lock);
        status->ConditionCode = app->condition;
        status->Reserved = 0;
        app->condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    default:
        return Fail(app, TWCC_BADPROTOCOL);
    }
}

// A source's message to its application.
TW_UINT16 SourceMessage(Manager& m, Source& source, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg)
{
    if (dg != DG_CONTROL || dat != DAT_NULL) return TWRC_FAILURE;
    if (msg != MSG_XFERREADY && msg != MSG_CLOSEDSREQ && msg != MSG_CLOSEDSOK && msg != MSG_DEVICEEVENT)
        return TWRC_FAILURE;
    HWND window = nullptr;
    {
        std::lock_guard hold(m.lock);
        Application* app = FindApplication(m, dest);
        if (app == nullptr || source.openedBy != app->identity.Id) return TWRC_FAILURE;
        if (std::find(source.waiting.begin(), source.waiting.end(), msg) == source.waiting.end())
            source.waiting.push_back(msg);
        window = app->window;
    }
    // Wakes the application's message loop, which then passes a message
    // through MSG_PROCESSEVENT and picks this one up.
    if (window) PostMessageA(window, WM_NULL, 0, 0);
    return TWRC_SUCCESS;
}

TW_UINT16 ToSource(Manager& m, TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                   TW_MEMREF data)
{
    Source* source = nullptr;
    Application* app = nullptr;
    {
        std::lock_guard hold(m.lock);
        app = FindApplication(m, origin);
        source = FindSource(m, dest->Id);
        if (app == nullptr || source == nullptr || source->openedBy != app->identity.Id)
            return Fail(app, TWCC_BADDEST);
    }
    TW_UINT16 rc = source->entry(origin, dg, dat, msg, data);
    if (dg == DG_CONTROL && dat == DAT_EVENT && msg == MSG_PROCESSEVENT && data != nullptr) {
        auto* event = static_cast<TW_EVENT*>(data);
        std::lock_guard hold(m.lock);
        if (event->TWMessage == MSG_NULL && !source->waiting.empty()) {
            event->TWMessage = source->waiting.front();
            source->waiting.pop_front();
            rc = TWRC_DSEVENT;
        }
    }
    return rc;
}

}  // namespace

TWAIN_EXPORT TW_UINT16 DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                 TW_MEMREF data)
{
    Manager& m = Dsm();
    if (origin == nullptr) return Fail(nullptr, TWCC_BADPROTOCOL);
    if (dest == nullptr) return ManagerTriplet(m, origin, dg, dat, msg, data);
    Source* caller = nullptr;
    {
        std::lock_guard hold(m.lock);
        caller = origin->Id != 0 ? FindSource(m, origin->Id) : nullptr;
        if (caller && caller->openedBy == 0) caller = nullptr;
    }
    if (caller) return SourceMessage(m, *caller, dest, dg, dat, msg);
    return ToSource(m, origin, dest, dg, dat, msg, data);
}
