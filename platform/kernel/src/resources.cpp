// What is outstanding, for leak checks, and the checks on freed blocks.
#include <dlfcn.h>

#include "dispatcher.h"
#include "handles.h"
#include "kernel/system.h"

namespace kernel::detail {

// Gathers everything still outstanding, from pool blocks to threads, into one list and keeps the
// entries whose origin address lies in a given module. It also turns a freed block into an address
// range and runs the timer, DPC and work item checks over it.
void CheckFreedBlock(const void* begin, std::size_t size, const std::string& what)
{
    const void* end = static_cast<const char*>(begin) + size;
    CheckFreedTimersAndDpcs(begin, end, what);
    CheckFreedWorkItems(begin, end, what);
}

void CheckFreedBlock(const void* begin, std::size_t size, ULONG tag)
{
    CheckFreedBlock(begin, size, TagText(tag) + " (" + std::to_string(size) + " bytes)");
}

}  // namespace kernel::detail

namespace kernel {

const void* ModuleOf(const void* address)
{
    if (address == nullptr) return nullptr;
    Dl_info info{};
    if (dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

std::vector<std::string> Outstanding(const void* module)
{
    detail::OutstandingList all;
    detail::ListPoolBlocks(all);
    detail::ListIoObjects(all);
    detail::ListHandles(all);
    detail::ListTimersAndDpcs(all);
    detail::ListWorkAndThreads(all);
    // A null module means no filter. An address dladdr cannot place also gives a null base, so
    // that call lists every entry as well.
    const void* base = module == nullptr ? nullptr : ModuleOf(module);
    std::vector<std::string> lines;
    for (const auto& [origin, text] : all)
        if (base == nullptr || ModuleOf(origin) == base) lines.push_back(text);
    return lines;
}

}  // namespace kernel
