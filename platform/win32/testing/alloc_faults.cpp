// operator new and delete of a test program, over malloc and free, with an
// armed failure per thread. The sized and nothrow forms are replaced too, so
// every allocation and its release go through the same pair; the aligned
// forms stay the runtime's, pairing among themselves.
#include "camward/alloc_faults.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int t_failIn = 0;  // allocations until the failure; 0: none armed
thread_local bool t_failed = false;

// True when this allocation is the one to fail.
bool FailNow()
{
    if (t_failIn <= 0) return false;
    if (--t_failIn != 0) return false;
    t_failed = true;
    return true;
}

void* Allocate(std::size_t size)
{
    if (FailNow()) throw std::bad_alloc();
    for (;;) {
        if (void* block = std::malloc(size != 0 ? size : 1)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* AllocateNoThrow(std::size_t size) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

namespace camward_testing {

void FailNthAllocation(int n)
{
    t_failIn = n > 0 ? n : 0;
    t_failed = false;
}

bool AllocationFailed() { return t_failed; }

}  // namespace camward_testing

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
