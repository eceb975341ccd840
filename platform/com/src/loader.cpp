// Per-thread initialisation, task memory, the process's class table, and the
// module table of loaded in-process servers.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "com/objbase.h"
#include "com/server.h"
#include "module.h"
#include "regutil.h"
#include "win32/errors.h"

namespace {

// ---- initialisation -------------------------------------------------------

struct Apartment {
    // Successful CoInitializeEx calls on this thread that CoUninitialize has not yet balanced.
    int count = 0;
    DWORD model = 0;
};
thread_local Apartment t_apartment;
// What com::LastErrorText returns on this thread. Calls refused for a null argument leave the
// previous text in place.
thread_local std::string t_lastError;

void SetLastErrorText(std::string text) { t_lastError = std::move(text); }

}  // namespace

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID /*reserved*/, DWORD coInit)
{
    // Only the apartment-threaded bit is kept, so a difference in other flags is not a change of
    // mode.
    DWORD model = coInit & COINIT_APARTMENTTHREADED;
    Apartment& a = t_apartment;
    // The model is fixed until the count is back at zero. A refused call does not raise the count,
    // so it must not be paired with CoUninitialize.
    if (a.count > 0 && a.model != model) return RPC_E_CHANGED_MODE;
    a.model = model;
    // The first call gives S_OK and leaves the count at 1, a second gives S_FALSE and leaves it at
    // 2. Both are successes, and each needs its own CoUninitialize.
    return a.count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    // Stopping at zero matters: a negative count would get past the zero test in CoGetClassObject,
    // and the thread would look initialised.
    if (t_apartment.count > 0) --t_apartment.count;
}

// ---- task memory ----------------------------------------------------------

LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size != 0 ? size : 1); }

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size)
{
    // Size zero on a live block frees it, so this null is not a failure. When realloc returns null
    // for a nonzero size, the old block is still valid and still the caller's.
    if (block != nullptr && size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size != 0 ? size : 1);
}

void CoTaskMemFree(LPVOID block) { std::free(block); }

// ---- class table and module table -----------------------------------------

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

struct RegisteredClass {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;  // referenced
    DWORD context;
    DWORD flags;
    // Set at the first hand-out. It hides a REGCLS_SINGLEUSE entry from later lookups, while the
    // entry itself stays until it is revoked.
    bool used;
};

struct Module {
    void* handle = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
    int calls = 0;  // callers inside DllGetClassObject right now
};

struct State {
    std::mutex lock;
    std::vector<RegisteredClass> classes;      // guarded by lock
    DWORD nextCookie = 1;                      // guarded by lock
    std::map<std::string, Module> modules;     // by path; guarded by lock
};

State& Com()
{
    // Never destroyed: server code may run during static teardown.
    static State* state = new State;
    return *state;
}

std::string ClassKey(REFCLSID clsid) { return "CLSID\\" + win32::GuidToString(clsid); }

