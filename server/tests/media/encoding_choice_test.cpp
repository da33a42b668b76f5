#include "media/view/encoding_choice.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = EncodingChoice::Clock;

TEST(EncodingChoice, TheDriverFollowsOnlyItsOwnLinkAndNotItsDips) {
    EncodingChoice c;
    const Clock::time_point t0{};
    // However far below the main rate: a link that carries a 1280-wide picture keeps it.
    EXPECT_EQ(c.update(true, true, 500'000, 1'500'000, t0), Encoding::Main);
    // The dip of one congestion is no reason to move down; a link that stays that slow is.
    EXPECT_EQ(c.update(true, true, 200'000, 1'500'000, t0 + 1s), Encoding::Main);
    EXPECT_EQ(c.update(true, true, 600'000, 1'500'000, t0 + 2s), Encoding::Main);
    EXPECT_EQ(c.update(true, true, 300'000, 1'500'000, t0 + 3s), Encoding::Main);
    EXPECT_EQ(c.update(true, true, 300'000, 1'500'000, t0 + 5s), Encoding::Low);
    // Up again only after a while, once its link carries clearly more.
    EXPECT_EQ(c.update(true, true, 600'000, 300'000, t0 + 10s), Encoding::Low);
    EXPECT_EQ(c.update(true, true, 400'000, 300'000, t0 + 30s), Encoding::Low);
    EXPECT_EQ(c.update(true, true, 600'000, 300'000, t0 + 31s), Encoding::Main);
    // A watcher on the low encoding that becomes the driver moves up at once.
    EncodingChoice w;
    EXPECT_EQ(w.update(false, true, 200'000, 1'000'000, t0), Encoding::Low);
    EXPECT_EQ(w.update(true, true, 600'000, 1'000'000, t0 + 1s), Encoding::Main);
}

TEST(EncodingChoice, ASlowWatcherMovesDownAtOnceAndUpOnlyAfterAWhileOnAGoodLink) {
    EncodingChoice c;
    const Clock::time_point t0{};
    EXPECT_EQ(c.update(false, false, 0, 1'000'000, t0), Encoding::Main) << "no feedback yet";
    EXPECT_EQ(c.update(false, true, 900'000, 1'000'000, t0), Encoding::Main) << "close enough";
    EXPECT_EQ(c.update(false, true, 700'000, 1'000'000, t0 + 1s), Encoding::Low);
    // Its link clears at once, but it stays down for a while.
    EXPECT_EQ(c.update(false, true, 1'200'000, 1'000'000, t0 + 10s), Encoding::Low);
    EXPECT_EQ(c.update(false, true, 900'000, 1'000'000, t0 + 30s), Encoding::Low)
        << "not while its link falls short of the main rate";
    EXPECT_EQ(c.update(false, true, 1'000'000, 1'000'000, t0 + 31s), Encoding::Main);
    EXPECT_EQ(c.update(false, true, 850'000, 1'000'000, t0 + 32s), Encoding::Main)
        << "a small dip is not a reason to move down";
}

}  // namespace
}  // namespace kx::media
