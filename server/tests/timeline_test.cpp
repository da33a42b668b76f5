#include "core/timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx {
namespace {

struct Seen {
    std::string cue;
    Phase phase;
    Millis at;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<TimelineEvent>& events) {
    std::vector<Seen> out;
    for (const auto& e : events) out.push_back({std::string(e.cue), e.phase, e.at});
    return out;
}

// Ticks every 100 ms from `from` to `to`, collecting every cue.
std::vector<Seen> run(MatchTimeline& t, Millis from, Millis to) {
    std::vector<Seen> all;
    for (Millis now = from; now <= to; now += 100) {
        for (const auto& s : seen(t.advance(now))) all.push_back(s);
    }
    return all;
}

TEST(Timeline, WholeMatchGivesEveryCueAtItsTime) {
    MatchTimeline t;
    const Millis t0 = 5'000;
    EXPECT_EQ(seen(t.start(t0)), (std::vector<Seen>{{"Staged", Phase::Countdown, t0},
                                                    {"CountdownStart", Phase::Countdown, t0}}));
    EXPECT_EQ(t.time_left(t0 + 1'000), 2'000);

    const auto cues = run(t, t0, t0 + 200'000);
    const Millis teleop = t0 + 3'000 + 30'000 + 8'000;
    EXPECT_EQ(cues, (std::vector<Seen>{
                        {"AutoStart", Phase::Auto, t0 + 3'000},
                        {"AutoEnd", Phase::Transition, t0 + 33'000},
                        {"TeleopStart", Phase::Teleop, teleop},
                        {"EndgameUnlocked", Phase::Teleop, teleop + 90'000},
                        {"Final20", Phase::Teleop, teleop + 100'000},
                        {"MatchEnd", Phase::Over, teleop + 120'000},
                        {"Settled", Phase::Settled, teleop + 123'000},
                    }));
    EXPECT_EQ(t.phase(), Phase::Settled);
    EXPECT_FALSE(t.running());
    EXPECT_EQ(t.time_left(t0 + 200'000), 0);
}

TEST(Timeline, TimeLeftCountsDownEachPeriod) {
    MatchTimeline t;
    t.start(0);
    t.advance(10'000);
    EXPECT_EQ(t.phase(), Phase::Auto);
    EXPECT_EQ(t.time_left(10'000), 23'000);
    t.advance(35'000);
    EXPECT_EQ(t.phase(), Phase::Transition);
    EXPECT_EQ(t.time_left(35'000), 6'000);
    t.advance(141'000);
    EXPECT_EQ(t.phase(), Phase::Teleop);
    EXPECT_EQ(t.time_left(141'000), 20'000);
}

TEST(Timeline, ResetMidMatchStopsTheCuesAndAllowsANewStart) {
    MatchTimeline t;
    t.start(0);
    run(t, 0, 50'000);
    ASSERT_EQ(t.phase(), Phase::Teleop);
    EXPECT_TRUE(t.start(50'000).empty()) << "a second start while running is refused";

    EXPECT_EQ(seen(t.reset(50'050)), (std::vector<Seen>{{"Reset", Phase::Lobby, 50'050}}));
    EXPECT_EQ(t.phase(), Phase::Lobby);
    EXPECT_TRUE(run(t, 50'100, 300'000).empty()) << "no cue of the old match after a reset";

    ASSERT_EQ(t.start(300'000).size(), 2u);
    const auto cues = run(t, 300'000, 303'000);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0], (Seen{"AutoStart", Phase::Auto, 303'000}));
}

TEST(Timeline, LateTickDeliversOverdueCuesInOrder) {
    MatchTimeline t;
    t.start(0);
    const auto cues = seen(t.advance(45'000));
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].cue, "AutoStart");
    EXPECT_EQ(cues[1].cue, "AutoEnd");
    EXPECT_EQ(cues[2].cue, "TeleopStart");
    EXPECT_EQ(cues[2].at, 41'000);
    EXPECT_EQ(t.phase(), Phase::Teleop);
}

TEST(Timeline, StartIsAcceptedAgainAfterSettling) {
    MatchTimeline t;
    t.start(0);
    t.advance(1'000'000);
    ASSERT_EQ(t.phase(), Phase::Settled);
    EXPECT_EQ(t.start(1'000'000).size(), 2u);
    EXPECT_EQ(t.phase(), Phase::Countdown);
}

TEST(Timeline, ShortenedDurationsKeepTheSameOrder) {
    MatchTimeline t({.countdown = 30,
                     .autonomous = 300,
                     .transition = 80,
                     .teleop = 1200,
                     .endgame_left = 300,
                     .final_left = 200,
                     .settle = 30});
    t.start(0);
    const auto cues = run(t, 0, 3'000);
    std::vector<std::string> names;
    for (const auto& c : cues) names.push_back(c.cue);
    EXPECT_EQ(names,
              (std::vector<std::string>{"AutoStart", "AutoEnd", "TeleopStart", "EndgameUnlocked",
                                        "Final20", "MatchEnd", "Settled"}));
}

}  // namespace
}  // namespace kx
