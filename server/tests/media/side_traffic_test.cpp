#include "media/link/side_traffic.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;

TEST(SideTraffic, ReadsWhatLeftAsARateThatFollowsWithinAboutASecond) {
    SideTraffic side;
    SideTraffic::Clock::time_point now{};
    EXPECT_EQ(side.bps(now), 0);
    // 100 kbit/s: 1250 bytes every 100 ms, in packets of 125.
    double bps = 0;
    for (int i = 0; i < 50; ++i) {
        for (int p = 0; p < 10; ++p) side.add(125);
        now += 100ms;
        bps = side.bps(now);
    }
    EXPECT_NEAR(bps, 100'000, 1'000);
    // It stops: within a few seconds the rate reads next to nothing.
    for (int i = 0; i < 30; ++i) {
        now += 100ms;
        bps = side.bps(now);
    }
    EXPECT_LT(bps, 10'000);
    // Two reads at the same moment change nothing.
    EXPECT_EQ(side.bps(now), bps);
}

}  // namespace
}  // namespace kx::media
