// regsvr [-u] [-s] <server.so>...
// regsvr [-u] [-s] --dir <folder>
//
// Registers (or with -u unregisters) in-process servers in the registry of
// the machine root $CAMWARD_ROOT by calling their DllRegisterServer
// (DllUnregisterServer). With --dir, every shared library in the folder that
// exports the entry point is handled; other libraries are passed over.
// -s keeps quiet about successes; failures are always reported.
//
// Exit codes: 0 all done, 1 bad arguments, 3 a library did not load, 4 a
// library lacks the entry point, 5 an entry point reported failure.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "com/objbase.h"

namespace fs = std::filesystem;

namespace {

enum Exit { kOk = 0, kArgs = 1, kLoad = 3, kEntry = 4, kCall = 5 };

void Usage()
{
    std::fprintf(stderr,
                 "usage: regsvr [-u] [-s] <server.so>...\n"
                 "       regsvr [-u] [-s] --dir <folder>\n"
                 "  -u  unregister instead of register\n"
                 "  -s  report failures only\n");
}

// Reads `size` bytes at `offset`; false when the file is shorter.
bool ReadAt(std::ifstream& in, std::uint64_t offset, void* out, std::uint64_t size)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return in.good() || (in.eof() && static_cast<std::uint64_t>(in.gcount()) == size);
}

// Whether the ELF file's dynamic symbol table defines `name` (so a folder
// can be searched without loading every library in it).
bool DefinesSymbol(const fs::path& file, const char* name)
{
    std::ifstream in(file, std::ios::binary);
    ElfW(Ehdr) eh;
    if (!in || !ReadAt(in, 0, &eh, sizeof eh)) return false;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(ElfW(Shdr)))
        return false;
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    if (!ReadAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr)))) return false;
    constexpr std::uint64_t kLimit = 64u << 20;  // a symbol table bigger than this is not a server's
    for (const auto& sh : sections) {
        if (sh.sh_type != SHT_DYNSYM || sh.sh_entsize != sizeof(ElfW(Sym)) || sh.sh_link >= sections.size()) continue;
        const auto& strings = sections[sh.sh_link];
        if (sh.sh_size > kLimit || strings.sh_size > kLimit) return false;
        std::vector<ElfW(Sym)> symbols(sh.sh_size / sizeof(ElfW(Sym)));
        std::vector<char> names(strings.sh_size + 1, '\0');
        if (!ReadAt(in, sh.sh_offset, symbols.data(), symbols.size() * sizeof(ElfW(Sym))) ||
            !ReadAt(in, strings.sh_offset, names.data(), strings.sh_size))
            return false;
        for (const auto& sym : symbols) {
            if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.sh_size) continue;
            if (std::strcmp(names.data() + sym.st_name, name) == 0) return true;
        }
    }
    return false;
}

// The entry point defined by the library itself, not by one it depends on.
void* OwnSymbol(void* handle, const char* name)
{
    void* symbol = dlsym(handle, name);
    struct link_map* map = nullptr;
    Dl_info library{};
    Dl_info found{};
    if (symbol == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        dladdr(reinterpret_cast<void*>(map->l_ld), &library) == 0 || dladdr(symbol, &found) == 0)
        return nullptr;
    return library.dli_fbase == found.dli_fbase ? symbol : nullptr;
}

int Handle(const fs::path& file, bool unregister, bool silent)
{
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    std::error_code ec;
    fs::path path = fs::absolute(file, ec).lexically_normal();
    if (!fs::exists(path, ec)) {
        std::fprintf(stderr, "regsvr: the module %s does not exist.\n", path.c_str());
        return kLoad;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        std::fprintf(stderr, "regsvr: the module %s failed to load: %s\n", path.c_str(), why ? why : "unknown error");
        return kLoad;
    }
    auto fn = reinterpret_cast<HRESULT (*)()>(OwnSymbol(handle, entry));
    if (fn == nullptr) {
        std::fprintf(stderr, "regsvr: the module %s was loaded but the entry point %s was not found.\n", path.c_str(),
                     entry);
        dlclose(handle);
        return kEntry;
    }
    HRESULT hr = fn();
    int result = kOk;
    if (FAILED(hr)) {
        std::fprintf(stderr, "regsvr: the module %s was loaded but the call to %s failed with error code 0x%08X.\n",
                     path.c_str(), entry, static_cast<unsigned>(hr));
        result = kCall;
    } else if (!silent) {
        std::printf("%s in %s succeeded.\n", entry, path.c_str());
    }
    dlclose(handle);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    bool unregister = false;
    bool silent = false;
    std::vector<fs::path> files;
    fs::path folder;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-u" || arg == "/u") {
            unregister = true;
        } else if (arg == "-s" || arg == "/s") {
            silent = true;
        } else if (arg == "--dir") {
            if (++i >= argc || !folder.empty()) {
                Usage();
                return kArgs;
            }
            folder = argv[i];
        } else if (arg == "-h" || arg == "--help") {
            Usage();
            return kOk;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "regsvr: unknown option %s\n", arg.c_str());
            Usage();
            return kArgs;
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.empty() == folder.empty()) {
        Usage();
        return kArgs;
    }

    if (!folder.empty()) {
        std::error_code ec;
        const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
        for (const auto& item : fs::directory_iterator(folder, ec)) {
            const fs::path& p = item.path();
            if (item.is_regular_file(ec) && p.extension() == ".so" && DefinesSymbol(p, entry)) files.push_back(p);
        }
        if (ec) {
            std::fprintf(stderr, "regsvr: cannot read the folder %s: %s\n", folder.c_str(), ec.message().c_str());
            return kArgs;
        }
        std::sort(files.begin(), files.end());
        if (files.empty() && !silent) std::printf("regsvr: no servers in %s.\n", folder.c_str());
    }

    // Servers may use COM while they register (program ids, other classes).
    com::ComScope scope;
    int worst = kOk;
    for (const auto& file : files) worst = std::max(worst, Handle(file, unregister, silent));
    return worst;
}
