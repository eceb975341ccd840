#include "memory.h"

#include <atomic>
#include <cstdlib>

#include "ipp/ippi.h"

namespace {

// Set once by a driver before it uses the library; read by every call.
std::atomic<IppMallocFunction> gAllocate{nullptr};
std::atomic<IppFreeFunction> gRelease{nullptr};

}  // namespace

void ippSetMemoryFunctions(IppMallocFunction allocate, IppFreeFunction release)
{
    gAllocate = allocate;
    gRelease = release;
}

namespace ipp_internal {

void* Allocate(std::size_t bytes)
{
    if (IppMallocFunction allocate = gAllocate.load()) return allocate(bytes == 0 ? 1 : bytes);
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void Release(void* block)
{
    if (block == nullptr) return;
    if (IppFreeFunction release = gRelease.load()) {
        release(block);
    } else {
        std::free(block);
    }
}

}  // namespace ipp_internal
