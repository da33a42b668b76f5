/*
 * Checks the two decisions about a connection's send queue: whether one more message may go,
 * judged from the queued bytes alone, and whether the connection is stuck, judged from a run of
 * consecutive full checks.
 */
#include "media/send_backlog.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::media {
namespace {

constexpr auto kLimit = SendBacklog::kLimitBytes;

TEST(SendBacklog, RefusesAtTheLimitAndEndsOnlyAConnectionThatStaysFull) {
    EXPECT_TRUE(SendBacklog::may_send(0));
    EXPECT_TRUE(SendBacklog::may_send(kLimit - 1));
    EXPECT_FALSE(SendBacklog::may_send(kLimit));

    struct Case {
        const char* what;
        std::vector<std::uint64_t> checks;  // the fullest queue, once a second
        bool stuck;                         // after the last check
    };
    const std::vector<Case> cases = {
        {"never full", {0, 10, kLimit - 1, 0, 5, 0, 0}, false},
        {"full for four checks", {kLimit, kLimit, kLimit, kLimit}, false},
        {"full for five", {kLimit, kLimit, kLimit, kLimit, 2 * kLimit}, true},
        {"a drained check starts over", {kLimit, kLimit, kLimit, kLimit, 0, kLimit, kLimit}, false},
        {"full again for five", {kLimit, 0, kLimit, kLimit, kLimit, kLimit, kLimit}, true},
    };
    for (const auto& c : cases) {
        // Each case gets a new object, because the run of full checks is kept between calls.
        SendBacklog backlog;
        bool stuck = false;
        // Only the last answer is kept. In the final case the 0 ends the first run, and the five
        // full checks after it make a new one.
        for (const auto q : c.checks) stuck = backlog.stuck(q);
        EXPECT_EQ(stuck, c.stuck) << c.what;
    }
}

}  // namespace
}  // namespace kx::media
