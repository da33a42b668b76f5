#include "media/link/loss_repair_policy.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = LossRepair::Clock;

TEST(LossRepair, ALostPacketIsSentAgainUnlessACopyIsOnItsWayOrArrived) {
    const Clock::time_point t0 = Clock::time_point{} + 1s;
    LossRepair r;
    // Transport-wide 100..103 carry video 500..503.
    for (std::uint16_t i = 0; i < 4; ++i) r.on_sent(100 + i, 500 + i, t0 + i * 1ms);
    EXPECT_EQ(r.on_report(100, true, t0 + 50ms), std::nullopt);
    EXPECT_EQ(r.on_report(101, false, t0 + 50ms), 501) << "lost, nothing else sent: repair";

    // 102 was lost, but the browser's own request already brought a retransmission (104).
    r.on_sent(104, 502, t0 + 10ms);
    EXPECT_EQ(r.on_report(102, false, t0 + 50ms), std::nullopt) << "its copy reports for itself";
    EXPECT_EQ(r.on_report(104, false, t0 + 100ms), 502) << "the copy was lost too";

    // 103 was lost and its retransmission (105) arrived, reported in the same feedback first.
    r.on_sent(105, 503, t0 + 10ms);
    EXPECT_EQ(r.on_report(105, true, t0 + 50ms), std::nullopt);
    EXPECT_EQ(r.on_report(103, false, t0 + 50ms), std::nullopt);
}

TEST(LossRepair, StaleOrUnknownPacketsAreLeftAlone) {
    const Clock::time_point t0 = Clock::time_point{} + 1s;
    LossRepair r;
    r.on_sent(7, 70, t0);
    EXPECT_EQ(r.on_report(7, false, t0 + 2s), std::nullopt) << "its frame is long overdue";
    EXPECT_EQ(r.on_report(8, false, t0), std::nullopt) << "never sent";
    // The numbers wrap: a slot reused by a newer packet does not answer for the old one.
    r.on_sent(7 + 4096, 80, t0);
    EXPECT_EQ(r.on_report(7, false, t0), std::nullopt);
    EXPECT_EQ(r.on_report(7 + 4096, false, t0), 80);
    // Across the 16-bit wrap of the transport-wide numbers.
    r.on_sent(65535, 90, t0);
    r.on_sent(0, 90, t0 + 5ms);
    EXPECT_EQ(r.on_report(65535, false, t0 + 50ms), std::nullopt);
    EXPECT_EQ(r.on_report(0, false, t0 + 50ms), 90);
}

}  // namespace
}  // namespace kx::media
