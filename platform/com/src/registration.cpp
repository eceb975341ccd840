// Class and type-library keys of in-process servers.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "com/server.h"
#include "regutil.h"

namespace com {

namespace {

// One string value to write or delete under HKEY_CLASSES_ROOT. An empty valueName means the key's
// default value.
struct Entry {
    std::string path;
    std::string valueName;
    std::string text;
};

// An empty second part gives the first unchanged, so an entry on the class key itself gets no
// trailing backslash.
std::string Join(const std::string& a, const std::string& b) { return b.empty() ? a : a + "\\" + b; }

size_t Depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '\\')); }

// Every key on the way from `top` down to `path` (both included).
void AddKeyChain(std::set<std::string>& keys, const std::string& top, const std::string& path)
{
    // Cuts at the last backslash until it reaches top. With top A\B and path A\B\C\D it adds
    // A\B\C\D, A\B\C and A\B, then stops, so the shared parent A is never put up for deletion.
    std::string key = path;
    while (key.size() >= top.size()) {
        keys.insert(key);
        size_t cut = key.rfind('\\');
        if (key == top || cut == std::string::npos) break;
        key.resize(cut);
    }
}

// Deletes the values, then every listed key that is left empty, deepest first.
// Gives whether anything existed; *failed when the registry refused.
bool RemoveEntries(const std::vector<Entry>& entries, const std::set<std::string>& keys, bool* failed)
{
    bool found = false;
    for (const Entry& e : entries) {
        // Values go first, because a key can be deleted below only once it is empty. An error is
        // noted and the loop goes on, so one refusal does not keep the rest from being removed.
        LONG rc = detail::DeleteValue(HKEY_CLASSES_ROOT, e.path, e.valueName);
        if (rc == ERROR_SUCCESS)
            found = true;
        else if (rc != ERROR_FILE_NOT_FOUND)
            *failed = true;
    }
    std::vector<std::string> ordered(keys.begin(), keys.end());
    // A parent is not empty while its child exists, so A\B\C, with two backslashes, must come
    // before A\B with one.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
    for (const std::string& key : ordered) {
        // A key that still holds other values or subkeys is kept, and so are its parents. That is
        // an expected outcome and does not set *failed.
        LONG rc = detail::DeleteKeyIfEmpty(HKEY_CLASSES_ROOT, key);
        if (rc == ERROR_SUCCESS)
            found = true;
        else if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_DIR_NOT_EMPTY)
            *failed = true;
    }
    return found;
}

// Stops at the first refused write and leaves the earlier values in place. Registering again
// writes the same values over them.
bool WriteEntries(const std::vector<Entry>& entries)
{
    for (const Entry& e : entries)
        if (detail::WriteString(HKEY_CLASSES_ROOT, e.path, e.valueName, e.text) != ERROR_SUCCESS) return false;
    return true;
}

// A program id key holds its own name, so it may not be the way into
// another part of the tree.
bool ValidKeyName(const std::string& name) { return name.find('\\') == std::string::npos; }

// All that a class registration writes, worked out without touching the registry, so that
// registering and unregistering go by the same list. Program ids are kept apart because
// unregistering must check who owns each one.
struct ClassPlan {
    std::vector<Entry> classEntries;
    std::set<std::string> classKeys;
    std::vector<std::pair<std::string, std::vector<Entry>>> progIds;  // key, its entries
};

bool PlanClass(const ClassRegistration& r, ClassPlan* plan)
{
    // Checked before anything is planned, so a bad name leaves the registry untouched. An empty
    // program id passes and is skipped further down.
    if (!ValidKeyName(r.progId) || !ValidKeyName(r.versionIndependentProgId)) return false;
    const std::string clsidText = win32::GuidToString(r.clsid);
    const std::string classKey = "CLSID\\" + clsidText;
    auto add = [&](const std::string& sub, const std::string& valueName, const std::string& text) {
        plan->classEntries.push_back({Join(classKey, sub), valueName, text});
        // Records the keys in between as well, so that an extra in a nested subkey does not leave
        // empty parents behind.
        AddKeyChain(plan->classKeys, classKey, Join(classKey, sub));
    };
    add("", "", r.name);
    add("InprocServer32", "", r.serverPath);
    if (!r.threadingModel.empty()) add("InprocServer32", "ThreadingModel", r.threadingModel);
    if (!r.progId.empty()) add("ProgID", "", r.progId);
    if (!r.versionIndependentProgId.empty()) add("VersionIndependentProgID", "", r.versionIndependentProgId);
    if (r.typeLib != nullptr) add("TypeLib", "", win32::GuidToString(*r.typeLib));
    if (!r.version.empty()) add("Version", "", r.version);
    for (const auto& extra : r.extras) add(extra.subKey, extra.valueName, extra.text);
    if (!r.progId.empty())
        plan->progIds.push_back({r.progId, {{r.progId, "", r.name}, {r.progId + "\\CLSID", "", clsidText}}});
    if (!r.versionIndependentProgId.empty()) {
        const std::string& vi = r.versionIndependentProgId;
        std::vector<Entry> entries = {{vi, "", r.name}, {vi + "\\CLSID", "", clsidText}};
        // CurVer is written only when there is a versioned id to name. The key also has its own
        // CLSID, which CLSIDFromProgID tries first, so a lookup here need not follow CurVer.
        if (!r.progId.empty()) entries.push_back({vi + "\\CurVer", "", r.progId});
        plan->progIds.push_back({vi, entries});
    }
    return true;
}