// Loads the server (once per process) and marks a call in progress on it.
HRESULT AcquireServer(const std::string& path, REFCLSID clsid, GetClassObjectFn* fn, std::string* key)
{
    State& s = Com();
    // Held across the lookup, the load and the insertion, so two threads asking for the same path
    // cannot both load it and add it.
    std::lock_guard hold(s.lock);
    auto it = s.modules.find(path);
    if (it == s.modules.end()) {
        std::error_code ec;
        // Only a path with a slash is checked on disk; a bare name is left to the dlopen search. A
        // missing file thus gets its own message, and a file that exists but will not load ends in
        // CO_E_ERRORINDLL below.
        if (path.find('/') != std::string::npos && !std::filesystem::exists(path, ec)) {
            SetLastErrorText("class " + win32::GuidToString(clsid) + ": server library " + path + " does not exist");
            return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        }
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            SetLastErrorText("class " + win32::GuidToString(clsid) + ": cannot load " + path + ": " +
                             (why ? why : "unknown error"));
            std::fprintf(stderr, "com: %s\n", t_lastError.c_str());
            return path.find('/') == std::string::npos ? HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) : CO_E_ERRORINDLL;
        }
        Module m;
        m.handle = handle;
        m.getClassObject = reinterpret_cast<GetClassObjectFn>(com::detail::OwnSymbol(handle, "DllGetClassObject"));
        m.canUnloadNow = reinterpret_cast<CanUnloadNowFn>(com::detail::OwnSymbol(handle, "DllCanUnloadNow"));
        // A library enters the table only once this entry point is found, so getClassObject is
        // never null there. canUnloadNow may be null, and CoFreeUnusedLibraries then keeps the
        // library loaded.
        if (m.getClassObject == nullptr) {
            dlclose(handle);
            SetLastErrorText("class " + win32::GuidToString(clsid) + ": " + path + " does not export DllGetClassObject");
            std::fprintf(stderr, "com: %s\n", t_lastError.c_str());
            return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        }
        it = s.modules.emplace(path, m).first;
    }
    // Counted while the lock is still held, so CoFreeUnusedLibraries cannot close the library
    // before the caller has finished in DllGetClassObject. Each success must be matched by one
    // ReleaseServer with the returned key.
    ++it->second.calls;
    *fn = it->second.getClassObject;
    *key = path;
    return S_OK;
}

// Only ends the call that AcquireServer counted. The library stays loaded at zero calls until
// CoFreeUnusedLibraries finds it unused.
void ReleaseServer(const std::string& key)
{
    State& s = Com();
    std::lock_guard hold(s.lock);
    auto it = s.modules.find(key);
    if (it != s.modules.end() && it->second.calls > 0) --it->second.calls;
}

// The process's own class object for clsid, referenced, or null.
IUnknown* FindRegisteredClass(REFCLSID clsid, DWORD context)
{
    State& s = Com();
    std::lock_guard hold(s.lock);
    for (auto& c : s.classes) {
        // One shared context bit is enough for a match. When a class is registered more than once,
        // the earliest entry that still qualifies wins.
        if (c.clsid != clsid || !(c.context & context)) continue;
        if (c.flags == REGCLS_SINGLEUSE && c.used) continue;
        c.used = true;
        // The reference is taken under the lock; otherwise a concurrent CoRevokeClassObject could
        // release the last one before the caller gets the pointer.
        c.object->AddRef();
        return c.object;
    }
    return nullptr;
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN classObject, DWORD context, DWORD flags, LPDWORD cookie)
{
    if (classObject == nullptr || cookie == nullptr) return E_INVALIDARG;
    State& s = Com();
    std::lock_guard hold(s.lock);
    // This reference belongs to the table, and CoRevokeClassObject gives it back. Registering the
    // same class again adds a second entry with its own cookie.
    classObject->AddRef();
    *cookie = s.nextCookie++;
    s.classes.push_back({*cookie, clsid, classObject, context, flags, false});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    IUnknown* object = nullptr;
    {
        State& s = Com();
        std::lock_guard hold(s.lock);
        for (auto it = s.classes.begin(); it != s.classes.end(); ++it) {
            if (it->cookie != cookie) continue;
            object = it->object;
            s.classes.erase(it);
            break;
        }
    }
    if (object == nullptr) return E_INVALIDARG;
    // Released after the lock is dropped, because this may destroy the object, and its destructor
    // may call functions here that take the same non-recursive mutex.
    object->Release();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID /*serverInfo*/, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (t_apartment.count == 0) {
        SetLastErrorText("CoInitialize has not been called on this thread");
        return CO_E_NOTINITIALIZED;
    }

    // A class object registered by the process is preferred to the registry. Its QueryInterface
    // result is final: a failure does not fall back to a server library.
    if (IUnknown* local = FindRegisteredClass(clsid, context)) {
        HRESULT hr = local->QueryInterface(riid, ppv);
        // Gives back the reference from FindRegisteredClass; a successful QueryInterface has put a
        // separate one in *ppv.
        local->Release();
        SetLastErrorText({});
        return hr;
    }

    if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) {
        SetLastErrorText("class " + win32::GuidToString(clsid) + ": only in-process servers exist here");
        return REGDB_E_CLASSNOTREG;
    }
    std::string path;
    const LONG read = com::detail::ReadStringValue(HKEY_CLASSES_ROOT, ClassKey(clsid) + "\\InprocServer32", "", &path);
    if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
        // Not "not registered": the registry could not be read, and the user
        // is told which file and what to do.
        const std::string problem = win32::RegistryStoreProblem();
        SetLastErrorText("class " + win32::GuidToString(clsid) + " cannot be looked up: " +
                         (problem.empty() ? "the registry answered error " + std::to_string(read) : problem));
        return REGDB_E_READREGDB;
    }
    // A key without a server path is treated like a missing key, so an empty string never reaches
    // dlopen.
    if (read != ERROR_SUCCESS || path.empty()) {
        SetLastErrorText("class " + win32::GuidToString(clsid) + " is not registered");
        return REGDB_E_CLASSNOTREG;
    }

    GetClassObjectFn getClassObject = nullptr;
    std::string key;
    HRESULT hr = AcquireServer(path, clsid, &getClassObject, &key);
    if (FAILED(hr)) return hr;
    // Runs without the lock, so the server may ask for other classes from inside this call. The
    // count taken by AcquireServer keeps its code loaded meanwhile.
    hr = getClassObject(clsid, riid, ppv);
    ReleaseServer(key);
    if (FAILED(hr)) {
        *ppv = nullptr;
        char code[16];
        // The cast shows a negative HRESULT as eight hex digits: E_NOINTERFACE becomes 0x80004002,
        // ten characters and a terminator in the 16 bytes.
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        SetLastErrorText("class " + win32::GuidToString(clsid) + ": DllGetClassObject of " + path + " failed with " +
                         code);
    } else {
        SetLastErrorText({});
    }
    return hr;
}

