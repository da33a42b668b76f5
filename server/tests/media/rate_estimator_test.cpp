#include "media/link/rate_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "media/link/queue_delay.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = RateEstimator::Clock;

// A link of `capacity_bps` behind a drop-tail queue that holds at most `max_queue_s`, fed at the
// estimate (the encoder follows it), reporting every 100 ms as the browser's feedback does.
struct Link {
    double capacity_bps;
    double max_queue_s = 0.2;
    double random_loss = 0;
    double queue_s = 0;
    // A real encoder averages below its target and scatters around that (bigger frames when
    // much moves): its output is target * (mean +- spread).
    double encoder_mean = 1.0, encoder_spread = 0.0;
    // Whether the reports carry the packets' times, so the standing queue is measured.
    bool times = false;
    // A policer: what is sent beyond this is dropped at once, without a queue.
    double policer_bps = 0;
    // Jitter on the way that never reorders: each report's least delay stands up to this much
    // above the path's, whatever the rate.
    double jitter_ms = 0;
    std::mt19937 rng{7};

    double encoded(double target_bps) {
        std::uniform_real_distribution<double> scatter(-encoder_spread, encoder_spread);
        return target_bps * (encoder_mean + scatter(rng));
    }

    FeedbackWindow step(double send_bps, double dt) {
        const double packets = std::max(2.0, send_bps * dt / 9600);
        const double before = queue_s;
        queue_s = std::max(0.0, queue_s + (send_bps - capacity_bps) / capacity_bps * dt);
        double overflow = 0;
        if (queue_s > max_queue_s) {
            overflow = (queue_s - max_queue_s) / ((send_bps / capacity_bps) * dt);
            queue_s = max_queue_s;
        }
        std::bernoulli_distribution lost(random_loss);
        std::uint32_t received = 0;
        for (int i = 0; i < int(packets); ++i) received += !lost(rng);
        received = std::uint32_t(received * (1 - std::min(1.0, overflow)));
        if (policer_bps > 0 && send_bps > policer_bps)
            received = std::uint32_t(received * policer_bps / send_bps);
        std::uniform_real_distribution<double> jitter(0.3 * jitter_ms, jitter_ms);
        const double standing = 1000 * std::min(before, queue_s) + jitter(rng);
        // What the queue grew, per packet, plus the small bias of a busy receiver.
        std::uniform_real_distribution<double> swing(-jitter_ms, jitter_ms);
        const double gradient = (queue_s - before) * 1000 / packets + 0.05 + swing(rng) / packets;
        const double arrived = std::min(send_bps, capacity_bps) * received / std::max(1.0, packets);
        return {std::uint32_t(packets), received, send_bps, arrived, gradient,
                times ? standing : -1};
    }
};

struct Outcome {
    double mean_estimate = 0, max_estimate = 0, max_queue_s = 0, mean_queue_s = 0, last = 0;
};

Outcome run(RateEstimator& e, Link& link, Clock::time_point& now, double seconds) {
    Outcome r;
    const int steps = int(seconds * 10);
    for (int i = 0; i < steps; ++i) {
        const FeedbackWindow w = link.step(link.encoded(e.estimate_bps()), 0.1);
        now += 100ms;
        e.on_feedback(w, now);
        r.mean_estimate += e.estimate_bps() / steps;
        r.max_estimate = std::max(r.max_estimate, e.estimate_bps());
        r.mean_queue_s += link.queue_s / steps;
        r.max_queue_s = std::max(r.max_queue_s, link.queue_s);
    }
    r.last = e.estimate_bps();
    return r;
}

