// The frame converter's constants: term-table entries worked out by hand
// from their definitions (8 fractional bits, truncated toward zero), the
// three entries one smaller in magnitude than their exact products, and the
// clamp tables' edges.
#include <gtest/gtest.h>

#include "FrameConverter.h"

namespace {

TEST(ConverterTables, TermsAreTheTruncatedProductsBarThreeEntries)
{
    const ColourTerms& t = Terms();
    struct Entry {
        const char* name;
        LONG value;
        LONG expected;
    };
    const Entry entries[] = {
        {"L(0) = -16 x 1.164 x 256", t.L[0], -4767},
        {"L(16)", t.L[16], 0},
        {"L(255) = 239 x 297.984", t.L[255], 71218},
        {"L(141): exactly 37248, stored one less", t.L[141], 37247},
        {"T1(0) = -128 x 1.596 x 256", t.T1[0], -52297},
        {"T1(3): exactly -51072, stored as it is", t.T1[3], -51072},
        {"T1(255)", t.T1[255], 51889},
        {"T2(0) = -128 x 0.813 x 256", t.T2[0], -26640},
        {"T2(3): exactly -26016, stored one less in magnitude", t.T2[3], -26015},
        {"T2(253): exactly 26016, stored one less", t.T2[253], 26015},
        {"T2(128)", t.T2[128], 0},
        {"T3(0) = -128 x 0.391 x 256", t.T3[0], -12812},
        {"T3(255)", t.T3[255], 12712},
        {"T4(0) = -128 x 2.018 x 256", t.T4[0], -66125},
        {"T4(255)", t.T4[255], 65609},
    };
    for (const Entry& e : entries) EXPECT_EQ(e.value, e.expected) << e.name;
}

TEST(ConverterTables, ClampsHoldTheirEdges)
{
    BuildClampTables();
    struct Case {
        LONG index;
        ULONG eight;
        ULONG five;
    };
    for (const Case& c : {Case{-128, 0, 0}, Case{-1, 0, 0}, Case{0, 0, 0}, Case{31, 31, 31}, Case{32, 32, 31},
                          Case{159, 159, 31}, Case{255, 255, 31}, Case{256, 255, 31}, Case{1279, 255, 31}, Case{-1024, 0, 0}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(Clamp8(c.index), c.eight);
        if (c.index >= -128 && c.index <= 159) {
            EXPECT_EQ(Clamp5(c.index), c.five);
        }
    }
}

}  // namespace
