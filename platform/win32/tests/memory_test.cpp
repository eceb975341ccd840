#include "win32/memory.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "win32/errors.h"

namespace {

bool AllZero(const BYTE* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// A movable block (an area mask kept as a packed DIB): the lock count
// follows Windows (nonzero while still locked, 0 with no error when
// unlocked, ERROR_NOT_LOCKED beyond), growing keeps the contents and clears
// the new part, the handle stays the same and fits 32 bits, and a locked
// block never moves under its user.
TEST(GlobalMemory, MovableBlockKeepsDataThroughLocksAndReallocation)
{
    HGLOBAL h = GlobalAlloc(GHND, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(h), 0x80000000u);
    auto* p = static_cast<BYTE*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, 100));
    std::memcpy(p, "BM mask", 7);
    EXPECT_EQ(GlobalHandle(p), h);
    EXPECT_EQ(GlobalLock(h), p);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 2u);
    EXPECT_TRUE(GlobalUnlock(h));
    SetLastError(ERROR_INVALID_DATA);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));

    // Locked: growing is refused and nothing changes; shrinking is fine.
    p = static_cast<BYTE*>(GlobalLock(h));
    EXPECT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GlobalSize(h), 100u);
    EXPECT_EQ(GlobalReAlloc(h, 50, GMEM_MOVEABLE), h);
    EXPECT_EQ(GlobalLock(h), p) << "a locked block moved";
    GlobalUnlock(h);
    GlobalUnlock(h);

    // Unlocked: it grows, keeps what it held and clears what was added.
    EXPECT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE | GMEM_ZEROINIT), h);
    EXPECT_EQ(GlobalSize(h), static_cast<SIZE_T>(1 << 20));
    p = static_cast<BYTE*>(GlobalLock(h));
    EXPECT_EQ(std::memcmp(p, "BM mask", 7), 0);
    EXPECT_TRUE(AllZero(p + 50, (1 << 20) - 50));
    GlobalUnlock(h);

    // Discarded (0 bytes): locks to null, then gets room again.
    EXPECT_EQ(GlobalReAlloc(h, 0, GMEM_MOVEABLE), h);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISCARDED));
    EXPECT_TRUE(GlobalFlags(h) & GMEM_DISCARDED);
    EXPECT_EQ(GlobalReAlloc(h, 8, GMEM_MOVEABLE), h);
    EXPECT_NE(GlobalLock(h), nullptr);

    EXPECT_EQ(GlobalFree(h), nullptr);
    // A second free and any use afterwards fail cleanly.
    EXPECT_EQ(GlobalFree(h), h);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
}

// A fixed block is its own address; it grows only by moving, and only when
// the caller allows a move.
TEST(GlobalMemory, FixedBlockIsItsAddressAndMovesOnlyWhenAllowed)
{
    HGLOBAL h = GlobalAlloc(GPTR, 64);
    ASSERT_NE(h, nullptr);
    auto* p = reinterpret_cast<BYTE*>(h);
    EXPECT_TRUE(AllZero(p, 64));
    std::memcpy(p, "still", 5);
    EXPECT_EQ(GlobalLock(h), p);
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_EQ(GlobalSize(h), 64u);
    EXPECT_EQ(GlobalReAlloc(h, 4096, 0), nullptr);
    HGLOBAL moved = GlobalReAlloc(h, 4096, GMEM_MOVEABLE);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(std::memcmp(moved, "still", 5), 0);
    EXPECT_EQ(GlobalSize(moved), 4096u);
    if (moved != h) {
        EXPECT_EQ(GlobalSize(h), 0u);
    }
    EXPECT_EQ(GlobalFree(moved), nullptr);
}

// Sizes a 32-bit process could never have are refused, not attempted.
TEST(GlobalMemory, RefusesImpossibleSizes)
{
    EXPECT_EQ(GlobalAlloc(GHND, SIZE_T{1} << 32), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
    EXPECT_EQ(GlobalReAlloc(h, SIZE_T{1} << 32, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GlobalSize(h), 16u);
    GlobalFree(h);
}

}  // namespace
