#include "sim/input_latch.h"

#include <gtest/gtest.h>

namespace kx::sim {
namespace {

InputPacket packet(std::uint8_t pad, std::uint16_t seq, float lx) {
    InputPacket p;
    p.pad_no = pad;
    p.seq = seq;
    p.pad.lx = lx;
    return p;
}

TEST(InputLatch, LatePacketDoesNotOverrideNewer) {
    InputLatch latch;
    EXPECT_TRUE(latch.take(packet(1, 10, 0.5f), 0));
    EXPECT_FALSE(latch.take(packet(1, 9, -1.0f), 1));
    EXPECT_FALSE(latch.take(packet(1, 10, -1.0f), 2));  // a duplicate is not newer either
    EXPECT_FLOAT_EQ(latch.pad(1, 3).lx, 0.5f);
    // Each pad has its own order: gamepad2's counter values interleave with gamepad1's.
    EXPECT_TRUE(latch.take(packet(2, 9, 0.25f), 4));
    EXPECT_FLOAT_EQ(latch.pad(2, 5).lx, 0.25f);
}

TEST(InputLatch, CounterWrapIsNewer) {
    InputLatch latch;
    latch.take(packet(1, 65534, 0.1f), 0);
    EXPECT_TRUE(latch.take(packet(1, 1, 0.2f), 8));
    EXPECT_FALSE(latch.take(packet(1, 65535, 0.3f), 9));
    EXPECT_FLOAT_EQ(latch.pad(1, 10).lx, 0.2f);
}

TEST(InputLatch, WatchdogGivesNeutralAfterSilence) {
    InputLatch latch;
    latch.take(packet(1, 1, 1.0f), 1000);
    EXPECT_FLOAT_EQ(latch.pad(1, 1249).lx, 1.0f);
    EXPECT_EQ(latch.pad(1, 1251), PadState{});
    EXPECT_EQ(latch.pad(2, 1000), PadState{});  // gamepad2 never sent
    // A station that reloaded starts its counter again; after the silence that is accepted.
    EXPECT_TRUE(latch.take(packet(1, 0, 0.7f), 1400));
    EXPECT_FLOAT_EQ(latch.pad(1, 1400).lx, 0.7f);
}

TEST(InputLatch, ClearIsNeutralAtOnce) {
    InputLatch latch;
    latch.take(packet(1, 100, 1.0f), 0);
    latch.clear();
    EXPECT_EQ(latch.pad(1, 1), PadState{});
    EXPECT_TRUE(latch.take(packet(1, 3, 0.4f), 2));
}

}  // namespace
}  // namespace kx::sim
