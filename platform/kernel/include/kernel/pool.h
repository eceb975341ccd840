// Kernel pool allocation: paged and non-paged pool with tags. New blocks are
// filled with a pattern, never zeroed, so code that reads memory it did not
// write shows it in tests. Every live block is tracked by tag so a test can
// prove a stop path freed everything, and an allocation can be made to fail.
#pragma once

#include <cstddef>
#include <functional>

#include "win32/types.h"

enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
};

// The tag is the four characters as written, e.g. MAKE_POOL_TAG('W','d','m',' ').
inline constexpr ULONG MAKE_POOL_TAG(char a, char b, char c, char d) { return MAKEFOURCC(a, b, c, d); }

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

namespace kernel {

// The byte every new block is filled with in a checked build, so a driver
// reading what it never wrote sees it. An optimised build leaves blocks as
// they come, as the real pool does: a driver that takes a picture-sized
// buffer per read would otherwise be measured filling it.
inline constexpr BYTE kPoolFillPattern = 0xA5;
#ifdef NDEBUG
inline constexpr bool kPoolFilled = false;
#else
inline constexpr bool kPoolFilled = true;
#endif

struct PoolStats {
    std::size_t liveBlocks = 0;
    std::size_t liveBytes = 0;
    std::size_t allocations = 0;  // since the last Reset
    std::size_t failures = 0;     // injected failures handed out
};

// Totals over all tags, or over one tag.
PoolStats PoolUsage();
PoolStats PoolUsage(ULONG tag);

// The pool type a live block was allocated from (for checks that paged pool
// is not handed out where non-paged is required).
bool PoolBlockType(PVOID block, POOL_TYPE* type);

// Failure injection: the predicate sees every request in order (its running
// index since it was set, the type, size and tag) and returns true to fail it.
// Pass an empty function to stop injecting.
using PoolFailurePredicate = std::function<bool(std::size_t index, POOL_TYPE type, SIZE_T size, ULONG tag)>;
void SetPoolFailureInjection(PoolFailurePredicate predicate);

// Convenience: fail the n-th request from now (0 = the next one), once.
void FailNthPoolAllocation(std::size_t n);

}  // namespace kernel
