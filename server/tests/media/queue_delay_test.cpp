#include "media/link/queue_delay.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kx::media {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// One report: `n` packets sent 3 ms apart from `at_ms`, each arriving after the path's 20 ms
// plus the queue `queue_ms(i)`, on a receiver clock that is 5 s ahead.
template <typename Queue>
std::vector<QueueDelay::Packet> report(std::int64_t at_ms, int n, Queue queue_ms) {
    std::vector<QueueDelay::Packet> out;
    for (int i = 0; i < n; ++i) {
        const std::int64_t sent = (at_ms + 3 * i) * kMs;
        out.push_back({sent, sent + 5000 * kMs + 20 * kMs + std::int64_t(queue_ms(i) * kMs)});
    }
    return out;
}

TEST(QueueDelay, AQueueThatDrainsBetweenFramesIsNotStandingButOneThatGrowsIs) {
    QueueDelay q;
    EXPECT_FALSE(q.on_report({}).has_value()) << "nothing arrived";
    EXPECT_NEAR(q.on_report(report(1000, 30, [](int) { return 0.0; }))->standing_ms, 0.0, 1e-9);
    // Each frame's burst queues up to 12 ms and drains: no standing queue.
    EXPECT_NEAR(q.on_report(report(1100, 30, [](int i) { return (i % 10) * 1.3; }))->standing_ms,
                0.0, 1e-9);
    // The link carries too much: the queue grows by 0.1 ms a packet under the bursts.
    EXPECT_NEAR(
        q.on_report(report(1200, 30, [](int i) { return 4 + 0.1 * i + (i % 10); }))->standing_ms,
        4.0, 1e-9);
}

TEST(QueueDelay, TheGradientIsTheMeanGrowthFromOnePacketToTheNext) {
    QueueDelay q;
    EXPECT_NEAR(q.on_report(report(1000, 30, [](int i) { return 0.5 * i; }))->gradient_ms, 0.5,
                1e-9);
    EXPECT_NEAR(q.on_report(report(1100, 1, [](int) { return 9.0; }))->gradient_ms, 0.0, 1e-9);
}

TEST(QueueDelay, TheFixedDelayIsForgottenAfterTenSeconds) {
    QueueDelay q;
    q.on_report(report(1000, 5, [](int) { return 0.0; }));
    // The clocks drifted (or the route changed): 3 ms more on the way for good.
    EXPECT_NEAR(q.on_report(report(5000, 5, [](int) { return 3.0; }))->standing_ms, 3.0, 1e-9);
    for (std::int64_t s = 6; s <= 12; ++s)
        q.on_report(report(s * 1000, 5, [](int) { return 3.0; }));
    EXPECT_NEAR(q.on_report(report(12500, 5, [](int) { return 3.0; }))->standing_ms, 0.0, 1e-9);
}

// Reports every 100 ms for `seconds`, each packet's queue from `queue_ms(t_ms, i)`; returns the
// time the path was taken to have grown (or -1) and by how much, and the last standing queue.
struct Outcome {
    std::int64_t grew_at_ms = -1;
    double grew_ms = 0, last_standing_ms = 0;
};
template <typename Queue>
Outcome run(QueueDelay& q, std::int64_t from_ms, double seconds, Queue queue_ms) {
    Outcome r;
    for (std::int64_t t = from_ms; t < from_ms + std::int64_t(seconds * 1000); t += 100) {
        const auto reading = q.on_report(report(t, 30, [&](int i) { return queue_ms(t, i); }));
        if (reading->path_grew_ms > 0 && r.grew_at_ms < 0) {
            r.grew_at_ms = t;
            r.grew_ms = reading->path_grew_ms;
        }
        r.last_standing_ms = reading->standing_ms;
    }
    return r;
}

TEST(QueueDelay, ALongerPathIsToldFromAQueueBecauseItsDelayHoldsLevel) {
    // A route change adds 40 ms (and a little jitter) at 2 s, from one packet to the next: after
    // 0.4 s at that level it is the path's fixed delay, and no standing queue remains.
    QueueDelay step;
    const Outcome s = run(step, 1000, 5, [](std::int64_t t, int i) {
        return (t >= 2000 ? 40.0 : 0.0) + (i * 7 % 5) * 0.6;
    });
    EXPECT_GE(s.grew_at_ms, 2300);
    EXPECT_LE(s.grew_at_ms, 2600);
    EXPECT_NEAR(s.grew_ms, 40, 1);
    EXPECT_LT(s.last_standing_ms, 1);

    // A level reached without a jump (a queue that built up, then stood) needs a whole second.
    QueueDelay built;
    const Outcome b = run(built, 1000, 5, [](std::int64_t t, int i) {
        return std::clamp((t - 2000) * 0.05, 0.0, 20.0) + i * 0.002;
    });
    EXPECT_GE(b.grew_at_ms, 3300);

    // A queue that keeps growing, however slowly, or swings with the frames' bursts, or a link
    // that stalled and drains, is a queue.
    const auto growing = [](double ms_per_s) {
        return [=](std::int64_t t, int i) {
            return t < 2000 ? 0.0 : (t - 2000) * ms_per_s / 1000 + i * 0.03 + (i % 10) * 0.5;
        };
    };
    for (double ms_per_s : {6.0, 20.0}) {
        QueueDelay q;
        const Outcome g = run(q, 1000, 5, growing(ms_per_s));
        EXPECT_LT(g.grew_at_ms, 0) << ms_per_s << " ms/s";
        EXPECT_GT(g.last_standing_ms, 10) << ms_per_s << " ms/s";
    }
    QueueDelay stalled;
    const Outcome d = run(stalled, 1000, 5, [](std::int64_t t, int i) {
        return t < 2000 ? 0.0 : std::max(0.0, 60 - (t - 2000 + i * 3) * 0.04);
    });
    EXPECT_LT(d.grew_at_ms, 0);
}

}  // namespace
}  // namespace kx::media
