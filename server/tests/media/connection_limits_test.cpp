// Caps on WebRTC connections: per user, watchers in total, and offers still being answered.
#include "media/connection_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::media {
namespace {

TEST(ConnectionLimits, EachCapRefusesWithItsOwnAnswer) {
    ConnectionLimits limits({/*per_user=*/2, /*watchers=*/3, /*pending=*/3});
    const int a1 = limits.admit("alice", true).ticket;
    const int a2 = limits.admit("alice", false).ticket;
    ASSERT_GT(a1, 0);
    ASSERT_GT(a2, 0);
    EXPECT_NE(a1, a2);

    const Admission mine = limits.admit("alice", true);
    EXPECT_FALSE(mine.ok());
    EXPECT_EQ(mine.refusal.status, 429);
    EXPECT_NE(mine.refusal.error.find("2 video connections"), std::string::npos);

    const int b1 = limits.admit("bob", true).ticket;
    ASSERT_GT(b1, 0);
    const Admission busy = limits.admit("carol", true);
    EXPECT_FALSE(busy.ok()) << "three offers are being answered already";
    EXPECT_EQ(busy.refusal.status, 503);
    EXPECT_EQ(busy.refusal.retry_after_s, 1);

    // Answered offers no longer count as pending; watchers still count against their cap.
    for (int t : {a1, a2, b1}) limits.answered(t);
    ASSERT_TRUE(limits.admit("carol", true).ok());  // the third watcher
    const Admission full = limits.admit("dave", true);
    EXPECT_FALSE(full.ok());
    EXPECT_EQ(full.refusal.status, 503);
    EXPECT_EQ(full.refusal.retry_after_s, 0);
    EXPECT_NE(full.refusal.error.find("3 watchers"), std::string::npos);
    EXPECT_TRUE(limits.admit("dave", false).ok()) << "a driver is not a watcher";

    // A gone connection frees its place, once.
    limits.release(a1);
    limits.release(a1);
    limits.release(12345);
    EXPECT_TRUE(limits.admit("alice", true).ok());
    EXPECT_FALSE(limits.admit("erin", true).ok()) << "three watchers again";
}

TEST(ConnectionLimits, NoWatchersAtAll) {
    ConnectionLimits limits({4, 0, 8});
    const Admission watch = limits.admit("alice", true);
    EXPECT_EQ(watch.refusal.status, 503);
    EXPECT_EQ(watch.refusal.error, "Watching is turned off on this server.");
    EXPECT_TRUE(limits.admit("alice", false).ok());
}

TEST(ConnectionLimits, ReleasedPendingOffersFreeTheirPlace) {
    ConnectionLimits limits({8, 8, 2});
    std::vector<int> tickets = {limits.admit("a", true).ticket, limits.admit("b", true).ticket};
    EXPECT_FALSE(limits.admit("c", true).ok());
    limits.release(tickets[0]);   // the offer failed before it was answered
    limits.answered(tickets[0]);  // and its answer came back as failed afterwards
    EXPECT_TRUE(limits.admit("c", true).ok());
    EXPECT_FALSE(limits.admit("d", true).ok()) << "b and c are pending: the late answer of a "
                                                  "released offer freed no second place";
}

}  // namespace
}  // namespace kx::media
