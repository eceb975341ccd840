// An exception thrown inside the driver's code never leaves its entry
// points: it is recorded as a fault naming the entry and the driver, the
// request is answered STATUS_UNSUCCESSFUL, and the host (this test's
// process, the kernel's threads) goes on. Here the pool throws
// std::bad_alloc, as code beneath the driver might.
#include <algorithm>
#include <new>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/faults.h"
#include "kernel/pool.h"
#include "kernel/system.h"
#include "sim_bridge.h"

namespace {

using ::testing::HasSubstr;

constexpr ULONG kDriverTag = 0x206D6457;  // "Wdm "

class WirelessEntryPoints : public wireless_testing::WirelessDriverTest {};

TEST_F(WirelessEntryPoints, ExceptionInsideAStartRequestIsAFailedRequest)
{
    Plug();
    int thrown = 0;
    kernel::SetPoolFailureInjection([&](std::size_t, POOL_TYPE, SIZE_T, ULONG tag) -> bool {
        if (tag != kDriverTag || thrown > 0) return false;
        ++thrown;
        throw std::bad_alloc();
    });
    const std::vector<std::string> before = kernel::Outstanding();
    const NTSTATUS status = Start();
    kernel::SetPoolFailureInjection({});
    ASSERT_EQ(thrown, 1) << "the driver took nothing from its pool: the test shows nothing";
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    const std::vector<std::string> faults = kernel::TakeFaults();
    ASSERT_FALSE(faults.empty());
    EXPECT_THAT(faults.front(), HasSubstr("usbqn740_w"));
    EXPECT_THAT(faults.front(), HasSubstr("bad_alloc"));
    EXPECT_THAT(faults.front(), HasSubstr("STATUS_UNSUCCESSFUL"));

    // The unwinding skipped the driver's own clean-up of its start: the one
    // thing it held then, the name of its still-image interface, is given
    // back here so that the leak check sees anything else.
    for (const std::string& line : kernel::Outstanding()) {
        if (std::find(before.begin(), before.end(), line) != before.end()) continue;
        if (line.find("tag 'Ustr'") == std::string::npos || line.find("MakeUnicodeString") == std::string::npos)
            continue;
        ExFreePool(reinterpret_cast<PVOID>(std::stoull(line.substr(line.find("0x")), nullptr, 16)));
    }

    // The host goes on: the device comes and goes, and starts anew.
    Plug();
    EXPECT_EQ(Start(), STATUS_SUCCESS);
}

}  // namespace
