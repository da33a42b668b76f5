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
    EXPECT_EQ(c.update(true, {true, 500'000}, 1'500'000, t0), Encoding::Main);
    // The dip of one congestion is no reason to move down; a link that stays that slow is.
    EXPECT_EQ(c.update(true, {true, 200'000}, 1'500'000, t0 + 1s), Encoding::Main);
    EXPECT_EQ(c.update(true, {true, 600'000}, 1'500'000, t0 + 2s), Encoding::Main);
    EXPECT_EQ(c.update(true, {true, 300'000}, 1'500'000, t0 + 3s), Encoding::Main);
    EXPECT_EQ(c.update(true, {true, 300'000}, 1'500'000, t0 + 5s), Encoding::Low);
    // Up again only after a while, once its link carries clearly more.
    EXPECT_EQ(c.update(true, {true, 600'000}, 300'000, t0 + 10s), Encoding::Low);
    EXPECT_EQ(c.update(true, {true, 400'000}, 300'000, t0 + 30s), Encoding::Low);
    EXPECT_EQ(c.update(true, {true, 600'000}, 300'000, t0 + 31s), Encoding::Main);
    // A link too slow even for the main encoding's least rate moves the driver down at once.
    EncodingChoice slow;
    EXPECT_EQ(slow.update(true, {true, 600'000}, 1'500'000, t0), Encoding::Main);
    EXPECT_EQ(slow.update(true, {true, 120'000}, 1'500'000, t0 + 100ms), Encoding::Low);
    // A watcher on the low encoding that becomes the driver moves up at once.
    EncodingChoice w;
    EXPECT_EQ(w.update(false, {true, 200'000}, 1'000'000, t0), Encoding::Low);
    EXPECT_EQ(w.update(true, {true, 600'000}, 1'000'000, t0 + 1s), Encoding::Main);
}

TEST(EncodingChoice, ASlowWatcherMovesDownAtOnceAndIsTriedOnTheMainOneAfterAWhile) {
    EncodingChoice c;
    const Clock::time_point t0{};
    EXPECT_EQ(c.update(false, {false, 0}, 1'000'000, t0), Encoding::Main) << "no feedback yet";
    EXPECT_EQ(c.update(false, {true, 900'000}, 1'000'000, t0), Encoding::Main) << "close enough";
    EXPECT_EQ(c.update(false, {true, 720'000}, 1'000'000, t0 + 1s), Encoding::Main)
        << "the dip of one cut";
    EXPECT_EQ(c.update(false, {true, 550'000}, 1'000'000, t0 + 2s), Encoding::Low);
    // Its link clears at once, but it stays down for a while.
    EXPECT_EQ(c.update(false, {true, 1'200'000, true}, 1'000'000, t0 + 10s), Encoding::Low);
    EXPECT_EQ(c.update(false, {true, 300'000, false}, 1'000'000, t0 + 21s), Encoding::Low)
        << "not while its link queues";
    // However little the low encoding let a calm link prove, it is tried on the main one.
    EXPECT_EQ(c.update(false, {true, 300'000, true}, 1'000'000, t0 + 22s), Encoding::Main);
    EXPECT_EQ(c.update(false, {true, 320'000}, 1'000'000, t0 + 25s), Encoding::Main)
        << "its estimate still climbs";
    EXPECT_EQ(c.update(false, {true, 850'000}, 1'000'000, t0 + 33s), Encoding::Main);
    EXPECT_EQ(c.update(false, {true, 550'000}, 1'000'000, t0 + 45s), Encoding::Low)
        << "after the trial the main rate counts again";
}

TEST(EncodingChoice, AWatcherWhoseLinkFailsItsTrialsIsTriedLessAndLessOften) {
    EncodingChoice c;
    const Clock::time_point t0{};
    EXPECT_EQ(c.update(false, {true, 300'000}, 1'000'000, t0), Encoding::Low);
    auto t = t0;
    for (auto wait : {20s, 40s, 80s, 160s, 160s}) {
        SCOPED_TRACE(testing::Message() << "waiting " << wait.count() << " s");
        EXPECT_EQ(c.update(false, {true, 300'000, true}, 1'000'000, t + wait - 1s), Encoding::Low);
        t += wait;
        EXPECT_EQ(c.update(false, {true, 300'000, true}, 1'000'000, t), Encoding::Main);
        // The main encoding queues on its link: the estimate is cut below where it started.
        t += 1s;
        EXPECT_EQ(c.update(false, {true, 200'000}, 1'000'000, t), Encoding::Low);
    }
    // A trial that holds brings the wait back to its start.
    t += 160s;
    EXPECT_EQ(c.update(false, {true, 300'000, true}, 1'000'000, t), Encoding::Main);
    EXPECT_EQ(c.update(false, {true, 900'000}, 1'000'000, t + 10s), Encoding::Main);
    EXPECT_EQ(c.update(false, {true, 550'000}, 1'000'000, t + 30s), Encoding::Low);
    EXPECT_EQ(c.update(false, {true, 300'000, true}, 1'000'000, t + 50s), Encoding::Main);
}

}  // namespace
}  // namespace kx::media