std::string VersionText(WORD major, WORD minor)
{
    char text[16];
    // Both parts are hexadecimal without padding, so major 1 and minor 10 give 1.a. The longest
    // text, ffff.ffff, has nine characters and fits with its terminator.
    std::snprintf(text, sizeof text, "%x.%x", major, minor);
    return text;
}

// The automation marshaller that dispatch interfaces name.
constexpr const char* kDispatchProxyStub = "{00020420-0000-0000-C000-000000000046}";

}  // namespace

HRESULT RegisterInprocClass(const ClassRegistration& registration)
{
    ClassPlan plan;
    if (!PlanClass(registration, &plan)) return E_INVALIDARG;
    // Class keys are written before program ids, so a program id is not pointed at a class whose
    // own entries failed to be written.
    if (!WriteEntries(plan.classEntries)) return SELFREG_E_CLASS;
    for (const auto& [key, entries] : plan.progIds)
        if (!WriteEntries(entries)) return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT UnregisterInprocClass(const ClassRegistration& registration)
{
    ClassPlan plan;
    // Only the entries this plan lists are removed, so pass the same optional fields and extras as
    // when registering. A subkey left out here keeps its value, and that keeps the class key alive
    // too.
    if (!PlanClass(registration, &plan)) return E_INVALIDARG;
    bool failed = false;
    bool found = RemoveEntries(plan.classEntries, plan.classKeys, &failed);
    for (const auto& [key, entries] : plan.progIds) {
        // Leave a program id that now names another class.
        std::string owner;
        const LONG rc = detail::ReadStringValue(HKEY_CLASSES_ROOT, key + "\\CLSID", "", &owner);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) failed = true;
        // Text that does not parse as a GUID yields an empty optional, which never equals a class
        // id, so such a key is left alone like one without a CLSID value.
        if (rc != ERROR_SUCCESS || win32::GuidFromString(owner) != registration.clsid) continue;
        std::set<std::string> keys;
        for (const Entry& e : entries) AddKeyChain(keys, key, e.path);
        // The call stands to the left of the || so that it runs even when found is already true.
        found = RemoveEntries(entries, keys, &failed) || found;
    }
    // A refusal outranks success: SELFREG_E_CLASS can mean that some entries are already gone.
    // S_FALSE means that there was nothing to remove.
    if (failed) return SELFREG_E_CLASS;
    return found ? S_OK : S_FALSE;
}

namespace {

// The registry entries of one type library version, used for both registering and unregistering.
// Interface keys are separate because each may since have passed to another library.
struct TypeLibPlan {
    std::string versionKey;
    std::vector<Entry> libEntries;
    std::set<std::string> libKeys;
    std::vector<std::pair<std::string, std::vector<Entry>>> interfaces;  // key, entries
};

TypeLibPlan PlanTypeLib(const TypeLibRegistration& r)
{
    TypeLibPlan plan;
    const std::string libText = win32::GuidToString(r.libId);
    const std::string libKey = "TypeLib\\" + libText;
    const std::string version = VersionText(r.majorVersion, r.minorVersion);
    plan.versionKey = libKey + "\\" + version;
    plan.libEntries = {{plan.versionKey, "", r.name},
                       {plan.versionKey + "\\0\\win32", "", r.path},
                       {plan.versionKey + "\\FLAGS", "", "0"},
                       {plan.versionKey + "\\HELPDIR", "", r.helpDir}};
    // The chain starts at the library key, which covers every level, including the 0 key that has
    // no entry of its own. If another version is registered, its subkey keeps the library key from
    // being deleted.
    for (const Entry& e : plan.libEntries) AddKeyChain(plan.libKeys, libKey, e.path);
    for (const auto& itf : r.interfaces) {
        const std::string key = "Interface\\" + win32::GuidToString(itf.iid);
        plan.interfaces.push_back({key,
                                   {{key, "", itf.name},
                                    {key + "\\ProxyStubClsid32", "", kDispatchProxyStub},
                                    {key + "\\TypeLib", "", libText},
                                    {key + "\\TypeLib", "Version", version}}});
    }
    return plan;
}

}  // namespace

HRESULT RegisterTypeLibrary(const TypeLibRegistration& registration)
{
    TypeLibPlan plan = PlanTypeLib(registration);
    if (!WriteEntries(plan.libEntries)) return TYPE_E_REGISTRYACCESS;
    for (const auto& [key, entries] : plan.interfaces)
        if (!WriteEntries(entries)) return TYPE_E_REGISTRYACCESS;
    return S_OK;
}

HRESULT UnregisterTypeLibrary(const TypeLibRegistration& registration)
{
    TypeLibPlan plan = PlanTypeLib(registration);
    // Must be read before the removal below, which can delete this key. It alone decides between
    // S_OK and S_FALSE; removed interface entries do not count.
    bool registered = detail::KeyExists(HKEY_CLASSES_ROOT, plan.versionKey);
    bool failed = false;
    const std::string libText = win32::GuidToString(registration.libId);
    for (const auto& [key, entries] : plan.interfaces) {
        std::string owner;
        const LONG rc = detail::ReadStringValue(HKEY_CLASSES_ROOT, key + "\\TypeLib", "", &owner);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) failed = true;
        // An interface key that now names another library, or whose owner does not parse, is not
        // touched.
        if (rc != ERROR_SUCCESS || win32::GuidFromString(owner) != registration.libId) continue;
        std::set<std::string> keys;
        for (const Entry& e : entries) AddKeyChain(keys, key, e.path);
        RemoveEntries(entries, keys, &failed);
    }
    RemoveEntries(plan.libEntries, plan.libKeys, &failed);
    if (failed) return TYPE_E_REGISTRYACCESS;
    return registered ? S_OK : S_FALSE;
}

}  // namespace com
