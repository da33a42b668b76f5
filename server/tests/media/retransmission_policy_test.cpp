#include "media/link/retransmission_policy.h"

#include <gtest/gtest.h>

#include "media/link/link_limits.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = RetransmitBudget::Clock;

TEST(RetransmitBudget, ABurstGoesThenTheRateFollowsTheEstimate) {
    RetransmitBudget b(0.25, 10, 1250);  // 10 kbit per packet
    const Clock::time_point t0 = Clock::time_point{} + 1s;
    int granted = 0;
    for (int i = 0; i < 30; ++i) granted += b.take(1'000'000, t0);
    EXPECT_EQ(granted, 10);
    // 25 % of 1 Mbit/s is 25 packets a second: a storm of requests over a second gets about that.
    granted = 0;
    for (int ms = 1; ms <= 1000; ++ms)
        granted += b.take(1'000'000, t0 + std::chrono::milliseconds(ms));
    EXPECT_NEAR(granted, 25, 1);
    // A lower estimate, a smaller share.
    granted = 0;
    for (int ms = 1001; ms <= 2000; ++ms)
        granted += b.take(200'000, t0 + std::chrono::milliseconds(ms));
    EXPECT_NEAR(granted, 5, 1);
    // After a quiet while a slow link gets a small burst: the full one would be two seconds of
    // its share, all sent into the one queue.
    granted = 0;
    for (int i = 0; i < 30; ++i) granted += b.take(200'000, t0 + 10s);
    EXPECT_EQ(granted, 4);
}

TEST(RepairCopies, CopiesGrowWithTheLinksOwnLossAndTheBudgetCarriesThem) {
    struct Case {
        double loss;
        bool queueing;
        int copies;
        double min_share;  // of the estimate, at least what the copies take
    };
    for (const Case c : {
             Case{0.00, false, 1, 0.25},  // the usual share; a copy when a packet is lost at all
             Case{0.05, false, 1, 0.25}, Case{0.10, false, 1, 0.20},
             Case{0.20, false, 2, 0.60},  // three of every lost packet
             Case{0.30, false, 2, 0.90},
             Case{0.20, true, 0, 0.25},  // a queue: no copies, no more than the usual share
         }) {
        const RepairCopies r = repair_copies(c.loss, c.queueing);
        const double share = r.boost * limits::kRetransmitShare;
        EXPECT_EQ(r.copies, c.copies) << c.loss << (c.queueing ? " queueing" : "");
        EXPECT_GE(share, c.min_share) << c.loss;
        if (c.queueing) EXPECT_EQ(r.boost, 1.0);
        // Whatever the loss, repair never takes more than the picture itself.
        EXPECT_LE(share, 1.0) << c.loss;
    }
}

}  // namespace
}  // namespace kx::media
