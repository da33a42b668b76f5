// The round trip read from the feedback: the least of the last second, which sees past the
// reports' own wait at the browser, follows a route change within a second, and forgets.
#include "media/link/feedback_round_trip.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(FeedbackRoundTrip, TheLeastOfTheLastSecondFollowsTheLongerPathAndForgets) {
    FeedbackRoundTrip rtt;
    EXPECT_FALSE(rtt.ms(0)) << "nothing before the first report";
    std::int64_t now = 1000 * kMs;
    // A 40 ms path; each report waits 0-45 ms at the browser before it is sent.
    const int waits[] = {30, 12, 45, 2, 25, 38, 9, 20};
    for (int i = 0; i < 40; ++i) {
        now += 50 * kMs;
        const std::int64_t wait = waits[i % 8] * kMs;
        rtt.on_report(now - 40 * kMs - wait, now);
    }
    EXPECT_NEAR(*rtt.ms(now), 42, 1e-9);
    // The route changes to 200 ms: within a second only the longer readings are left.
    std::optional<double> at_half, at_full;
    for (int i = 0; i < 22; ++i) {
        now += 50 * kMs;
        rtt.on_report(now - 200 * kMs - waits[i % 8] * kMs, now);
        if (i == 9) at_half = rtt.ms(now);
        if (i == 21) at_full = rtt.ms(now);
    }
    EXPECT_LT(*at_half, 100) << "the shorter path's least still counts within its second";
    EXPECT_NEAR(*at_full, 202, 1e-9);
    // A second without reports: nothing is known any more.
    EXPECT_FALSE(rtt.ms(now + 1001 * kMs));
    // A clock read backwards is no reading.
    FeedbackRoundTrip fresh;
    fresh.on_report(now + kMs, now);
    EXPECT_FALSE(fresh.ms(now));
}

}  // namespace
}  // namespace kx::media
