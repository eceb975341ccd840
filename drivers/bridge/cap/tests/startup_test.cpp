// LumacordCap started on the simulated bridge: what it sends at start, what
// it offers, and what it publishes.
#include <gtest/gtest.h>

#include "kernel/virtual_time.h"
#include "lumacord/testing/UsbBridge.h"

namespace {

using lumacord::testing::BridgeTest;

class StartupTest : public BridgeTest {};

TEST_F(StartupTest, StartsAndPublishesItsChip)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_GT(Setting("KDEncoder"), 0);
    EXPECT_GE(Device().StreamCount(), 2u);
    for (const auto& w : Bridge().RegisterWrites()) {
        std::string bytes;
        for (auto b : w.second) bytes += std::to_string(b) + " ";
        std::printf("write %d: %s\n", w.first, bytes.c_str());
    }
    Stop();
    EXPECT_EQ(Setting("KDEncoder"), 0);
}

}  // namespace
