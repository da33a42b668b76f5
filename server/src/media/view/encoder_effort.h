// Whether the encoders save effort. On a machine too busy for them to keep up, frames wait and
// are replaced before they are encoded, and every picture stutters. Saving, an encoder skips the
// blocks that differ from their prediction by less than the eye sees; most of the picture is
// still, so that takes about a third off its work. It is not the rule, because a skipped block
// sends nothing: on a still scene the encoder then leaves much of its rate unused, and what it
// sends is what shows how much a link carries. Back at full effort after a while, the encoders
// are tried again; a trial that falls behind at once ends there and makes the next wait twice as
// long.
// Plain C++: the caller passes what the encoders were due and what they did, and the time.
#pragma once

#include <chrono>

namespace kx::media {

class EncoderEffort {
public:
    using Clock = std::chrono::steady_clock;

    // Over the span since the previous call: `due`, the frames the encoders had to encode (those
    // handed to them, and at least the regular rate of each that ran throughout); `encoded`, the
    // frames they finished. Returns whether they save effort from now on.
    bool update(double due, double encoded, Clock::time_point now);
    bool saving() const { return saving_; }

private:
    bool saving_ = false;
    int short_in_a_row_ = 0;
    Clock::time_point since_{};  // of the current effort
    bool on_trial_ = false;      // back at full effort, not yet for a whole trial
    Clock::duration wait_{};     // saving before the next trial
};

}  // namespace kx::media
