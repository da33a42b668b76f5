#include "media/link/retransmission_policy.h"

#include <gtest/gtest.h>

#include "media/view/view_rate_policy.h"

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

TEST(ViewRate, TheDriverDecidesElseTheBestWatcherWithinLimits) {
    struct Case {
        const char* what;
        std::vector<ConnectionRate> conns;
        std::optional<double> rate;
    };
    const Case cases[] = {
        {"no feedback yet: keep the rate", {{true, false, 300'000}}, std::nullopt},
        {"the driver alone", {{true, true, 1'000'000}}, 900'000},
        {"a slow watcher does not drag the driver down",
         {{false, true, 200'000}, {true, true, 1'000'000}},
         900'000},
        {"a faster watcher does not push the driver's link",
         {{false, true, 1'400'000}, {true, true, 500'000}},
         450'000},
        {"no driver: the best watcher", {{false, true, 400'000}, {false, true, 800'000}}, 720'000},
        {"the driver not heard yet: the watchers decide",
         {{true, false, 0}, {false, true, 800'000}},
         720'000},
        {"never under the floor", {{true, true, 10'000}}, 150'000},
        {"never over the ceiling", {{true, true, 9'000'000}}, 1'500'000},
    };
    for (const Case& c : cases) {
        const auto got = view_rate(c.conns, 0.1, 150'000, 1'500'000);
        ASSERT_EQ(got.has_value(), c.rate.has_value()) << c.what;
        if (got) EXPECT_NEAR(*got, *c.rate, 1) << c.what;
    }
}

}  // namespace
}  // namespace kx::media
