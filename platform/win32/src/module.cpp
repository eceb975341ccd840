/*
 * Implements Windows module calls on the Linux dynamic loader, with the handle from dlopen serving
 * directly as the HMODULE. Loading first turns a Windows-style name into a host file, then opens
 * it; symbol lookup, file name queries and release pass that same handle back to the loader.
 * Failures in the Windows calls are reported through SetLastError, while the address lookup just
 * returns null. Each successful load takes a loader reference that FreeLibrary gives back.
 */
#include "win32/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/strings.h"

namespace fs = std::filesystem;

namespace {

fs::path ProgramPath()
{
    std::error_code ec;
    // On failure this yields an empty path, whose parent is empty too, so FindInFolder skips that
    // folder.
    return fs::read_symlink("/proc/self/exe", ec);
}

// `name` in `folder`, matched without regard to case.
std::optional<fs::path> FindInFolder(const fs::path& folder, const std::string& name)
{
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
    fs::path exact = folder / name;
    // An exact match wins, so the folder is scanned only when the case differs.
    if (fs::is_regular_file(exact, ec)) return exact;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        if (win32::EqualsNoCase(entry.path().filename().string(), name) && entry.is_regular_file(ec))
            return entry.path();
    }
    return std::nullopt;
}

std::optional<fs::path> Locate(std::string_view name)
{
    // A slash, backslash or colon means the name is looked up at that one place, with no fallback
    // to the search folders.
    const bool hasFolder = name.find_first_of("\\/:") != std::string_view::npos;
    if (hasFolder) {
        // A library registered from the build's own folder is loaded from
        // there: loading code is not reading or writing the host's files.
        std::optional<fs::path> path =
            !name.empty() && name[0] == '/' ? std::optional<fs::path>(fs::path(name)) : win32::MapPath(name);
        std::error_code ec;
        if (path && fs::is_regular_file(*path, ec)) return path;
        return std::nullopt;
    }
    const std::string bare(name);
    std::error_code ec;
    const fs::path windows = win32::DriveFolder('c') / "WINDOWS";
    // Order decides which file wins: a library beside the program hides one of the same name in
    // system32.
    for (const fs::path& folder :
         {ProgramPath().parent_path(), windows / "system32", windows, fs::current_path(ec)}) {
        if (std::optional<fs::path> found = FindInFolder(folder, bare)) return fs::absolute(*found, ec);
    }
    return std::nullopt;
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR name)
{
    std::optional<fs::path> path = name ? Locate(name) : std::nullopt;
    if (!path) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOW makes unresolved functions fail here, not at a later call.
    void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "LoadLibraryA(%s): %s\n", name, dlerror());
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(handle);
}

BOOL FreeLibrary(HMODULE module)
{
    if (module == nullptr || dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name)
{
    // With glibc a null handle means RTLD_DEFAULT, so without this check dlsym would search the
    // global scope.
    void* symbol = module && name ? dlsym(module, name) : nullptr;
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size)
{
    fs::path path;
    if (module == nullptr) {
        path = ProgramPath();
    } else {
        link_map* map = nullptr;
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        // The loader gives the main program an empty l_name.
        path = map->l_name[0] ? fs::path(map->l_name) : ProgramPath();
    }
    std::error_code ec;
    const std::string name = win32::UnmapPath(fs::absolute(path, ec).lexically_normal());
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs room too: a 10-character name with size 10 is cut to 9 characters and
    // returns 10, while size 11 holds it whole and also returns 10.
    if (name.size() >= size) {
        std::memcpy(buffer, name.data(), size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return static_cast<DWORD>(name.size());
}

namespace win32 {

HMODULE ModuleFromAddress(const void* address)
{
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return nullptr;
    // RTLD_NOLOAD only finds a module already loaded, so asking about an address never loads
    // anything.
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    // The program itself is not found by the name it was started by.
    if (handle == nullptr) handle = dlopen(nullptr, RTLD_LAZY);
    if (handle == nullptr) return nullptr;
    // That counted a reference; the module stays loaded by whoever loaded it.
    dlclose(handle);
    return static_cast<HMODULE>(handle);
}

}  // namespace win32
