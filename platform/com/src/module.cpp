/*
 * Counts live objects and explicit locks per loaded module, so that a server can tell whether it
 * may be unloaded. Callers pass an address inside a module, and dladdr turns it into the load
 * address that keys one mutex-guarded table. ChargeObject hands that key back for the later
 * ReleaseObject, while ModuleLock and the queries work it out again from an address.
 * ModuleCanUnloadNow requires both counts to be zero.
 */
#include "module.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "com/server.h"

namespace com {

namespace {
struct Counts {
    LONG objects = 0;
    LONG locks = 0;
};

struct Table {
    std::mutex lock;
    std::map<const void*, Counts> modules;  // guarded by lock
};

Table& State()
{
    // Never destroyed: servers and their objects may outlive static teardown.
    static Table* table = new Table;
    return *table;
}
}  // namespace

namespace detail {

const void* ModuleBase(const void* address)
{
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

const void* ChargeObject(const void* address)
{
    const void* base = ModuleBase(address);
    // An address in no loaded module is not counted, and the null key makes the matching
    // ReleaseObject do nothing.
    if (base == nullptr) return nullptr;
    Table& t = State();
    std::lock_guard hold(t.lock);
    ++t.modules[base].objects;
    return base;
}

void ReleaseObject(const void* moduleKey)
{
    if (moduleKey == nullptr) return;
    Table& t = State();
    std::lock_guard hold(t.lock);
    auto it = t.modules.find(moduleKey);
    // The entry stays at zero, which the queries answer just like a missing one.
    if (it != t.modules.end() && it->second.objects > 0) --it->second.objects;
}

}  // namespace detail

std::string ModulePath(const void* address)
{
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return {};
    std::error_code ec;
    std::filesystem::path path;
    // For the program itself dladdr gives the name it was started by; the
    // kernel knows the real file.
    if (info.dli_fname == nullptr || std::strchr(info.dli_fname, '/') == nullptr ||
        std::strcmp(info.dli_fname, program_invocation_name) == 0)
        path = std::filesystem::read_symlink("/proc/self/exe", ec);
    else
        path = info.dli_fname;
    if (path.empty()) return {};
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return path.string();
    // Resolves dots by text alone, without following links: /a/b/../c becomes /a/c.
    return absolute.lexically_normal().string();
}

void ModuleLock(const void* address, bool lock)
{
    const void* base = detail::ModuleBase(address);
    if (base == nullptr) return;
    Table& t = State();
    std::lock_guard hold(t.lock);
    // May create the entry, even for an unlock; that unlock then leaves both counts at zero.
    Counts& c = t.modules[base];
    if (lock)
        ++c.locks;
    else if (c.locks > 0)
        --c.locks;
}

LONG ModuleObjectCount(const void* address)
{
    const void* base = detail::ModuleBase(address);
    Table& t = State();
    std::lock_guard hold(t.lock);
    auto it = t.modules.find(base);
    return it == t.modules.end() ? 0 : it->second.objects;
}

LONG ModuleLockCount(const void* address)
{
    const void* base = detail::ModuleBase(address);
    Table& t = State();
    std::lock_guard hold(t.lock);
    auto it = t.modules.find(base);
    return it == t.modules.end() ? 0 : it->second.locks;
}

HRESULT ModuleCanUnloadNow(const void* address)
{
    const void* base = detail::ModuleBase(address);
    Table& t = State();
    std::lock_guard hold(t.lock);
    auto it = t.modules.find(base);
    // Nothing was ever charged to this module. An address dladdr cannot place also ends here,
    // since its null base is never used as a key.
    if (it == t.modules.end()) return S_OK;
    return it->second.objects == 0 && it->second.locks == 0 ? S_OK : S_FALSE;
}

}  // namespace com
