// Type libraries in modules and in the registry: loading a module's library,
// registering it, finding a registered one again.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "com/server.h"
#include "com/typeinfo.h"
#include "module.h"
#include "regutil.h"
#include "win32/strings.h"

namespace {

using ResourceFn = const com::TypeLibraryDescription* (*)();

// Both numbers are written in hexadecimal, so version 1.10 has the key "1.a". RegisteredMinors
// reads them back the same way.
std::string VersionKey(REFGUID libid, WORD major, WORD minor)
{
    char version[16];
    std::snprintf(version, sizeof version, "%x.%x", major, minor);
    return "TypeLib\\" + win32::GuidToString(libid) + "\\" + version;
}

// The registered path of one version, for the language or language 0.
bool RegisteredPath(REFGUID libid, WORD major, WORD minor, LCID lcid, std::string* path)
{
    const std::string key = VersionKey(libid, major, minor);
    // The language is hexadecimal too: 1033 is looked up as "409", and then "0" is tried as the
    // neutral entry.
    char language[16];
    std::snprintf(language, sizeof language, "%x", lcid);
    for (const std::string& lang : {std::string(language), std::string("0")})
        if (com::detail::ReadString(HKEY_CLASSES_ROOT, key + "\\" + lang + "\\win32", "", path) && !path->empty())
            return true;
    return false;
}

// The minor versions registered under `major`, highest last.
std::vector<WORD> RegisteredMinors(REFGUID libid, WORD major)
{
    std::vector<WORD> minors;
    HKEY key = nullptr;
    const std::string libKey = "TypeLib\\" + win32::GuidToString(libid);
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, libKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return minors;
    for (DWORD i = 0;; ++i) {
        char name[64];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        unsigned maj = 0, min = 0;
        char tail = 0;
        // The extra %c catches trailing text: "1.a" converts two items and is taken as minor 10,
        // while "1.0x" converts three and is skipped. Other subkeys fail the match as well.
        if (std::sscanf(name, "%x.%x%c", &maj, &min, &tail) == 2 && maj == major) minors.push_back(WORD(min));
    }
    RegCloseKey(key);
    // Sorted as numbers, because the caller takes the last entry as the highest.
    std::sort(minors.begin(), minors.end());
    return minors;
}

// What registering the library writes.
HRESULT PlanRegistration(ITypeLib* lib, const std::string& path, const std::string& helpDir,
                         com::TypeLibRegistration* r)
{
    TLIBATTR* attr = nullptr;
    HRESULT hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    r->libId = attr->guid;
    r->majorVersion = attr->wMajorVerNum;
    r->minorVersion = attr->wMinorVerNum;
    // The values must be copied out before this, since the structure is gone afterwards.
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr;
    BSTR help = nullptr;
    hr = lib->GetDocumentation(-1, &name, &help, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    // The help text serves as the library's title, and its name stands in when there is none.
    r->name = win32::ToUtf8(SysStringLen(help) != 0 ? help : name ? name : u"");
    SysFreeString(name);
    SysFreeString(help);
    r->path = path;
    r->helpDir = helpDir;
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind{};
        // Only dispatch interfaces are recorded. Classes are passed over, and so is a type that
        // fails to answer, without failing the whole plan.
        if (FAILED(lib->GetTypeInfoType(i, &kind)) || kind != TKIND_DISPATCH) continue;
        ITypeInfo* info = nullptr;
        if (FAILED(lib->GetTypeInfo(i, &info))) continue;
        TYPEATTR* type = nullptr;
        BSTR typeName = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&type)) &&
            SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr)))
            r->interfaces.push_back({type->guid, win32::ToUtf8(typeName ? typeName : u"")});
        // GetTypeAttr may have worked although GetDocumentation failed, so the attributes are
        // released on both paths.
        if (type != nullptr) info->ReleaseTypeAttr(type);
        SysFreeString(typeName);
        info->Release();
    }
    return S_OK;
}

}  // namespace

HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** lib)
{
    if (lib == nullptr) return E_INVALIDARG;
    *lib = nullptr;
    if (file == nullptr) return E_INVALIDARG;
    const std::string path = win32::ToUtf8(file);
    std::error_code ec;
    // With the error_code form, a file that can't be examined gives an error result instead of an
    // exception.
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return TYPE_E_CANTLOADLIBRARY;
    // RTLD_LOCAL keeps the module's symbols from resolving references in modules loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return TYPE_E_CANTLOADLIBRARY;
    // Stays the result when the module has no such symbol or the function returns null.
    HRESULT hr = TYPE_E_CANTLOADLIBRARY;
    if (auto resource = reinterpret_cast<ResourceFn>(com::detail::OwnSymbol(handle, "ComTypeLibraryResource")))
        if (const com::TypeLibraryDescription* description = resource()) hr = com::CreateTypeLibrary(*description, lib);
    // The library holds a copy: the module may go.
    dlclose(handle);
    return hr;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib)
{
    if (lib == nullptr) return E_INVALIDARG;
    *lib = nullptr;
    std::string path;
    // The exact version is preferred; otherwise the highest minor of the same major serves if it
    // isn't older. With 1.0 and 1.5 registered, a request for 1.2 gets 1.5 and one for 1.6 fails.
    if (!RegisteredPath(libid, major, minor, lcid, &path)) {
        const std::vector<WORD> minors = RegisteredMinors(libid, major);
        if (minors.empty() || minors.back() < minor || !RegisteredPath(libid, major, minors.back(), lcid, &path))
            return TYPE_E_LIBNOTREGISTERED;
    }
    return LoadTypeLib(win32::ToUtf16(path).c_str(), lib);
}

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir)
{
    if (lib == nullptr || fullPath == nullptr) return E_INVALIDARG;
    com::TypeLibRegistration r;
    // All of the library's answers are gathered before the registry is written, so a failure here
    // leaves it unchanged.
    HRESULT hr = PlanRegistration(lib, win32::ToUtf8(fullPath), helpDir ? win32::ToUtf8(helpDir) : std::string(), &r);
    if (FAILED(hr)) return hr;
    return com::RegisterTypeLibrary(r);
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND)
{
    com::TypeLibRegistration r;
    std::string path;
    ITypeLib* lib = nullptr;
    // The interfaces are the registered library's own; without it only the
    // library's keys go.
    if (RegisteredPath(libid, major, minor, lcid, &path) && SUCCEEDED(LoadTypeLib(win32::ToUtf16(path).c_str(), &lib))) {
        PlanRegistration(lib, path, {}, &r);
        lib->Release();
    }
    // Set after the plan, so the caller's id and version decide which keys go, whatever the loaded
    // file reports, and also when no file could be loaded.
    r.libId = libid;
    r.majorVersion = major;
    r.minorVersion = minor;
    return com::UnregisterTypeLibrary(r);
}
