/*
 * Implements the kernel pool on the C heap and remembers each live block with its type, size, tag
 * and the code that asked for it. The exported allocation and free calls go through Allocate and
 * Free, which share one locked table. That table answers the usage queries, lists blocks that were
 * not freed, and exposes frees of unknown blocks or with the wrong tag. A predicate can be
 * installed to make chosen allocations fail.
 */
#include "kernel/pool.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "dispatcher.h"

namespace {

struct BlockInfo {
    POOL_TYPE type;
    SIZE_T size;
    ULONG tag;
    const void* origin;  // the code that asked for it
};

struct PoolState {
    std::mutex lock;  // guards everything below
    std::unordered_map<void*, BlockInfo> blocks;
    std::size_t allocations = 0;
    std::size_t failures = 0;
    // Called with the lock held, so a predicate must not allocate, free or query the pool: the
    // mutex is not recursive.
    kernel::PoolFailurePredicate failWhen;
    // Advances only while a predicate is installed, and restarts at 0 when one is set.
    std::size_t requestIndex = 0;
};

PoolState& State()
{
    static PoolState* state = new PoolState;  // lives for the process, so late frees still work
    return *state;
}

bool IsPaged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }

void* Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* origin)
{
    KIRQL irql = KeGetCurrentIrql();
    // Paged memory may be requested up to APC_LEVEL, the non-paged types up to DISPATCH_LEVEL.
    if (irql > (IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL))
        kernel::detail::Fault(std::string(IsPaged(type) ? "paged" : "non-paged") + " pool allocation (" +
                              kernel::detail::TagText(tag) + ") at IRQL " + std::to_string(irql));
    PoolState& s = State();
    {
        std::lock_guard guard(s.lock);
        if (s.failWhen && s.failWhen(s.requestIndex++, type, size, tag)) {
            // Counts injected failures only; a null from aligned_alloc below is not included.
            ++s.failures;
            return nullptr;
        }
    }
    // Cache-aligned types round up to the line; everything is 16-byte aligned at least.
    const std::size_t align = (type == NonPagedPoolCacheAligned || type == PagedPoolCacheAligned) ? 64 : 16;
    // aligned_alloc wants a multiple of the alignment: 100 bytes become 115 / 16 * 16 = 112, or
    // 128 for a cache-aligned type.
    std::size_t rounded = (size == 0 ? 1 : size + align - 1) / align * align;
    void* block = std::aligned_alloc(align, rounded);
    if (block == nullptr) return nullptr;
    // Fills the rounded size, so the padding behind the requested bytes carries the pattern too.
    if constexpr (kernel::kPoolFilled) std::memset(block, kernel::kPoolFillPattern, rounded);
    std::lock_guard guard(s.lock);
    // Records the requested size, not the rounded one; usage figures and the check on free work
    // with it.
    s.blocks.emplace(block, BlockInfo{type, size, tag, origin});
    ++s.allocations;
    return block;
}

void Free(void* block, bool checkTag, ULONG tag)
{
    if (block == nullptr) return;
    PoolState& s = State();
    BlockInfo info{};
    {
        std::lock_guard guard(s.lock);
        auto it = s.blocks.find(block);
        // Copied out so that CheckFreedBlock can run without the lock. An unknown block leaves the
        // size at 0, skips the check and is caught by the second lookup.
        if (it != s.blocks.end()) info = it->second;
    }
    if (info.size > 0) kernel::detail::CheckFreedBlock(block, info.size, info.tag);
    {
        std::lock_guard guard(s.lock);
        auto it = s.blocks.find(block);
        if (it == s.blocks.end()) {
            // Freeing memory the pool never handed out is a bug check on the real system.
            std::fprintf(stderr, "pool: free of unknown block %p\n", block);
            std::abort();
        }
        if (checkTag && it->second.tag != tag) {
            std::fprintf(stderr, "pool: block %p freed with tag %08X, allocated with %08X\n", block,
                         static_cast<unsigned>(tag), static_cast<unsigned>(it->second.tag));
            std::abort();
        }
        // The entry goes before the memory does. In the other order another thread could be given
        // the same address while the old entry still stood, and its emplace would change nothing.
        s.blocks.erase(it);
    }
    std::free(block);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag)
{
    // The return address has to be taken in the exported function itself; inside Allocate it would
    // name the pool's own code instead of the caller.
    return Allocate(type, size, tag, __builtin_return_address(0));
}
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size)
{
    return Allocate(type, size, MAKE_POOL_TAG('N', 'o', 'n', 'e'), __builtin_return_address(0));
}
void ExFreePoolWithTag(PVOID block, ULONG tag) { Free(block, true, tag); }
// Accepts a block with any tag, whereas ExFreePoolWithTag aborts on a mismatch.
void ExFreePool(PVOID block) { Free(block, false, 0); }

namespace kernel::detail {

void ListPoolBlocks(std::vector<std::pair<const void*, std::string>>& out)
{
    PoolState& s = State();
    std::lock_guard guard(s.lock);
    for (const auto& [block, info] : s.blocks) {
        char text[96];
        std::snprintf(text, sizeof text, "pool block %p of %zu bytes not freed, ", block, static_cast<std::size_t>(info.size));
        out.emplace_back(info.origin, text + TagText(info.tag) + ", from " + RoutineName(info.origin));
    }
}

}  // namespace kernel::detail

namespace kernel {

PoolStats PoolUsage()
{
    PoolState& s = State();
    std::lock_guard guard(s.lock);
    PoolStats stats;
    for (const auto& [block, info] : s.blocks) {
        ++stats.liveBlocks;
        stats.liveBytes += info.size;
    }
    stats.allocations = s.allocations;
    stats.failures = s.failures;
    return stats;
}

// Only the live figures are limited to the tag; allocations and failures remain totals for the
// whole pool.
PoolStats PoolUsage(ULONG tag)
{
    PoolState& s = State();
    std::lock_guard guard(s.lock);
    PoolStats stats;
    for (const auto& [block, info] : s.blocks) {
        if (info.tag != tag) continue;
        ++stats.liveBlocks;
        stats.liveBytes += info.size;
    }
    stats.allocations = s.allocations;
    stats.failures = s.failures;
    return stats;
}

bool PoolBlockType(PVOID block, POOL_TYPE* type)
{
    PoolState& s = State();
    std::lock_guard guard(s.lock);
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) return false;
    if (type != nullptr) *type = it->second.type;
    return true;
}

// Replaces the previous predicate; an empty one turns injection off.
void SetPoolFailureInjection(PoolFailurePredicate predicate)
{
    PoolState& s = State();
    std::lock_guard guard(s.lock);
    s.failWhen = std::move(predicate);
    s.requestIndex = 0;
}

void FailNthPoolAllocation(std::size_t n)
{
    // n counts from 0, starting at this call: with n = 2 the next two allocations pass the
    // predicate and the third fails. done lives in the stored lambda and limits it to a single
    // failure.
    SetPoolFailureInjection([n, done = false](std::size_t index, POOL_TYPE, SIZE_T, ULONG) mutable {
        if (done || index != n) return false;
        done = true;
        return true;
    });
}

}  // namespace kernel
