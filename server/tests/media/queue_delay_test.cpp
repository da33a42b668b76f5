#include "media/link/queue_delay.h"

#include <gtest/gtest.h>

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
    EXPECT_NEAR(*q.on_report(report(1000, 30, [](int) { return 0.0; })), 0.0, 1e-9);
    // Each frame's burst queues up to 12 ms and drains: no standing queue.
    EXPECT_NEAR(*q.on_report(report(1100, 30, [](int i) { return (i % 10) * 1.3; })), 0.0, 1e-9);
    // The link carries too much: the queue grows by 0.1 ms a packet under the bursts.
    EXPECT_NEAR(*q.on_report(report(1200, 30, [](int i) { return 4 + 0.1 * i + (i % 10); })), 4.0,
                1e-9);
}

TEST(QueueDelay, TheFixedDelayIsForgottenAfterTenSeconds) {
    QueueDelay q;
    q.on_report(report(1000, 5, [](int) { return 0.0; }));
    // The clocks drifted (or the route changed): 3 ms more on the way for good.
    EXPECT_NEAR(*q.on_report(report(5000, 5, [](int) { return 3.0; })), 3.0, 1e-9);
    for (std::int64_t s = 6; s <= 12; ++s)
        q.on_report(report(s * 1000, 5, [](int) { return 3.0; }));
    EXPECT_NEAR(*q.on_report(report(12500, 5, [](int) { return 3.0; })), 0.0, 1e-9);
}

}  // namespace
}  // namespace kx::media
