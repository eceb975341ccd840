/*
 * Writes and removes the registry entries of an in-process server's COM classes, and answers
 * whether its module may be unloaded. Registration takes each class through a fixed order: class
 * keys, then the filter entry if it has a category, then extra text values inside that entry. It
 * stops at the first failure, whereas unregistration carries on and reports failure at the end.
 */
#include "dshow/inprocserver.h"

#include <utility>

#include "dshow/graph.h"
#include "win32/guid.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace dshow {

namespace {

// Adds the text values to the class's entry, which RegisterFilter made.
HRESULT AddEntryValues(const ServerClass& c)
{
    if (c.entryValues.empty()) return S_OK;
    std::string path =
        "CLSID\\" + win32::GuidToString(*c.category) + "\\Instance\\" + win32::GuidToString(c.filter.clsid);
    HKEY key;
    // Opens but never creates the key, so this fails unless RegisterFilter has run first.
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return SELFREG_E_CLASS;
    bool ok = true;
    for (const auto& [name, text] : c.entryValues) {
        // The size is in bytes and counts the closing null: "abc" gives (3 + 1) * 2 = 8.
        ok = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
        if (!ok) break;
    }
    RegCloseKey(key);
    return ok ? S_OK : SELFREG_E_CLASS;
}

}  // namespace

com::ClassRegistration InprocClassKeys(REFCLSID clsid, std::string name, const void* module)
{
    com::ClassRegistration r;
    r.clsid = clsid;
    r.name = std::move(name);
    r.serverPath = com::ModulePath(module);
    r.threadingModel = "Both";
    return r;
}

HRESULT ServerCanUnloadNow(const void* module)
{
    // Both counts must agree; any answer but S_OK from the module becomes S_FALSE.
    if (com::ModuleCanUnloadNow(module) != S_OK) return S_FALSE;
    return CanUnloadNow();
}

ServerClass FilterClass(REFCLSID category, RegFilterInfo filter)
{
    ServerClass c;
    c.clsid = filter.clsid;
    // Must read friendlyName before filter is moved from below.
    c.name = win32::ToUtf8(filter.friendlyName);
    // Keeps the address, not a copy, so category must outlive the returned ServerClass.
    c.category = &category;
    c.filter = std::move(filter);
    return c;
}

HRESULT RegisterServerClasses(const std::vector<ServerClass>& classes, const void* module)
{
    for (const ServerClass& c : classes) {
        HRESULT hr = com::RegisterInprocClass(InprocClassKeys(c.clsid, c.name, module));
        if (SUCCEEDED(hr) && c.category != nullptr) hr = RegisterFilter(*c.category, c.filter);
        if (SUCCEEDED(hr) && c.category != nullptr) hr = AddEntryValues(c);
        // Classes registered before the failing one stay registered.
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT UnregisterServerClasses(const std::vector<ServerClass>& classes, const void* module)
{
    HRESULT result = S_OK;
    for (const ServerClass& c : classes) {
        // A failure is noted, but the class keys and the remaining classes are still removed.
        if (c.category != nullptr && FAILED(UnregisterFilter(*c.category, c.clsid))) result = SELFREG_E_CLASS;
        if (FAILED(com::UnregisterInprocClass(InprocClassKeys(c.clsid, c.name, module)))) result = SELFREG_E_CLASS;
    }
    return result;
}

}  // namespace dshow
