/*
 * Checks the pool allocator's debugging aids: the fill pattern, the usage counts, injected
 * failures, the stop on a mismatched tag and the leak list. Each test allocates under a tag, looks
 * at what the allocator recorded and frees its blocks again, because a block left behind would
 * show up in the counts of a later test with the same tag.
 */
#include "kernel/pool.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/system.h"

namespace {

constexpr ULONG kTag = MAKE_POOL_TAG('T', 'e', 's', 't');

TEST(Pool, NewBlocksArePatternFilledAndTrackedByTag)
{
    auto* block = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, 37, kTag));
    ASSERT_NE(block, nullptr);
    if (kernel::kPoolFilled) {
        for (int i = 0; i < 37; ++i) EXPECT_EQ(block[i], kernel::kPoolFillPattern) << i;
    }
    EXPECT_EQ(kernel::PoolUsage(kTag).liveBlocks, 1u);
    EXPECT_EQ(kernel::PoolUsage(kTag).liveBytes, 37u);
    POOL_TYPE type;
    ASSERT_TRUE(kernel::PoolBlockType(block, &type));
    EXPECT_EQ(type, NonPagedPool);
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(kernel::PoolUsage(kTag).liveBlocks, 0u);
}

TEST(Pool, InjectedFailureHitsExactlyTheChosenRequest)
{
    // The index counts from 0 starting at the next request, so 1 lets a through and fails b.
    kernel::FailNthPoolAllocation(1);
    void* a = ExAllocatePoolWithTag(PagedPool, 8, kTag);
    void* b = ExAllocatePoolWithTag(PagedPool, 8, kTag);
    void* c = ExAllocatePoolWithTag(PagedPool, 8, kTag);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    kernel::SetPoolFailureInjection({});
    ExFreePool(a);
    ExFreePool(c);
    EXPECT_EQ(kernel::PoolUsage(kTag).liveBlocks, 0u);
}

TEST(PoolDeathTest, FreeWithAnotherTagIsABugCheck)
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, 4, kTag);
    // The bad free happens in the death test's child process, so the block is still live here and
    // is freed with its own tag.
    EXPECT_DEATH(ExFreePoolWithTag(block, MAKE_POOL_TAG('O', 't', 'h', 'r')), "freed with tag");
    ExFreePoolWithTag(block, kTag);
}

}  // namespace

namespace {

using ::testing::HasSubstr;

TEST(Pool, ALeakIsListedWithItsTagSizeAndTheCodeThatAskedForIt)
{
    void* block = ExAllocatePoolWithTag(PagedPool, 300, MAKE_POOL_TAG('L', 'e', 'a', 'k'));
    // Only what code of this test program asked for.
    const void* thisProgram = reinterpret_cast<const void*>(+[] {});
    // The captureless lambda above becomes a plain function pointer, an address inside this
    // program by which the list is filtered.
    std::vector<std::string> leaks = kernel::Outstanding(thisProgram);
    ASSERT_EQ(leaks.size(), 1u) << "only this test program's block: " << ::testing::PrintToString(leaks);
    EXPECT_THAT(leaks[0], HasSubstr("300 bytes"));
    EXPECT_THAT(leaks[0], HasSubstr("tag 'Leak'"));
    EXPECT_THAT(leaks[0], HasSubstr("kernel_tests"));
    ExFreePool(block);
    EXPECT_TRUE(kernel::Outstanding(thisProgram).empty());
}

}  // namespace
