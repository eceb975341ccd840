/*
 * Checks clock snapping with fixed numbers, and the calibration, delay and tick clock against a
 * simulated processor and kernel time that the tests set or advance themselves.
 */
#include "lumacord/TimeServices.h"

#include <gtest/gtest.h>

#include "kernel/testing.h"
#include "kernel/timer.h"
#include "kernel/virtual_time.h"

namespace {

class TimeServices : public kernel::testing::KernelTest {};

TEST_F(TimeServices, ClockSnapsToTheNearestNominalClockWithinTenMegahertz)
{
    // 876666665 is 9999999 above 866666666 and still snaps; one hertz more is returned as
    // measured.
    struct Case {
        ULONGLONG measured;
        ULONGLONG snapped;
    } cases[] = {
        {300400000, 300000000}, {123000000, 123000000}, {166000000, 166666666}, {859000000, 850000000},
        {876666665, 866666666}, {876666666, 876666666}, {0, 0},                 {655000000, 650000000},
    };
    for (const Case& c : cases) EXPECT_EQ(SnapCpuClock(c.measured), c.snapped) << c.measured;
}

// The calibration times a busy loop of counter reads: it measures the
// simulated processor, and the microsecond counter then follows it.
TEST_F(TimeServices, CalibrationMeasuresTheProcessor)
{
    kernel::Call([] { EXPECT_EQ(CalibrateCpuClock(), 866666666u); });
    EXPECT_EQ(GetCpuMhz(), 866u);
    // 1 GHz is out of reach of the highest nominal clock, so the measured rate comes back
    // unsnapped and needs a tolerance.
    kernel::SetProcessorClockHz(1000000000);
    kernel::Call([] {
        const ULONGLONG hz = CalibrateCpuClock();
        EXPECT_NEAR(static_cast<double>(hz), 1e9, 1e6);
    });
    const ULONGLONG before = GetCpuMicroseconds();
    kernel::Advance(250);
    EXPECT_NEAR(static_cast<double>(GetCpuMicroseconds() - before), 250000.0, 1000.0);
    // Puts back the rate that this test's first expectation relies on.
    kernel::SetProcessorClockHz(866666666);
}

TEST_F(TimeServices, DelaysAndTheTickClockFollowTheKernelClock)
{
    const ULONGLONG start = GetTime100ns();
    kernel::Call([] { DelayMs(200); });
    EXPECT_EQ(GetTime100ns() - start, 2000000u);
}

}  // namespace
