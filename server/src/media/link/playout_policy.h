// How long the browser may hold a frame before showing it (the playout-delay header extension).
// On a clean or near link: not at all, so that a driver's input shows in the next frame. Where
// packets are lost and the round trip is long, a lost packet comes back a round trip later and
// its frame would stall the picture; held for about a round trip, every frame is shown in time
// and evenly. A few tens of milliseconds of delay beat a freeze. Plain C++; the caller passes
// the readings and the time.
#pragma once

#include <chrono>

namespace kx::media {

class PlayoutPolicy {
public:
    using Clock = std::chrono::steady_clock;

    // `rtt_ms`: the link's round trip as last measured (below 0: not known yet); `loss`: the
    // share of packets lost lately; `queueing`: a queue stands on the way, so the round trip
    // and the loss are the rate control's to mend, and holding frames longer would only add to
    // the delay: the delay may then shrink but not grow. Returns the delay to ask for, in ms
    // (minimum and maximum).
    int update(double rtt_ms, double loss, Clock::time_point now, bool queueing = false);
    int delay_ms() const { return delay_ms_; }
    // The loss, smoothed over the last few readings.
    double loss() const { return loss_; }

    // Round trips up to this need no holding: a repair arrives within a frame or two anyway.
    static constexpr double kNearRttMs = 30;
    // Loss at or above this (smoothed) makes the link lossy, for the next 20 s at least.
    static constexpr double kLossy = 0.004;
    // What a repair takes besides the round trip: the loss is seen only when the next packets
    // arrive, and the feedback that reports it comes every few tens of ms.
    static constexpr double kRepairMarginMs = 40;
    static constexpr int kMaxDelayMs = 400;

private:
    double loss_ = 0;  // smoothed over a few readings
    bool seen_ = false;
    Clock::time_point lossy_until_{};
    int delay_ms_ = 0;
};

}  // namespace kx::media
