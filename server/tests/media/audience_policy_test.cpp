// Drivers first: admission of watchers by measured CPU, how the watchers give way when the
// machine runs short, and which connection goes first.
#include "media/audience_policy.h"

#include <gtest/gtest.h>

namespace kx::media {
namespace {

using namespace std::chrono_literals;
using Clock = AudiencePolicy::Clock;
constexpr double kWatcher = AudiencePolicy::kWatcherCores;
constexpr double kView = AudiencePolicy::kViewCores;

TEST(AudiencePolicy, AdmitsAWatcherOnlyWhileTheMeasuredRoomHoldsItAndTheDrivers) {
    struct Case {
        const char* what;
        CpuReading reading;
        bool starts_view;
        double reserved;
        bool admitted;
    };
    const Case cases[] = {
        {"a quiet machine", {1, 0.3, 0.7, false}, false, 0, true},
        {"one core nearly full", {1, 0.85, 0.15, false}, false, 0, false},
        {"room for a watcher, not for a view it would start",
         {1, 0.65, 0.35, false},
         true,
         0,
         false},
        {"room taken by the view of a driver still to come",
         {1, 0.65, 0.35, false},
         false,
         kView,
         false},
        {"its core shared with other programs: the scheduler's to share",
         {1, 0.2, 0.1, false},
         false,
         0,
         true},
        {"two cores, one used", {2, 1.0, 0.9, false}, true, kView, true},
        {"idle unknown: the server's own share decides",
         {1, 0.5, std::nullopt, false},
         false,
         0,
         true},
    };
    for (const Case& c : cases) {
        AudiencePolicy policy;
        const auto now = Clock::time_point{} + 100s;
        EXPECT_EQ(policy.update(c.reading, 4, now), GiveWay::None) << c.what;
        EXPECT_EQ(policy.admit(1, 0, !c.starts_view, c.reserved, now), c.admitted) << c.what;
    }
}

TEST(AudiencePolicy, CountsWatchersAdmittedUntilTheMeterHasSeenThem) {
    AudiencePolicy policy;
    auto now = Clock::time_point{} + 100s;
    policy.update({1, 0.5, 0.5, false}, 0, now);
    // 0.5 free less the margin: room for a burst of offers answered at once, and no more.
    int admitted = 0;
    while (policy.admit(1000 + admitted, 0, true, 0, now)) ++admitted;
    EXPECT_EQ(admitted, static_cast<int>((0.5 - AudiencePolicy::kMarginCores) / kWatcher));
    // A reading taken before they streamed still shows the old room: they still count.
    now += 1s;
    policy.update({1, 0.5, 0.5, false}, admitted, now);
    EXPECT_FALSE(policy.admit(102, 0, true, 0, now));
    // Once the meter shows them, the reading alone decides.
    now += 5s;
    const double busy = 0.51 + admitted * kWatcher;  // what they cost, a little over the estimate
    policy.update({1, busy, 1 - busy, false}, admitted, now);
    EXPECT_FALSE(policy.admit(103, 0, true, 0, now));
    // Eight left: their room counts once the busy second is no longer among the last ten.
    policy.update({1, 0.4, 0.6, false}, admitted - 8, now + 1s);
    EXPECT_FALSE(policy.admit(104, 0, true, 0, now + 1s));
    policy.update({1, 0.4, 0.6, false}, admitted - 8, now + 10s);
    EXPECT_TRUE(policy.admit(104, 0, true, 0, now + 10s));
}

TEST(AudiencePolicy, AViewStartedByABurstCountsOnceAndWatchersGoneBeforeSeenFreeTheirRoom) {
    AudiencePolicy policy;
    const auto now = Clock::time_point{} + 100s;
    policy.update({2, 0.91, 1.09, false}, 0, now);
    // 2 - 0.91 - margin: one view and a few dozen watchers of it, not a view for each watcher.
    int admitted = 0;
    while (policy.admit(1 + admitted, 0, false, 0, now)) ++admitted;
    EXPECT_EQ(admitted, static_cast<int>((1.09 - AudiencePolicy::kMarginCores - kView) / kWatcher));
    // A sign-out ends them before the meter saw them: all their room is back, the view's too.
    for (int t = 1; t <= admitted; ++t) policy.forget(t);
    EXPECT_NEAR(policy.headroom(now), 1.09, 1e-9);
    EXPECT_DOUBLE_EQ(policy.cost(0, false), kWatcher + kView);
    // The one that started the view leaves, another waits for it: the view still counts.
    ASSERT_TRUE(policy.admit(500, 0, false, 0, now));
    ASSERT_TRUE(policy.admit(501, 0, false, 0, now));
    policy.forget(500);
    EXPECT_NEAR(policy.headroom(now), 1.09 - kView - kWatcher, 1e-9);
}

TEST(AudiencePolicy, WatchersGiveWayStepByStepAndComeBackOnlyWithRoomForAll) {
    AudiencePolicy policy;
    auto now = Clock::time_point{} + 100s;
    const CpuReading full{1, 0.99, 0.0, false}, behind{2, 1.2, 0.8, true},
        roomy{1, 0.4, 0.6, false};
    auto step = [&](const CpuReading& r, int watchers) {
        now += 1s;
        return policy.update(r, watchers, now);
    };
    EXPECT_EQ(step(full, 20), GiveWay::None) << "a busy second or two is no shortage";
    EXPECT_FALSE(policy.admit(105, 0, true, 0, now)) << "but no watcher joins during it";
    EXPECT_EQ(step(full, 20), GiveWay::None);
    EXPECT_EQ(step(full, 20), GiveWay::WatchersDown);
    EXPECT_TRUE(policy.watchers_down());
    EXPECT_EQ(step(full, 20), GiveWay::None) << "the move needs time to show";
    EXPECT_EQ(step(full, 20), GiveWay::None);
    EXPECT_EQ(step(full, 20), GiveWay::EndNewestWatcher);
    // The encoders behind while the server has room: other programs' doing, nobody is ended.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(step(behind, 19), GiveWay::None);
    EXPECT_TRUE(policy.watchers_down());
    EXPECT_EQ(step(full, 19), GiveWay::None);
    EXPECT_EQ(step(full, 19), GiveWay::None);
    EXPECT_EQ(step(full, 19), GiveWay::EndNewestWatcher);
    // Room again, yet not for all 18 on the main encoding: they stay down, and no one joins.
    const CpuReading some{1, 0.65, 0.35, false};
    for (int i = 0; i < 30; ++i) ASSERT_EQ(step(some, 18), GiveWay::None);
    EXPECT_FALSE(policy.admit(106, 0, true, 0, now)) << "no new watcher while they are down";
    for (int i = 0; i < 20; ++i) ASSERT_EQ(step(roomy, 18), GiveWay::None);
    EXPECT_EQ(step(roomy, 18), GiveWay::WatchersUp) << "20 s of room for them all";
    EXPECT_TRUE(policy.admit(107, 0, true, 0, now));
    // Short again within the trial: down, and the next move up waits twice as long.
    step(full, 18);
    step(full, 18);
    EXPECT_EQ(step(full, 18), GiveWay::WatchersDown);
    int waited = 0;
    while (step(roomy, 18) != GiveWay::WatchersUp) ASSERT_LT(++waited, 100);
    EXPECT_EQ(waited, 40) << "twice the 20 s";
}

TEST(AudiencePolicy, OtherProgramsLoadMovesWatchersDownButNeitherEndsNorRefusesThem) {
    AudiencePolicy policy;
    auto now = Clock::time_point{} + 100s;
    GiveWay last = GiveWay::None;
    for (int i = 0; i < 3; ++i) last = policy.update({2, 0.8, 0.1, true}, 6, now += 1s);
    EXPECT_EQ(last, GiveWay::WatchersDown);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(policy.update({2, 0.8, 0.1, true}, 6, now += 1s), GiveWay::None);
    EXPECT_TRUE(policy.admit(108, 0, true, 0, now)) << "the server's own CPU has room";
}

TEST(AudiencePolicy, AServerThatFillsItsCoresBesideALittleOtherLoadEndsWatchers) {
    AudiencePolicy policy;
    auto now = Clock::time_point{} + 100s;
    const CpuReading filled{1, 0.91, 0.02, true};  // 0.07 of the core taken by other programs
    for (int i = 0; i < 2; ++i) ASSERT_EQ(policy.update(filled, 6, now += 1s), GiveWay::None);
    EXPECT_EQ(policy.update(filled, 6, now += 1s), GiveWay::WatchersDown);
    EXPECT_FALSE(policy.admit(109, 0, true, 0, now));
    GiveWay last = GiveWay::None;
    for (int i = 0; i < 3 && last == GiveWay::None; ++i) last = policy.update(filled, 6, now += 1s);
    EXPECT_EQ(last, GiveWay::EndNewestWatcher);
}

TEST(AudiencePolicy, DriversAloneNeverGiveWay) {
    AudiencePolicy policy;
    auto now = Clock::time_point{} + 100s;
    for (int i = 0; i < 10; ++i) {
        now += 1s;
        EXPECT_EQ(policy.update({1, 1.0, 0.0, true}, 0, now), GiveWay::None);
    }
}

TEST(AudiencePolicy, OnlyViewsWithEnoughWatchersMoveDown) {
    // A view's low encoding costs about what four watchers save by taking it.
    for (int w = 0; w <= 4; ++w) EXPECT_FALSE(AudiencePolicy::worth_moving_down(w)) << w;
    for (int w : {5, 8, 16}) EXPECT_TRUE(AudiencePolicy::worth_moving_down(w)) << w;
}

TEST(AudiencePolicy, AWatcherWhoseLinkDipsStartsALowEncoderOnlyWithRoomForIt) {
    AudiencePolicy policy;
    const Clock::time_point t0{};
    EXPECT_TRUE(policy.low_encoder_fits(t0)) << "nothing measured yet";
    policy.update({1, 0.6, 0.4, false}, 2, t0);
    EXPECT_TRUE(policy.low_encoder_fits(t0));
    // Watchers admitted since the last reading take the room before the meter shows them.
    for (int ticket = 1; ticket <= 8; ++ticket)
        EXPECT_TRUE(policy.admit(ticket, 0, true, 0, t0)) << ticket;
    EXPECT_FALSE(policy.low_encoder_fits(t0));
    policy.update({1, 0.85, 0.15, false}, 6, t0 + 5s);
    EXPECT_FALSE(policy.low_encoder_fits(t0 + 5s)) << "one core nearly full";
    policy.update({2, 0.85, 1.15, false}, 6, t0 + 6s);
    EXPECT_TRUE(policy.low_encoder_fits(t0 + 6s)) << "the same load on two cores";
}

TEST(FirstToGiveWay, TheNewestWatcherNeverADriver) {
    struct Case {
        const char* what;
        std::vector<Audience> connections;
        std::optional<int> first;
    };
    const Case cases[] = {
        {"nobody", {}, std::nullopt},
        {"drivers only", {{1, true, 1}, {2, true, 9}}, std::nullopt},
        {"the newest watcher", {{1, true, 1}, {5, false, 3}, {7, false, 6}, {3, false, 2}}, 7},
        {"a driver newer than every watcher", {{4, false, 2}, {9, true, 8}, {6, false, 5}}, 6},
    };
    for (const Case& c : cases) EXPECT_EQ(first_to_give_way(c.connections), c.first) << c.what;
}

}  // namespace
}  // namespace kx::media
