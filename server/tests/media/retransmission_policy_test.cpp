#include "media/link/retransmission_policy.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = RetransmitBudget::Clock;

TEST(RetransmitBudget, ABurstGoesThenTheRateFollowsTheEstimate) {
    RetransmitBudget b(0.25, 10, 1250);  // 10 kbit per packet
    const Clock::time_point t0 = Clock::time_point{} + 1s;
    int granted = 0;
    for (int i = 0; i < 30; ++i) granted += b.take(1'000'000, t0);
    EXPECT_EQ(granted, 10);
    // 25 % of 1 Mbit/s is 25 packets a second: a storm of requests over a second gets about that.
    granted = 0;
    for (int ms = 1; ms <= 1000; ++ms)
        granted += b.take(1'000'000, t0 + std::chrono::milliseconds(ms));
    EXPECT_NEAR(granted, 25, 1);
    // A lower estimate, a smaller share.
    granted = 0;
    for (int ms = 1001; ms <= 2000; ++ms)
        granted += b.take(200'000, t0 + std::chrono::milliseconds(ms));
    EXPECT_NEAR(granted, 5, 1);
    // After a quiet while a slow link gets a small burst: the full one would be two seconds of
    // its share, all sent into the one queue.
    granted = 0;
    for (int i = 0; i < 30; ++i) granted += b.take(200'000, t0 + 10s);
    EXPECT_EQ(granted, 4);
}

}  // namespace
}  // namespace kx::media
