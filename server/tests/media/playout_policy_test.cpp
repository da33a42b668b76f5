/*
 * Tests how long frames are held for given round trips and loss, and how that delay moves over
 * time. Readings go in one a second on a simulated clock, and the policy keeps state between them,
 * so the order of calls within a test matters.
 */
#include "media/link/playout_policy.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = PlayoutPolicy::Clock;

// The delay after `seconds` of readings, one a second, of a steady round trip and loss.
int settled(PlayoutPolicy& p, Clock::time_point& now, double rtt_ms, double loss, int seconds) {
    int delay = 0;
    for (int i = 0; i < seconds; ++i) delay = p.update(rtt_ms, loss, now += 1s);
    return delay;
}

TEST(PlayoutPolicy, FramesAreHeldAboutARoundTripOnlyWhereLossMeetsALongRoundTrip) {
    struct Case {
        double rtt_ms, loss;
        int delay_ms;
    };
    // The nonzero delays below the maximum equal the round trip plus 40 ms, rounded up to tens: 83
    // + 40 = 123 gives 130.
    for (const Case& c : {
             Case{1, 0.0, 0},
             Case{80, 0.0, 0},
             Case{200, 0.0, 0},  // clean: shown at once
             Case{5, 0.20, 0},
             Case{25, 0.05, 0},  // near: a repair comes within a frame or two
             Case{-1, 0.05, 0},  // no round trip measured yet
             Case{80, 0.02, 120},
             Case{83, 0.05, 130},
             Case{200, 0.02, 240},
             Case{600, 0.02, PlayoutPolicy::kMaxDelayMs},
         }) {
        // A fresh policy for each row, so no delay held for one row carries into the next.
        PlayoutPolicy p;
        Clock::time_point now{};
        EXPECT_EQ(settled(p, now, c.rtt_ms, c.loss, 5), c.delay_ms) << c.rtt_ms << " " << c.loss;
    }
}

TEST(PlayoutPolicy, AFewLossFreeSecondsOrRoundTripNoiseDoNotMoveItButALastingCleanLinkDoes) {
    PlayoutPolicy p;
    Clock::time_point now{};
    ASSERT_EQ(settled(p, now, 80, 0.02, 5), 120);
    // 70 ms alone would give 110, but the held 120 stays.
    EXPECT_EQ(settled(p, now, 70, 0.0, 10), 120) << "loss comes and goes; noise is no step";
    EXPECT_EQ(settled(p, now, 95, 0.02, 2), 140) << "up at once";
    EXPECT_EQ(settled(p, now, 95, 0.0, 30), 0) << "20 s without loss: shown at once again";
}

TEST(PlayoutPolicy, BehindAQueueTheDelayMayShrinkButNeverGrow) {
    PlayoutPolicy p;
    Clock::time_point now{};
    EXPECT_EQ(p.update(300, 0.05, now += 1s, true), 0) << "a queue's round trip holds nothing";
    ASSERT_EQ(settled(p, now, 80, 0.02, 3), 120);
    // Without the queue flag, 300 ms at this loss would raise the delay; with it, the 120 already
    // held stands.
    EXPECT_EQ(p.update(300, 0.05, now += 1s, true), 120);
    EXPECT_EQ(p.update(30, 0.05, now += 1s, true), 0);
}

}  // namespace
}  // namespace kx::media
