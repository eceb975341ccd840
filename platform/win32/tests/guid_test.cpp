/*
 * Checks that GUID text conversion round-trips one known value and that malformed strings yield no
 * value.
 */
#include "win32/guid.h"

#include <gtest/gtest.h>

namespace {

DEFINE_GUID(kSample, 0x6BA7B810, 0x9DAD, 0x11D1, 0x80, 0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8);

TEST(Guid, RoundTripsThroughTheRegistryForm)
{
    EXPECT_EQ(win32::GuidToString(kSample), "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");
    auto parsed = win32::GuidFromString("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
    // ASSERT, not EXPECT, so a failed parse ends the test before the dereference below.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, kSample);
    // Braces are optional on input, though the formatter writes them.
    EXPECT_EQ(win32::GuidFromString("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), kSample);
}

TEST(Guid, RejectsMalformedText)
{
    // Among these, the third has 11 digits in its last group instead of 12, and the fifth has a
    // non-hex G.
    for (const char* bad : {"", "{}", "{6BA7B810-9DAD-11D1-80B4-00C04FD430C}", "{6BA7B810-9DAD-11D1-80B4+00C04FD430C8}",
                            "{6BA7B81G-9DAD-11D1-80B4-00C04FD430C8}", "(6BA7B810-9DAD-11D1-80B4-00C04FD430C8)"}) {
        EXPECT_FALSE(win32::GuidFromString(bad)) << bad;
    }
}

}  // namespace