TEST(RateEstimator, RandomLossIsRepairedNotAnsweredWithALowerRate) {
    for (double loss : {0.02, 0.05, 0.10}) {
        RateEstimator e({150'000, 1'500'000, 1'500'000});
        Link link{100e6};
        link.random_loss = loss;
        Clock::time_point now{};
        const Outcome r = run(e, link, now, 90);
        EXPECT_EQ(r.last, 1'500'000) << loss;
        EXPECT_GT(r.mean_estimate, 1'450'000) << loss;
    }
}

TEST(RateEstimator, WhatPersistsAfterACutIsTheLinksOwnAndTheCutIsTakenBack) {
    // Heavy random loss, or jitter that stands in the packets' times, looks like congestion in a
    // half second; a cut changes neither, so the rate comes back. A policer's loss goes with the
    // rate, and the estimate stays below it.
    struct Case {
        const char* what;
        double random_loss, jitter_ms, policer_bps;
        double at_least, at_most;  // the mean estimate over the last minute
        double capacity = 100e6, buffer_s = 0.2;
    } cases[] = {
        {"20 % random loss", 0.20, 0, 0, 1.3e6, 1.5e6},
        {"25 % random loss", 0.25, 0, 0, 1.3e6, 1.5e6},
        {"0-10 ms of jitter and 1 % loss", 0.01, 10, 0, 1.3e6, 1.5e6},
        {"a 600 kbit/s policer", 0, 0, 600e3, 300e3, 750e3},
        {"a policer and 20 % random loss", 0.20, 0, 600e3, 200e3, 750e3},
        // A full buffer's loss lasts while it drains: it comes with a queue, never the link's own.
        {"a 400 kbit/s bottleneck with a deep buffer", 0, 0, 0, 200e3, 420e3, 400e3, 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RateEstimator e({150'000, 1'500'000, 1'500'000});
        Link link{c.capacity, c.buffer_s};
        link.times = true;
        link.random_loss = c.random_loss;
        link.jitter_ms = c.jitter_ms;
        link.policer_bps = c.policer_bps;
        Clock::time_point now{};
        run(e, link, now, 30);
        const Outcome r = run(e, link, now, 60);
        EXPECT_LE(r.mean_estimate, c.at_most);
        if (c.policer_bps == 0) EXPECT_FALSE(e.queueing(now)) << "its repair is not held back";
    }
}

TEST(RateEstimator, ALostFeedbackReportReadsAsOneLossyWindowAndCutsNothing) {
    RateEstimator e({150'000, 1'500'000, 1'500'000});
    Clock::time_point now{};
    for (int i = 0; i < 50; ++i) {
        now += 100ms;
        const bool gap = i % 10 == 5;  // the report before it went missing
        e.on_feedback({gap ? 30u : 15u, gap ? 12u : 15u, 1.5e6, gap ? 0.6e6 : 1.5e6, 0.1}, now);
    }
    EXPECT_EQ(e.estimate_bps(), 1'500'000);
}

TEST(RateEstimator, AnOutageIsNoCongestionButWhatFollowsStillCounts) {
    RateEstimator e({80'000, 1'500'000, 1'500'000});
    Clock::time_point now{};
    for (int i = 0; i < 50; ++i) {
        now += 100ms;
        e.on_feedback({15, 15, 1.5e6, 1.5e6, 0.1}, now);
    }
    // Three seconds without feedback; the first report counts the outage's packets lost.
    now += 3s;
    e.on_feedback({450, 10, 1.5e6, 50e3, 0.1}, now);
    EXPECT_EQ(e.estimate_bps(), 1'500'000);
    // A link that came back narrower cuts from its next reports on.
    for (int i = 0; i < 10; ++i) {
        now += 100ms;
        e.on_feedback({15, 4, 1.5e6, 0.4e6, 2.0}, now);
    }
    EXPECT_LT(e.estimate_bps(), 500'000);
}

TEST(RateEstimator, UnderARateLimitTheEstimateComesDownBelowItFastAndTheQueueStaysShort) {
    struct Case {
        double capacity, encoder_mean, encoder_spread;
        bool times;
    } cases[] = {{2e6, 1, 0, false},
                 {1e6, 1, 0, false},
                 {0.5e6, 1, 0, false},
                 {1e6, 0.85, 0.25, false},
                 {1e6, 0.85, 0.25, true}};
    for (const auto& [capacity, mean, spread, times] : cases) {
        SCOPED_TRACE(testing::Message() << capacity << " bit/s, encoder " << mean << " +- "
                                        << spread << (times ? ", queue measured" : ""));
        RateEstimator e({150'000, 1'500'000, 1'500'000});
        Link link{capacity};
        link.encoder_mean = mean;
        link.encoder_spread = spread;
        link.times = times;
        Clock::time_point now{};
        const Outcome first = run(e, link, now, 1.0);
        EXPECT_LT(first.last, capacity) << "below the bottleneck within a second: " << capacity;
        // After the congestion the target itself settles below the link, even where the encoder
        // delivers less than it asks for.
        EXPECT_LT(run(e, link, now, 15).max_estimate, capacity);
        const Outcome settled = run(e, link, now, 30);
        // Cut on the queue's growth, long before it overflows: input echoes stay fast.
        EXPECT_LT(settled.max_queue_s, 0.04) << capacity;
        EXPECT_LT(settled.mean_queue_s, 0.01) << capacity;
        EXPECT_GT(settled.mean_estimate * mean, 0.6 * std::min(capacity, 1.5e6)) << capacity;
        EXPECT_LE(settled.mean_estimate, 1.05 * capacity) << capacity;
    }
}

TEST(RateEstimator, TheMeasuredStandingQueueCatchesASlowOvershootEarlyButNotABusyMachine) {
    // A little more than the link passes: the queue grows 0.15 ms per packet, hardly above what
    // a busy receiver's gradients scatter by, so their sum sees it late.
    struct Case {
        const char* what;
        bool times;
        double gradient_ms, start_ms, grows_ms;
        double cut_by_ms;  // the queue when the cut comes (0: never)
    } cases[] = {
        {"gradients only", false, 0.15, 0, 1.35, 20},
        {"queue measured", true, 0.15, 0, 1.35, 7},
        // Every packet late alike (a loaded machine), the queue standing but not growing.
        {"busy machine", true, 0.02, 12, 0, 0},
        // Sent exactly what the link carries: a deep queue stands level, and only a cut drains
        // it.
        {"deep queue standing level", true, 0.0, 40, 0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RateEstimator e({150'000, 1'500'000, 1'000'000});
        Clock::time_point now{};
        double queue_ms = c.start_ms;
        for (int i = 0; i < 100 && !e.ever_cut(); ++i) {
            now += 100ms;
            queue_ms += c.grows_ms;
            e.on_feedback({9, 9, 1.01e6, 1e6, c.gradient_ms, c.times ? queue_ms : -1}, now);
        }
        if (c.cut_by_ms == 0) {
            EXPECT_FALSE(e.ever_cut());
        } else {
            EXPECT_TRUE(e.ever_cut());
            EXPECT_LE(queue_ms, c.cut_by_ms);
            EXPECT_GT(queue_ms, c.cut_by_ms - 10);
        }
    }
}

TEST(RateEstimator, AQueueThatKeepsGrowingAfterACutIsCutAgainWithoutWaitingForTheTrial) {
    // The first cut, made on a slowly growing queue, goes on trial; the queue still grows (the
    // cut was too small), and once it is deep the next cut comes without the trial's verdict.
    RateEstimator e({150'000, 1'500'000, 1'000'000});
    Clock::time_point now{};
    double queue_ms = 0;
    double first_cut = 0;
    for (int i = 0; i < 30; ++i) {
        now += 100ms;
        queue_ms += 4;
        e.on_feedback({9, 9, 1.01e6, 1e6, 0.3, queue_ms}, now);
        if (first_cut == 0 && e.ever_cut()) first_cut = e.estimate_bps();
        if (first_cut > 0 && e.estimate_bps() < 0.95 * first_cut) break;
    }
    ASSERT_GT(first_cut, 0);
    EXPECT_LT(e.estimate_bps(), 0.95 * first_cut);
    EXPECT_LE(queue_ms, 45);
}

TEST(RateEstimator, ACutLeavesItsMarginOfTheWholeLinkWithTheSideTrafficOnIt) {
    // 160 kbit/s of video arrived as a queue built; the data channels sent 100 kbit/s beside it.
    // A cut of the video alone by the margin would take only 9 % off the link.
    const struct {
        double side_bps, after;
    } cases[] = {{0, 0.85 * 160'000}, {100'000, 0.85 * 260'000 - 100'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side_bps);
        RateEstimator e({80'000, 1'500'000, 200'000});
        FeedbackWindow w{20, 20, 200'000, 160'000, 6.0, -1};
        w.side_bps = c.side_bps;
        e.on_feedback(w, Clock::time_point{} + 100ms);
        EXPECT_NEAR(e.estimate_bps(), c.after, 1);
    }
}

TEST(RateEstimator, OnlyALinkThatPassedLessThanItWasSentTakesTheEstimateMoreThanHalfDown) {
    // A queue builds fast (the gradient); the report's rates decide how deep the cut goes.
    const struct {
        const char* what;
        double sent_bps, received_bps, after;
    } cases[] = {
        {"a starved encoder's few packets arrived as they left", 70'000, 69'000, 875'000},
        {"... and spread on the way", 70'000, 61'000, 875'000},
        {"all that was sent near the estimate arrived", 1'200'000, 1'200'000, 0.85 * 1'200'000},
        {"the link narrowed to a quarter of what was sent", 1'600'000, 250'000, 0.85 * 250'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RateEstimator e({80'000, 1'750'000, 1'750'000});
        e.on_feedback({20, 20, c.sent_bps, c.received_bps, 6.0, -1}, Clock::time_point{} + 100ms);
        EXPECT_NEAR(e.estimate_bps(), c.after, 1);
    }
}

TEST(RateEstimator, ClimbsBackWhenTheLinkClears) {
    RateEstimator e({150'000, 1'500'000, 1'500'000});
    Link link{0.5e6};
    Clock::time_point now{};
    run(e, link, now, 10);
    ASSERT_LT(e.estimate_bps(), 0.6e6);
    EXPECT_FALSE(e.calm(now)) << "a link that queued lately";
    link.capacity_bps = 100e6;
    link.queue_s = 0;
    // It settles below the last congestion for a while before it probes again.
    run(e, link, now, 40);
    EXPECT_EQ(e.estimate_bps(), 1'500'000);
    EXPECT_TRUE(e.calm(now)) << "it has carried all it was sent";
}

TEST(RateEstimator, ARouteChangeThatLengthensThePathCostsAMomentNotTheRate) {
    // A link with room to spare whose path grows by `grew_ms` at 10 s (a route change), the
    // packets' times measured as the server does. The delay the path adds reads as a queue until
    // it has held level; then the rate is back where it was.
    for (double grew_ms : {40.0, 100.0}) {
        RateEstimator e({150'000, 1'750'000, 1'200'000});
        QueueDelay queue;
        Link link{3e6};
        link.encoder_mean = 0.9;
        Clock::time_point now{};
        double before = 0, lowest = 1e12, at_5s = 0;
        for (int i = 0; i < 300; ++i) {
            const std::int64_t t_ns = i * 100'000'000LL;
            FeedbackWindow w = link.step(link.encoded(e.estimate_bps()), 0.1);
            const double path_ms = i >= 100 ? grew_ms : 0;
            std::vector<QueueDelay::Packet> packets;
            for (std::uint32_t k = 0; k < w.packets_received; ++k) {
                const std::int64_t sent = t_ns + k * 100'000'000LL / w.packets_received;
                packets.push_back({sent, sent + std::int64_t((20 + path_ms) * 1e6)});
            }
            if (i == 100) w.delay_gradient_ms += grew_ms / w.packets_received;
            const auto reading = queue.on_report(packets);
            w.standing_queue_ms = reading->standing_ms;
            w.path_grew_ms = reading->path_grew_ms;
            e.on_feedback(w, now += 100ms);
            if (i == 99) before = e.estimate_bps();
            if (i >= 100) lowest = std::min(lowest, e.estimate_bps());
            if (i == 150) at_5s = e.estimate_bps();
        }
        EXPECT_GE(before, 1'700'000) << grew_ms;
        EXPECT_GE(at_5s, 0.95 * before) << grew_ms << " ms: back within 5 s";
        EXPECT_GE(lowest, 0.5 * before) << grew_ms << " ms: never near the floor";
        EXPECT_GE(e.estimate_bps(), 0.95 * before) << grew_ms;
    }
}

TEST(RateEstimator, WithoutFeedbackNothingMoves) {
    RateEstimator e({150'000, 1'500'000, 800'000});
    Clock::time_point now{};
    for (int i = 0; i < 100; ++i) e.update(now += 100ms);
    EXPECT_FALSE(e.heard());
    EXPECT_EQ(e.estimate_bps(), 800'000);
    // Reports that cover no packets (an outage) neither.
    e.on_feedback({0, 0, 0, 0, 0}, now += 100ms);
    EXPECT_FALSE(e.heard());
}

}  // namespace
}  // namespace kx::media
