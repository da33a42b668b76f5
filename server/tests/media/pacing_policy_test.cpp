#include "media/link/pacing_policy.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

// Sends a frame's packets as the streaming thread does: each one after its wait. Returns when
// the last one left, relative to `start`.
Clock::duration send_frame(Pacer& p, int packets, std::size_t bytes, double bps,
                           Clock::time_point& now) {
    const Clock::time_point start = now;
    p.start_frame(packets * bytes, bps);
    for (int i = 0; i < packets; ++i) now += p.wait(bytes, now);
    return now - start;
}

TEST(Pacer, AFrameLeavesAtThePacedRateAndNoFasterAfterAPause) {
    Pacer p(100ms, 5ms);
    Clock::time_point now = Clock::time_point{} + 1s;
    // 10 packets of 1250 bytes at 1 Mbit/s: 10 ms each, less the 5 ms saved up before.
    EXPECT_EQ(send_frame(p, 10, 1250, 1'000'000, now), 85ms);
    // Right behind it, the next frame waits for the last packet's 10 ms.
    EXPECT_EQ(send_frame(p, 1, 1250, 1'000'000, now), 10ms);
    // After a long pause only the burst allowance is saved up: 5 ms, half a packet.
    now += 2s;
    EXPECT_EQ(send_frame(p, 3, 1250, 1'000'000, now), 15ms);
}

TEST(Pacer, ALargeFrameSpreadsOverNoMoreThanTheLimit) {
    Pacer p(100ms, 0ms);
    Clock::time_point now = Clock::time_point{} + 1s;
    // 50 kB at 500 kbit/s would take 800 ms: it is sent at 4 Mbit/s instead.
    const auto took = send_frame(p, 40, 1250, 500'000, now);
    EXPECT_EQ(took, 97500us);  // 39 gaps of 2.5 ms
}

TEST(Pacer, UnpacedPacketsGoAtOnceAndLeaveNoDebt) {
    Pacer p(100ms, 5ms);
    Clock::time_point now = Clock::time_point{} + 1s;
    EXPECT_EQ(send_frame(p, 20, 1200, 0, now), 0ms);
    // Pacing starting right after them does not owe their time.
    EXPECT_EQ(p.wait(1200, now), 0ms) << "first packet";
}

}  // namespace
}  // namespace kx::media
