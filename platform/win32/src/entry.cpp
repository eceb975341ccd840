#include "win32/entry.h"

#include <dlfcn.h>

#include <cstdio>
#include <new>
#include <typeinfo>

namespace win32 {

std::string CurrentExceptionText() noexcept
{
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            return std::string(e.what()) + " (" + typeid(e).name() + ")";
        } catch (...) {
            return "an exception of unknown type";
        }
    } catch (...) {
        return "an exception";  // no memory left to say more
    }
}

__attribute__((noinline)) void ReportEntryException(const char* entry) noexcept
{
    // The caller is the barrier's code, inside the library the entry belongs to.
    Dl_info info{};
    const char* library = dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fname != nullptr
                              ? info.dli_fname
                              : "?";
    const std::string what = CurrentExceptionText();
    std::fprintf(stderr, "camward: %s of %s: %s was caught there and answered as a failure\n",
                 entry != nullptr ? entry : "an entry point", library, what.c_str());
    std::fflush(stderr);
}

}  // namespace win32
