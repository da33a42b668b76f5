/*
 * Lays the period lengths out as one list of steps, each with an offset from the start of the
 * countdown, and walks it with a cursor. start() puts the cursor on the first step, advance()
 * moves it past what is due, and reset() parks it behind the last.
 */
#include "core/timeline.h"

#include <algorithm>

namespace kx {

MatchTimeline::MatchTimeline(TimelineDurations d) : durations_(d) {
    const Millis auto_start = d.countdown;
    const Millis auto_end = auto_start + d.autonomous;
    const Millis teleop_start = auto_end + d.transition;
    const Millis teleop_end = teleop_start + d.teleop;
    // advance() stops at the first step that is not due, so the order here is the order of firing;
    // time_left() also picks steps by position. The default lengths give offsets of 3000, 33000,
    // 41000, 131000, 141000, 161000 and 164000 ms.
    steps_ = {
        {auto_start, "AutoStart", Phase::Auto},
        {auto_end, "AutoEnd", Phase::Transition},
        {teleop_start, "TeleopStart", Phase::Teleop},
        {teleop_end - d.endgame_left, "EndgameUnlocked", Phase::Teleop},
        {teleop_end - d.final_left, "Final20", Phase::Teleop},
        {teleop_end, "MatchEnd", Phase::Over},
        {teleop_end + d.settle, "Settled", Phase::Settled},
    };
}

std::vector<TimelineEvent> MatchTimeline::start(Millis now) {
    if (!can_start()) return {};
    phase_ = Phase::Countdown;
    started_at_ = now;
    next_ = 0;
    return {{"Staged", Phase::Countdown, now}, {"CountdownStart", Phase::Countdown, now}};
}

std::vector<TimelineEvent> MatchTimeline::reset(Millis now) {
    phase_ = Phase::Lobby;
    next_ = steps_.size();
    return {{"Reset", Phase::Lobby, now}};
}

std::vector<TimelineEvent> MatchTimeline::advance(Millis now) {
    std::vector<TimelineEvent> due;
    if (!running()) return due;
    while (next_ < steps_.size() && started_at_ + steps_[next_].offset <= now) {
        const Step& step = steps_[next_++];
        phase_ = step.phase;
        // Stamped from the schedule, so late ticks do not add up: started at 1000 and called at
        // 4050, AutoStart still says 4000.
        due.push_back({step.cue, step.phase, started_at_ + step.offset});
    }
    return due;
}

Millis MatchTimeline::time_left(Millis now) const {
    // The step that ends the current period: AutoStart ends the countdown, and so on.
    std::size_t end_step = 0;
    switch (phase_) {
        case Phase::Countdown:
            end_step = 0;
            break;
        case Phase::Auto:
            end_step = 1;
            break;
        case Phase::Transition:
            end_step = 2;
            break;
        case Phase::Teleop:
            // MatchEnd; steps 3 and 4 fall inside TELEOP and do not end it.
            end_step = 5;
            break;
        default:
            return 0;
    }
    return std::max<Millis>(0, started_at_ + steps_[end_step].offset - now);
}

}  // namespace kx
