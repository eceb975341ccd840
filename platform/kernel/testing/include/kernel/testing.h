// Test support for code that runs on the kernel stand-in.
//
// kernel::testing::KernelTest is a fixture that puts the process on a
// ManualClock for the test and, when the test ends, lets the kernel's
// threads settle and fails the test for every fault recorded
// (kernel/faults.h) and everything the test left outstanding: pool blocks,
// requests, handles, set timers, queued DPCs and work items, running system
// threads, devices (kernel/system.h). A test that provokes a fault on
// purpose takes it with kernel::TakeFaults().
#pragma once

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "win32/clock.h"

namespace kernel::testing {

class KernelTest : public ::testing::Test {
protected:
    KernelTest();
    ~KernelTest() override;
    void SetUp() override;
    void TearDown() override;

    win32::ManualClock clock_;

private:
    std::unique_ptr<win32::ScopedClock> scopedClock_;
    std::set<std::string> outstandingBefore_;
};

// Fails the current test for each fault recorded since the last take.
void ExpectNoFaults();

}  // namespace kernel::testing
