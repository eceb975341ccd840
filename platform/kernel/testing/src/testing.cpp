/*
 * Puts each test on a manual clock and fails it for faults, and for outstanding items that were
 * not there at SetUp.
 */
#include "kernel/testing.h"

#include "kernel/faults.h"
#include "kernel/system.h"
#include "kernel/virtual_time.h"

namespace kernel::testing {

KernelTest::KernelTest() = default;
KernelTest::~KernelTest() = default;

void KernelTest::SetUp()
{
    scopedClock_ = std::make_unique<win32::ScopedClock>(clock_);
    // Discards earlier faults, so the test answers only for its own.
    TakeFaults();
    for (const std::string& line : Outstanding()) outstandingBefore_.insert(line);
}

void KernelTest::TearDown()
{
    Settle();
    ExpectNoFaults();
    for (const std::string& line : Outstanding())
        if (outstandingBefore_.count(line) == 0) ADD_FAILURE() << "left outstanding: " << line;
    // The manual clock stays in place until settling and checks are done.
    scopedClock_.reset();
}

void ExpectNoFaults()
{
    for (const std::string& fault : TakeFaults()) ADD_FAILURE() << "kernel fault: " << fault;
}

}  // namespace kernel::testing