// Fetches the class factory through CoGetClassObject, which also checks that the thread is
// initialised and sets the error text for its own failures. The factory is needed for one
// CreateInstance and is released whether or not that succeeds.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    if (FAILED(hr)) {
        *ppv = nullptr;
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        SetLastErrorText("class " + win32::GuidToString(clsid) + ": CreateInstance failed with " + code);
    }
    return hr;
}

void CoFreeUnusedLibraries()
{
    std::vector<void*> unload;
    {
        State& s = Com();
        std::lock_guard hold(s.lock);
        for (auto it = s.modules.begin(); it != s.modules.end();) {
            Module& m = it->second;
            // The tests run in this order so that a null canUnloadNow is not called. A server
            // without that export, or one with a caller still inside DllGetClassObject, is kept.
            if (m.calls == 0 && m.canUnloadNow != nullptr && m.canUnloadNow() == S_OK) {
                unload.push_back(m.handle);
                // Erased under the lock before the handle is closed, so a later AcquireServer
                // loads the library afresh instead of finding a stale function pointer.
                it = s.modules.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: a library's static destructors may call back in.
    for (void* handle : unload) dlclose(handle);
}

namespace com {

std::string LastErrorText() { return t_lastError; }

// Paths are compared as text, so the argument must be spelled exactly as the registered path that
// loaded the server.
bool IsServerLoaded(const std::string& path)
{
    State& s = Com();
    std::lock_guard hold(s.lock);
    return s.modules.count(path) != 0;
}

}  // namespace com

namespace com::detail {

// Compares the load address of the library with that of the object holding the symbol. If either
// cannot be determined the result is null, so the symbol counts as not exported.
void* OwnSymbol(void* handle, const char* name)
{
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) return nullptr;
    struct link_map* map = nullptr;
    Dl_info library{};
    Dl_info found{};
    // l_ld points to the library's own dynamic section, an address inside it, so dladdr on it
    // yields the library's load address.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        dladdr(reinterpret_cast<void*>(map->l_ld), &library) == 0 || dladdr(symbol, &found) == 0)
        return nullptr;
    return library.dli_fbase == found.dli_fbase ? symbol : nullptr;
}

}  // namespace com::detail
