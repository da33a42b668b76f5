/*
 * Checks how one encoding rate is picked from the rates of a view's connections, using a table of
 * cases that all share the same margin, floor and ceiling.
 */
#include "media/view/view_rate_policy.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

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
        // A tenth is held back before the limits apply: 1,000,000 gives 900,000, while 10,000
        // gives 9,000 and is lifted to 150,000, and 9,000,000 gives 8,100,000 and is cut to
        // 1,500,000.
        const auto got = view_rate(c.conns, 0.1, 150'000, 1'500'000);
        // Stops the test on a mismatch, so that both optionals hold a value when they are
        // dereferenced below.
        ASSERT_EQ(got.has_value(), c.rate.has_value()) << c.what;
        if (got) EXPECT_NEAR(*got, *c.rate, 1) << c.what;
    }
}

}  // namespace
}  // namespace kx::media
