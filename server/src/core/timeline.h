// The match clock as a pure state machine: the caller passes the time in, so a whole match
// runs in a unit test in microseconds and the real server drives it from a ticker thread.
#pragma once

#include <string_view>
#include <vector>

#include "core/millis.h"
#include "core/phase.h"

namespace kx {

// Lengths of the periods in match time (before any time scale is applied).
struct TimelineDurations {
    Millis countdown = 3'000;
    Millis autonomous = 30'000;
    Millis transition = 8'000;
    Millis teleop = 120'000;
    Millis endgame_left = 30'000;  // EndgameUnlocked when this much TELEOP time is left
    Millis final_left = 20'000;    // Final20
    Millis settle = 3'000;         // from MatchEnd to Settled (scores final)
};

// One cue and the phase the match is in from then on. `at` is when it was due, which may be
// earlier than the `now` passed in when the caller ticks late.
struct TimelineEvent {
    std::string_view cue;  // "Staged", "CountdownStart", ..., "Reset"
    Phase phase;
    Millis at;
};

class MatchTimeline {
public:
    explicit MatchTimeline(TimelineDurations durations = {});

    Phase phase() const { return phase_; }
    // A match is under way from the countdown until the scores are settled.
    bool running() const { return phase_ != Phase::Lobby && phase_ != Phase::Settled; }
    bool can_start() const { return !running(); }

    // Stages a match: "Staged" then "CountdownStart". Empty when a match is already running.
    std::vector<TimelineEvent> start(Millis now);
    // Back to the lobby from any phase: "Reset".
    std::vector<TimelineEvent> reset(Millis now);
    // Every event due by `now`, in order; several when the caller ticked late.
    std::vector<TimelineEvent> advance(Millis now);

    // Time left in the current period (countdown, AUTO, transition, TELEOP); 0 otherwise.
    Millis time_left(Millis now) const;

private:
    struct Step {
        Millis offset;  // from the start of the countdown
        std::string_view cue;
        Phase phase;
    };

    TimelineDurations durations_;
    std::vector<Step> steps_;
    Phase phase_ = Phase::Lobby;
    Millis started_at_ = 0;
    std::size_t next_ = 0;
};

}  // namespace kx
