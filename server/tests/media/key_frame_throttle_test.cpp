#include "media/view/key_frame_throttle.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = KeyFrameThrottle::Clock;

TEST(KeyFrameThrottle, GrantsAtOnceThenCoalescesUntilTheGapHasPassed) {
    KeyFrameThrottle t(500ms);
    const Clock::time_point t0{};
    EXPECT_TRUE(t.request(t0 + 1s));  // the first one is never held back
    // A burst of requests (every connection, every repeated PLI) within the gap: one waits.
    for (auto at : {1100ms, 1200ms, 1300ms}) EXPECT_FALSE(t.request(t0 + at));
    EXPECT_FALSE(t.take_due(t0 + 1400ms));
    EXPECT_TRUE(t.take_due(t0 + 1500ms));   // ... and is served once
    EXPECT_FALSE(t.take_due(t0 + 1600ms));  // not twice
    EXPECT_FALSE(t.take_due(t0 + 5s));
    // After a quiet spell a request goes through at once again.
    EXPECT_TRUE(t.request(t0 + 5s));
}

TEST(KeyFrameThrottle, AKeyFrameTheEncoderMadeServesWaitingRequestsAndRestartsTheGap) {
    KeyFrameThrottle t(500ms);
    const Clock::time_point t0{};
    EXPECT_TRUE(t.request(t0));
    EXPECT_FALSE(t.request(t0 + 100ms));
    t.made(t0 + 200ms);
    EXPECT_FALSE(t.take_due(t0 + 1s));
    EXPECT_FALSE(t.request(t0 + 600ms));  // within the gap after the made one
    EXPECT_TRUE(t.take_due(t0 + 700ms));
}

}  // namespace
}  // namespace kx::media
